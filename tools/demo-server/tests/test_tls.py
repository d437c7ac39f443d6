"""--tls-cert/--tls-key: the server over https, its plain twin, plain mirrors
and the redirect from https to http."""

import datetime
import ipaddress
import os
import socket
import ssl
import tempfile
import unittest
import urllib.parse

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

from tests import support
from tests.support import request


def _name(text):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, text)])


def write_authority(folder):
    """A test authority and a loopback certificate it signed: (authority, certificate, key) paths."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca = (x509.CertificateBuilder().subject_name(_name("Test Authority")).issuer_name(_name("Test Authority"))
          .public_key(ca_key.public_key()).serial_number(1)
          .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(_name("127.0.0.1")).issuer_name(ca.subject)
            .public_key(key.public_key()).serial_number(2)
            .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                                        x509.DNSName("localhost")]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = [os.path.join(folder, name) for name in ("authority.pem", "server.pem", "server.key")]
    with open(paths[0], "wb") as handle:
        handle.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(paths[1], "wb") as handle:
        handle.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(paths[2], "wb") as handle:
        handle.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))
    return paths


class TlsTest(support.SmallCatalog, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.catalog = cls.make_catalog()
        cls.authority, cert, key = write_authority(cls._tmp.name)
        cls.tls = ["--tls-cert", cert, "--tls-key", key]
        cls.trusted = ssl.create_default_context(cafile=cls.authority)

    def test_serves_https_with_its_certificate_and_the_same_over_plain_http(self):
        server = self.start(*self.tls)
        self.assertTrue(server.base.startswith("https://127.0.0.1:"))
        self.assertTrue(server.plain.startswith("http://127.0.0.1:"))
        status, _, body = request(server.base, context=self.trusted)
        self.assertEqual(status, 200)
        self.assertIn(f"base={server.base}", body.decode())
        self.assertEqual(request(server.plain)[0], 200)
        doc, _ = support.fetch_document(server, "step2", context=self.trusted)
        urls = [d.get("url") for f in doc.section("files").entries("file")
                for d in f.section("downloads").entries("download")]
        self.assertTrue(urls and all(url.startswith(server.base) for url in urls), urls)

    def test_a_client_that_refuses_the_certificate_leaves_the_server_serving(self):
        server = self.start(*self.tls)
        parts = urllib.parse.urlsplit(server.base)
        with socket.create_connection((parts.hostname, parts.port), timeout=10) as sock:
            with self.assertRaises(ssl.SSLCertVerificationError):
                ssl.create_default_context().wrap_socket(sock, server_hostname="127.0.0.1")
        # A client that never says hello holds up no other connection.
        with socket.create_connection((parts.hostname, parts.port), timeout=10):
            self.assertEqual(request(server.base, context=self.trusted)[0], 200)

    def test_plain_mirrors_are_named_over_the_plain_twin(self):
        server = self.start(*self.tls, "--plain-mirrors")
        doc, _ = support.fetch_document(server, "step2", context=self.trusted)
        files = {f.get("id"): f for f in doc.section("files").entries("file")}
        downloads = files["7"].section("downloads").entries("download")
        urls = [d.get("url") for d in downloads]
        self.assertTrue(all(url.startswith(server.plain + "mirror") for url in urls), urls)
        self.assertTrue(downloads[0].get("loadcheck").startswith(server.plain))
        self.assertEqual(request(urls[0])[0], 200)

    def test_redirect_http_sends_the_same_request_to_the_plain_twin(self):
        server = self.start(*self.tls, "--fault", "redirect-http:dlmgr_step1.php")
        url = support.protected(server.step_url("step1"))
        status, headers, _ = request(url, context=self.trusted)
        self.assertEqual(status, 302)
        self.assertEqual(headers["Location"], server.plain + url[len(server.base):])
        self.assertEqual(request(headers["Location"])[0], 200)

    def test_options_that_need_tls_are_refused_without_it(self):
        for args in (["--tls-cert", self.tls[1]], ["--plain-mirrors"], ["--fault", "redirect-http:x"]):
            with self.subTest(args=args):
                result = support.run_cli("--port", "0", "--catalog", self.catalog, *args)
                self.assertEqual(result.returncode, 2, result.stderr)

    def test_a_key_that_does_not_fit_stops_the_server_with_the_reason(self):
        with tempfile.NamedTemporaryFile("w", suffix=".key", dir=self._tmp.name, delete=False) as handle:
            handle.write("not a key\n")
        result = support.run_cli("--port", "0", "--catalog", self.catalog, "--tls-cert", self.tls[1],
                                 "--tls-key", handle.name)
        self.assertEqual(result.returncode, 1)
        self.assertIn("cannot use", result.stderr)


if __name__ == "__main__":
    unittest.main()
