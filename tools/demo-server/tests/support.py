"""Shared test helpers: the server as a subprocess, a small catalog, and a
client side written from the wire formats (independent of the server code)."""

import base64
import http.client
import json
import os
import re
import selectors
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import warnings
import xml.etree.ElementTree as ET

from cryptography.hazmat.primitives.ciphers import Cipher, modes

try:
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:
    from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES

SERVER_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if SERVER_DIR not in sys.path:
    sys.path.insert(0, SERVER_DIR)

SCRIPT = os.path.join(SERVER_DIR, "dlm-demo-server")
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable

TEXT_KEY = b"Rk3mWq8sXe5tBn2vZc7pLy4h"
TEXT_IV = base64.b64decode("Tq2Wn8Rv0kE=")
CODEC_KEY = base64.b64decode("Y3RxbW9ZdEtQaGJMd1VmenNqQnhOcGE5")
CODEC_IV = base64.b64decode("Tq2Wn8Rv0kE=")
SEGMENT = 524288
ORDER = "TESTORDER0000000000000000000001"


# --- the server process -------------------------------------------------------

class Server:
    """dlm-demo-server on port 0; stop() ends it with SIGTERM and returns its status."""

    def __init__(self, *args, start_timeout=30, quiet=True):
        self._stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([PYTHON, SCRIPT, "--port", "0", *(["--quiet"] if quiet else []), *args],
                                     stdout=subprocess.PIPE, stderr=self._stderr)
        # With TLS a third line names the plain-http twin; with a public base
        # address, the last one names the address the server listens on.
        public = "--public-base" in args
        lines = self._read_lines(2 + ("--tls-cert" in args) + public, start_timeout)
        self.base = lines[0].partition("base=")[2]
        self.db = lines[1].partition("db=")[2]
        self.plain = lines[2].partition("plain=")[2] if "--tls-cert" in args else None
        self.listening = lines[-1].partition("listen=")[2] if public else self.base
        parts = urllib.parse.urlsplit(self.listening)
        self.host, self.port = parts.hostname, parts.port

    def _read_lines(self, count, timeout):
        deadline = time.monotonic() + timeout
        buffer = b""
        with selectors.DefaultSelector() as selector:
            selector.register(self.proc.stdout, selectors.EVENT_READ)
            while buffer.count(b"\n") < count:
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None and not selector.select(0):
                    self.kill()
                    raise RuntimeError(f"server did not start: {self.stderr_text()}")
                if selector.select(left):
                    chunk = os.read(self.proc.stdout.fileno(), 4096)
                    if not chunk:
                        self.kill()
                        raise RuntimeError(f"server ended: {self.stderr_text()}")
                    buffer += chunk
        return buffer.decode().splitlines()

    def stderr_text(self):
        self._stderr.seek(0)
        return self._stderr.read().decode(errors="replace")

    def stop(self, timeout=10):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        finally:
            self.kill()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self._stderr.close()

    def url(self, path):
        return self.base + path

    def step_url(self, step, order=ORDER, language="EN", use_enc=1, machine="M-1"):
        """A step URL exactly as the program builds it, before protection."""
        return (f"{self.base}dlmgr_{step}.php?id={order}&machine_id={machine}"
                f"&productlanguage={language}&use_enc={use_enc}")


def wait_until(condition, timeout=10):
    """Polls condition until it holds; fails the caller's test after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("condition not met in time")
        time.sleep(0.02)


def run_cli(*args, timeout=30):
    return subprocess.run([PYTHON, SCRIPT, *args], capture_output=True, text=True, timeout=timeout)


# --- HTTP -----------------------------------------------------------------------

def request(url, method="GET", headers=None, body=None, timeout=10, context=None):
    """(status, headers, body) without raising for error statuses; `context` verifies an https server."""
    parts = urllib.parse.urlsplit(url)
    path = parts.path + (f"?{parts.query}" if parts.query else "")
    if parts.scheme == "https":
        conn = http.client.HTTPSConnection(parts.hostname, parts.port, timeout=timeout, context=context)
    else:
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, resp.headers, data
    finally:
        conn.close()


def protected(url):
    from dlmdemo.cipher import protect_query
    return protect_query(url)


# --- client-side cryptography, written from the formats ------------------------------

def _cipher(key, iv):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return Cipher(TripleDES(key), modes.CBC(iv))


def decrypt_reply(text):
    """Decrypt an encrypted reply: base64 (non-alphabet skipped), 3DES-CBC, PKCS#5."""
    raw = base64.b64decode(re.sub(r"[^A-Za-z0-9+/=]", "", text))
    dec = _cipher(TEXT_KEY, TEXT_IV).decryptor()
    plain = dec.update(raw) + dec.finalize()
    pad = plain[-1]
    if not 1 <= pad <= 8 or plain[-pad:] != bytes([pad]) * pad:
        raise ValueError("bad padding")
    return plain[:-pad].split(b"\0")[0].decode("utf-8")


def decrypt_file(data):
    """Encrypted file format: independent CBC segments, each from the codec IV."""
    out = bytearray()
    for start in range(0, len(data), SEGMENT):
        dec = _cipher(CODEC_KEY, CODEC_IV).decryptor()
        out += dec.update(data[start:start + SEGMENT]) + dec.finalize()
    return bytes(out)


