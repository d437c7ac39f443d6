"""Triple DES as the download manager uses it, and the query protection.

Two uses share one cipher (3DES with a 24-byte key, CBC):

* Texts - request queries, server replies, load-check queries - are UTF-8,
  PKCS#5 padded, encrypted from the text IV and sent as base64.
* Encrypted installation files are a sequence of independent CBC segments of
  SEGMENT_SIZE bytes, each starting again from the codec IV, without padding
  (the original is padded with zero bytes to a multiple of 8 first).

The functions here are written from the wire formats, not from the program's
code, so that a mistake made on both sides the same way cannot hide.
"""

import base64
import re
import urllib.parse
import warnings
from dataclasses import dataclass

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, modes

try:  # newer cryptography releases moved 3DES out of the main namespace
    from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
except ImportError:  # pragma: no cover - depends on the installed release
    from cryptography.hazmat.primitives.ciphers.algorithms import TripleDES

BLOCK = 8
SEGMENT_SIZE = 524288  # the program restarts its cipher every 128 chunks of 4096 bytes

DEFAULT_TEXT_KEY = "Rk3mWq8sXe5tBn2vZc7pLy4h"
DEFAULT_TEXT_IV = "Tq2Wn8Rv0kE="
DEFAULT_CODEC_PASSWORD = "Y3RxbW9ZdEtQaGJMd1VmenNqQnhOcGE5"
DEFAULT_CODEC_IV = "Tq2Wn8Rv0kE="


@dataclass(frozen=True)
class Keys:
    """The key material the server shares with the program.

    text_key is the 24-character text whose ASCII bytes are the key; the other
    three values are base64 texts, exactly as the program's settings hold them.
    """

    text_key: str = DEFAULT_TEXT_KEY
    text_iv: str = DEFAULT_TEXT_IV
    codec_password: str = DEFAULT_CODEC_PASSWORD
    codec_iv: str = DEFAULT_CODEC_IV

    def text_key_bytes(self):
        return self.text_key.encode("ascii")

    def text_iv_bytes(self):
        return base64.b64decode(self.text_iv)

    def codec_key_bytes(self):
        return base64.b64decode(self.codec_password)

    def codec_iv_bytes(self):
        return base64.b64decode(self.codec_iv)

    def check(self):
        """Raise ValueError when a value cannot be a 3DES key or IV."""
        for label, value, size in (
            ("text key", self.text_key_bytes(), 24),
            ("text IV", self.text_iv_bytes(), BLOCK),
            ("codec password", self.codec_key_bytes(), 24),
            ("codec IV", self.codec_iv_bytes(), BLOCK),
        ):
            if len(value) != size:
                raise ValueError(f"{label} must be {size} bytes, got {len(value)}")


DEFAULT_KEYS = Keys()


def _cipher(key, iv):
    with warnings.catch_warnings():
        # 3DES is what the protocol uses; the deprecation notice is noise here.
        warnings.simplefilter("ignore")
        return Cipher(TripleDES(key), modes.CBC(iv))


# --- texts -------------------------------------------------------------------

def encrypt_text(text, keys=DEFAULT_KEYS):
    """UTF-8, PKCS#5 padding, 3DES-CBC from the text IV, base64 without breaks."""
    padder = padding.PKCS7(64).padder()
    data = padder.update(text.encode("utf-8")) + padder.finalize()
    enc = _cipher(keys.text_key_bytes(), keys.text_iv_bytes()).encryptor()
    return base64.b64encode(enc.update(data) + enc.finalize()).decode("ascii")


_NOT_BASE64 = re.compile(r"[^A-Za-z0-9+/]")


