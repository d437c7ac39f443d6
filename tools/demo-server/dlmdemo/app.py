"""The transaction protocol as a mapping from a request to an answer.

Protocol.answer() is all of it: steps 1, 2 and 4, pictures, load checks and
the index page, with the reply faults. It owns no socket and no server loop:
the built-in server calls it from its handler, and as a WSGI application
(Protocol is callable) any WSGI server runs it, such as gunicorn in a
deployment. File downloads are not part of it: in a deployment the mirrors
are static file servers.
"""

import re
import time
from dataclasses import dataclass, field

from . import cipher, documents
from .faults import Faults
from .logstore import decode_log_body

STEPS = {"dlmgr_step1.php": "step1", "dlmgr_step2.php": "step2", "dlmgr_step4.php": "step4"}
MIRROR = re.compile(r"mirror([0-9]+)$")
# A log of a few hundred files is far below this; a bigger body is refused unread.
MAX_LOG_BYTES = 1 << 20
TEXT = "text/plain; charset=utf-8"

_REASONS = {200: "OK", 400: "Bad Request", 404: "Not Found", 405: "Method Not Allowed",
            411: "Length Required", 413: "Content Too Large", 500: "Internal Server Error"}


@dataclass
class Answer:
    status: int
    body: bytes = b""
    content_type: str = TEXT
    rate: int = None    # bytes per second the body is sent at (a fault), None: at once
    hold: bool = False  # never answered: the server holds the request until it stops (a fault)
    close: bool = False  # the connection ends after it
    note: str = ""      # logged by the built-in server

    def headers(self):
        return [("Content-Type", self.content_type), ("Content-Length", str(len(self.body)))]


def with_slash(url):
    return url if url.endswith("/") else url + "/"


def text_answer(status, text, close=False):
    return Answer(status, (text + "\n").encode("utf-8"), close=close)


