"""Download logs: decoding the step-4 POST body and keeping the logs in SQLite.

The body is "Log=" followed by the log document, which was converted to
Windows-1252, base64-encoded and escaped with the program's URL escaping
(so it needs two percent-decodings), and a terminating zero byte.
"""

import base64
import binascii
import codecs
import contextlib
import sqlite3
import threading
import time

from .cipher import unescape_twice

SCHEMA = """
CREATE TABLE IF NOT EXISTS logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    received REAL NOT NULL,
    order_id TEXT NOT NULL,
    machine_id TEXT NOT NULL,
    language TEXT NOT NULL,
    document TEXT NOT NULL
)
"""


def _undefined_as_latin1(error):
    # The five bytes Windows-1252 leaves undefined stand for themselves, as in
    # the program's converter.
    return chr(error.object[error.start]), error.start + 1


codecs.register_error("dlm-cp1252-undefined", _undefined_as_latin1)


def decode_cp1252(data):
    return data.decode("cp1252", errors="dlm-cp1252-undefined")


def decode_log_body(body):
    """The log document carried by a step-4 body; ValueError when malformed."""
    body = body.rstrip(b"\0")
    if not body.startswith(b"Log="):
        raise ValueError("body does not start with Log=")
    try:
        value = body[4:].decode("ascii")
        raw = base64.b64decode(unescape_twice(value), validate=True)
    except (UnicodeDecodeError, binascii.Error) as exc:
        raise ValueError(f"log value is not escaped base64: {exc}") from None
    return decode_cp1252(raw)


class LogStore:
    def __init__(self, path):
        self.path = path
        self._lock = threading.Lock()
        with self._connect() as db, db:
            db.execute(SCHEMA)

    def _connect(self):
        return contextlib.closing(sqlite3.connect(self.path, timeout=10))

    def add(self, order_id, machine_id, language, document, received=None):
        with self._lock, self._connect() as db, db:
            db.execute(
                "INSERT INTO logs (received, order_id, machine_id, language, document)"
                " VALUES (?, ?, ?, ?, ?)",
                (received if received is not None else time.time(),
                 order_id, machine_id, language, document))

    def entries(self):
        with self._connect() as db:
            return db.execute(
                "SELECT id, received, order_id, machine_id, language, document"
                " FROM logs ORDER BY id").fetchall()


def format_entries(entries):
    lines = []
    for log_id, received, order_id, machine_id, language, document in entries:
        stamp = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(received))
        lines.append(f"log {log_id}  time {stamp}  order {order_id}  "
                     f"machine {machine_id}  language {language}")
        lines.append(document)
        lines.append("")
    return "\n".join(lines)
