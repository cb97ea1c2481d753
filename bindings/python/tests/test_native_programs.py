"""The two native programs the installed package carries beside the module."""

import os
import pathlib
import subprocess

import pytest

import quillmere
import quillmere._quillmere as qm

PROGRAMS = ["quillmere-windows-setup.exe", "quillmere-windows-command-runner.exe"]


@pytest.mark.parametrize("name", PROGRAMS)
def test_installed_in_the_native_resource_directory(name):
    directory = pathlib.Path(quillmere.__file__).parent / "native" / qm.native_target()
    program = directory / name
    assert program.is_file() and os.access(program, os.X_OK)
    # Not filled yet: each refuses to run with its one-line usage text.
    done = subprocess.run([program], capture_output=True, text=True, timeout=30)
    assert done.returncode == 2
    assert done.stdout == ""
    assert done.stderr.startswith("usage: ") and done.stderr.count("\n") == 1
