"""The transaction server's replies.

Every reply is one property document with the root element
"transactionserver" and the envelope values "status" and "message". It goes
out either encrypted (the whole document text, UTF-8, as an encrypted base64
text) or as plain XML with a declaration. The program decides by content: a
reply containing "<?xml" is plain. It reads a plain reply as Windows-1252, so
plain replies are encoded that way and characters outside it become
character references.
"""

import hashlib

from . import cipher
from .catalog import localized
from .propdoc import Section, render

PLAIN_ENCODING = "windows-1252"


def envelope(status="OK", message=""):
    root = Section("transactionserver")
    root.prop("status", status)
    root.prop("message", message)
    return root


def initialization_document(product, language, urls, faults):
    """Reply of step 1: program texts, the product, its reseller and their pictures."""
    root = envelope()
    root.prop("applicationtitle", localized(product.applicationtitle, language))
    root.prop("applicationversion", product.applicationversion)
    root.prop("introtext", localized(product.introtext, language))
    entry = root.section("products").entry("product")
    if not faults.no_product_name:
        entry.prop("name", product.name)
    boxshots = entry.section("boxshoturllist")
    for picture in product.boxshots:
        boxshots.entry("boxshoturl", urls.picture(product, picture))
    reseller = entry.section("reseller")
    if not faults.no_reseller_name:
        reseller.prop("name", product.reseller.name)
    reseller.prop("nameex", product.reseller.nameex)
    logos = reseller.section("logourllist")
    for picture in product.reseller.logos:
        logos.entry("logourl", urls.picture(product, picture))
    return root


def _wrong_md5(catalog_file):
    return hashlib.md5(b"bad-md5:" + catalog_file.name.encode("utf-8")).hexdigest()


def _md5_of_prefix(path, count):
    with open(path, "rb") as handle:
        return hashlib.md5(handle.read(count)).hexdigest()


def download_list_document(product, catalog, urls, faults):
    """Reply of step 2: every file with its flags, digests and download sources."""
    root = envelope()
    root.prop("totalsize", product.totalsize())
    files = root.section("files")
    for catalog_file in product.files:
        md5, md5crypted = catalog_file.md5, catalog_file.md5crypted
        filesize = catalog_file.filesize
        cut = faults.shorter_for(catalog_file.name, str(catalog_file.id))
        if cut is not None and cut < filesize:
            # The list describes the file as it is served now. Segments are
            # encrypted without padding, so the first bytes of the original
            # are what the cut encrypted file decrypts to.
            filesize = cut
            md5crypted = _md5_of_prefix(catalog_file.served_path, cut)
            md5 = _md5_of_prefix(catalog_file.source, cut) if catalog_file.decrypt else md5crypted
        if faults.md5_is_bad(catalog_file):
            md5 = md5crypted = _wrong_md5(catalog_file)
        entry = files.entry("file")
        entry.prop("id", catalog_file.id)
        entry.prop("name", catalog_file.name)
        entry.prop("md5", md5)
        entry.prop("md5crypted", md5crypted)
        entry.prop("unpack", catalog_file.unpack)
        entry.prop("subfolder", catalog_file.subfolder)
        entry.prop("runfile", catalog_file.runfile)
        entry.prop("runparameters", catalog_file.runparameters)
        entry.prop("decrypt", catalog_file.decrypt)
        entry.prop("filesize", filesize)
        downloads = entry.section("downloads")
        for number in catalog_file.mirrors:
            mirror = catalog.mirrors[number]
            download = downloads.entry("download")
            download.prop("url", urls.mirror_file(number, product, catalog_file))
            if mirror.loadcheck == "url":
                download.prop("loadcheck", urls.loadcheck(number))
            elif mirror.loadcheck == "number":
                download.prop("loadcheck", str(mirror.load))
            if mirror.offsetparam:
                download.prop("offsetparam", mirror.offsetparam)
    return root


def _padded(text, count):
    """The document with `count` empty elements added at the end of its root."""
    if not count:
        return text
    padding = "<x/>" * count
    end = text.rfind("</transactionserver>")
    if end >= 0:
        return text[:end] + padding + text[end:]
    return text[:-2] + ">" + padding + "</transactionserver>"  # an empty root "<transactionserver .../>"


def encode_reply(root, encrypted, compact=False, keys=cipher.DEFAULT_KEYS, padding=0):
    """Reply body bytes and Content-Type for a document; `padding` empty
    elements are added to its root (the reply-elements fault)."""
    if encrypted:
        text = _padded(render(root, compact, declaration="UTF-8"), padding)
        return cipher.encrypt_text(text, keys).encode("ascii"), "text/plain; charset=us-ascii"
    text = _padded(render(root, compact, declaration=PLAIN_ENCODING), padding)
    body = text.encode("cp1252", errors="xmlcharrefreplace")
    return body, f"text/xml; charset={PLAIN_ENCODING}"


NOT_XML_TEXT = "Service temporarily unavailable. Please try again later."
# 13 bytes: never a whole number of cipher blocks, so no key can decrypt it.
GARBAGE_TEXT = "R2FyYmFnZSEhIDEzYg=="


def faulty_reply(kind, encrypted, compact=False, keys=cipher.DEFAULT_KEYS):
    """Reply body and Content-Type for reply-not-xml, reply-garbage or status-error."""
    if kind == "reply-garbage":
        return GARBAGE_TEXT.encode("ascii"), "text/plain; charset=us-ascii"
    if kind == "reply-not-xml":
        if encrypted:
            return cipher.encrypt_text(NOT_XML_TEXT, keys).encode("ascii"), "text/plain; charset=us-ascii"
        # Carries "<?xml", so the program takes it as plain, then fails to parse it.
        return f'<?xml version="1.0"?>\n{NOT_XML_TEXT} <transactionserver>'.encode("ascii"), "text/xml"
    root = envelope("ERROR", "The transaction server is out of service (injected fault).")
    return encode_reply(root, encrypted, compact, keys)
