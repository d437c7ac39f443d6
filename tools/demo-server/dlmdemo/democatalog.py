"""The built-in catalogs, written as ordinary catalog folders.

Both are generated deterministically (fixed seeds, fixed ZIP timestamps), so
every run serves the same bytes and digests, and nothing large is committed.

* demo: one product with a box shot and a reseller logo, a plain file, an
  encrypted file and a ZIP archive unpacked into a subfolder whose setup.sh
  is the installer to run - about 50 MB in all.
* hostile: file names and subfolders that try to leave the target folder,
  control characters, duplicate ids, markup and format specifiers in texts,
  and ZIP entries that escape their folder (parent paths, absolute paths and
  a symlink). It feeds the program's safety tests; nothing in it is harmful
  when handled correctly.
"""

import io
import json
import os
import random
import stat
import struct
import zipfile
import zlib

DEMO_ORDER = "QKT7VBX2MWP9HCRD4FJZ6LNS8GUE3PBB"
ZIP_TIME = (2024, 1, 1, 12, 0, 0)

DEMO_PLAIN_SIZE = 30_000_000
DEMO_ENCRYPTED_SIZE = 12_000_003   # not a multiple of 8: exercises the zero padding
DEMO_ZIP_PAYLOAD_SIZE = 8_000_000

SETUP_SCRIPT = """#!/bin/sh
# Demo installer: records that it ran, where, and with which arguments.
cd "$(dirname "$0")" || exit 1
printf 'Demo Studio 2025 installed with arguments: %s\\n' "$*" > installed.txt
echo "Demo Studio 2025 setup finished."
"""


def deterministic_bytes(seed, size):
    return random.Random(seed).randbytes(size)


