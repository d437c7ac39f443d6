"""Every --fault option does what it says."""

import hashlib
import http.client
import socket
import time
import unittest

from tests import support
from tests.support import protected, request


class ReplyFaultTest(support.SmallCatalog, unittest.TestCase):
    """Replies the program must reject, with the status word it ends with."""

    @classmethod
    def setUpClass(cls):
        cls.catalog = cls.make_catalog()

    def test_reply_faults(self):
        cases = [
            # (fault, {step: expected status word for use_enc=1 and use_enc=0})
            ("reply-not-xml", {"step1": -4, "step2": -4}),
            ("reply-not-xml:step2", {"step1": 2, "step2": -4}),
            ("reply-garbage", {"step1": -3, "step2": -3}),
            ("status-error", {"step1": -5, "step2": 2}),
            ("no-product-name", {"step1": -8, "step2": 2}),
            ("no-reseller-name", {"step1": -8, "step2": 2}),
        ]
        for fault, expected in cases:
            with self.subTest(fault=fault):
                server = self.start("--fault", fault)
                for step, status_word in expected.items():
                    for use_enc in (1, 0):
                        status, _, body = request(protected(server.step_url(step, use_enc=use_enc)))
                        self.assertEqual(status, 200)
                        self.assertEqual(support.program_status(body, step), status_word,
                                         f"{step} use_enc={use_enc}")
                if fault.startswith("no-"):
                    doc, _ = support.fetch_document(server, "step1")
                    product = doc.section("products").entries("product")[0]
                    names = (product.get("name"), product.section("reseller").get("name"))
                    self.assertEqual(names, (None, "Reseller & Co") if fault == "no-product-name"
                                     else ("Tiny Tool", None))
                self.assertEqual(server.stop(), 0)


