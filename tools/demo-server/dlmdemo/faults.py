"""Fault injection, given on the command line as --fault NAME[:ARG].

FILE arguments match a request's last path segment (for example "setup.zip",
"boxshot.png", "dlmgr_step1.php", "loadcheck.php") or, for catalog files, the
file's name or id. STEP arguments are step1, step2 or step4; without one the
fault applies to every step.

Body faults (drop-after, drop-once, drop-range-once, drop-whole, no-length, ignore-range, ignore-if-range,
not-modified, rate, short-range, empty-resume, shorter, no-etag, bare-206, control-etag, fixed-etag) act on file downloads only: catalog mirrors and
files/. Replies and pictures stay intact. Reply faults (reply-*) act on the
transaction replies and load checks only, picture-rate on pictures only.
"""

from dataclasses import dataclass, field

# name -> (argument kind, help); kind None means no argument,
# a trailing "?" an optional one.
FAULTS = {
    "http404": ("FILE", "answer 404 for FILE"),
    "http500": ("FILE", "answer 500 for FILE"),
    "http503-retry-after": ("SECONDS:FILE", "answer 503 for FILE, asking with Retry-After to come back in SECONDS"),
    "http416": ("FILE", "answer 416 Range Not Satisfiable for FILE, even from its start"),
    "drop-after": ("BYTES", "close every file download's connection after BYTES body bytes"),
    "drop-once": ("BYTES", "like drop-after, but only the first download of each file"),
    "drop-range-once": ("BYTES", "cut the first answer to a bounded range (bytes=N-M) of each file after BYTES body bytes"),
    "drop-whole": ("BYTES", "cut every whole-file answer (200 from byte 0) after BYTES body bytes"),
    "no-etag": (None, "send file downloads without an ETag (Last-Modified only)"),
    "bare-206": (None, "send partial answers (206) without ETag and Last-Modified"),
    "control-etag": (None, "send file downloads with an ETag holding control characters"),
    "fixed-etag": ("TEXT", 'send every file download with the ETag "TEXT", whatever its bytes'),
    "no-length": (None, "send file downloads without Content-Length (closing the connection)"),
    "ignore-range": (None, "answer Range and offset requests with 200 and the whole file"),
    "ignore-if-range": (None, "serve ranges whatever If-Range says, as servers without If-Range do"),
    "not-modified": (None, "answer file downloads that carry If-Modified-Since with 304 Not Modified"),
    "rate": ("BYTES_PER_SECOND[:MIRROR]", "limit each file download (of MIRROR, default all) to BYTES_PER_SECOND"),
    "short-range": ("BYTES", "answer every file download with 206 and only its first BYTES bytes"),
    "empty-resume": (None, "answer Range and offset requests with 200 and an empty body"),
    "shorter": ("BYTES:FILE", "serve FILE as its first BYTES bytes, with new validators and the download "
                              "list's size and digests following, as after the vendor replaced it"),
    "bad-md5": ("FILE", "report a wrong md5 and md5crypted for FILE"),
    "reply-not-xml": ("STEP?", "reply with a text that is not XML (encrypted as usual)"),
    "reply-garbage": ("STEP?", "reply with base64 that does not decrypt"),
    "status-error": ("STEP?", 'reply with envelope status "ERROR"'),
    "reply-rate": ("BYTES_PER_SECOND", "send transaction replies and load checks at BYTES_PER_SECOND"),
    "picture-rate": ("BYTES_PER_SECOND", "send pictures (box shots, logos) at BYTES_PER_SECOND"),
    "reply-elements": ("COUNT", "add COUNT empty elements to every transaction reply"),
    "redirect-loop": ("FILE", "answer FILE with a redirect to itself"),
    "redirect-scheme": ("FILE", "answer FILE with a redirect to an ftp:// address"),
    "redirect-http": ("FILE", "with TLS: answer FILE with a redirect to the same request over plain http"),
    "huge-header": ("FILE", "answer FILE with a header line of 128 KiB"),
    "no-product-name": (None, "leave the product name out of the initialization reply"),
    "no-reseller-name": (None, "leave the reseller name out of the initialization reply"),
    "loadcheck-hang": ("MIRROR?", "never answer the load check of MIRROR (default: all)"),
    "log-hang": (None, "store each download log (step 4) but never answer it"),
    "delay": ("MS", "wait MS milliseconds before every answer, as on a link with that round-trip time"),
    "refuse-mirror": ("MIRROR", "point MIRROR's URLs at a port that refuses connections"),
}