def png(width, height, pixel):
    """A minimal RGB PNG; pixel(x, y) returns an (r, g, b) tuple."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter type: none
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def _boxshot(x, y):
    # A box: dark blue front face with a lighter spine and a bright band.
    if x < 16:
        return (40, 70, 140)
    if 80 <= y < 110:
        return (250, 190, 40)
    return (20 + x // 4, 40 + y // 6, 110 + (x + y) // 8)


def _logo(x, y):
    if (x // 16 + y // 16) % 2 == 0 and y < 48:
        return (0, 120, 90)
    return (235, 245, 240)


def _zip_entry(archive, name, data, mode=0o644, compress=zipfile.ZIP_DEFLATED):
    info = zipfile.ZipInfo(name, ZIP_TIME)
    info.create_system = 3  # Unix, so the mode bits below count
    info.external_attr = (stat.S_IFREG | mode) << 16
    info.compress_type = compress
    archive.writestr(info, data)


def _zip_symlink(archive, name, target):
    info = zipfile.ZipInfo(name, ZIP_TIME)
    info.create_system = 3
    info.external_attr = (stat.S_IFLNK | 0o777) << 16
    archive.writestr(info, target)


def _write(folder, name, data):
    with open(os.path.join(folder, name), "wb") as handle:
        handle.write(data)


def _write_product(folder, slug, product):
    with open(os.path.join(folder, f"{slug}.json"), "w", encoding="utf-8") as handle:
        json.dump(product, handle, indent=2, ensure_ascii=False)
        handle.write("\n")


def _write_mirrors(folder):
    mirrors = {
        "1": {"loadcheck": "url", "load": 30},
        "2": {"loadcheck": "number", "load": 60, "offsetparam": "?offset=%s"},
        "3": {},
    }
    with open(os.path.join(folder, "mirrors.json"), "w", encoding="utf-8") as handle:
        json.dump(mirrors, handle, indent=2)
        handle.write("\n")


def write_demo_catalog(folder, order=DEMO_ORDER):
    os.makedirs(folder, exist_ok=True)
    _write_mirrors(folder)
    _write(folder, "boxshot.png", png(160, 200, _boxshot))
    _write(folder, "logo.png", png(240, 64, _logo))
    _write(folder, "content.bin", deterministic_bytes(1, DEMO_PLAIN_SIZE))
    _write(folder, "media.bin", deterministic_bytes(2, DEMO_ENCRYPTED_SIZE))

    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        _zip_entry(archive, "setup.sh", SETUP_SCRIPT, mode=0o755)
        _zip_entry(archive, "README.txt",
                   "Demo Studio 2025\r\nRun setup.sh to finish the installation.\r\n")
        _zip_entry(archive, "docs/license.txt", "Demo licence: for testing only.\n")
        _zip_entry(archive, "data/samples.bin",
                   deterministic_bytes(3, DEMO_ZIP_PAYLOAD_SIZE), compress=zipfile.ZIP_STORED)
    _write(folder, "setup.zip", buffer.getvalue())

    _write_product(folder, "demo", {
        "orders": [order],
        "name": "Demo Studio 2025",
        "applicationtitle": {"EN": "Demo Studio 2025 - Download",
                             "DE": "Demo Studio 2025 - Download"},
        "applicationversion": "1.0.0",
        "introtext": {"EN": "Thank you for your order! ",
                      "DE": "Vielen Dank für Ihre Bestellung! "},
        "boxshots": ["boxshot.png"],
        "reseller": {"name": "Harbor Lane Software",
                     "nameex": "Harbor Lane Software Vertrieb GmbH",
                     "logos": ["logo.png"]},
        "files": [
            {"id": 1, "name": "DemoStudio-Content.bin", "source": "content.bin",
             "mirrors": [1, 2, 3]},
            {"id": 2, "name": "DemoStudio-Media.dat", "source": "media.bin",
             "decrypt": True, "mirrors": [2, 3]},
            {"id": 3, "name": "DemoStudio-Setup.zip", "source": "setup.zip",
             "unpack": True, "subfolder": "Setup", "runfile": True,
             "runparameters": "--welcome", "mirrors": [1, 3]},
        ],
    })


def write_hostile_catalog(folder, order=DEMO_ORDER):
    os.makedirs(folder, exist_ok=True)
    _write_mirrors(folder)
    _write(folder, "logo.png", png(32, 32, _logo))

    names = [
        (1, "../escape-parent.txt"),
        (2, "/tmp/dlm-hostile-absolute.txt"),
        (3, "nested/../../escape-nested.txt"),
        (4, "line\nbreak\r\ttab\x7f.txt"),
        (5, "second-file.txt"),
        (6, "..\\..\\backslash-parent.txt"),
        (7, ".."),
        (8, "x" * 300 + ".txt"),
        (9, "%s%n%x.txt"),
    ]
    files = []
    for number, (file_id, name) in enumerate(names):
        source = f"hostile-{number:02d}.txt"
        _write(folder, source, f"hostile file {number}: {name!r}\n".encode("utf-8"))
        files.append({"id": file_id, "name": name, "source": source, "mirrors": [1]})

    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        _zip_entry(archive, "inside/ok.txt", "this one stays inside\n")
        _zip_entry(archive, "../evil-parent.txt", "escaped through ..\n")
        _zip_entry(archive, "/tmp/dlm-hostile-zip-absolute.txt", "escaped through an absolute name\n")
        _zip_entry(archive, "inside/../../evil-nested.txt", "escaped through inner ..\n")
        _zip_symlink(archive, "escape-link", "../../../../../../tmp")
        _zip_entry(archive, "escape-link/dlm-hostile-through-symlink.txt", "escaped through a symlink\n")
        _zip_symlink(archive, "passwd-link", "/etc/passwd")
        _zip_entry(archive, "setup.sh", SETUP_SCRIPT, mode=0o755)
    _write(folder, "evil.zip", buffer.getvalue())
    files.append({"id": 10, "name": "evil.zip", "source": "evil.zip", "mirrors": [1],
                  "unpack": True, "subfolder": "../outside-subfolder", "runfile": True,
                  "runparameters": "--x \"$(touch /tmp/dlm-hostile-injected)\"; touch /tmp/dlm-hostile-injected"})

    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        _zip_entry(archive, "ok.txt", "plain content\n")
    _write(folder, "plain.zip", buffer.getvalue())
    files.append({"id": 11, "name": "absolute-subfolder.zip", "source": "plain.zip",
                  "mirrors": [1], "unpack": True, "subfolder": "/tmp/dlm-hostile-subfolder"})
    files.append({"id": 12, "name": "control-subfolder.zip", "source": "plain.zip",
                  "mirrors": [1], "unpack": True, "subfolder": "sub\nfolder\t..\\.."})
    # Entries the program must drop: no name, and no download source.
    files.append({"id": 13, "name": "", "source": "hostile-00.txt", "mirrors": [1]})
    files.append({"id": 14, "name": "no-source.txt", "source": "hostile-00.txt", "mirrors": []})

    _write_product(folder, "hostile", {
        "orders": [order],
        "name": "Hostile <Bold>Product</Bold> & \"Co\" %s%n\\..\\",
        # A next-line control and a right-to-left override: printed raw, they
        # would break lines or reorder what a terminal shows after them.
        "applicationtitle": "Hostile %s%n <title>\u0085\u202egnp.exe",
        "applicationversion": "1.0.0",
        "introtext": "</TextBlock><Bold>injected</Bold> %s ",
        "boxshots": ["http://127.0.0.1:9/unreachable.png", "logo.png"],
        "reseller": {"name": "Reseller \\n not a break %s", "nameex": "line\nbreak",
                     "logos": ["logo.png"]},
        "files": files,
    })
