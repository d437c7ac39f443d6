"""Writes a catalog folder for the reference server from a short description.

    make_catalog.py FOLDER PRODUCT.json

PRODUCT.json: {"name": product name, "files": [file, ...]}. Each file takes the
catalog's keys (id, name, unpack, subfolder, runfile, runparameters,
mirrors) and its content as "text", or as "zip": a list of entries
{"name", "text", "mode"} (mode defaults to 0o644; 0o755 makes a program).
The order is the program's built-in one; mirror 1 serves every file unless
the file names others.
"""

import io
import json
import os
import stat
import sys
import zipfile

ORDER = "QKT7VBX2MWP9HCRD4FJZ6LNS8GUE3PBB"


def zip_bytes(entries):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for entry in entries:
            info = zipfile.ZipInfo(entry["name"], (2024, 1, 1, 12, 0, 0))
            info.create_system = 3  # Unix, so the mode bits count
            info.external_attr = (stat.S_IFREG | entry.get("mode", 0o644)) << 16
            archive.writestr(info, entry.get("text", ""))
    return buffer.getvalue()


def main(folder, product_path):
    with open(product_path, encoding="utf-8") as handle:
        product_files = json.load(handle)
    os.makedirs(folder, exist_ok=True)
    files = []
    for number, entry in enumerate(product_files["files"]):
        source = f"source-{number:02d}.bin"
        data = zip_bytes(entry.pop("zip")) if "zip" in entry else entry.pop("text", "").encode("utf-8")
        with open(os.path.join(folder, source), "wb") as handle:
            handle.write(data)
        entry.setdefault("mirrors", [1])
        files.append(dict(entry, source=source))
    product = {
        "orders": [ORDER],
        "name": product_files["name"],
        "applicationtitle": "Crafted",
        "applicationversion": "1.0.0",
        "introtext": "A crafted catalog.",
        "boxshots": [],
        "reseller": {"name": "Crafted Reseller", "nameex": "", "logos": []},
        "files": files,
    }
    with open(os.path.join(folder, "crafted.json"), "w", encoding="utf-8") as handle:
        json.dump(product, handle, indent=2)


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
