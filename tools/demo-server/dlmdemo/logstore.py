"""Download logs: decoding the step-4 POST body and keeping the logs (SQLite or PostgreSQL).

The body is "Log=" followed by the log document, which was converted to
Windows-1252, base64-encoded and escaped with the program's URL escaping
(so it needs two percent-decodings), and a terminating zero byte.
"""

import base64
import binascii
import codecs
import contextlib
import os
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


class LogStoreError(Exception):
    pass


_COLUMNS = "id, received, order_id, machine_id, language, document"


class LogStore:
    """The logs in an SQLite file: one writer at a time, on this machine."""

    def __init__(self, path):
        self.path = path
        self._lock = threading.Lock()
        try:
            with self._connect() as db, db:
                db.execute(SCHEMA)
        except sqlite3.Error as exc:
            raise LogStoreError(exc) from None

    def _connect(self):
        return contextlib.closing(sqlite3.connect(self.path, timeout=10))

    def add(self, order_id, machine_id, language, document, received=None):
        """Returns once the log is committed."""
        with self._lock, self._connect() as db, db:
            db.execute(
                "INSERT INTO logs (received, order_id, machine_id, language, document)"
                " VALUES (?, ?, ?, ?, ?)",
                (received if received is not None else time.time(),
                 order_id, machine_id, language, document))

    def entries(self):
        with self._connect() as db:
            return db.execute(f"SELECT {_COLUMNS} FROM logs ORDER BY id").fetchall()


PG_SCHEMA = """
CREATE TABLE IF NOT EXISTS logs (
    id BIGSERIAL PRIMARY KEY,
    received DOUBLE PRECISION NOT NULL,
    order_id TEXT NOT NULL,
    machine_id TEXT NOT NULL,
    language TEXT NOT NULL,
    document TEXT NOT NULL
)
"""


class PostgresLogStore:
    """The logs in a PostgreSQL database, shared by server processes on several machines.

    Connections are made in the process that uses them (a WSGI server may
    fork workers after the application is loaded) and kept in a pool.
    """

    def __init__(self, address, max_connections=16):
        try:
            import psycopg2
            import psycopg2.pool
        except ImportError:
            raise LogStoreError("a PostgreSQL address needs python3-psycopg2") from None
        self._psycopg2 = psycopg2
        self.path = address
        self._max = max_connections
        self._pool = None
        self._pid = None
        self._lock = threading.Lock()
        try:
            with self._connection() as db:
                with db.cursor() as cursor:
                    # Several servers may start at once; the lock orders their creation of the table.
                    cursor.execute("SELECT pg_advisory_xact_lock(4715)")
                    cursor.execute(PG_SCHEMA)
        except psycopg2.Error as exc:
            raise LogStoreError(str(exc).strip()) from None

    def _pool_of_this_process(self):
        with self._lock:
            if self._pid != os.getpid():
                self._pool = self._psycopg2.pool.ThreadedConnectionPool(1, self._max, self.path)
                self._pid = os.getpid()
            return self._pool

    @contextlib.contextmanager
    def _connection(self):
        """A pooled connection in a transaction, committed when the block ends without an error."""
        pool = self._pool_of_this_process()
        db = pool.getconn()
        broken = False
        try:
            with db:  # commits, or rolls back on an exception
                yield db
        except self._psycopg2.OperationalError:
            broken = True
            raise
        finally:
            pool.putconn(db, close=broken or db.closed != 0)

    def add(self, order_id, machine_id, language, document, received=None):
        """Returns once the log is committed."""
        with self._connection() as db, db.cursor() as cursor:
            cursor.execute(
                "INSERT INTO logs (received, order_id, machine_id, language, document)"
                " VALUES (%s, %s, %s, %s, %s)",
                (received if received is not None else time.time(),
                 order_id, machine_id, language, document))

    def entries(self):
        with self._connection() as db, db.cursor() as cursor:
            cursor.execute(f"SELECT {_COLUMNS} FROM logs ORDER BY id")
            return cursor.fetchall()


def open_log_store(address):
    """The store at a database address: postgresql://... (or postgres://...), else an SQLite file."""
    if address.startswith(("postgresql://", "postgres://")):
        return PostgresLogStore(address)
    return LogStore(address)


def format_entries(entries):
    lines = []
    for log_id, received, order_id, machine_id, language, document in entries:
        stamp = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(received))
        lines.append(f"log {log_id}  time {stamp}  order {order_id}  "
                     f"machine {machine_id}  language {language}")
        lines.append(document)
        lines.append("")
    return "\n".join(lines)
