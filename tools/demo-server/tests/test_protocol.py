"""Transaction endpoints: the two reply documents, the envelope forms, logs."""

import base64
import hashlib
import os
import signal
import subprocess
import tempfile
import time
import unittest

from tests import support
from tests.support import ORDER, protected, request
from dlmdemo.cipher import escape_url_text


class RepliesTest(support.SmallCatalog, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.catalog = cls.make_catalog()
        cls.server = cls.start()

    def test_initialization_document(self):
        for use_enc in (1, 0):
            with self.subTest(use_enc=use_enc):
                doc, body = support.fetch_document(self.server, "step1", language="DE", use_enc=use_enc)
                if use_enc:
                    self.assertNotIn(b"<?xml", body)
                else:
                    self.assertTrue(body.startswith(b'<?xml version="1.0" encoding="windows-1252"?>'))
                    self.assertIn(b"&#9731;", body)  # the snowman is not in Windows-1252
                self.assertEqual(doc.element.tag, "transactionserver")
                self.assertIsNone(doc.element.get("CompactMode"))
                self.assertEqual(doc.get("status"), "OK")
                self.assertEqual(doc.get("applicationtitle"), "Winzig – Größe ☃")
                self.assertEqual(doc.get("applicationversion"), "2.5.1")
                self.assertEqual(doc.get("introtext"), "Danke schön! ")
                products = doc.section("products").entries("product")
                self.assertEqual(len(products), 1)
                product = products[0]
                self.assertEqual(product.get("name"), "Tiny Tool")
                reseller = product.section("reseller")
                self.assertEqual((reseller.get("name"), reseller.get("nameex")),
                                 ("Reseller & Co", "Reseller & Co KG"))
                for url in [e.text() for e in product.section("boxshoturllist").entries("boxshoturl")] + \
                           [e.text() for e in reseller.section("logourllist").entries("logourl")]:
                    status, headers, data = request(url)
                    self.assertEqual((status, data), (200, support.TINY_PNG))
                self.assertEqual(support.program_status(body), 2)

    def test_english_is_the_default_language(self):
        doc, _ = support.fetch_document(self.server, "step1", language="FR")
        self.assertEqual(doc.get("applicationtitle"), "Tiny Tool Download")

    def test_download_list_document(self):
        doc, _ = support.fetch_document(self.server, "step2")
        files = doc.section("files").entries("file")
        self.assertEqual([f.get("id") for f in files], ["7", "3", "9"])  # catalog order, unsorted
        padded_beta = len(support.BETA) + (-len(support.BETA) % 8)
        expected = {
            "7": ("alpha.bin", support.ALPHA, "0", len(support.ALPHA)),
            "3": ("beta.dat", support.BETA, "1", padded_beta),
            "9": (support.DELTA_NAME, support.DELTA, "0", len(support.DELTA)),
        }
        for entry in files:
            name, original, decrypt, size = expected[entry.get("id")]
            with self.subTest(name=name):
                self.assertEqual(entry.get("name"), name)
                self.assertEqual(entry.get("decrypt"), decrypt)
                self.assertEqual(entry.get("filesize"), str(size))
                self.assertEqual(entry.get("md5"), hashlib.md5(original).hexdigest())
                served = request(entry.section("downloads").entries("download")[0].get("url"))[2]
                self.assertEqual(len(served), size)
                self.assertEqual(entry.get("md5crypted"), hashlib.md5(served).hexdigest())
        self.assertEqual(doc.get("totalsize"), str(len(support.ALPHA) + padded_beta + len(support.DELTA)))

        delta = files[2]
        self.assertEqual((delta.get("unpack"), delta.get("runfile")), ("1", "1"))
        self.assertEqual(delta.get("subfolder"), support.DELTA_SUBFOLDER)
        self.assertEqual(delta.get("runparameters"), support.DELTA_PARAMS)

    def test_download_sources(self):
        doc, _ = support.fetch_document(self.server, "step2")
        alpha = doc.section("files").entries("file")[0]
        sources = alpha.section("downloads").entries("download")
        self.assertEqual(len(sources), 3)
        url_check, number_check, no_check = sources
        self.assertTrue(url_check.get("loadcheck").startswith(self.server.base + "mirror1/loadcheck.php?"))
        self.assertIsNone(url_check.get("offsetparam"))
        self.assertEqual((number_check.get("loadcheck"), number_check.get("offsetparam")), ("70", "?offset=%s"))
        self.assertEqual((no_check.get("loadcheck"), no_check.get("offsetparam")), (None, None))
        for source in sources:
            self.assertEqual(request(source.get("url"))[2], support.ALPHA)

        # The load check answers its load only when its query arrives protected.
        status, _, body = request(protected(url_check.get("loadcheck")))
        self.assertEqual((status, body), (200, b"25"))
        self.assertEqual(request(url_check.get("loadcheck"))[0], 400)

    def test_escaping_on_the_wire(self):
        _, body = support.fetch_document(self.server, "step2", use_enc=0)
        text = body.decode("cp1252")
        self.assertIn("<subfolder>Sub\\\\Folder\\\\</subfolder>", text)
        self.assertIn('<runparameters>--a "b"\\n--c</runparameters>', text)
        self.assertIn("Grüße &amp; &lt;Tabs&gt;\\t", text)

    def test_unknown_order_and_bad_queries(self):
        for step in ("step1", "step2"):
            with self.subTest(step=step):
                doc, body = support.fetch_document(self.server, step, order="NOSUCHORDER")
                self.assertNotEqual(doc.get("status").upper(), "OK")
                self.assertEqual(doc.section("files").entries("file"), [])
                self.assertEqual(support.program_status(body, step), -5 if step == "step1" else 2)
        plain_query = self.server.step_url("step1")
        self.assertEqual(request(plain_query)[0], 400)  # parameters must arrive inside data
        self.assertEqual(request(self.server.url("dlmgr_step1.php?data=QUJD"))[0], 400)


class AddressesTest(support.SmallCatalog, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.catalog = cls.make_catalog()

    def test_answers_name_the_configured_addresses(self):
        server = self.start("--listen", "127.0.0.1", "--public-base", "https://dl.example.com/shop",
                            "--mirror-url", "3=http://m3.example.net/files")
        self.assertEqual(server.base, "https://dl.example.com/shop/")
        self.assertTrue(server.listening.startswith("http://127.0.0.1:"), server.listening)
        url = protected(f"{server.listening}dlmgr_step2.php?id={ORDER}&machine_id=M&use_enc=0")
        status, _, body = request(url)
        self.assertEqual(status, 200)
        text = body.decode("cp1252")
        self.assertIn("<url>https://dl.example.com/shop/mirror1/tiny/0/alpha.bin</url>", text)
        self.assertIn("<url>http://m3.example.net/files/tiny/0/alpha.bin</url>", text)
        self.assertIn("<loadcheck>https://dl.example.com/shop/mirror1/loadcheck.php?mirror=1</loadcheck>", text)

    def test_a_bad_mirror_address_is_refused(self):
        result = support.run_cli("--port", "0", "--catalog", self.catalog, "--mirror-url", "one=http://m/")
        self.assertEqual(result.returncode, 2)
        self.assertIn("--mirror-url", result.stderr)


class ReplyFormTest(support.SmallCatalog, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.catalog = cls.make_catalog()

    def test_plain_option_overrides_use_enc(self):
        server = self.start("--plain")
        _, body = support.fetch_document(server, "step1", use_enc=1)
        self.assertTrue(body.startswith(b"<?xml"))
        self.assertEqual(server.stop(), 0)

    def test_compact_form(self):
        server = self.start("--compact")
        doc, body = support.fetch_document(server, "step1")
        self.assertEqual(doc.element.get("CompactMode"), "1")
        self.assertEqual(doc.element.get("status"), "OK")
        product = doc.section("products").entries("product")[0]
        self.assertEqual(product.element.get("name"), "Tiny Tool")
        boxshot = product.section("boxshoturllist").entries("boxshoturl")[0]
        self.assertTrue(boxshot.text().endswith("/pictures/tiny/box.png"))
        self.assertEqual(support.program_status(body), 2)
        self.assertEqual(server.stop(), 0)


def log_body(document):
    """A step-4 body as the program sends it."""
    encoded = base64.b64encode(document.encode("cp1252")).decode("ascii")
    return b"Log=" + escape_url_text(encoded).encode("ascii") + b"\0"


class DownloadLogTest(support.SmallCatalog, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.catalog = cls.make_catalog()
        cls.db = os.path.join(cls._tmp.name, "logs.sqlite")
        cls.server = cls.start("--db", cls.db)

    def test_logs_are_decoded_stored_and_printed(self):
        # Pick a document whose base64 needs "+", "/" and "=" so the double escaping counts.
        for filler in range(9):
            document = ("<downloadlog><downloadfiles><file><id>7</id><filename>Grüße "
                        f"{'x' * filler}ûï¾ÿÿÿ.bin</filename><sessions/></file></downloadfiles></downloadlog>")
            encoded = base64.b64encode(document.encode("cp1252")).decode()
            if all(c in encoded for c in "+/="):
                break
        self.assertTrue(all(c in encoded for c in "+/="))
        url = protected(self.server.step_url("step4", machine="MACHINE-42"))
        status, _, body = request(url, "POST", body=log_body(document),
                                  headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 200)
        self.assertEqual(support.program_status(body, "step4"), 2)

        bad = request(url, "POST", body=b"Log=%%%not-base64\0")
        self.assertEqual(bad[0], 400)

        result = support.run_cli("logs", "--db", self.db)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(f"order {ORDER}", result.stdout)
        self.assertIn("machine MACHINE-42", result.stdout)
        self.assertIn(document, result.stdout)
        self.assertNotIn("log 2 ", result.stdout)  # the malformed body was not stored


class LifecycleTest(support.SmallCatalog, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.catalog = cls.make_catalog()

    def test_sigterm_ends_cleanly_and_removes_the_work_folder(self):
        server = self.start()
        self.assertTrue(server.base.startswith("http://127.0.0.1:"))
        self.assertTrue(os.path.exists(server.db))
        # A kept-alive connection in flight must not hold the shutdown up.
        status, headers, _ = request(server.url(""), headers={"Connection": "keep-alive"})
        self.assertEqual(status, 200)
        self.assertEqual(server.stop(), 0)
        self.assertFalse(os.path.exists(os.path.dirname(server.db)))

    def test_sigterm_while_starting_removes_the_work_folder(self):
        # The demo catalog takes a moment to generate; a stop request then must
        # still end the server promptly and take its folder with it.
        with tempfile.TemporaryDirectory() as tmp:
            proc = subprocess.Popen([support.PYTHON, support.SCRIPT, "--port", "0", "--quiet"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                    env={**os.environ, "TMPDIR": tmp})
            try:
                deadline = time.monotonic() + 30
                while not os.listdir(tmp) and proc.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.01)  # polling for the work folder to appear
                self.assertTrue(os.listdir(tmp), "no work folder appeared")
                proc.send_signal(signal.SIGTERM)
                proc.wait(10)
                self.assertEqual(os.listdir(tmp), [])
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()


if __name__ == "__main__":
    unittest.main()
