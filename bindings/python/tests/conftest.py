import importlib
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[3]


@pytest.fixture(scope="session", autouse=True)
def machine_root(tmp_path_factory):
    """A fresh simulated Windows machine for the session, so that nothing
    touches the user's default one."""
    root = tmp_path_factory.mktemp("machine")
    previous = os.environ.get("QUILLMERE_MACHINE_ROOT")
    os.environ["QUILLMERE_MACHINE_ROOT"] = str(root)
    yield root
    if previous is None:
        del os.environ["QUILLMERE_MACHINE_ROOT"]
    else:
        os.environ["QUILLMERE_MACHINE_ROOT"] = previous


@pytest.fixture
def system_root(monkeypatch):
    """SystemRoot fixed to C:\\Windows, so the path context's root is C:\\."""
    monkeypatch.setenv("SystemRoot", "C:\\Windows")


@pytest.fixture
def store_path(tmp_path):
    """The Windows path of a grant store file in a fresh directory."""
    return "Z:" + str(tmp_path / "grants.json").replace("/", "\\")


@pytest.fixture(scope="session")
def probe():
    """The test-only module over the binding layer, built for this interpreter.

    A probe already on the path (a sanitizer build, say) is used as it is.
    """
    try:
        return importlib.import_module("_quillmere_probe")
    except ImportError:
        pass
    build = ROOT / "build" / f"python-probe-{sys.implementation.cache_tag}"
    for command in (
        ["cmake", "-S", str(ROOT / "bindings/python/tests/probe"), "-B", str(build), "-G", "Ninja",
         "-DCMAKE_BUILD_TYPE=Debug", f"-DPython_EXECUTABLE={sys.executable}"],
        ["cmake", "--build", str(build)],
    ):
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            pytest.fail(f"{' '.join(command)} failed:\n{done.stdout}\n{done.stderr}")
    sys.path.insert(0, str(build))
    try:
        return importlib.import_module("_quillmere_probe")
    finally:
        sys.path.remove(str(build))


@pytest.fixture
def fresh_machine_root(tmp_path, monkeypatch):
    """A fresh simulated Windows machine for one test, for tests that change
    machine-wide state (accounts, rules, installations)."""
    root = tmp_path / "machine"
    root.mkdir()
    monkeypatch.setenv("QUILLMERE_MACHINE_ROOT", str(root))
    return root