def decrypt_text(b64, keys=DEFAULT_KEYS):
    """Inverse of encrypt_text; raises ValueError when the text does not decrypt.

    Characters outside the base64 alphabet are skipped and the plain bytes end
    at the first zero byte, as on the program's side.
    """
    clean = _NOT_BASE64.sub("", b64)
    clean += "=" * (-len(clean) % 4)
    try:
        raw = base64.b64decode(clean)
    except ValueError as exc:
        raise ValueError(f"not base64: {exc}") from None
    if not raw or len(raw) % BLOCK:
        raise ValueError(f"cipher text of {len(raw)} bytes is not whole blocks")
    dec = _cipher(keys.text_key_bytes(), keys.text_iv_bytes()).decryptor()
    padded = dec.update(raw) + dec.finalize()
    unpadder = padding.PKCS7(64).unpadder()
    plain = unpadder.update(padded) + unpadder.finalize()  # ValueError on bad padding
    return plain.split(b"\0", 1)[0].decode("utf-8")


# --- query protection --------------------------------------------------------

# Order matters: "%" comes late, so every escape produced before it gains "25".
_URL_ESCAPES = [
    ("^", "%5E"), ("&", "%26"), ("`", "%60"), ("{", "%7B"), ("}", "%7D"),
    ("|", "%7C"), ('"', "%22"), ("<", "%3C"), (">", "%3E"), ("\\", "%5C"),
    ("!", "%21"), ("*", "%2A"), ("'", "%27"), ("(", "%28"), (")", "%29"),
    (";", "%3B"), (":", "%3A"), ("@", "%40"), ("=", "%3D"), ("+", "%2B"),
    ("$", "%24"), (",", "%2C"), ("/", "%2F"), ("?", "%3F"), ("%", "%25"),
    ("#", "%23"), ("[", "%5B"), ("]", "%5D"),
]


def escape_url_text(text):
    """The program's own percent-escaping: plain replace-all steps in a fixed order."""
    for char, escape in _URL_ESCAPES:
        text = text.replace(char, escape)
    return text


def protect_query(url, keys=DEFAULT_KEYS):
    """Turn 'path?query' into 'path?data=<escaped encrypted query>'."""
    head, sep, query = url.partition("?")
    if not sep:
        return url
    return f"{head}?data={escape_url_text(encrypt_text(query, keys))}"


def unescape_twice(value):
    """Undo escape_url_text as it arrives in a query or form value."""
    return urllib.parse.unquote(urllib.parse.unquote(value))


def reveal_data(raw_query, keys=DEFAULT_KEYS):
    """Decode the 'data' parameter of a raw query string into its parameters.

    Returns (query text, dict). Raises KeyError when there is no data
    parameter and ValueError when it does not decrypt. The protected query's
    values were substituted unescaped, so they are split, never unquoted.
    """
    for part in raw_query.split("&"):
        name, _, value = part.partition("=")
        if name == "data":
            text = decrypt_text(unescape_twice(value), keys)
            return text, parse_plain_query(text)
    raise KeyError("data")


def parse_plain_query(text):
    params = {}
    for part in text.split("&"):
        name, _, value = part.partition("=")
        params.setdefault(name, value)
    return params


# --- encrypted files ---------------------------------------------------------

def pad_to_block(data):
    return data + b"\0" * (-len(data) % BLOCK)


def encrypt_segments(data, keys=DEFAULT_KEYS):
    """Encrypted file format: zero padding to 8, then independent CBC segments."""
    data = pad_to_block(data)
    key, iv = keys.codec_key_bytes(), keys.codec_iv_bytes()
    out = bytearray()
    for start in range(0, len(data), SEGMENT_SIZE):
        enc = _cipher(key, iv).encryptor()
        out += enc.update(data[start:start + SEGMENT_SIZE]) + enc.finalize()
    return bytes(out)


def encrypt_segments_file(src_path, dst_path, keys=DEFAULT_KEYS):
    """encrypt_segments from file to file, one segment in memory at a time."""
    key, iv = keys.codec_key_bytes(), keys.codec_iv_bytes()
    with open(src_path, "rb") as src, open(dst_path, "wb") as dst:
        while True:
            segment = src.read(SEGMENT_SIZE)
            if not segment:
                break
            enc = _cipher(key, iv).encryptor()
            dst.write(enc.update(pad_to_block(segment)) + enc.finalize())
