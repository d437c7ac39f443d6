"""--tls-probe: what TLS client hellos offer, read from the hello itself."""

import socket
import ssl
import unittest
import urllib.parse

from tests import support
from tests.support import request


class TlsProbeTest(support.SmallCatalog, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.catalog = cls.make_catalog()
        cls.server = cls.start("--tls-probe")

    def probe_lines(self):
        status, _, body = request(self.server.url("tls-probe"))
        self.assertEqual(status, 200)
        return body.decode().splitlines()

    def hello(self, protocols):
        """A TLS handshake offering `protocols`; the probe ends it unanswered."""
        parts = urllib.parse.urlsplit(self.probe_lines()[0])
        context = ssl.create_default_context()
        if protocols:
            context.set_alpn_protocols(protocols)
        with socket.create_connection((parts.hostname, parts.port), timeout=10) as sock:
            with self.assertRaises((ssl.SSLError, OSError)):
                context.wrap_socket(sock, server_hostname="localhost")

    def test_records_the_offered_protocols_of_each_hello(self):
        self.assertTrue(self.probe_lines()[0].startswith("https://127.0.0.1:"))
        self.hello(["h2", "http/1.1"])
        self.hello(["http/1.1"])
        self.hello(None)
        parts = urllib.parse.urlsplit(self.probe_lines()[0])
        with socket.create_connection((parts.hostname, parts.port), timeout=10) as sock:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            sock.recv(10)
        self.assertEqual(self.probe_lines()[1:],
                         ["h2,http/1.1", "http/1.1", "-", "not a TLS client hello"])

    def test_without_the_option_there_is_no_probe(self):
        server = self.start()
        self.assertEqual(request(server.url("tls-probe"))[0], 404)


if __name__ == "__main__":
    unittest.main()
