"""The built-in demo and hostile catalogs, as the program sees them."""

import hashlib
import io
import json
import os
import tempfile
import stat
import struct
import unittest
import zipfile

from tests import support
from tests.support import request

BUILT_IN_ORDER = "QKT7VBX2MWP9HCRD4FJZ6LNS8GUE3PBB"


def step2_files(server):
    doc, _ = support.fetch_document(server, "step2", order=BUILT_IN_ORDER)
    return doc, doc.section("files").entries("file")


def first_url(entry):
    return entry.section("downloads").entries("download")[0].get("url")


def png_size(data):
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", data[16:24])


class DemoCatalogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = support.Server()  # no options: the demo catalog, built-in order
        cls.addClassCleanup(cls.server.stop)

    def test_product_and_pictures(self):
        doc, body = support.fetch_document(self.server, "step1", order=BUILT_IN_ORDER)
        self.assertEqual(support.program_status(body), 2)
        product = doc.section("products").entries("product")[0]
        pictures = [product.section("boxshoturllist").entries("boxshoturl")[0].text(),
                    product.section("reseller").section("logourllist").entries("logourl")[0].text()]
        for url in pictures:
            status, _, data = request(url)
            self.assertEqual(status, 200)
            self.assertIsNotNone(png_size(data), url)

    def test_files_download_and_verify(self):
        doc, files = step2_files(self.server)
        self.assertTrue(45_000_000 < int(doc.get("totalsize")) < 55_000_000)
        kinds = {}
        for entry in files:
            served = request(first_url(entry), timeout=60)[2]
            self.assertEqual(len(served), int(entry.get("filesize")))
            self.assertEqual(hashlib.md5(served).hexdigest(), entry.get("md5crypted"))
            if entry.get("decrypt") == "1":
                plain = support.decrypt_file(served)
                # The original is the decrypted file without its (at most 7) padding bytes.
                self.assertTrue(any(hashlib.md5(plain[:len(plain) - cut]).hexdigest() == entry.get("md5")
                                    for cut in range(8)))
                kinds["encrypted"] = entry
            elif entry.get("unpack") == "1":
                kinds["zip"] = (entry, served)
            else:
                self.assertEqual(entry.get("md5"), entry.get("md5crypted"))
                kinds["plain"] = entry
        self.assertEqual(sorted(kinds), ["encrypted", "plain", "zip"])

        entry, data = kinds["zip"]
        self.assertEqual(entry.get("runfile"), "1")
        self.assertTrue(entry.get("subfolder"))
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            self.assertIsNone(archive.testzip())
            setup = archive.getinfo("setup.sh")
            self.assertTrue((setup.external_attr >> 16) & stat.S_IXUSR)
            self.assertTrue(archive.read(setup).startswith(b"#!/bin/sh"))

    def test_generation_is_deterministic(self):
        again = support.Server()
        try:
            digests = [[(f.get("md5"), f.get("md5crypted")) for f in step2_files(s)[1]]
                       for s in (self.server, again)]
        finally:
            self.assertEqual(again.stop(), 0)
        self.assertEqual(digests[0], digests[1])


class HostileCatalogTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = support.Server("--catalog", "hostile")
        cls.addClassCleanup(cls.server.stop)
        cls.doc, cls.files = step2_files(cls.server)

    def test_names_try_to_escape(self):
        names = [f.get("name") for f in self.files]
        subfolders = [f.get("subfolder") for f in self.files if f.get("subfolder")]
        self.assertTrue(any(n.startswith("../") for n in names))
        self.assertTrue(any(n.startswith("/") for n in names))
        self.assertTrue(any("\n" in n or "\r" in n for n in names))
        self.assertTrue(any(s.startswith("../") for s in subfolders))
        self.assertTrue(any(s.startswith("/") for s in subfolders))

    def test_every_named_file_is_served_intact(self):
        for entry in self.files:
            if not entry.get("name") or not entry.section("downloads").entries("download"):
                continue  # entries the program drops
            with self.subTest(name=entry.get("name")[:40]):
                status, _, data = request(first_url(entry))
                self.assertEqual(status, 200)
                self.assertEqual(hashlib.md5(data).hexdigest(), entry.get("md5"))

    def test_archive_entries_escape_their_folder(self):
        archive_entry = next(f for f in self.files if f.get("name") == "evil.zip")
        data = request(first_url(archive_entry))[2]
        with zipfile.ZipFile(io.BytesIO(data)) as archive:
            infos = archive.infolist()
        names = [i.filename for i in infos]
        self.assertTrue(any(n.startswith("../") for n in names))
        self.assertTrue(any(n.startswith("/tmp/") for n in names))
        links = [i for i in infos if stat.S_ISLNK(i.external_attr >> 16)]
        self.assertTrue(links)
        self.assertTrue(any(n.startswith(links[0].filename + "/") for n in names))


class CatalogFolderTest(unittest.TestCase):
    """Catalog folders that differ from the small one in one respect."""

    def catalog(self, change_product=None, change_mirrors=None, extra_files=()):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        folder = support.write_small_catalog(os.path.join(tmp.name, "catalog"))
        for relative, data in extra_files:
            os.makedirs(os.path.dirname(os.path.join(tmp.name, relative)), exist_ok=True)
            with open(os.path.join(tmp.name, relative), "wb") as handle:
                handle.write(data)
        for name, change in (("tiny.json", change_product), ("mirrors.json", change_mirrors)):
            if change:
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as handle:
                    content = json.load(handle)
                change(content)
                with open(path, "w", encoding="utf-8") as handle:
                    json.dump(content, handle)
        return folder

    def test_paths_outside_the_folder_are_refused(self):
        def source(path):
            return lambda product: product["files"][0].update(source=path)

        def boxshot(path):
            return lambda product: product.update(boxshots=[path])

        secret = ("secret.bin", b"not for the mirrors")
        for change in (source("../secret.bin"), source(os.path.abspath("/etc/hostname")),
                       boxshot("../secret.bin"), boxshot("/etc/hostname")):
            with self.subTest():
                folder = self.catalog(change, extra_files=[secret])
                result = support.run_cli("--port", "0", "--quiet", "--catalog", folder, timeout=15)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn("outside", result.stderr)

    def test_offset_pattern_of_the_mirror_is_honoured(self):
        folder = self.catalog(change_mirrors=lambda m: m["2"].update(offsetparam="?start=%s"))
        server = support.Server("--catalog", folder)
        self.addCleanup(server.stop)
        doc, _ = support.fetch_document(server, "step2")
        alpha = doc.section("files").entries("file")[0]
        download = alpha.section("downloads").entries("download")[1]
        self.assertEqual(download.get("offsetparam"), "?start=%s")
        status, reply, body = request(download.get("url") + "?start=1000")
        self.assertEqual((status, body), (200, support.ALPHA[1000:]))

    def test_pictures_with_one_file_name_stay_apart(self):
        def pictures(product):
            product["boxshots"] = ["box/pic.png"]
            product["reseller"]["logos"] = ["logo/pic.png"]

        pngs = [("catalog/box/pic.png", support.TINY_PNG + b"box"),
                ("catalog/logo/pic.png", support.TINY_PNG + b"logo")]
        server = support.Server("--catalog", self.catalog(pictures, extra_files=pngs))
        self.addCleanup(server.stop)
        doc, _ = support.fetch_document(server, "step1")
        product = doc.section("products").entries("product")[0]
        urls = [product.section("boxshoturllist").entries("boxshoturl")[0].text(),
                product.section("reseller").section("logourllist").entries("logourl")[0].text()]
        self.assertEqual([request(url)[2] for url in urls], [data for _, data in pngs])


if __name__ == "__main__":
    unittest.main()