STEPS = ("step1", "step2", "step4")
REPLY_FAULTS = ("reply-not-xml", "reply-garbage", "status-error")


class FaultError(ValueError):
    pass


@dataclass
class Faults:
    http_status: dict = field(default_factory=dict)   # FILE -> 404, 416 or 500
    shorter: dict = field(default_factory=dict)       # FILE -> bytes it is cut to
    retry_after: dict = field(default_factory=dict)   # FILE -> seconds of its 503's Retry-After
    drop_after: int = None
    drop_once: int = None
    drop_range_once: int = None
    drop_whole: int = None
    no_etag: bool = False
    bare_206: bool = False
    control_etag: bool = False
    fixed_etag: str = None
    no_length: bool = False
    ignore_range: bool = False
    not_modified: bool = False
    ignore_if_range: bool = False
    rate: int = None
    mirror_rates: dict = field(default_factory=dict)  # mirror number -> bytes per second
    short_range: int = None
    empty_resume: bool = False
    reply_rate: int = None
    picture_rate: int = None
    reply_elements: int = 0
    redirects: dict = field(default_factory=dict)     # FILE -> "loop", "scheme" or "http"
    huge_headers: set = field(default_factory=set)
    bad_md5: set = field(default_factory=set)
    replies: dict = field(default_factory=dict)       # step -> reply fault name
    no_product_name: bool = False
    no_reseller_name: bool = False
    hang_all_loadchecks: bool = False
    hanging_loadchecks: set = field(default_factory=set)
    log_hangs: bool = False
    refused_mirrors: set = field(default_factory=set)
    delay: float = 0  # seconds before every answer

    def status_for(self, *names):
        for name in names:
            if name in self.http_status:
                return self.http_status[name]
        return None

    def shorter_for(self, *names):
        """The size FILE is cut to, or None."""
        for name in names:
            if name in self.shorter:
                return self.shorter[name]
        return None

    def retry_after_for(self, *names):
        """Seconds FILE's 503 asks to wait, or None when it is served."""
        for name in names:
            if name in self.retry_after:
                return self.retry_after[name]
        return None

    def redirect_for(self, *names):
        for name in names:
            if name in self.redirects:
                return self.redirects[name]
        return None

    def huge_header_for(self, *names):
        return bool(set(names) & self.huge_headers)

    def reply_fault(self, step):
        return self.replies.get(step)

    def loadcheck_hangs(self, mirror):
        return self.hang_all_loadchecks or mirror in self.hanging_loadchecks

    def rate_for(self, mirror):
        """Bytes per second for a download from mirror (None: files/), or None."""
        return self.mirror_rates.get(mirror, self.rate)

    def md5_is_bad(self, catalog_file):
        return bool({catalog_file.name, str(catalog_file.id)} & self.bad_md5)


def _number(name, arg, minimum):
    try:
        value = int(arg)
    except (TypeError, ValueError):
        raise FaultError(f"{name} needs a whole number, got {arg!r}") from None
    if value < minimum:
        raise FaultError(f"{name} needs a number of at least {minimum}, got {value}")
    return value