@dataclass
class Protocol:
    catalog: object
    keys: cipher.Keys
    urls: object        # every address the answers hand out (server.Urls)
    logs: object        # the log store
    faults: Faults = field(default_factory=Faults)
    plain: bool = False
    compact: bool = False
    index_extra: list = field(default_factory=list)

    def refuse_body(self, length):
        """The answer to a POST whose body is `length` bytes, before reading it; None to read it."""
        if length > MAX_LOG_BYTES:
            return text_answer(413, f"a download log is at most {MAX_LOG_BYTES} bytes", close=True)
        return None

    def answer(self, method, segments, query, body=b""):
        """The answer to `method` on the path `segments` (percent-decoded) with the raw `query`."""
        first = segments[0]
        if method == "POST":
            if segments == ["dlmgr_step4.php"]:
                return self._step4(query, body)
            return text_answer(405 if first in STEPS else 404, "not found")
        if len(segments) == 1 and first in ("dlmgr_step1.php", "dlmgr_step2.php"):
            return self._step(STEPS[first], query)
        if first == "dlmgr_step4.php":
            return text_answer(405, "the download log is sent with POST")
        if first == "pictures" and len(segments) == 3:
            return self._picture(segments[1], segments[2])
        if MIRROR.match(first) and segments[1:] == ["loadcheck.php"]:
            return self._loadcheck(int(MIRROR.match(first).group(1)), query)
        if segments == [""]:
            return text_answer(200, self.index_text())
        return text_answer(404, "not found")

    def index_text(self):
        lines = ["dlm demo server", f"base={self.urls.base}"]
        for product in self.catalog.products:
            lines.append(f"product {product.name!r}: orders {', '.join(product.orders)}")
        lines.append("endpoints: dlmgr_step1.php, dlmgr_step2.php (GET), dlmgr_step4.php (POST)")
        return "\n".join(lines + self.index_extra)

    # --- transaction endpoints -----------------------------------------------

    def _reveal(self, query):
        """(parameters of the protected query, None), or (None, the 400 answer)."""
        try:
            return cipher.reveal_data(query, self.keys)[1], None
        except KeyError:
            return None, text_answer(400, "missing data parameter (the query must be protected)")
        except (ValueError, UnicodeDecodeError) as exc:
            return None, text_answer(400, f"data parameter does not decrypt: {exc}")

    def _reply(self, step, params, build):
        encrypted = params.get("use_enc") == "1" and not self.plain
        fault = self.faults.reply_fault(step)
        if fault:
            body, content_type = documents.faulty_reply(fault, encrypted, self.compact, self.keys)
        else:
            product = self.catalog.product_for_order(params.get("id", ""))
            root = build(product) if product else documents.envelope("ERROR", "Unknown order id.")
            body, content_type = documents.encode_reply(root, encrypted, self.compact, self.keys,
                                                        self.faults.reply_elements)
        return Answer(200, body, content_type, rate=self.faults.reply_rate)

    def _step(self, step, query):
        params, refused = self._reveal(query)
        if refused:
            return refused
        if step == "step1":
            language = params.get("productlanguage", "EN")
            build = lambda p: documents.initialization_document(p, language, self.urls, self.faults)  # noqa: E731
        else:
            build = lambda p: documents.download_list_document(p, self.catalog, self.urls, self.faults)  # noqa: E731
        return self._reply(step, params, build)

    def _step4(self, query, body):
        params, refused = self._reveal(query)
        if refused:
            return refused
        try:
            document = decode_log_body(body)
        except ValueError as exc:
            return text_answer(400, f"bad log body: {exc}")
        # Stored (and committed) before any answer: an acknowledged log is never lost.
        self.logs.add(params.get("id", ""), params.get("machine_id", ""),
                      params.get("productlanguage", ""), document)
        if self.faults.log_hangs:
            # A client caught in the middle of sending its log.
            return Answer(200, hold=True, note="held")
        return self._reply("step4", params, lambda p: documents.envelope())

    # --- pictures and load checks --------------------------------------------

    def _picture(self, slug, name):
        product = self.catalog.product(slug)
        path = product.pictures.get(name) if product else None
        if not path:
            return text_answer(404, "no such picture")
        with open(path, "rb") as handle:
            data = handle.read()
        return Answer(200, data, "image/png" if name.endswith(".png") else "application/octet-stream",
                      rate=self.faults.picture_rate)

    def _loadcheck(self, number, query):
        params, refused = self._reveal(query)
        if refused:
            return refused
        if self.faults.loadcheck_hangs(number):
            # The program must give up on a load check that never answers.
            return Answer(200, hold=True, note="held")
        mirror = self.catalog.mirrors.get(number)
        if mirror is None:
            return text_answer(404, "no such mirror")
        return Answer(200, str(mirror.load).encode("ascii"), "text/plain; charset=us-ascii",
                      rate=self.faults.reply_rate)

    # --- WSGI ------------------------------------------------------------------

    def __call__(self, environ, start_response):
        method = environ["REQUEST_METHOD"]
        # WSGI hands the path percent-decoded, as bytes in Latin-1; the segments are UTF-8.
        path = environ.get("PATH_INFO", "/").encode("latin-1").decode("utf-8", "replace")
        segments = path.lstrip("/").split("/")
        query = environ.get("QUERY_STRING", "")
        refused = None
        if method == "POST":
            length = environ.get("CONTENT_LENGTH") or "0"
            answer = refused = (text_answer(411, "a POST needs a Content-Length") if not length.isdigit()
                                else self.refuse_body(int(length)))
            if answer is None:
                answer = self.answer(method, segments, query, environ["wsgi.input"].read(int(length)))
        else:
            answer = self.answer("HEAD" if method == "HEAD" else "GET", segments, query)
        if answer.hold:
            # Faults that hold a request belong to the built-in server.
            answer = text_answer(500, "held")
        headers = answer.headers() + ([("Connection", "close")] if answer.close else [])
        start_response(f"{answer.status} {_REASONS.get(answer.status, '')}", headers)
        if refused:
            return _DrainedAfter(answer.body, environ["wsgi.input"])
        return [b"" if method == "HEAD" else answer.body]


class _DrainedAfter:
    """An answer given before its request's body was read: once it is sent, some
    of the body is read and dropped, so the client, still sending, reads the
    answer instead of a reset."""

    LIMIT = 8 * MAX_LOG_BYTES
    SECONDS = 2

    def __init__(self, body, stream):
        self._body, self._stream = body, stream

    def __iter__(self):
        return iter([self._body])

    def close(self):
        deadline, dropped = time.monotonic() + self.SECONDS, 0
        try:
            while dropped < self.LIMIT and time.monotonic() < deadline:
                chunk = self._stream.read(65536)
                if not chunk:
                    break
                dropped += len(chunk)
        except OSError:
            pass
