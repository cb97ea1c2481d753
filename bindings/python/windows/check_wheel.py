"""Checks the Windows wheel as pip meets it: its tags and RECORD, then an
install by pip for win_amd64 into a scratch folder, which must hold every
file of the build byte for byte and nothing else of the package.

Usage: check_wheel.py WHEEL ARCHIVE_PATH=FILE...
"""

import base64
import csv
import hashlib
import io
import pathlib
import subprocess
import sys
import tempfile
import zipfile


def record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def wheel_problems(wheel):
    found = []
    name = pathlib.Path(wheel).name
    if not name.endswith("-cp311-abi3-win_amd64.whl"):
        found.append(f"{name} is not tagged cp311-abi3-win_amd64")
    distribution, version = name.split("-")[:2]
    dist_info = f"{distribution}-{version}.dist-info"
    with zipfile.ZipFile(wheel) as archive:
        members = set(archive.namelist())
        fields = dict(line.split(": ", 1) for line in
                      archive.read(f"{dist_info}/WHEEL").decode().splitlines() if line)
        if fields.get("Tag") != "cp311-abi3-win_amd64" or fields.get("Root-Is-Purelib") != "false":
            found.append(f"WHEEL says {fields}")
        rows = list(csv.reader(io.StringIO(archive.read(f"{dist_info}/RECORD").decode())))
        listed = {row[0] for row in rows}
        if listed != members:
            found.append(f"RECORD lists {sorted(listed ^ members)} otherwise than the archive")
        for path, digest, size in rows:
            if path == f"{dist_info}/RECORD":
                if digest or size:
                    found.append("RECORD gives itself a hash")
                continue
            if path in members:
                data = archive.read(path)
                if (digest, size) != (record_hash(data), str(len(data))):
                    found.append(f"RECORD's hash or size of {path} is wrong")
    return found


def install_problems(wheel, files):
    found = []
    with tempfile.TemporaryDirectory() as scratch:
        done = subprocess.run(
            [sys.executable, "-m", "pip", "install", "-q", "--disable-pip-version-check",
             "--no-deps", "--no-index", "--no-compile", "--platform", "win_amd64", "--only-binary=:all:",
             "--target", scratch, wheel], capture_output=True, text=True)
        if done.returncode != 0:
            return [f"pip refused the wheel:\n{done.stdout}{done.stderr}"]
        root = pathlib.Path(scratch)
        installed = {str(path.relative_to(root)) for path in root.joinpath("quillmere").rglob("*")
                     if path.is_file()}
        if installed != set(files):
            found.append(f"pip installed {sorted(installed ^ set(files))} otherwise than built")
        for path, source in files.items():
            target = root / path
            if target.is_file() and target.read_bytes() != pathlib.Path(source).read_bytes():
                found.append(f"{path} differs from {source}")
    return found


def main(wheel, *pairs):
    files = dict(pair.split("=", 1) for pair in pairs)
    found = wheel_problems(wheel) or install_problems(wheel, files)
    for problem in found:
        print(f"{wheel}: {problem}")
    if not found:
        print(f"{wheel}: RECORD and tags right; pip installed its {len(files)} files as built")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