class FileFaultTest(support.SmallCatalog, unittest.TestCase):
    """Faults aimed at single files, mirrors and endpoints, all in one server."""

    @classmethod
    def setUpClass(cls):
        cls.catalog = cls.make_catalog()
        cls.server = cls.start(
            "--fault", "http404:alpha.bin", "--fault", "http500:3", "--fault", "http404:box.png",
            "--fault", "http500:dlmgr_step4.php", "--fault", "bad-md5:alpha.bin",
            "--fault", "refuse-mirror:2", "--fault", "loadcheck-hang:1")
        doc, _ = support.fetch_document(cls.server, "step2")
        cls.files = {f.get("id"): f for f in doc.section("files").entries("file")}
        init, _ = support.fetch_document(cls.server, "step1")
        cls.product = init.section("products").entries("product")[0]

    def sources(self, file_id):
        return {d.get("url").split("/")[3]: d for d in
                self.files[file_id].section("downloads").entries("download")}

    def test_http_errors_by_name_or_id(self):
        cases = [
            (self.sources("7")["mirror1"].get("url"), 404),      # alpha.bin by name
            (self.sources("7")["mirror3"].get("url"), 404),
            (self.sources("3")["mirror3"].get("url"), 500),      # beta.dat by id
            (self.sources("9")["mirror1"].get("url"), 200),      # untouched
            (self.product.section("boxshoturllist").entries("boxshoturl")[0].text(), 404),
            (self.product.section("reseller").section("logourllist").entries("logourl")[0].text(), 200),
        ]
        for url, expected in cases:
            with self.subTest(url=url):
                self.assertEqual(request(url)[0], expected)
        status, _, _ = request(protected(self.server.step_url("step4")), "POST", body=b"Log=QUJD\0")
        self.assertEqual(status, 500)

    def test_503_with_retry_after(self):
        server = self.start("--fault", "http503-retry-after:42:beta.dat")
        doc, _ = support.fetch_document(server, "step2")
        urls = {f.get("id"): f.section("downloads").entries("download")[-1].get("url")
                for f in doc.section("files").entries("file")}
        for file_id, expected in (("3", (503, "42")), ("7", (200, None))):
            with self.subTest(file_id=file_id):
                connection = http.client.HTTPConnection(server.host, server.port, timeout=10)
                connection.request("GET", urls[file_id][len(server.base) - 1:])
                answer = connection.getresponse()
                answer.read()
                connection.close()
                self.assertEqual((answer.status, answer.getheader("Retry-After")), expected)
        self.assertEqual(server.stop(), 0)

    def test_bad_md5(self):
        alpha, delta = self.files["7"], self.files["9"]
        self.assertNotEqual(alpha.get("md5"), hashlib.md5(support.ALPHA).hexdigest())
        self.assertNotEqual(alpha.get("md5crypted"), hashlib.md5(support.ALPHA).hexdigest())
        self.assertEqual(delta.get("md5"), hashlib.md5(support.DELTA).hexdigest())

    def test_refused_mirror(self):
        refused = self.sources("7")["mirror2"].get("url")
        with self.assertRaises(ConnectionRefusedError):
            request(refused)
        self.assertFalse(refused.startswith(self.server.base))

    def test_loadcheck_hang(self):
        url = protected(self.sources("7")["mirror1"].get("loadcheck"))
        with self.assertRaises(socket.timeout):
            request(url, timeout=0.5)
        # The hanging request does not keep the server from stopping cleanly.
        server = self.start("--fault", "loadcheck-hang")
        doc, _ = support.fetch_document(server, "step2")
        loadcheck = doc.section("files").entries("file")[0].section("downloads").entries("download")[0]
        conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
        path = protected(loadcheck.get("loadcheck"))[len(server.base) - 1:]
        conn.request("GET", path)
        self.assertEqual(server.stop(), 0)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            conn.getresponse()
        conn.close()

    def test_loadcheck_hang_is_logged_when_held(self):
        server = support.Server("--catalog", self.catalog, "--fault", "loadcheck-hang", quiet=False)
        try:
            doc, _ = support.fetch_document(server, "step2")
            loadcheck = doc.section("files").entries("file")[0].section("downloads").entries("download")[0]
            conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
            path = protected(loadcheck.get("loadcheck"))[len(server.base) - 1:]
            conn.request("GET", path)
            held = lambda: [line for line in server.stderr_text().splitlines() if "loadcheck" in line]  # noqa: E731
            support.wait_until(lambda: held())
            self.assertTrue(held()[0].endswith('" held'), held())
            conn.close()
        finally:
            self.assertEqual(server.stop(), 0)


    def test_log_hang_stores_the_log_holds_the_answer_and_lets_the_server_stop(self):
        server = support.Server("--catalog", self.catalog, "--fault", "log-hang", quiet=False)
        try:
            conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
            path = protected(server.step_url("step4"))[len(server.base) - 1:]
            conn.request("POST", path, body=b"Log=QUJD\0")
            held = lambda: [line for line in server.stderr_text().splitlines() if "step4" in line]  # noqa: E731
            support.wait_until(lambda: held())
            self.assertTrue(held()[0].endswith('" held'), held())
        finally:
            self.assertEqual(server.stop(), 0)
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            conn.getresponse()
        conn.close()


