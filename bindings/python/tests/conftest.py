import importlib
import os
import pathlib
import subprocess
import sys
import sysconfig

import pytest

from quillmere_testing import FREE_THREADED, LayerProbe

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


def cmake_build(source, build, options, target=None):
    """Configures (once) and builds with CMake and Ninja, failing the test
    with the build's output."""
    for command in (
        ["cmake", "-S", str(source), "-B", str(build), "-G", "Ninja", *options],
        ["cmake", "--build", str(build), *(["--target", target] if target else [])],
    ):
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            pytest.fail(f"{' '.join(command)} failed:\n{done.stdout}\n{done.stderr}")


@pytest.fixture(scope="session")
def probe():
    """The test-only module over the binding layer, built for this interpreter.

    A probe already on the path (a sanitizer build, say) is used as it is.
    """
    try:
        return importlib.import_module("_quillmere_probe")
    except ImportError:
        pass
    # On the stable ABI one build serves every interpreter: the first to
    # configure it names the Python it is built against. A free-threaded
    # interpreter has no limited API: its build is its own.
    options = ["-DCMAKE_BUILD_TYPE=Debug"]
    if FREE_THREADED:
        build = ROOT / "build" / f"python-probe-{sysconfig.get_config_var('SOABI')}"
        options.append("-DQUILLMERE_PYTHON_FREE_THREADED=ON")
    else:
        build = ROOT / "build" / "python-probe-abi3"
    if not (build / "CMakeCache.txt").exists():
        options.append(f"-DPython_EXECUTABLE={sys.executable}")
    cmake_build(ROOT / "bindings/python/tests/probe", build, options)
    sys.path.insert(0, str(build))
    try:
        return importlib.import_module("_quillmere_probe")
    finally:
        sys.path.remove(str(build))


@pytest.fixture(scope="session")
def layer_probe():
    """The program that makes layer calls and prints their codes, built from
    the source tree (QUILLMERE_LAYER_PROBE names one already built)."""
    given = os.environ.get("QUILLMERE_LAYER_PROBE")
    if given:
        return LayerProbe(pathlib.Path(given))
    # One build serves every interpreter.
    build = ROOT / "build" / "layer-probe"
    cmake_build(ROOT, build, ["-DCMAKE_BUILD_TYPE=Release", "-DQUILLMERE_BUILD_TESTS=OFF",
                              "-DQUILLMERE_BUILD_BENCHMARKS=OFF"], "quillmere-layer-probe")
    return LayerProbe(build / "win32" / "quillmere-layer-probe")


@pytest.fixture
def fresh_machine_root(tmp_path, monkeypatch):
    """A fresh simulated Windows machine for one test, for tests that change
    machine-wide state (accounts, rules, installations)."""
    root = tmp_path / "machine"
    root.mkdir()
    monkeypatch.setenv("QUILLMERE_MACHINE_ROOT", str(root))
    return root


@pytest.fixture
def installed(fresh_machine_root, monkeypatch):
    """A fresh machine with the sandbox installed from the package's own
    programs and an empty C:\\work, uninstalled afterwards."""
    import quillmere._quillmere as qm

    monkeypatch.delenv("QUILLMERE_NATIVE_DIR", raising=False)
    (fresh_machine_root / "drive_c" / "work").mkdir(parents=True)
    qm.WindowsSetup.install()
    yield
    qm.WindowsSetup.uninstall()
