"""Catalog folder: which order buys which product, and the files behind it.

Layout of a catalog folder:

* mirrors.json (optional): the mirror table, e.g.
  {"1": {"loadcheck": "url", "load": 30},
   "2": {"loadcheck": "number", "load": 60, "offsetparam": "?offset=%s"},
   "3": {}}
  "loadcheck" is "url" (a load-check URL on that mirror answers the load),
  "number" (the load itself is written into the download list) or absent
  (no load check: the program treats the load as unknown).
* one <slug>.json per product (see README.md for every key), naming its
  orders, texts, pictures and files; file sources are paths relative to the
  catalog folder.

The server computes everything that follows from the bytes: md5 (of the
original), md5crypted (of the bytes served), filesize (bytes served) and
totalsize. Files marked "decrypt" are served in the encrypted segment format,
produced into a work folder when the catalog is loaded.
"""

import hashlib
import json
import os
import re
from dataclasses import dataclass, field

from . import cipher

MIRRORS_FILE = "mirrors.json"

DEFAULT_MIRRORS = {
    1: {"loadcheck": "url", "load": 30},
    2: {"loadcheck": "number", "load": 60, "offsetparam": "?offset=%s"},
    3: {},
}


class CatalogError(Exception):
    pass


@dataclass
class Mirror:
    number: int
    loadcheck: str = ""   # "url", "number" or "" (none)
    load: int = 50
    offsetparam: str = ""


@dataclass
class CatalogFile:
    index: int            # position in the product; the serving key (ids may repeat)
    id: int
    name: str
    source: str
    served_path: str
    filesize: int
    md5: str
    md5crypted: str
    mirrors: list
    unpack: bool = False
    subfolder: str = ""
    runfile: bool = False
    runparameters: str = ""
    decrypt: bool = False

    def url_tail(self):
        # Cosmetic last URL segment; the index before it identifies the file, so
        # hostile names never become dot segments or separators in a URL.
        tail = re.sub(r"[^A-Za-z0-9._-]", "_", self.name).strip(".")
        return tail[:80] or "file"


@dataclass
class Reseller:
    name: str = ""
    nameex: str = ""
    logos: list = field(default_factory=list)


@dataclass
class Product:
    slug: str
    orders: list
    name: str
    applicationtitle: dict
    applicationversion: str
    introtext: dict
    boxshots: list         # picture names below pictures/<slug>/, or absolute URLs
    reseller: Reseller
    files: list
    pictures: dict         # picture name -> path on disk

    def totalsize(self):
        return sum(f.filesize for f in self.files)


@dataclass
class Catalog:
    products: list
    mirrors: dict          # number -> Mirror

    def product_for_order(self, order_id):
        for product in self.products:
            if order_id in product.orders:
                return product
        return None

    def product(self, slug):
        for product in self.products:
            if product.slug == slug:
                return product
        return None


def localized(value, language):
    """A text is either one string or {"EN": ..., "DE": ...}; English is the fallback."""
    if isinstance(value, dict):
        return value.get(language, value.get("EN", ""))
    return value or ""


def md5_of_file(path):
    digest = hashlib.md5()
    with open(path, "rb") as handle:
        for block in iter(lambda: handle.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _load_json(path):
    try:
        with open(path, encoding="utf-8") as handle:
            return json.load(handle)
    except (OSError, ValueError) as exc:
        raise CatalogError(f"{path}: {exc}") from None


def _load_mirrors(folder):
    path = os.path.join(folder, MIRRORS_FILE)
    table = _load_json(path) if os.path.exists(path) else DEFAULT_MIRRORS
    mirrors = {}
    for key, entry in table.items():
        number = int(key)
        if number < 1:
            raise CatalogError(f"mirror numbers start at 1, got {number}")
        mirrors[number] = Mirror(number=number,
                                 loadcheck=entry.get("loadcheck", ""),
                                 load=int(entry.get("load", 50)),
                                 offsetparam=entry.get("offsetparam", ""))
    return mirrors


def _inside(folder, relative, what):
    """Path of relative below folder; a path that leads out of it is refused,
    so a catalog can never put other files of the machine on the wire."""
    root = os.path.realpath(folder)
    path = os.path.realpath(os.path.join(root, relative))
    if not path.startswith(root + os.sep):
        raise CatalogError(f"{what} {relative!r} lies outside the catalog folder")
    return path


def _picture(folder, entry, pictures):
    if entry.startswith(("http://", "https://")):
        return entry
    path = _inside(folder, entry, "picture")
    name = os.path.basename(entry)
    if pictures.get(name, path) != path:  # same file name in another subfolder
        name = f"{len(pictures)}-{name}"
    pictures[name] = path
    return name


def _load_file(folder, workdir, slug, index, entry, mirrors, keys):
    source = _inside(folder, entry["source"], f"{slug}: file source")
    if not os.path.isfile(source):
        raise CatalogError(f"{slug}: file source {entry['source']!r} not found")
    decrypt = bool(entry.get("decrypt", False))
    md5 = md5_of_file(source)
    served = source
    if decrypt:
        served = os.path.join(workdir, f"{slug}-{index}.enc")
        cipher.encrypt_segments_file(source, served, keys)
    file_mirrors = [int(n) for n in entry.get("mirrors", sorted(mirrors))]
    unknown = [n for n in file_mirrors if n not in mirrors]
    if unknown:
        raise CatalogError(f"{slug}: file {entry['source']!r} names unknown mirrors {unknown}")
    return CatalogFile(
        index=index,
        id=int(entry.get("id", index + 1)),
        name=entry.get("name", os.path.basename(entry["source"])),
        source=source,
        served_path=served,
        filesize=os.path.getsize(served),
        md5=md5,
        md5crypted=md5_of_file(served) if decrypt else md5,
        mirrors=file_mirrors,
        unpack=bool(entry.get("unpack", False)),
        subfolder=entry.get("subfolder", ""),
        runfile=bool(entry.get("runfile", False)),
        runparameters=entry.get("runparameters", ""),
        decrypt=decrypt,
    )


def load_catalog(folder, workdir, keys=cipher.DEFAULT_KEYS):
    """Read a catalog folder; encrypted copies are written into workdir."""
    if not os.path.isdir(folder):
        raise CatalogError(f"{folder}: not a catalog folder")
    mirrors = _load_mirrors(folder)
    products = []
    for entry in sorted(os.listdir(folder)):
        if not entry.endswith(".json") or entry == MIRRORS_FILE:
            continue
        slug = entry[:-len(".json")]
        product_entry = _load_json(os.path.join(folder, entry))
        pictures = {}
        reseller_entry = product_entry.get("reseller", {})
        reseller = Reseller(
            name=reseller_entry.get("name", ""),
            nameex=reseller_entry.get("nameex", ""),
            logos=[_picture(folder, p, pictures) for p in reseller_entry.get("logos", [])],
        )
        boxshots = [_picture(folder, p, pictures) for p in product_entry.get("boxshots", [])]
        files = [_load_file(folder, workdir, slug, i, f, mirrors, keys)
                 for i, f in enumerate(product_entry.get("files", []))]
        products.append(Product(
            slug=slug,
            orders=list(product_entry.get("orders", [])),
            name=product_entry.get("name", ""),
            applicationtitle=product_entry.get("applicationtitle", ""),
            applicationversion=product_entry.get("applicationversion", ""),
            introtext=product_entry.get("introtext", ""),
            boxshots=boxshots,
            reseller=reseller,
            files=files,
            pictures=pictures,
        ))
    if not products:
        raise CatalogError(f"{folder}: no product file (*.json) found")
    return Catalog(products=products, mirrors=mirrors)