class BodyFaultTest(support.SmallCatalog, unittest.TestCase):
    """Faults on file bodies, each in its own server."""

    @classmethod
    def setUpClass(cls):
        cls.catalog = cls.make_catalog()

    def alpha_url(self, server, mirror=0):
        doc, _ = support.fetch_document(server, "step2")
        return doc.section("files").entries("file")[0].section("downloads").entries("download")[mirror].get("url")

    def partial_get(self, url, headers=None):
        """(status, Content-Length, body received) of a body that may end early."""
        parts = url.split("/", 3)
        host, port = parts[2].split(":")
        conn = http.client.HTTPConnection(host, int(port), timeout=10)
        try:
            conn.request("GET", "/" + parts[3], headers=headers or {})
            response = conn.getresponse()
            try:
                body = response.read()
            except http.client.IncompleteRead as exc:
                body = exc.partial
            return response.status, response.getheader("Content-Length"), body
        finally:
            conn.close()

    def test_drop_after(self):
        server = self.start("--fault", "drop-after:100000")
        url = self.alpha_url(server)
        for start in (0, 0, 150000):  # every response is cut, resumed ones too
            status, length, body = self.partial_get(url, {"Range": f"bytes={start}-"})
            self.assertEqual((status, int(length)), (206, len(support.ALPHA) - start))
            self.assertEqual(body, support.ALPHA[start:start + 100000])
        self.assertEqual(server.stop(), 0)

    def test_drop_once(self):
        server = self.start("--fault", "drop-once:70000")
        url = self.alpha_url(server)
        self.assertEqual(self.partial_get(url)[2], support.ALPHA[:70000])
        self.assertEqual(self.partial_get(url, {"Range": "bytes=70000-"})[2], support.ALPHA[70000:])
        self.assertEqual(server.stop(), 0)

    def test_drop_range_once(self):
        server = self.start("--fault", "drop-range-once:1000")
        url = self.alpha_url(server)
        cases = [
            # (Range, body received): open ranges are never cut, the first bounded one is, once
            ("bytes=0-", support.ALPHA),
            ("bytes=5000-99999", support.ALPHA[5000:6000]),
            ("bytes=5000-99999", support.ALPHA[5000:100000]),
        ]
        for header, body in cases:
            with self.subTest(range=header):
                self.assertEqual(self.partial_get(url, {"Range": header})[2], body)
        self.assertEqual(server.stop(), 0)

    def test_validator_faults(self):
        cases = [
            # (fault, headers asked with, (status, ETag sent, Last-Modified sent))
            ("no-etag", {}, (200, False, True)),
            ("no-etag", {"Range": "bytes=10-"}, (206, False, True)),
            ("bare-206", {}, (200, True, True)),
            ("bare-206", {"Range": "bytes=10-"}, (206, False, False)),
        ]
        for fault, headers, expected in cases:
            with self.subTest(fault=fault, headers=headers):
                server = self.start("--fault", fault)
                response = self.response_of(self.alpha_url(server), headers)
                self.assertEqual((response.status, response.getheader("ETag") is not None,
                                  response.getheader("Last-Modified") is not None), expected)
                self.assertEqual(server.stop(), 0)

    def test_control_etag(self):
        server = self.start("--fault", "control-etag")
        etag = self.response_of(self.alpha_url(server), {}).getheader("ETag")
        self.assertTrue(etag.startswith('"') and "\x07" in etag and "\x1b" in etag, repr(etag))
        self.assertEqual(server.stop(), 0)

    def test_fixed_etag(self):
        server = self.start("--fault", "fixed-etag:v1")
        url = self.alpha_url(server)
        self.assertEqual(self.response_of(url, {}).getheader("ETag"), '"v1"')
        # If-Range is judged against the fixed ETag: naming it keeps the range.
        status, _, body = self.partial_get(url, {"Range": "bytes=1000-", "If-Range": '"v1"'})
        self.assertEqual((status, body), (206, support.ALPHA[1000:]))
        self.assertEqual(server.stop(), 0)

    def test_drop_whole(self):
        server = self.start("--fault", "drop-whole:1000")
        url = self.alpha_url(server)
        cases = [
            # (Range, body received): only 200 answers of the whole file are cut, every time
            (None, support.ALPHA[:1000]),
            (None, support.ALPHA[:1000]),
            ("bytes=0-", support.ALPHA),
            ("bytes=1000-", support.ALPHA[1000:]),
        ]
        for header, body in cases:
            with self.subTest(range=header):
                self.assertEqual(self.partial_get(url, {"Range": header} if header else {})[2], body)
        self.assertEqual(server.stop(), 0)

    def response_of(self, url, headers):
        """The response to a GET, its body read."""
        parts = url.split("/", 3)
        host, port = parts[2].split(":")
        conn = http.client.HTTPConnection(host, int(port), timeout=10)
        try:
            conn.request("GET", "/" + parts[3], headers=headers)
            response = conn.getresponse()
            response.read()
            return response
        finally:
            conn.close()

    def test_no_length(self):
        server = self.start("--fault", "no-length")
        status, length, body = self.partial_get(self.alpha_url(server), {"Range": "bytes=5-"})
        self.assertEqual((status, length, body), (206, None, support.ALPHA[5:]))
        self.assertEqual(server.stop(), 0)

    def test_ignore_range(self):
        server = self.start("--fault", "ignore-range")
        for url, headers in [(self.alpha_url(server), {"Range": "bytes=1000-"}),
                             (self.alpha_url(server, 1) + "?offset=1000", {})]:
            status, length, body = self.partial_get(url, headers)
            self.assertEqual((status, int(length), body), (200, len(support.ALPHA), support.ALPHA))
        self.assertEqual(server.stop(), 0)

    def test_ignore_if_range(self):
        server = self.start("--fault", "ignore-if-range")
        headers = {"Range": "bytes=1000-", "If-Range": '"some-other-version"'}
        status, _, body = self.partial_get(self.alpha_url(server), headers)
        self.assertEqual((status, body), (206, support.ALPHA[1000:]))
        self.assertEqual(server.stop(), 0)

    def test_not_modified(self):
        server = self.start("--fault", "not-modified")
        url = self.alpha_url(server)
        since = {"If-Modified-Since": "Sun, 15 Oct 2000 11:33:38 GMT"}
        self.assertEqual(self.partial_get(url, {"Range": "bytes=1000-", **since})[::2], (304, b""))
        # Without the header the resume is served as always.
        status, length, body = self.partial_get(url, {"Range": "bytes=1000-"})
        self.assertEqual((status, body), (206, support.ALPHA[1000:]))
        self.assertEqual(server.stop(), 0)

    def test_rate(self):
        rate = 400000
        server = self.start("--fault", f"rate:{rate}")
        url = self.alpha_url(server)
        began = time.monotonic()
        status, _, body = self.partial_get(url)
        elapsed = time.monotonic() - began
        self.assertEqual((status, body), (200, support.ALPHA))
        self.assertGreaterEqual(elapsed, len(support.ALPHA) / rate * 0.95)
        self.assertLess(elapsed, len(support.ALPHA) / rate + 5)
        self.assertEqual(server.stop(), 0)


    def test_rate_per_mirror(self):
        # Mirror 1 slow, mirror 2 at its own faster rate, files of mirror 3 at the general one.
        slow, fast = 100000, 3000000
        server = self.start("--fault", f"rate:{slow}:1", "--fault", f"rate:{fast}:2",
                            "--fault", f"rate:{slow}")
        minimum = len(support.ALPHA) / slow
        elapsed = {}
        for mirror in (0, 1, 2):
            began = time.monotonic()
            status, _, body = self.partial_get(self.alpha_url(server, mirror))
            elapsed[mirror] = time.monotonic() - began
            self.assertEqual((status, body), (200, support.ALPHA))
        self.assertGreaterEqual(elapsed[0], minimum * 0.95)
        self.assertLess(elapsed[1], minimum * 0.5)
        self.assertGreaterEqual(elapsed[2], minimum * 0.95)

    def test_short_range(self):
        server = self.start("--fault", "short-range:100")
        url = self.alpha_url(server)
        size = len(support.ALPHA)
        for headers, start in [({}, 0), ({"Range": "bytes=1000-"}, 1000)]:
            with self.subTest(headers=headers):
                status, length, body = self.partial_get(url, headers)
                self.assertEqual((status, int(length), body), (206, 100, support.ALPHA[start:start + 100]))
        conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
        conn.request("GET", url[len(server.base) - 1:])
        response = conn.getresponse()
        response.read()
        self.assertEqual(response.getheader("Content-Range"), f"bytes 0-99/{size}")
        conn.close()
        self.assertEqual(server.stop(), 0)

    def test_empty_resume(self):
        server = self.start("--fault", "empty-resume")
        cases = [((self.alpha_url(server), {}), (200, len(support.ALPHA), support.ALPHA)),
                 ((self.alpha_url(server), {"Range": "bytes=1000-"}), (200, 0, b"")),
                 ((self.alpha_url(server, 1) + "?offset=1000", {}), (200, 0, b""))]
        for (url, headers), expected in cases:
            with self.subTest(url=url, headers=headers):
                status, length, body = self.partial_get(url, headers)
                self.assertEqual((status, int(length), body), expected)
        self.assertEqual(server.stop(), 0)


    def test_shorter_file(self):
        # alpha.bin as a vendor who replaced it with its first 1000 bytes
        # would serve it; beta.dat is cut too, encrypted; delta.txt refuses every range.
        cut = 1000
        whole = self.start()
        server = self.start("--fault", f"shorter:{cut}:alpha.bin", "--fault", f"shorter:{cut}:3",
                            "--fault", "http416:9")
        doc, _ = support.fetch_document(server, "step2")
        files = {f.get("id"): f for f in doc.section("files").entries("file")}
        alpha, beta = files["7"], files["3"]
        short_md5 = hashlib.md5(support.ALPHA[:cut]).hexdigest()
        self.assertEqual((alpha.get("filesize"), alpha.get("md5"), alpha.get("md5crypted")),
                         (str(cut), short_md5, short_md5))
        downloads = alpha.section("downloads").entries("download")
        url, offset_url = downloads[0].get("url"), downloads[1].get("url")
        status, length, body = self.partial_get(beta.section("downloads").entries("download")[0].get("url"))
        self.assertEqual((status, int(length), beta.get("filesize")), (200, cut, str(cut)))
        self.assertEqual((hashlib.md5(body).hexdigest(), hashlib.md5(support.decrypt_file(body)).hexdigest()),
                         (beta.get("md5crypted"), beta.get("md5")))
        cases = [
            ((url, {}), (200, cut, support.ALPHA[:cut])),
            ((url, {"Range": "bytes=400-"}), (206, cut - 400, support.ALPHA[400:cut])),
            ((url, {"Range": f"bytes={cut}-"}), (416, 0, b"")),
            ((url, {"Range": "bytes=150000-"}), (416, 0, b"")),
            ((offset_url + "?offset=150000", {}), (416, 0, b"")),
            ((files["9"].section("downloads").entries("download")[0].get("url"), {}), (416, None, None)),
        ]
        for (address, headers), expected in cases:
            with self.subTest(address=address, headers=headers):
                status, length, body = self.partial_get(address, headers)
                self.assertEqual((status, int(length) if expected[1] is not None else None,
                                  body if expected[2] is not None else None), expected)

        # Another version: validators change, so an If-Range of the old one gets the new file whole.
        def etag(base_server):
            conn = http.client.HTTPConnection(base_server.host, base_server.port, timeout=10)
            conn.request("HEAD", url[len(server.base) - 1:])
            response = conn.getresponse()
            response.read()
            conn.close()
            return response.getheader("ETag")
        self.assertNotEqual(etag(server), etag(whole))
        status, length, _ = self.partial_get(url, {"Range": "bytes=400-", "If-Range": etag(whole)})
        self.assertEqual((status, int(length)), (200, cut))
        self.assertEqual(whole.stop(), 0)
        self.assertEqual(server.stop(), 0)