def reply_text(body):
    """The document text the program would load from a reply body."""
    text = body.decode("cp1252", errors="replace")
    return text if "<?xml" in text else decrypt_reply(text)


# --- reading property documents as the program does ------------------------------

def unescape(text):
    if "\\" not in text:
        return text
    parts = text.split("\\\\")
    mapped = [p.replace("\\n", "\n").replace("\\r", "\r").replace("\\t", "\t") for p in parts]
    return "\\".join(mapped)


class Doc:
    """A section of a property document, honouring CompactMode of the root."""

    def __init__(self, element, compact):
        self.element, self.compact = element, compact

    @classmethod
    def parse(cls, text):
        if text.startswith("<?xml"):
            text = text[text.index("?>") + 2:]  # ET refuses a declared encoding in str input
        root = ET.fromstring(text)
        try:
            compact = int(root.get("CompactMode", "0")) != 0
        except ValueError:
            compact = False
        return cls(root, compact)

    def get(self, name):
        """String property, or None when missing."""
        if self.compact:
            value = self.element.get(name)
        else:
            child = self.element.find(name)
            value = None if child is None else "".join(child.itertext())
        return None if value is None else unescape(value)

    def section(self, name):
        child = self.element.find(name)
        return Doc(child if child is not None else ET.Element(name), self.compact)

    def entries(self, name):
        return [Doc(e, self.compact) for e in self.element.findall(name)]

    def text(self):
        """Own text of a list entry (the property with the empty name)."""
        return unescape(self.element.text or "")


def program_status(body, step="step1"):
    """The status word the program's reading of a reply ends with (2 = success)."""
    if not body:
        return -2
    text = body.decode("cp1252", errors="replace")
    if "<?xml" not in text:
        try:
            text = decrypt_reply(text)
        except ValueError:
            return -3
    try:
        doc = Doc.parse(text)
    except ET.ParseError:
        return -4
    if doc.element.tag != "transactionserver":
        doc = Doc(ET.Element("transactionserver"), False)
    if step != "step1":
        return 2
    if (doc.get("status") or "").upper() != "OK":
        return -5
    product = doc.section("products").entries("product")
    if not product:
        return -8
    if not product[-1].get("name") or not product[-1].section("reseller").get("name"):
        return -8
    return 2


def fetch_document(server, step, context=None, **kw):
    status, _, body = request(protected(server.step_url(step, **kw)), context=context)
    assert status == 200, (status, body[:200])
    return Doc.parse(reply_text(body)), body


# --- a small catalog ------------------------------------------------------------------

def pattern_bytes(seed, size):
    import random
    return random.Random(seed).randbytes(size)


TINY_PNG = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC")

ALPHA = pattern_bytes(11, 300_001)
BETA = pattern_bytes(12, 2 * SEGMENT + 100_005)      # three segments, size not a multiple of 8
DELTA = "Größe\tüber\r\nzwei Zeilen\n".encode("utf-8")
DELTA_NAME = "Grüße & <Tabs>\t\"x\".txt"
DELTA_SUBFOLDER = "Sub\\Folder\\"
DELTA_PARAMS = "--a \"b\"\n--c"


def write_small_catalog(folder):
    os.makedirs(folder, exist_ok=True)
    files = {"alpha.bin": ALPHA, "beta.bin": BETA, "delta.txt": DELTA,
             "box.png": TINY_PNG, "logo.png": TINY_PNG}
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as handle:
            handle.write(data)
    with open(os.path.join(folder, "mirrors.json"), "w") as handle:
        json.dump({"1": {"loadcheck": "url", "load": 25},
                   "2": {"loadcheck": "number", "load": 70, "offsetparam": "?offset=%s"},
                   "3": {}}, handle)
    product = {
        "orders": [ORDER],
        "name": "Tiny Tool",
        "applicationtitle": {"EN": "Tiny Tool Download", "DE": "Winzig – Größe ☃"},
        "applicationversion": "2.5.1",
        "introtext": {"EN": "Thanks! ", "DE": "Danke schön! "},
        "boxshots": ["box.png"],
        "reseller": {"name": "Reseller & Co", "nameex": "Reseller & Co KG", "logos": ["logo.png"]},
        "files": [
            {"id": 7, "name": "alpha.bin", "source": "alpha.bin", "mirrors": [1, 2, 3]},
            {"id": 3, "name": "beta.dat", "source": "beta.bin", "decrypt": True, "mirrors": [2, 3]},
            {"id": 9, "name": DELTA_NAME, "source": "delta.txt", "mirrors": [1, 3],
             "unpack": True, "subfolder": DELTA_SUBFOLDER, "runfile": True,
             "runparameters": DELTA_PARAMS},
        ],
    }
    with open(os.path.join(folder, "tiny.json"), "w", encoding="utf-8") as handle:
        json.dump(product, handle, ensure_ascii=False)
    return folder


class SmallCatalog:
    """Mixin: a temporary folder holding the small catalog, for a test class."""

    @classmethod
    def make_catalog(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        cls.addClassCleanup(cls._tmp.cleanup)
        return write_small_catalog(os.path.join(cls._tmp.name, "catalog"))

    @classmethod
    def start(cls, *args):
        server = Server("--catalog", cls.catalog, *args)
        cls.addClassCleanup(server.stop)
        return server
