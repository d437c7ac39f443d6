"""The server process: state shared by all requests, listening, clean shutdown."""

import contextlib
import os
import resource
import shutil
import signal
import socket
import ssl
import sys
import tempfile
import threading
import urllib.parse
from dataclasses import dataclass, field
from http.server import ThreadingHTTPServer

from .app import Protocol
from .catalog import load_catalog
from .democatalog import write_demo_catalog, write_hostile_catalog
from .faults import Faults
from .handler import ConnectionCounter, DemoHandler, FirstDownloads
from .logstore import LogStoreError, open_log_store
from .tlsprobe import TlsProbe

LOOPBACK = "127.0.0.1"


def _quote(segment):
    return urllib.parse.quote(segment, safe="")


class Urls:
    """Every address the server hands out in its documents.

    base: the public base address; mirror_urls: mirror number -> its public
    address (a static file server in a deployment); the other mirrors are
    below mirror_root, or on a port of their own at host (mirror_ports).
    """

    def __init__(self, base, mirror_ports=None, mirror_root=None, mirror_scheme="http",
                 mirror_urls=None, host=LOOPBACK):
        self.base = base
        self._mirror_ports = mirror_ports or {}  # mirror number -> its own port (serving or refusing)
        self._mirror_root = mirror_root or base  # where mirrors without a port of their own are
        self._mirror_scheme = mirror_scheme
        self._mirror_urls = mirror_urls or {}
        self._host = host

    def mirror_base(self, number):
        if number in self._mirror_urls:
            return self._mirror_urls[number]
        port = self._mirror_ports.get(number)
        root = f"{self._mirror_scheme}://{self._host}:{port}/" if port else self._mirror_root
        return f"{root}mirror{number}/"

    def picture(self, product, picture):
        if picture.startswith(("http://", "https://")):
            return picture
        return f"{self.base}pictures/{_quote(product.slug)}/{_quote(picture)}"

    def mirror_file(self, number, product, catalog_file):
        return (f"{self.mirror_base(number)}{_quote(product.slug)}/{catalog_file.index}/"
                f"{catalog_file.url_tail()}")

    def loadcheck(self, number):
        # The program protects this query like a transaction request.
        return f"{self.mirror_base(number)}loadcheck.php?mirror={number}"


@dataclass
class Limits:
    """What a client may take of the server: time to send a request, connections at once."""
    idle_timeout: float = 60     # seconds a kept-alive connection may wait for its next request
    header_timeout: float = 10   # seconds from a request's first byte to the end of its header
    body_timeout: float = 30     # seconds for a request's body
    max_connections: int = 2000  # open at once over all ports; more are answered 503 and closed


@dataclass
class ServerState:
    catalog: object
    faults: Faults
    protocol: Protocol
    limits: Limits = field(default_factory=Limits)
    quiet: bool = False
    log_sent: bool = False
    files_dir: str = None
    plain_base: str = None  # with TLS: the same server over plain http
    tls_probe: TlsProbe = None
    stopping: threading.Event = field(default_factory=threading.Event)
    first_download: FirstDownloads = field(default_factory=FirstDownloads)
    connections: ConnectionCounter = field(default_factory=ConnectionCounter)
    slots: threading.BoundedSemaphore = None

    def __post_init__(self):
        self.slots = threading.BoundedSemaphore(self.limits.max_connections)


_BUSY = (b"HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
         b"Content-Length: 17\r\nRetry-After: 5\r\nConnection: close\r\n\r\ntoo many clients\n")


class DemoServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128  # benchmark peers open many connections at once

    def __init__(self, address, state, mirror=None, tls=None):
        self.state = state
        self.mirror = mirror  # a mirror's own port serves that mirror only
        self.tls = tls        # an ssl.SSLContext: this port speaks https
        super().__init__(address, DemoHandler)

    def get_request(self):
        sock, address = super().get_request()
        if self.tls:
            # The handshake runs on the connection's own thread (DemoHandler.setup),
            # so a client that never sends its hello holds up no other one.
            sock = self.tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, address

    def process_request(self, request, client_address):
        # One thread per connection, so their number is bounded; one over
        # the limit is told so at once (no thread, no wait) and closed.
        if not self.state.slots.acquire(blocking=False):
            if not self.tls:
                try:
                    request.setblocking(False)
                    request.send(_BUSY)
                except OSError:
                    pass
            self.shutdown_request(request)
            return
        try:
            super().process_request(request, client_address)
        except BaseException:
            self.state.slots.release()
            raise

    def process_request_thread(self, request, client_address):
        try:
            super().process_request_thread(request, client_address)
        finally:
            self.state.slots.release()


def tls_context(cert, key):
    """A server context for the certificate chain in cert and its key; raises OSError or ssl.SSLError."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def refusing_port():
    """A bound socket that never listens: connections to its port are refused."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((LOOPBACK, 0))
    return sock


def prepare_catalog(catalog_arg, workdir, keys, order):
    """Catalog from a folder, or the built-in demo (None) or hostile one."""
    served = os.path.join(workdir, "served")
    os.makedirs(served)
    if catalog_arg in (None, "hostile"):
        folder = os.path.join(workdir, "catalog")
        writer = write_hostile_catalog if catalog_arg == "hostile" else write_demo_catalog
        writer(folder, order)
    else:
        folder = catalog_arg
    return load_catalog(folder, served, keys)


