"""What a client may take of the server: request size, time to send a request, connections, and the delay fault."""

import select
import socket
import time
import unittest

from tests import support
from tests.support import protected, request
from tests.test_protocol import log_body

LIMIT = 1 << 20


def padded_log(document, size):
    """A valid step-4 body of exactly `size` bytes: the zero bytes at its end are stripped."""
    body = log_body(document)
    return body + b"\0" * (size - len(body))


def closed_by_peer(sock, timeout):
    """True when the server ends the connection within `timeout` seconds (reads and drops what it sends)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if select.select([sock], [], [], 0.05)[0]:
            try:
                if not sock.recv(65536):
                    return True
            except OSError:
                return True
    return False


class RequestSizeTest(support.SmallCatalog, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.catalog = cls.make_catalog()
        cls.server = cls.start()

    def test_a_log_over_the_limit_is_refused_unread_and_not_stored(self):
        url = protected(self.server.step_url("step4", machine="SIZE"))
        for size, status in ((LIMIT, 200), (LIMIT + 1, 413)):
            with self.subTest(size=size):
                document = f"<downloadlog><size>{size}</size></downloadlog>"
                self.assertEqual(request(url, "POST", body=padded_log(document, size))[0], status)
        logs = support.run_cli("logs", "--db", self.server.db).stdout
        self.assertIn(f"<size>{LIMIT}</size>", logs)
        self.assertNotIn(f"<size>{LIMIT + 1}</size>", logs)

    def test_a_huge_announced_body_is_answered_at_once(self):
        # 10 GB announced, 4 bytes sent: the answer comes without waiting for the rest.
        with socket.create_connection((self.server.host, self.server.port), timeout=10) as sock:
            path = protected(self.server.step_url("step4")).partition(self.server.base)[2]
            sock.sendall(f"POST /{path} HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000000\r\n\r\nLog=".encode())
            answer = sock.recv(4096)
        self.assertTrue(answer.startswith(b"HTTP/1.1 413 "), answer)


class SlowClientTest(support.SmallCatalog, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.catalog = cls.make_catalog()
        cls.server = cls.start("--header-timeout", "1", "--body-timeout", "1", "--idle-timeout", "2")

    def connect(self):
        sock = socket.create_connection((self.server.host, self.server.port), timeout=10)
        self.addCleanup(sock.close)
        return sock

    def drip(self, sock, text, seconds):
        """Sends text a byte every 0.1 s for `seconds`; True when the server closed the connection meanwhile."""
        began = time.monotonic()
        for byte in text:
            if time.monotonic() - began > seconds:
                return False
            try:
                sock.send(bytes([byte]))
            except OSError:
                return True
            if closed_by_peer(sock, 0.1):
                return True
        return False

    def test_slow_header_is_dropped_while_others_are_served(self):
        slow = self.connect()
        slow.send(b"GET / HTTP/1.1\r\n")
        # Others are served while it trickles.
        self.assertEqual(support.fetch_document(self.server, "step1")[0].get("status"), "OK")
        began = time.monotonic()
        self.assertTrue(self.drip(slow, b"X-Slow: " + b"a" * 200, 6), "the slow header was never dropped")
        self.assertLess(time.monotonic() - began, 4)
        self.assertEqual(support.fetch_document(self.server, "step2")[0].get("status"), "OK")

    def test_slow_body_is_dropped(self):
        slow = self.connect()
        path = protected(self.server.step_url("step4")).partition(self.server.base)[2]
        slow.sendall(f"POST /{path} HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n".encode())
        self.assertTrue(self.drip(slow, b"Log=" + b"A" * 900, 6), "the slow body was never dropped")

    def test_silent_connection_is_closed_after_the_idle_timeout(self):
        self.assertTrue(closed_by_peer(self.connect(), 6))


class ConnectionLimitTest(support.SmallCatalog, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.catalog = cls.make_catalog()
        cls.server = cls.start("--max-connections", "2")

    def test_connections_over_the_limit_get_503_until_one_ends(self):
        address = (self.server.host, self.server.port)
        held = [socket.create_connection(address, timeout=10) for _ in range(2)]
        try:
            # Told at once, before it sends anything.
            with socket.create_connection(address, timeout=10) as third:
                self.assertTrue(third.recv(4096).startswith(b"HTTP/1.1 503 "))
        finally:
            held[0].close()
        # A slot is free again once the server has seen the connection end.
        support.wait_until(lambda: request(self.server.url(""))[0] == 200)
        held[1].close()


class DelayFaultTest(support.SmallCatalog, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.catalog = cls.make_catalog()
        cls.server = cls.start("--fault", "delay:400")

    def test_every_answer_waits_for_the_delay(self):
        # A reply, a picture and a file: each is answered after the delay, not before.
        for path in ("", "pictures/tiny/box.png", "mirror1/tiny/0/alpha.bin"):
            with self.subTest(path=path):
                began = time.monotonic()
                status = request(self.server.url(path))[0]
                self.assertEqual(status, 200)
                self.assertGreaterEqual(time.monotonic() - began, 0.4)


if __name__ == "__main__":
    unittest.main()
