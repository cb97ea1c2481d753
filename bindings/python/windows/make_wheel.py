"""Writes the package's Windows wheel from the cross build's files, as a
wheel built on Windows would hold them: the module on the stable ABI of 3.11
(tag cp311-abi3-win_amd64), its stub and py.typed, and the native programs.

Usage: make_wheel.py PYPROJECT WHEEL ARCHIVE_PATH=FILE...
The name, version, summary and Python requirement come from PYPROJECT; the
file name of WHEEL must match them and the tag.
"""

import base64
import hashlib
import os
import sys
import tomllib
import zipfile

TAG = "cp311-abi3-win_amd64"
# Every entry dated alike, so that the same files give the same wheel.
DATE = (2020, 1, 1, 0, 0, 0)


def record_hash(data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=")
    return "sha256=" + digest.decode()


def entry(archive, name, data, executable=False):
    info = zipfile.ZipInfo(name, DATE)
    info.compress_type = zipfile.ZIP_DEFLATED
    info.external_attr = (0o100755 if executable else 0o100644) << 16
    archive.writestr(info, data)


def main(pyproject, wheel, *files):
    with open(pyproject, "rb") as file:
        project = tomllib.load(file)["project"]
    name, version = project["name"], project["version"]
    expected = f"{name}-{version}-{TAG}.whl"
    if os.path.basename(wheel) != expected:
        sys.exit(f"make_wheel.py: {wheel} is not named {expected}")
    dist_info = f"{name}-{version}.dist-info"
    metadata = (f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
                f"Summary: {project['description']}\n"
                f"Requires-Python: {project['requires-python']}\n\n")
    wheel_file = (f"Wheel-Version: 1.0\nGenerator: quillmere cross build\n"
                  f"Root-Is-Purelib: false\nTag: {TAG}\n\n")

    contents = []
    for pair in sorted(files):
        path, source = pair.split("=", 1)
        with open(source, "rb") as file:
            contents.append((path, file.read(), path.endswith(".exe")))
    contents.append((f"{dist_info}/METADATA", metadata.encode(), False))
    contents.append((f"{dist_info}/WHEEL", wheel_file.encode(), False))
    record = "".join(f"{path},{record_hash(data)},{len(data)}\n" for path, data, _ in contents)
    record += f"{dist_info}/RECORD,,\n"

    partial = wheel + ".partial"
    with zipfile.ZipFile(partial, "w") as archive:
        for path, data, executable in contents:
            entry(archive, path, data, executable)
        entry(archive, f"{dist_info}/RECORD", record.encode())
    os.replace(partial, wheel)


if __name__ == "__main__":
    main(*sys.argv[1:])
