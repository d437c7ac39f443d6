"""Mirrors: ranged and offset resume, the encrypted segment format, files/."""

import hashlib
import http.client
import os
import re
import unittest
import urllib.parse

from tests import support
from tests.support import SEGMENT, protected, request

OLD_DATE = "Sun, 15 Oct 2000 11:33:38 GMT"


class MirrorTest(support.SmallCatalog, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.catalog = cls.make_catalog()
        cls.files_dir = os.path.join(cls._tmp.name, "bench")
        os.makedirs(os.path.join(cls.files_dir, "sub"))
        cls.big = support.pattern_bytes(21, 3 * 1024 * 1024 + 17)
        with open(os.path.join(cls.files_dir, "sub", "big.bin"), "wb") as handle:
            handle.write(cls.big)
        open(os.path.join(cls.files_dir, "empty.bin"), "wb").close()
        cls.server = cls.start("--files", cls.files_dir)
        doc, _ = support.fetch_document(cls.server, "step2")
        cls.files = {f.get("id"): f for f in doc.section("files").entries("file")}

    def sources(self, file_id):
        return [d.get("url") for d in self.files[file_id].section("downloads").entries("download")]

    def test_resume_returns_the_rest(self):
        alpha_url = self.sources("7")[0]
        offset_url = self.sources("7")[1] + "?offset=%s"  # mirror 2 carries the offset pattern
        files_url = self.server.url("files/sub/big.bin")
        cases = [
            # (url, offset, range header, expected status, data)
            (alpha_url, 0, None, 200, support.ALPHA),
            (alpha_url, 0, "bytes=0-", 206, support.ALPHA),
            (alpha_url, 1000, "bytes=1000-", 206, support.ALPHA),
            (alpha_url, len(support.ALPHA) - 1, f"bytes={len(support.ALPHA) - 1}-", 206, support.ALPHA),
            (offset_url, 4096, None, 200, support.ALPHA),
            (files_url, 1048576, "bytes=1048576-", 206, self.big),
            (files_url.replace("big.bin", "big.bin?offset=%s"), 2 * SEGMENT, None, 200, self.big),
        ]
        for url, offset, range_header, expected, data in cases:
            with self.subTest(url=url, offset=offset, range=range_header):
                headers = {"If-Modified-Since": OLD_DATE}  # sent by the program, must not give 304
                if range_header:
                    headers["Range"] = range_header
                status, reply, body = request(url.replace("%s", str(offset)), headers=headers)
                self.assertEqual(status, expected)
                self.assertEqual(body, data[offset:])
                self.assertEqual(int(reply["Content-Length"]), len(data) - offset)
                if expected == 206:
                    self.assertEqual(reply["Content-Range"],
                                     f"bytes {offset}-{len(data) - 1}/{len(data)}")

    def test_unsatisfiable_and_bounded_ranges(self):
        url = self.sources("7")[0]
        size = len(support.ALPHA)
        status, reply, _ = request(url, headers={"Range": f"bytes={size}-"})
        self.assertEqual((status, reply["Content-Range"]), (416, f"bytes */{size}"))
        self.assertEqual(request(self.sources("7")[1] + f"?offset={size + 1}")[0], 416)
        self.assertEqual(request(self.sources("7")[1] + "?offset=x")[0], 400)
        status, _, body = request(url, headers={"Range": "bytes=10-19"})
        self.assertEqual((status, body), (206, support.ALPHA[10:20]))
        # A suffix of no bytes, or of an empty file, selects nothing: no 206 with a broken range.
        for url, size, header in [(url, size, "bytes=-0"),
                                  (self.server.url("files/empty.bin"), 0, "bytes=-5")]:
            with self.subTest(url=url, range=header):
                status, reply, _ = request(url, headers={"Range": header})
                self.assertEqual((status, reply["Content-Range"]), (416, f"bytes */{size}"))

    def test_empty_bodies_keep_the_connection(self):
        # Bodies of no bytes - an empty file, an offset at the very end - end the
        # response cleanly; the next request on the same connection is served.
        size = len(support.ALPHA)
        paths = [self.server.url("files/empty.bin"), self.sources("7")[1] + f"?offset={size}"]
        conn = http.client.HTTPConnection(self.server.host, self.server.port, timeout=10)
        try:
            for path in paths + paths:
                conn.request("GET", path[len(self.server.base) - 1:])
                response = conn.getresponse()
                self.assertEqual((response.status, response.read()), (200, b""))
                self.assertFalse(response.will_close)
        finally:
            conn.close()
        self.assertNotIn("Traceback", self.server.stderr_text())

    def test_keep_alive_serves_requests_back_to_back(self):
        conn = http.client.HTTPConnection(self.server.host, self.server.port, timeout=10)
        try:
            path = self.sources("7")[0][len(self.server.base) - 1:]
            for start in (0, 5000):
                conn.request("GET", path, headers={"Range": f"bytes={start}-"})
                response = conn.getresponse()
                self.assertEqual(response.read(), support.ALPHA[start:])
                self.assertFalse(response.will_close)
        finally:
            conn.close()

    def test_request_log_names_each_requests_connection_and_range(self):
        server = support.Server("--catalog", self.catalog, "--files", self.files_dir, quiet=False)
        try:
            path = "/files/empty.bin"
            first = http.client.HTTPConnection(server.host, server.port, timeout=10)
            for _ in range(2):
                first.request("GET", path)
                first.getresponse().read()
            second = http.client.HTTPConnection(server.host, server.port, timeout=10)
            second.request("GET", path, headers={"Range": "bytes=0-"})
            second.getresponse().read()
            first.close()
            second.close()
            lines = lambda: [line for line in server.stderr_text().splitlines() if path in line]  # noqa: E731
            support.wait_until(lambda: len(lines()) == 3)
            self.assertEqual([re.search(r" conn=([0-9]+) ", line).group(1) for line in lines()], ["1", "1", "2"])
            # A Range asked for is named after the answer's status.
            self.assertTrue(lines()[2].endswith(" range=bytes=0-"), lines()[2])
            self.assertNotIn("range=", lines()[0])
        finally:
            self.assertEqual(server.stop(), 0)

    def test_log_sent_gives_each_bodys_bytes_as_they_went_out(self):
        # Throttled, so a client that stops reading has most of the body left unsent.
        server = support.Server("--catalog", self.catalog, "--files", self.files_dir, "--log-sent",
                                "--fault", "rate:200000", quiet=False)
        try:
            path = "/files/sub/big.bin"
            whole, bounded = len(self.big), 100
            conn = http.client.HTTPConnection(server.host, server.port, timeout=30)
            conn.request("GET", path, headers={"Range": "bytes=1000-1099"})
            self.assertEqual(len(conn.getresponse().read()), bounded)
            conn.request("GET", path)
            response = conn.getresponse()
            read = len(response.read(150000))
            conn.close()  # the rest of the body is never read
            sent = lambda: [line for line in server.stderr_text().splitlines() if " sent=" in line]  # noqa: E731
            support.wait_until(lambda: len(sent()) == 2, timeout=30)
            fields = [dict(re.findall(r" (sent|of|from|path)=(\S+)", line)) for line in sent()]
            self.assertEqual(fields[0], {"sent": "100", "of": "100", "from": "1000", "path": path})
            self.assertEqual((fields[1]["of"], fields[1]["from"], fields[1]["path"]), (str(whole), "0", path))
            # What the client read went out, the rest of the 3 MiB did not.
            self.assertGreaterEqual(int(fields[1]["sent"]), read)
            self.assertLess(int(fields[1]["sent"]), whole // 2)
            # The lines count no request twice: neither method nor range is in them.
            self.assertEqual(server.stderr_text().count('"GET ' + path), 2)
            self.assertFalse(any("range=" in line for line in sent()))
        finally:
            self.assertEqual(server.stop(), 0)

    def test_log_sent_counts_an_unthrottled_body(self):
        server = support.Server("--catalog", self.catalog, "--files", self.files_dir, "--log-sent", quiet=False)
        try:
            status, _, body = request(server.url("files/sub/big.bin"), headers={"Range": "bytes=17-"})
            self.assertEqual((status, len(body)), (206, len(self.big) - 17))
            support.wait_until(lambda: " sent=" in server.stderr_text())
            self.assertIn(f" sent={len(self.big) - 17} of={len(self.big) - 17} from=17 path=/files/sub/big.bin",
                          server.stderr_text())
        finally:
            self.assertEqual(server.stop(), 0)

    def test_encrypted_file_decrypts_segment_by_segment(self):
        beta = self.files["3"]
        served = request(self.sources("3")[0])[2]
        self.assertEqual(len(served) % 8, 0)
        self.assertEqual(hashlib.md5(served).hexdigest(), beta.get("md5crypted"))
        padding = len(served) - len(support.BETA)
        self.assertEqual(support.decrypt_file(served), support.BETA + b"\0" * padding)
        self.assertEqual(hashlib.md5(support.BETA).hexdigest(), beta.get("md5"))
        # A resumed transfer starts at a segment boundary with a fresh cipher.
        status, _, rest = request(self.sources("3")[0], headers={"Range": f"bytes={SEGMENT}-"})
        self.assertEqual(status, 206)
        self.assertEqual(support.decrypt_file(rest)[:1000], support.BETA[SEGMENT:SEGMENT + 1000])

    def test_if_range_serves_a_range_of_the_same_version_only(self):
        path = os.path.join(self.files_dir, "changing.bin")
        old, new = support.pattern_bytes(31, 200_000), support.pattern_bytes(32, 200_000)
        with open(path, "wb") as handle:
            handle.write(old)
        url = self.server.url("files/changing.bin")
        _, reply, _ = request(url, "HEAD")
        etag, date = reply["ETag"], reply["Last-Modified"]
        self.assertTrue(etag.startswith('"'), etag)  # a strong validator
        cases = [
            # (If-Range, expected status, body)
            (etag, 206, old[1000:]),
            (date, 206, old[1000:]),
            ('"another-version"', 200, old),
            ("Sun, 15 Oct 2000 11:33:38 GMT", 200, old),
        ]
        for if_range, expected, body in cases:
            with self.subTest(if_range=if_range):
                status, _, data = request(url, headers={"Range": "bytes=1000-", "If-Range": if_range})
                self.assertEqual((status, data), (expected, body))
        # The same size written again, later: both validators change, and
        # the old ones no longer get a range.
        with open(path, "wb") as handle:
            handle.write(new)
        os.utime(path, (os.stat(path).st_atime, os.stat(path).st_mtime + 10))
        status, reply, data = request(url, headers={"Range": "bytes=1000-", "If-Range": etag})
        self.assertEqual((status, data), (200, new))
        self.assertNotEqual(reply["ETag"], etag)
        self.assertNotEqual(reply["Last-Modified"], date)

    def test_files_folder_stays_inside(self):
        for path in ("files/../catalog/tiny.json", "files/%2e%2e/catalog/tiny.json",
                     "files/sub", "files/nothing.bin", "files/sub/big.bin%00.txt"):
            with self.subTest(path=path):
                self.assertEqual(request(self.server.url(path))[0], 404)

    def test_head_gives_headers_only(self):
        status, reply, body = request(self.server.url("files/sub/big.bin"), "HEAD",
                                      headers={"Range": "bytes=17-"})
        self.assertEqual((status, body, int(reply["Content-Length"])), (206, b"", len(self.big) - 17))


class MirrorPortsTest(support.SmallCatalog, unittest.TestCase):
    """--mirror-ports: every mirror on a port of its own that serves it alone."""

    @classmethod
    def setUpClass(cls):
        cls.catalog = cls.make_catalog()
        cls.server = cls.start("--mirror-ports", "--fault", "refuse-mirror:3")
        doc, _ = support.fetch_document(cls.server, "step2")
        cls.files = {f.get("id"): f for f in doc.section("files").entries("file")}

    def test_each_mirror_has_a_port_of_its_own(self):
        downloads = self.files["7"].section("downloads").entries("download")
        urls = [d.get("url") for d in downloads]
        ports = [urllib.parse.urlsplit(url).port for url in urls]
        self.assertEqual(len(set(ports + [self.server.port])), 4, urls)
        for url in urls[:2]:  # mirrors 1 and 2; 3 refuses
            with self.subTest(url=url):
                status, _, body = request(url, headers={"Range": "bytes=1000-"})
                self.assertEqual((status, body), (206, support.ALPHA[1000:]))
        with self.assertRaises(ConnectionRefusedError):
            request(urls[2])
        # The load check goes to its mirror's port too, and answers there.
        loadcheck = downloads[0].get("loadcheck")
        self.assertEqual(urllib.parse.urlsplit(loadcheck).port, ports[0])
        self.assertEqual(request(protected(loadcheck))[2].strip(), b"25")

    def test_a_mirror_port_serves_nothing_else(self):
        mirror1, mirror2 = [d.get("url") for d in self.files["7"].section("downloads").entries("download")][:2]
        port1 = urllib.parse.urlsplit(mirror1).port
        other = urllib.parse.urlsplit(mirror2)
        on_wrong_port = other._replace(netloc=f"127.0.0.1:{port1}").geturl()
        for url in (on_wrong_port, f"http://127.0.0.1:{port1}/", f"http://127.0.0.1:{port1}/dlmgr_step1.php"):
            with self.subTest(url=url):
                self.assertEqual(request(url)[0], 404)
        # The main port still serves every mirror, as without the option.
        main = other._replace(netloc=f"127.0.0.1:{self.server.port}").geturl()
        self.assertEqual(request(main)[2], support.ALPHA)

    def test_stops_cleanly(self):
        server = support.Server("--catalog", self.catalog, "--mirror-ports")
        self.assertEqual(server.stop(), 0)


if __name__ == "__main__":
    unittest.main()