def parse_faults(texts):
    """Build Faults from 'NAME[:ARG]' texts; raises FaultError on a bad one."""
    faults = Faults()
    for text in texts:
        name, sep, arg = text.partition(":")
        if name not in FAULTS:
            raise FaultError(f"unknown fault {name!r}; known: {', '.join(FAULTS)}")
        kind = FAULTS[name][0]
        if kind is None and sep:
            raise FaultError(f"{name} takes no argument")
        if kind and not kind.endswith("?") and not arg:
            raise FaultError(f"{name} needs an argument: {name}:{kind}")
        if name in ("http404", "http416", "http500"):
            faults.http_status[arg] = int(name[4:])
        elif name == "drop-after":
            faults.drop_after = _number(name, arg, 0)
        elif name == "drop-once":
            faults.drop_once = _number(name, arg, 0)
        elif name == "drop-range-once":
            faults.drop_range_once = _number(name, arg, 0)
        elif name == "drop-whole":
            faults.drop_whole = _number(name, arg, 0)
        elif name == "no-etag":
            faults.no_etag = True
        elif name == "bare-206":
            faults.bare_206 = True
        elif name == "control-etag":
            faults.control_etag = True
        elif name == "fixed-etag":
            faults.fixed_etag = f'"{arg}"'
        elif name == "no-length":
            faults.no_length = True
        elif name == "ignore-range":
            faults.ignore_range = True
        elif name == "not-modified":
            faults.not_modified = True
        elif name == "ignore-if-range":
            faults.ignore_if_range = True
        elif name == "rate":
            rate, _, mirror = arg.partition(":")
            if mirror:
                faults.mirror_rates[_number(name, mirror, 1)] = _number(name, rate, 1)
            else:
                faults.rate = _number(name, rate, 1)
        elif name == "short-range":
            faults.short_range = _number(name, arg, 1)
        elif name == "empty-resume":
            faults.empty_resume = True
        elif name == "http503-retry-after":
            seconds, _, target = arg.partition(":")
            if not target:
                raise FaultError(f"{name} needs a file: {name}:SECONDS:FILE")
            faults.retry_after[target] = _number(name, seconds, 0)
        elif name == "shorter":
            size, _, target = arg.partition(":")
            if not target:
                raise FaultError(f"{name} needs a file: {name}:BYTES:FILE")
            faults.shorter[target] = _number(name, size, 0)
        elif name == "reply-rate":
            faults.reply_rate = _number(name, arg, 1)
        elif name == "picture-rate":
            faults.picture_rate = _number(name, arg, 1)
        elif name == "reply-elements":
            faults.reply_elements = _number(name, arg, 1)
        elif name in ("redirect-loop", "redirect-scheme", "redirect-http"):
            faults.redirects[arg] = name.partition("-")[2]
        elif name == "huge-header":
            faults.huge_headers.add(arg)
        elif name == "bad-md5":
            faults.bad_md5.add(arg)
        elif name in REPLY_FAULTS:
            if arg and arg not in STEPS:
                raise FaultError(f"{name}: step must be one of {', '.join(STEPS)}")
            for step in ([arg] if arg else STEPS):
                faults.replies[step] = name
        elif name == "no-product-name":
            faults.no_product_name = True
        elif name == "no-reseller-name":
            faults.no_reseller_name = True
        elif name == "loadcheck-hang":
            if arg:
                faults.hanging_loadchecks.add(_number(name, arg, 1))
            else:
                faults.hang_all_loadchecks = True
        elif name == "log-hang":
            faults.log_hangs = True
        elif name == "delay":
            faults.delay = _number(name, arg, 0) / 1000
        elif name == "refuse-mirror":
            faults.refused_mirrors.add(_number(name, arg, 1))
    return faults


def describe():
    """Help text listing every fault."""
    lines = []
    for name, (kind, text) in FAULTS.items():
        if kind is None:
            usage = name
        elif kind.endswith("?"):
            usage = f"{name}[:{kind[:-1]}]"
        else:
            usage = f"{name}:{kind}"
        lines.append(f"  {usage:<28} {text}")
    return "\n".join(lines)
