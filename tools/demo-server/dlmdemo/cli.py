"""Command line of dlm-demo-server."""

import argparse
import os
import shutil
import sys
import tempfile

from . import cipher
from .app import with_slash
from .catalog import CatalogError, load_catalog
from .democatalog import DEMO_ORDER, write_demo_catalog, write_hostile_catalog
from .faults import FaultError, describe, parse_faults
from .logstore import LogStoreError, format_entries, open_log_store

USAGE = """\
dlm-demo-server [--port N] [--listen ADDRESS] [--public-base URL] [--mirror-url N=URL]...
                [--mirror-ports] [--catalog DIR|hostile] [--files DIR] [--db FILE|postgresql://...]
                [--plain] [--compact] [--fault NAME[:ARG]]... [--tls-probe] [--quiet | --log-sent]
                [--tls-cert FILE --tls-key FILE [--plain-mirrors]]
                [--idle-timeout S] [--header-timeout S] [--body-timeout S] [--max-connections N]
                [key options]
dlm-demo-server logs --db FILE|postgresql://...
dlm-demo-server mirror-tree CATALOG DIR
dlm-demo-server make-catalog DIR [--hostile]
dlm-demo-server protect URL
dlm-demo-server reveal TEXT"""


def _key_options(parser):
    group = parser.add_argument_group("shared settings (must match the program's build)")
    group.add_argument("--text-key", default=cipher.DEFAULT_TEXT_KEY,
                       help="24 ASCII characters, the text key (default: %(default)s)")
    group.add_argument("--text-iv", default=cipher.DEFAULT_TEXT_IV,
                       help="base64 of the 8-byte text IV (default: %(default)s)")
    group.add_argument("--codec-password", default=cipher.DEFAULT_CODEC_PASSWORD,
                       help="base64 of the 24-byte file key (default: %(default)s)")
    group.add_argument("--codec-iv", default=cipher.DEFAULT_CODEC_IV,
                       help="base64 of the 8-byte file IV (default: %(default)s)")


def _keys(args):
    keys = cipher.Keys(args.text_key, args.text_iv, args.codec_password, args.codec_iv)
    try:
        keys.check()
    except ValueError as exc:
        raise SystemExit(f"dlm-demo-server: {exc}")
    return keys


def parse_mirror_urls(texts):
    """{mirror number: public address ending in /} from 'N=URL' texts; ValueError on a bad one."""
    urls = {}
    for text in texts:
        number, sep, url = text.partition("=")
        if not (sep and number.isdigit() and url.startswith(("http://", "https://"))):
            raise ValueError(f"--mirror-url {text!r}: expected N=http(s)://...")
        urls[int(number)] = with_slash(url)
    return urls


def _serve(argv):
    from .server import LOOPBACK, Limits, serve

    parser = argparse.ArgumentParser(
        prog="dlm-demo-server", usage=USAGE,
        description="Reference transaction server, picture server and mirrors of the "
                    "download manager, on loopback only. Prints base=URL first.",
        epilog="faults:\n" + describe(), formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, default=8472,
                        help="port to listen on; 0 picks a free one (default: %(default)s)")
    parser.add_argument("--listen", default=LOOPBACK, metavar="ADDRESS",
                        help="address to listen on (default: %(default)s)")
    parser.add_argument("--public-base", metavar="URL",
                        help="base address the answers name (default: the listening address)")
    parser.add_argument("--mirror-url", action="append", default=[], metavar="N=URL",
                        help="public address of mirror N (repeatable; default: below the base address)")
    parser.add_argument("--mirror-ports", action="store_true",
                        help="put each mirror on a free port of its own, serving that mirror only")
    parser.add_argument("--catalog", metavar="DIR|hostile",
                        help="catalog folder, or 'hostile'; default: the generated demo catalog")
    parser.add_argument("--files", metavar="DIR", help="also serve every file of DIR under files/")
    parser.add_argument("--db", metavar="FILE|postgresql://...",
                        help="SQLite file or PostgreSQL address for download logs "
                             "(default: an SQLite file in the run's temporary folder)")
    parser.add_argument("--plain", action="store_true",
                        help="always reply with plain XML, even when use_enc=1 is asked for")
    parser.add_argument("--compact", action="store_true",
                        help='write replies in compact form (CompactMode="1", properties as attributes)')
    parser.add_argument("--order", default=DEMO_ORDER,
                        help="order token of the built-in catalogs (default: %(default)s)")
    parser.add_argument("--fault", action="append", default=[], metavar="NAME[:ARG]",
                        help="inject a fault (repeatable; list below)")
    parser.add_argument("--tls-probe", action="store_true",
                        help="also listen for TLS client hellos and record the protocols they offer "
                             "(GET tls-probe lists them)")
    parser.add_argument("--tls-cert", metavar="FILE",
                        help="serve https with this PEM certificate (chain); needs --tls-key")
    parser.add_argument("--tls-key", metavar="FILE", help="the PEM private key of --tls-cert")
    parser.add_argument("--plain-mirrors", action="store_true",
                        help="with TLS: name mirrors and load checks over plain http")
    parser.add_argument("--quiet", action="store_true", help="do not log requests to standard error")
    parser.add_argument("--log-sent", action="store_true",
                        help="also log, when a file download's body ends, how many of its bytes were sent")
    limits = parser.add_argument_group("limits")
    defaults = Limits()
    limits.add_argument("--idle-timeout", type=float, default=defaults.idle_timeout, metavar="S",
                        help="seconds a kept-alive connection may wait for its next request (default: %(default)s)")
    limits.add_argument("--header-timeout", type=float, default=defaults.header_timeout, metavar="S",
                        help="seconds from a request's first byte to the end of its header (default: %(default)s)")
    limits.add_argument("--body-timeout", type=float, default=defaults.body_timeout, metavar="S",
                        help="seconds for a request's body (default: %(default)s)")
    limits.add_argument("--max-connections", type=int, default=defaults.max_connections, metavar="N",
                        help="connections open at once; more are answered 503 (default: %(default)s)")
    _key_options(parser)
    args = parser.parse_args(argv)
    args.limits = Limits(args.idle_timeout, args.header_timeout, args.body_timeout, args.max_connections)
    if min(args.idle_timeout, args.header_timeout, args.body_timeout) <= 0 or args.max_connections < 1:
        parser.error("timeouts and the connection limit must be positive")
    try:
        args.mirror_urls = parse_mirror_urls(args.mirror_url)
    except ValueError as exc:
        parser.error(str(exc))
    if args.public_base:
        args.public_base = with_slash(args.public_base)
    if args.quiet and args.log_sent:
        parser.error("--log-sent writes to the request log, which --quiet turns off")
    if args.files and not os.path.isdir(args.files):
        parser.error(f"--files {args.files}: not a folder")
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    try:
        args.faults = parse_faults(args.fault)
    except FaultError as exc:
        parser.error(str(exc))
    if not args.tls_cert and (args.plain_mirrors or "http" in args.faults.redirects.values()):
        parser.error("--plain-mirrors and redirect-http need --tls-cert and --tls-key")
    args.keys = _keys(args)
    try:
        return serve(args)
    except CatalogError as exc:
        print(f"dlm-demo-server: {exc}", file=sys.stderr)
        return 1


