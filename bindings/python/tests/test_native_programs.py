"""The two native programs the installed package carries beside the module."""

import os
import pathlib
import subprocess

import pytest

import quillmere
import quillmere._quillmere as qm

# Each program run without arguments: its exit code and the start of its one
# standard-error line.
PROGRAMS = [
    ("quillmere-windows-setup.exe", 125, "quillmere-windows-setup: missing --request"),
    (
        "quillmere-windows-command-runner.exe",
        125,
        "quillmere-windows-command-runner.exe: authenticated request and response pipe",
    ),
]


@pytest.mark.parametrize(("name", "code", "line"), PROGRAMS)
def test_installed_in_the_native_resource_directory(name, code, line):
    directory = pathlib.Path(quillmere.__file__).parent / "native" / qm.native_target()
    program = directory / name
    assert program.is_file() and os.access(program, os.X_OK)
    done = subprocess.run([program], capture_output=True, text=True, timeout=30)
    assert done.returncode == code
    assert done.stdout == ""
    assert done.stderr.startswith(line) and done.stderr.count("\n") == 1