class _StopRequested(Exception):
    """SIGTERM or SIGINT before the server listens: end at once, but clean up."""


def _stop_now(*_):
    raise _StopRequested()


@contextlib.contextmanager
def _stops_held():
    """A stop request (SIGTERM, SIGINT) in the block takes effect after it."""
    stops = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stops)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, stops)


def raise_open_file_limit():
    """As many open files as the system allows this process (each connection holds one); returns that number."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def serve(options):
    """Run until SIGTERM or SIGINT; returns the exit status."""
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, _stop_now)
    workdir = None
    refusing = []
    mirror_servers = []
    plain_server = None
    state = None
    host = options.listen
    try:
        # Connections stay below the open-file limit, with room for files and
        # the database: at that limit accepting would fail again and again.
        files = raise_open_file_limit()
        if files != resource.RLIM_INFINITY and options.limits.max_connections > files - 64:
            options.limits.max_connections = max(1, files - 64)
        with _stops_held():
            # Neither the folder nor the probe file the first use of the
            # temporary area leaves there for a moment may be left behind.
            workdir = tempfile.mkdtemp(prefix="dlm-demo-server-")
        catalog = prepare_catalog(options.catalog, workdir, options.keys, options.order)
        try:
            logs = open_log_store(options.db or os.path.join(workdir, "logs.sqlite"))
        except LogStoreError as exc:
            print(f"dlm-demo-server: cannot open log database {options.db}: {exc}", file=sys.stderr)
            return 1
        protocol = Protocol(catalog=catalog, keys=options.keys, urls=None, logs=logs, faults=options.faults,
                            plain=options.plain, compact=options.compact)
        state = ServerState(catalog=catalog, faults=options.faults, protocol=protocol, limits=options.limits,
                            quiet=options.quiet, log_sent=options.log_sent, files_dir=options.files)
        tls = None
        if options.tls_cert:
            try:
                tls = tls_context(options.tls_cert, options.tls_key)
            except (OSError, ssl.SSLError) as exc:
                print(f"dlm-demo-server: cannot use {options.tls_cert} and {options.tls_key}: {exc}",
                      file=sys.stderr)
                return 1
        try:
            server = DemoServer((host, options.port), state, tls=tls)
            if tls:
                # The same server over plain http: plain mirrors and the
                # target of redirect-http.
                plain_server = DemoServer((host, 0), state)
        except OSError as exc:
            print(f"dlm-demo-server: cannot listen on {host}:{options.port}: {exc}", file=sys.stderr)
            return 1
        # Addresses the answers name: the listening one, unless configured.
        named_host = LOOPBACK if host in ("", "0.0.0.0") else host
        mirror_ports = {}
        for number in sorted(options.faults.refused_mirrors):
            refusing.append(refusing_port())
            mirror_ports[number] = refusing[-1].getsockname()[1]
        if options.mirror_ports:
            # Each mirror on a host of its own, as a client limiting its
            # connections per host sees real mirrors.
            mirror_tls = None if options.plain_mirrors else tls
            for number in sorted(set(catalog.mirrors) - set(mirror_ports) - set(options.mirror_urls)):
                mirror_servers.append(DemoServer((host, 0), state, mirror=number, tls=mirror_tls))
                mirror_ports[number] = mirror_servers[-1].server_address[1]
        scheme = "https" if tls else "http"
        listening = f"{scheme}://{named_host}:{server.server_address[1]}/"
        base = options.public_base or listening
        if plain_server:
            state.plain_base = f"http://{named_host}:{plain_server.server_address[1]}/"
        mirror_scheme = "http" if options.plain_mirrors else scheme
        protocol.urls = Urls(base, mirror_ports, state.plain_base if options.plain_mirrors else base,
                             mirror_scheme, options.mirror_urls, named_host)
        if options.tls_probe:
            state.tls_probe = TlsProbe()

        for mirror in mirror_servers:
            threading.Thread(target=mirror.serve_forever, kwargs={"poll_interval": 0.05},
                             name=f"mirror{mirror.mirror}", daemon=True).start()
        if plain_server:
            threading.Thread(target=plain_server.serve_forever, kwargs={"poll_interval": 0.05},
                             name="plain", daemon=True).start()

        def request_stop(*_):
            state.stopping.set()  # releases held load checks and throttled downloads

            def shut_all():
                for each in (server, *mirror_servers, *([plain_server] if plain_server else [])):
                    each.shutdown()

            # shutdown() waits for serve_forever, so it must not run on this thread.
            threading.Thread(target=shut_all, name="shutdown").start()

        for signum in (signal.SIGTERM, signal.SIGINT):
            signal.signal(signum, request_stop)
        print(f"base={base}", flush=True)
        print(f"db={logs.path}", flush=True)
        if state.plain_base:
            print(f"plain={state.plain_base}", flush=True)
        if base != listening:
            print(f"listen={listening}", flush=True)
        server.serve_forever(poll_interval=0.05)
        server.server_close()
        return 0
    except _StopRequested:
        return 0
    finally:
        for signum in (signal.SIGTERM, signal.SIGINT):
            signal.signal(signum, signal.SIG_IGN)  # let the clean-up finish
        for sock in refusing:
            sock.close()
        for mirror in mirror_servers:
            mirror.server_close()
        if plain_server:
            plain_server.server_close()
        if state is not None and state.tls_probe:
            state.tls_probe.close()
        if workdir:
            shutil.rmtree(workdir, ignore_errors=True)
