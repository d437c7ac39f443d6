"""The protocol as a WSGI application for a production server, configured by a JSON file.

    DLMDEMO_CONFIG=/etc/dlm/server.json gunicorn -c deploy/gunicorn.conf.py dlmdemo.wsgi:application

The file (only "catalog" and "public_base" are required):

    {"catalog": "/srv/dlm/catalog",              catalog folder (as for --catalog)
     "work": "/var/lib/dlm",                     where encrypted copies of files are written
     "public_base": "https://dl.example.com/",   the base address the answers name
     "mirrors": {"1": "https://m1.example.com/"},  public address of each mirror
     "db": "postgresql://dlm@db.example.com/dlm",  log store (default: logs.sqlite in "work")
     "plain": false, "compact": false,
     "keys": {"text_key": "...", "text_iv": "...", "codec_password": "...", "codec_iv": "..."}}

A mirror without an address of its own is named below the public base
(mirror<N>/), which this application does not serve: give every mirror one.
"""

import json
import os
import tempfile

from . import cipher
from .app import Protocol, with_slash
from .catalog import load_catalog
from .logstore import open_log_store
from .server import Urls

CONFIG_VARIABLE = "DLMDEMO_CONFIG"


def load_application(path):
    """The Protocol a configuration file describes; raises ValueError, OSError or CatalogError."""
    with open(path, encoding="utf-8") as handle:
        config = json.load(handle)
    for key in ("catalog", "public_base"):
        if key not in config:
            raise ValueError(f"{path}: {key!r} is required")
    keys = cipher.Keys(**config.get("keys", {}))
    keys.check()
    work = config.get("work") or tempfile.mkdtemp(prefix="dlm-wsgi-")
    served = os.path.join(work, "served")
    os.makedirs(served, exist_ok=True)
    catalog = load_catalog(config["catalog"], served, keys)
    base = with_slash(config["public_base"])
    mirrors = {int(number): with_slash(url) for number, url in config.get("mirrors", {}).items()}
    return Protocol(catalog=catalog, keys=keys, urls=Urls(base, mirror_urls=mirrors),
                    logs=open_log_store(config.get("db") or os.path.join(work, "logs.sqlite")),
                    plain=bool(config.get("plain")), compact=bool(config.get("compact")))


def __getattr__(name):
    # Loaded when the server asks for it, so importing this module reads no configuration.
    if name == "application":
        globals()["application"] = load_application(os.environ[CONFIG_VARIABLE])
        return globals()["application"]
    raise AttributeError(name)