def _logs(argv):
    parser = argparse.ArgumentParser(prog="dlm-demo-server logs",
                                     description="Print the stored download logs.")
    parser.add_argument("--db", required=True, metavar="FILE|postgresql://...")
    args = parser.parse_args(argv)
    try:
        sys.stdout.write(format_entries(open_log_store(args.db).entries()))
    except LogStoreError as exc:
        print(f"dlm-demo-server: cannot open log database {args.db}: {exc}", file=sys.stderr)
        return 1
    return 0


def _make_catalog(argv):
    parser = argparse.ArgumentParser(prog="dlm-demo-server make-catalog",
                                     description="Write the built-in catalog as a folder to edit.")
    parser.add_argument("folder")
    parser.add_argument("--hostile", action="store_true")
    parser.add_argument("--order", default=DEMO_ORDER)
    args = parser.parse_args(argv)
    (write_hostile_catalog if args.hostile else write_demo_catalog)(args.folder, args.order)
    return 0


def _mirror_tree(argv):
    parser = argparse.ArgumentParser(
        prog="dlm-demo-server mirror-tree",
        description="Write each mirror's files as a static folder tree, DIR/mirror<N>/<product>/<index>/<name>, "
                    "to serve with a static file server at the mirror's address.")
    parser.add_argument("catalog")
    parser.add_argument("folder")
    _key_options(parser)
    args = parser.parse_args(argv)
    with tempfile.TemporaryDirectory() as work:
        try:
            catalog = load_catalog(args.catalog, work, _keys(args))
        except CatalogError as exc:
            print(f"dlm-demo-server: {exc}", file=sys.stderr)
            return 1
        for number in sorted(catalog.mirrors):
            for product in catalog.products:
                for catalog_file in product.files:
                    if number in catalog_file.mirrors:
                        target = os.path.join(args.folder, f"mirror{number}", product.slug,
                                              str(catalog_file.index), catalog_file.url_tail())
                        os.makedirs(os.path.dirname(target), exist_ok=True)
                        shutil.copyfile(catalog_file.served_path, target)
    return 0


def _protect(argv):
    parser = argparse.ArgumentParser(prog="dlm-demo-server protect",
                                     description="Print URL with its query protected, as the program sends it.")
    parser.add_argument("url")
    _key_options(parser)
    args = parser.parse_args(argv)
    print(cipher.protect_query(args.url, _keys(args)))
    return 0


def _reveal(argv):
    parser = argparse.ArgumentParser(prog="dlm-demo-server reveal",
                                     description="Decrypt an encrypted reply, or a protected URL's query.")
    parser.add_argument("text", help="encrypted reply text, or a URL with ?data=")
    _key_options(parser)
    args = parser.parse_args(argv)
    keys = _keys(args)
    try:
        if "data=" in args.text:
            print(cipher.reveal_data(args.text.partition("?")[2] or args.text, keys)[0])
        else:
            print(cipher.decrypt_text(args.text, keys))
    except (KeyError, ValueError) as exc:
        print(f"dlm-demo-server: does not decrypt: {exc}", file=sys.stderr)
        return 1
    return 0


COMMANDS = {"logs": _logs, "make-catalog": _make_catalog, "mirror-tree": _mirror_tree, "protect": _protect, "reveal": _reveal}


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if argv and argv[0] in COMMANDS:
        return COMMANDS[argv[0]](argv[1:])
    return _serve(argv)
