"""A loopback port that only listens to TLS client hellos.

The program's requests must speak HTTP/1.1 even over https, where libcurl
would otherwise offer HTTP/2 during the handshake. The probe reads each
connection's ClientHello, records the application protocols (ALPN) it
offers and closes the connection without answering: no certificate is
needed, and the client's request fails as it would against a dead server.
"""

import socket
import struct
import threading

LOOPBACK = "127.0.0.1"
_HANDSHAKE = 22
_CLIENT_HELLO = 1
_ALPN = 16
_LONGEST_HELLO = 1 << 16


def alpn_offer(hello):
    """The ALPN protocol names a TLS ClientHello offers ([] without ALPN),
    or None when the bytes are not a complete ClientHello."""
    try:
        if len(hello) < 5 or hello[0] != _HANDSHAKE:
            return None
        (record_length,) = struct.unpack_from("!H", hello, 3)
        body = hello[5:5 + record_length]
        if len(body) < record_length or body[0] != _CLIENT_HELLO:
            return None
        at = 4 + 2 + 32  # handshake header, client version, random
        at += 1 + body[at]  # session id
        (length,) = struct.unpack_from("!H", body, at)
        at += 2 + length  # cipher suites
        at += 1 + body[at]  # compression methods
        if at == len(body):
            return []
        (length,) = struct.unpack_from("!H", body, at)
        at += 2
        end = at + length
        while at + 4 <= end:
            kind, size = struct.unpack_from("!HH", body, at)
            at += 4
            if kind == _ALPN:
                names, pos = [], at + 2
                while pos < at + size:
                    count = body[pos]
                    names.append(body[pos + 1:pos + 1 + count].decode("ascii", "replace"))
                    pos += 1 + count
                return names
            at += size
        return []
    except (IndexError, struct.error):
        return None


def _read_hello(connection):
    data = b""
    while True:
        if data and data[0] != _HANDSHAKE:
            return data
        if len(data) >= 5:
            needed = 5 + struct.unpack_from("!H", data, 3)[0]
            if len(data) >= needed:
                return data[:needed]
        chunk = connection.recv(4096)
        if not chunk or len(data) > _LONGEST_HELLO:
            return data
        data += chunk


class TlsProbe:
    """Listens on a free loopback port; offers() lists what each hello offered."""

    def __init__(self):
        self._socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._socket.bind((LOOPBACK, 0))
        self._socket.listen(16)
        self._lock = threading.Lock()
        self._offers = []
        self.url = f"https://{LOOPBACK}:{self._socket.getsockname()[1]}/"
        threading.Thread(target=self._serve, name="tls-probe", daemon=True).start()

    def offers(self):
        with self._lock:
            return list(self._offers)

    def close(self):
        self._socket.close()

    def _serve(self):
        while True:
            try:
                connection, _ = self._socket.accept()
            except OSError:
                return  # closed
            with connection:
                connection.settimeout(5)
                try:
                    offer = alpn_offer(_read_hello(connection))
                except OSError:
                    offer = None
                # Recorded before the connection closes: whoever sees the
                # client's request fail finds its hello listed.
                text = "not a TLS client hello" if offer is None else ",".join(offer) or "-"
                with self._lock:
                    self._offers.append(text)
