"""HTTP handler of the built-in server: file downloads here, the rest from app.Protocol.

Addresses below the base address:

  dlmgr_step1.php?data=...   initialization document (GET)
  dlmgr_step2.php?data=...   download-list document (GET)
  dlmgr_step4.php?data=...   download log (POST, body "Log=...")
  pictures/<product>/<name>  box shots and reseller logos
  mirror<N>/loadcheck.php?data=...          load of mirror N as a decimal text
  mirror<N>/<product>/<index>/<name>[?offset=K]   a catalog file on mirror N
  files/<name>[?offset=K]    every file of --files DIR, a plain mirror
  tls-probe                  with --tls-probe: the probe's address, then what each hello offered

"data" is the protected query: the query text encrypted as a text, then
escaped twice over by the program's URL escaping. File downloads resume with
"Range: bytes=N-" (206) or with the offset pattern in the query (200 with the
rest). The If-Modified-Since header the program sends is ignored, unless the
not-modified fault answers it with 304. Files carry an ETag and a
Last-Modified date; a Range with an If-Range naming neither gets the whole
file.
"""

import email.utils
import io
import os
import re
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler

from .app import MIRROR, text_answer

_RANGE = re.compile(r"bytes=([0-9]*)-([0-9]*)$")
# The query parameter a mirror's offset pattern (e.g. "?offset=%s") puts the offset in.
_OFFSET_NAME = re.compile(r"[?&]([^?&=]+)=%s")
CHUNK = 1 << 20
TLS_HANDSHAKE_SECONDS = 30
LINGER_SECONDS = 2


class Unsatisfiable(Exception):
    pass


def requested_slice(size, range_header, offset_text):
    """(start, end, partial) for a download; end is exclusive.

    The offset pattern wins over a Range header (the program never sends
    both). Only a single range is honoured; anything else gets the whole file,
    which HTTP allows.
    """
    if offset_text is not None:
        offset = int(offset_text)
        if offset < 0 or offset > size:
            raise Unsatisfiable()
        return offset, size, False
    match = _RANGE.match(range_header.strip()) if range_header else None
    if not match or match.groups() == ("", ""):
        return 0, size, False
    first, last = match.groups()
    if first == "":  # suffix form: the last N bytes
        start, end = max(0, size - int(last)), size
        if start >= end:  # a suffix of nothing, or of an empty file, selects no byte
            raise Unsatisfiable()
    else:
        start = int(first)
        end = size if last == "" else min(size, int(last) + 1)
        if start >= size or end <= start:
            raise Unsatisfiable()
    return start, end, True


def validators(info, size=None):
    """(ETag, Last-Modified) of a served file: both change when it is rewritten.

    size: the size it is served with when the shorter fault cuts it; the
    ETag then names another version, as a replaced file's would.
    """
    if size is None or size == info.st_size:
        return (f'"{info.st_size:x}-{info.st_mtime_ns:x}"',
                email.utils.formatdate(info.st_mtime, usegmt=True))
    return (f'"{size:x}-{info.st_mtime_ns:x}-cut"',
            email.utils.formatdate(info.st_mtime + 1, usegmt=True))


class DemoHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "dlm-demo-server/1.0"
    # Header and body go out in two writes; with Nagle's algorithm the body
    # would wait for the client's delayed acknowledgement of the header.
    disable_nagle_algorithm = True

    def version_string(self):
        return self.server_version

    @property
    def state(self):
        return self.server.state

    def setup(self):
        super().setup()
        # One handler per connection: its number shows in the request log,
        # so a client's reuse of connections can be counted there.
        self.connection_number = self.state.connections.next()
        self.tls_failed = False
        if self.server.tls:
            self._handshake()

    def _handshake(self):
        """The TLS handshake of an https port; a client that refuses the certificate ends here."""
        self.connection.settimeout(TLS_HANDSHAKE_SECONDS)
        try:
            self.connection.do_handshake()
        except (ssl.SSLError, OSError) as exc:
            self.tls_failed = True
            if not self.state.quiet:
                sys.stderr.write(f"{self.address_string()} conn={self.connection_number} - "
                                 f"TLS handshake failed: {exc}\n")
            return
        self.connection.settimeout(None)

    def handle(self):
        if not self.tls_failed:
            # Every read of a request runs against a deadline, so a client
            # that sends slowly, or announces more than it sends, is dropped.
            self.rfile.close()  # the socket's own reader, not used
            self.reader = DeadlineReader(self.connection)
            self.rfile = io.BufferedReader(self.reader)
            super().handle()

    def handle_one_request(self):
        limits = self.state.limits
        self.reader.arm(limits.idle_timeout, then=limits.header_timeout)
        super().handle_one_request()

    def send_response(self, code, message=None):
        # Answers are written without a deadline: a client may read slowly.
        self.reader.disarm()
        if self.state.faults.delay:
            # As on a link with this round-trip time: every answer comes that much later.
            self.state.stopping.wait(self.state.faults.delay)
        super().send_response(code, message)

    def log_message(self, format, *args):  # noqa: A002 - signature of the base class
        if not self.state.quiet:
            # The range asked for, so a client's ranges can be told from the log.
            headers = getattr(self, "headers", None)
            asked = headers.get("Range") if headers else None
            sys.stderr.write(f"{self.address_string()} conn={self.connection_number} - "
                             f"[{self.log_date_time_string()}] {format % args}"
                             f"{f' range={asked}' if asked else ''}\n")

    # --- plumbing -------------------------------------------------------------

    def _fault_answer(self, names, head):
        """Answers a request for one of `names` as an injected fault asks; False when none does."""
        faults = self.state.faults
        status = faults.status_for(*names)
        if status:
            self._text(status, f"{status} (injected fault)", head)
            return True
        retry_after = faults.retry_after_for(*names)
        if retry_after is not None:
            body = b"503 (injected fault)\n"
            self.send_response(503)
            self.send_header("Retry-After", str(retry_after))
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not head:
                self.wfile.write(body)
            return True
        redirect = faults.redirect_for(*names)
        if redirect == "http" and not self.server.tls:
            redirect = None  # the plain twin answers what it was sent to
        if redirect:
            path = self.path.partition("?")[0]
            if redirect == "http":
                # The same request on the plain twin, which would answer it.
                target = self.state.plain_base + self.path.lstrip("/")
            else:
                target = path if redirect == "loop" else f"ftp://127.0.0.1{path}"
            self.send_response(302)
            self.send_header("Location", target)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return True
        if faults.huge_header_for(*names):
            body = b"injected fault: a header line of 128 KiB\n"
            self.send_response(200)
            self.send_header("X-Padding", "p" * (128 * 1024))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if not head:
                self.wfile.write(body)
            return True
        return False

    def _text(self, status, text, head=False):
        self._answer(text_answer(status, text), head)

    def _route(self):
        path, _, query = self.path.partition("?")
        segments = [urllib.parse.unquote(s) for s in path.lstrip("/").split("/")]
        return segments, query

    def do_GET(self):
        self._dispatch(head=False)

    def do_HEAD(self):
        self._dispatch(head=True)

    def do_POST(self):
        segments, query = self._route()
        length = self.headers.get("Content-Length", "0")
        if not length.isdigit():
            self.close_connection = True  # the body's end is unknown
            return self._text(411, "a POST needs a Content-Length")
        refused = self.state.protocol.refuse_body(int(length))
        if refused:
            self._answer(refused, False)  # unread: nothing of it is stored
            return self._linger()
        self.reader.arm(self.state.limits.body_timeout)
        body = self.rfile.read(int(length))
        if self._fault_answer([segments[-1]], False):
            return
        self._answer(self.state.protocol.answer("POST", segments, query, body), False)

    def _dispatch(self, head):
        segments, query = self._route()
        first = segments[0]
        own_mirror = self.server.mirror
        if own_mirror is not None and first != f"mirror{own_mirror}":
            return self._text(404, f"this port serves mirror {own_mirror} only", head)
        if self._fault_answer([segments[-1]], head):
            return
        if MIRROR.match(first) and len(segments) == 4:
            return self._mirror_file(int(MIRROR.match(first).group(1)), segments[1], segments[2], query, head)
        if first == "files" and self.state.files_dir:
            return self._plain_file("/".join(segments[1:]), query, head)
        if segments == ["tls-probe"] and self.state.tls_probe:
            probe = self.state.tls_probe
            return self._text(200, "\n".join([probe.url, *probe.offers()]), head)
        self._answer(self.state.protocol.answer("HEAD" if head else "GET", segments, query), head)

    def _linger(self):
        """Ends the connection after an answer given before the request was read.

        Closing at once would reset the connection while the client still
        sends, and the reset may destroy the answer before the client reads
        it; so the rest is read and dropped for a moment first.
        """
        try:
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_WR)
            deadline = time.monotonic() + LINGER_SECONDS
            while (left := deadline - time.monotonic()) > 0:
                self.connection.settimeout(left)
                if not self.connection.recv(65536):
                    break
        except OSError:
            pass

    def _answer(self, answer, head):
        """Sends what the protocol answered, or holds the request as a fault asks."""
        if answer.hold:
            # Held until the server stops; logged now, so a test sees it arrived.
            self.log_message('"%s" %s', self.requestline, answer.note)
            self.state.stopping.wait()
            self.close_connection = True
            return
        if answer.close:
            self.close_connection = True
        self.send_response(answer.status)
        for name, value in answer.headers():
            self.send_header(name, value)
        if answer.close:
            self.send_header("Connection", "close")
        self.end_headers()
        if head:
            return
        if answer.rate:
            self._write_throttled(answer.body, answer.rate)
        else:
            self.wfile.write(answer.body)

    # --- file downloads --------------------------------------------------------

    def _mirror_file(self, number, slug, index_text, query, head):
        product = self.state.catalog.product(slug)
        if product is None or number not in self.state.catalog.mirrors or not index_text.isdigit():
            return self._text(404, "not found", head)
        index = int(index_text)
        if index >= len(product.files):
            return self._text(404, "not found", head)
        catalog_file = product.files[index]
        if number not in catalog_file.mirrors:
            return self._text(404, "file is not on this mirror", head)
        if self._fault_answer([catalog_file.name, str(catalog_file.id)], head):
            return
        pattern = _OFFSET_NAME.search(self.state.catalog.mirrors[number].offsetparam)
        self._serve_logged(catalog_file.served_path, query, head, pattern.group(1) if pattern else "offset",
                           self.state.faults.rate_for(number),
                           self.state.faults.shorter_for(catalog_file.name, str(catalog_file.id)))

    def _plain_file(self, relative, query, head):
        if "\0" in relative:  # no file name holds one; the file system would refuse it
            return self._text(404, "not found", head)
        root = os.path.realpath(self.state.files_dir)
        path = os.path.realpath(os.path.join(root, relative))
        if not path.startswith(root + os.sep) or not os.path.isfile(path):
            return self._text(404, "not found", head)
        self._serve_logged(path, query, head, rate=self.state.faults.rate_for(None),
                           cut=self.state.faults.shorter_for(os.path.basename(path)))

    def _serve_logged(self, *args, **kwargs):
        """_serve_file; with --log-sent, then a line with the body's bytes as sent.

        A client that aborts a transfer, or is killed, leaves the rest unsent;
        what did go out tells a client's bytes fetched twice from those it
        fetched once. The line names neither the method nor the range, so the
        request lines are counted as before.
        """
        self._body = (0, 0)  # first byte and length of the body as planned
        self._body_sent = 0
        try:
            self._serve_file(*args, **kwargs)
        finally:
            if self.state.log_sent and not self.state.quiet and self.command == "GET":
                start, length = self._body
                path = self.path.partition("?")[0]
                sys.stderr.write(f"{self.address_string()} conn={self.connection_number} - "
                                 f"[{self.log_date_time_string()}] sent={self._body_sent} of={length} "
                                 f"from={start} path={path}\n")

    def _serve_file(self, path, query, head, offset_name="offset", rate=None, cut=None):
        faults = self.state.faults
        if faults.not_modified and self.headers.get("If-Modified-Since"):
            # As a server whose file is dated before the header's date answers.
            self.send_response(304)
            self.end_headers()
            return
        info = os.stat(path)
        size = info.st_size if cut is None else min(cut, info.st_size)
        etag, last_modified = validators(info, size)
        if faults.fixed_etag:
            # As a server that names versions by something other than the
            # bytes: two different files may then carry one ETag.
            etag = faults.fixed_etag
        offset = urllib.parse.parse_qs(query).get(offset_name, [None])[0]
        if_range = self.headers.get("If-Range")
        # A range of another version of the file is no use to the client: it
        # gets the whole file instead (offsets are the program's own query
        # and not ranges, so they are served as asked).
        stale = (if_range is not None and not faults.ignore_if_range
                 and if_range.strip() not in (etag, last_modified))
        try:
            if faults.ignore_range:
                start, end, partial = 0, size, False
            else:
                start, end, partial = requested_slice(size, None if stale else self.headers.get("Range"), offset)
        except ValueError:
            return self._text(400, "offset must be a decimal number", head)
        except Unsatisfiable:
            self.send_response(416)
            self.send_header("Content-Range", f"bytes */{size}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return

        if faults.empty_resume and (partial or offset is not None):
            # The resume request gets a whole-file status with nothing in it.
            start = end = 0
            partial = False
        elif faults.short_range is not None and start < end:
            # A partial answer that stops short of what was asked for.
            end = min(end, start + faults.short_range)
            partial = True

        self.send_response(206 if partial else 200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Accept-Ranges", "bytes")
        if faults.control_etag:
            # A validator a client must never echo: sent back in If-Range it
            # would bring headers of the server's choice into the request.
            etag = etag[:-1] + '\x07\x1b"'
        if not (partial and faults.bare_206):
            if not faults.no_etag:
                self.send_header("ETag", etag)
            self.send_header("Last-Modified", last_modified)
        if partial:
            self.send_header("Content-Range", f"bytes {start}-{end - 1}/{size}")
        if faults.no_length:
            # Without a length only the end of the connection ends the body.
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(end - start))
        self.end_headers()
        if head:
            return

        limit = end - start
        self._body = (start, limit)
        drop = faults.drop_after
        if faults.drop_once is not None and self.state.first_download(path):
            drop = faults.drop_once if drop is None else min(drop, faults.drop_once)
        if (faults.drop_range_once is not None and partial and end < size
                and self.state.first_download(path + "\0bounded range")):
            # A connection of a segmented download that breaks off once.
            drop = faults.drop_range_once if drop is None else min(drop, faults.drop_range_once)
        if faults.drop_whole is not None and not partial and start == 0:
            # A connection that breaks every few MB: only a resume gets further.
            drop = faults.drop_whole if drop is None else min(drop, faults.drop_whole)
        if drop is not None and drop < limit:
            limit = drop
            self.close_connection = True
        try:
            with open(path, "rb") as handle:
                if limit <= 0:
                    pass  # sendfile takes a count of 0 as an error, not as "nothing"
                elif rate:
                    self._send_throttled(handle, start, limit, rate)
                else:
                    try:
                        self.connection.sendfile(handle, start, limit)
                    finally:
                        # Also when it fails, sendfile leaves the file after the bytes it
                        # sent (and where it was when it sent none).
                        self._body_sent = max(0, handle.tell() - start)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        if self.close_connection:
            # A drop must look like one: shut the socket down, don't linger.
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _send_throttled(self, handle, start, count, rate):
        handle.seek(start)
        chunk = max(1, min(CHUNK, rate // 10))
        self._throttle(lambda sent: handle.read(min(chunk, count - sent)), count, rate)

    def _write_throttled(self, body, rate):
        chunk = max(1, min(CHUNK, rate // 10))
        self._throttle(lambda sent: body[sent:sent + chunk], len(body), rate)

    def _throttle(self, read, count, rate):
        # Each chunk waits until the rate allows all bytes up to its end, so
        # the body never arrives faster than rate, not even at its end.
        began, sent = time.monotonic(), 0
        while sent < count:
            data = read(sent)
            if not data:
                break
            delay = began + (sent + len(data)) / rate - time.monotonic()
            if delay > 0 and self.state.stopping.wait(delay):
                break
            self.wfile.write(data)
            sent += len(data)
            self._body_sent = sent


class DeadlineReader(io.RawIOBase):
    """The reading side of a connection, each read bounded by a deadline.

    A deadline for the whole of what is read (not for each read), so a client
    that sends a byte now and then is dropped as surely as a silent one.
    """

    def __init__(self, sock):
        self._sock = sock
        self._deadline = None
        self._then = None

    def readable(self):
        return True

    def arm(self, seconds, then=None):
        """Reads must end within `seconds`; once a byte came, within `then` seconds of it."""
        self._deadline = time.monotonic() + seconds
        self._then = then

    def disarm(self):
        self._deadline = self._then = None
        self._sock.settimeout(None)

    def readinto(self, buffer):
        if self._deadline is not None:
            left = self._deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("deadline passed")
            self._sock.settimeout(left)
        count = self._sock.recv_into(buffer)
        if self._then is not None and count:
            self._deadline = time.monotonic() + self._then
            self._then = None
        return count


class ConnectionCounter:
    """Numbers the connections the server accepts, from 1."""

    def __init__(self):
        self._count = 0
        self._lock = threading.Lock()

    def next(self):
        with self._lock:
            self._count += 1
            return self._count


class FirstDownloads:
    """Remembers which files have been downloaded, for drop-once."""

    def __init__(self):
        self._seen = set()
        self._lock = threading.Lock()

    def __call__(self, path):
        with self._lock:
            first = path not in self._seen
            self._seen.add(path)
            return first