class ReplyShapeFaultTest(support.SmallCatalog, unittest.TestCase):
    """Replies that are slow, bloated, redirected or carry huge headers."""

    @classmethod
    def setUpClass(cls):
        cls.catalog = cls.make_catalog()

    def test_reply_rate(self):
        server = self.start("--fault", "reply-rate:2000")
        began = time.monotonic()
        doc, body = support.fetch_document(server, "step1")
        elapsed = time.monotonic() - began
        self.assertEqual(doc.get("status"), "OK")
        self.assertGreaterEqual(elapsed, len(body) / 2000 * 0.95)
        self.assertEqual(server.stop(), 0)

    def test_picture_rate(self):
        rate = 40
        server = self.start("--fault", f"picture-rate:{rate}")
        began = time.monotonic()
        doc, _ = support.fetch_document(server, "step1")
        self.assertLess(time.monotonic() - began, 1, "replies keep their pace")
        product = doc.section("products").entries("product")[0]
        for url in (product.section("boxshoturllist").entries("boxshoturl")[0].text(),
                    product.section("reseller").section("logourllist").entries("logourl")[0].text()):
            with self.subTest(url=url):
                began = time.monotonic()
                status, _, body = request(url)
                elapsed = time.monotonic() - began
                self.assertEqual((status, body), (200, support.TINY_PNG))
                self.assertGreaterEqual(elapsed, len(body) / rate * 0.95)
        self.assertEqual(server.stop(), 0)

    def test_reply_elements(self):
        server = self.start("--fault", "reply-elements:5000", "--compact")
        for step in ("step1", "step2"):
            doc, _ = support.fetch_document(server, step)
            self.assertEqual(len(doc.element.findall("x")), 5000)
            self.assertEqual(support.program_status(_, step), 2)
        status, _, body = request(protected(server.step_url("step4")), "POST", body=b"Log=QUJD\0")
        self.assertEqual(status, 200)
        self.assertEqual(len(support.Doc.parse(support.reply_text(body)).element.findall("x")), 5000)
        self.assertEqual(server.stop(), 0)

    def test_redirects_and_huge_header(self):
        server = self.start("--fault", "redirect-loop:alpha.bin", "--fault", "redirect-scheme:dlmgr_step1.php",
                            "--fault", "huge-header:3")
        doc, _ = support.fetch_document(server, "step2")
        files = {f.get("id"): f for f in doc.section("files").entries("file")}
        alpha = files["7"].section("downloads").entries("download")[0].get("url")[len(server.base) - 1:]
        beta = files["3"].section("downloads").entries("download")[0].get("url")[len(server.base) - 1:]
        step1 = protected(server.step_url("step1"))[len(server.base) - 1:]

        def get(path):
            conn = http.client.HTTPConnection(server.host, server.port, timeout=10)
            try:
                conn.request("GET", path)
                response = conn.getresponse()
                response.read()
                return response
            finally:
                conn.close()

        self.assertEqual((get(alpha).status, get(alpha).getheader("Location")), (302, alpha.partition("?")[0]))
        self.assertEqual(get(step1).getheader("Location"), "ftp://127.0.0.1/dlmgr_step1.php")
        with socket.create_connection((server.host, server.port), timeout=10) as raw:
            raw.sendall(f"GET {beta} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode("ascii"))
            answer = b""
            while b"\r\n\r\n" not in answer:
                data = raw.recv(65536)
                if not data:
                    break
                answer += data
        lines = answer.partition(b"\r\n\r\n")[0].split(b"\r\n")
        self.assertTrue(lines[0].startswith(b"HTTP/1.1 200"))
        self.assertIn(b"X-Padding: " + b"p" * (128 * 1024), lines)
        self.assertEqual(server.stop(), 0)


class FaultOptionTest(unittest.TestCase):
    def test_bad_fault_options_are_refused(self):
        for fault in ("nonsense", "http404", "rate:fast", "rate:0", "rate:100:0", "rate:100:x", "no-length:1",
                      "status-error:step3", "refuse-mirror:0", "short-range:0", "empty-resume:1",
                      "reply-rate:0", "picture-rate:0", "picture-rate", "reply-elements:x", "redirect-loop", "huge-header",
                      "shorter:100", "shorter:x:alpha.bin", "shorter:-1:alpha.bin",
                      "http503-retry-after:5", "http503-retry-after:x:alpha.bin"):
            with self.subTest(fault=fault):
                result = support.run_cli("--port", "0", "--fault", fault)
                self.assertEqual(result.returncode, 2)
                self.assertIn("error:", result.stderr)


if __name__ == "__main__":
    unittest.main()
