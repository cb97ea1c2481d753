"""A host's whole use on one fresh machine: install through the setup
program, launches through the command runner and the gateway under a grant,
a refused host, uninstall, and the machine as it was."""

import json
import ntpath
import pathlib
import sys

import pytest

import quillmere._quillmere as qm
from quillmere_testing import windows_path

# The host example's helpers: its server, launch and urllib fetch.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "examples"))
from host import BODY, URLLIB, loopback_server, run  # noqa: E402

sys.path.pop(0)

WORKSPACE = "C:\\work"

# One profile per launched program: a granted runtime launches only its
# profile's program.
PROFILE = """
[profiles.{name}]
workspace_roots = {{ 'C:\\work' = true }}

[profiles.{name}.command]
program = '{program}'

[[profiles.{name}.filesystem.rules]]
target = 'workspace-root'
access = 'write'

[[profiles.{name}.filesystem.rules]]
target = 'minimal'
access = 'read'

[profiles.{name}.network]
mode = 'enabled'
domain_mode = 'restricted'
local_network_access = 'allow'
{unix}

[[profiles.{name}.network.domains]]
pattern = 'localhost'
access = 'allow'

[profiles.{name}.approval]
mode = 'preflight'
"""


def profile(name, program, unix="unix_socket_mode = 'enabled'"):
    return PROFILE.format(name=name, program=program, unix=unix)


CURL = windows_path("/usr/bin/curl")
SH = windows_path("/bin/sh")
PYTHON = windows_path(pathlib.Path(sys.executable).resolve())
CONFIG = (profile("curl", CURL) + profile("sh", SH) + profile("python", PYTHON)
          + profile("default_ipc", CURL, unix=""))


# What uninstall keeps on purpose: the shared program-data folders (not what
# is in them), and the simulated machine's own folders, which a real machine
# has from the start.
KEPT = ("drive_c/ProgramData", "drive_c/ProgramData/Quillmere",
        "drive_c/ProgramData/Quillmere/windows-sandbox", "drive_c/Windows", "drive_c/Users/",
        "drive_c/Users", "drive_c/Windows/System32", "drive_c/Windows/Temp",
        "drive_c/Windows/Temp/")


def json_store(root, name):
    path = root / name
    return json.loads(path.read_text()) if path.exists() else {}


def snapshot(root):
    """The machine root's observable state: every file and directory of the
    drive with its content, and the stand-in's stores of accounts, account
    rights, registry values, firewall rules and filters (a store not yet
    written is its empty form). The filtering provider and sublayer, and
    registry keys without values, are kept on purpose and not compared."""
    state = {}
    for path in sorted((root / "drive_c").rglob("*")):
        key = str(path.relative_to(root))
        state[key] = "<dir>" if path.is_dir() else path.read_bytes()
    accounts = json_store(root, "accounts")
    state["users"] = accounts.get("users", [])
    state["group members"] = {g["sid"]: g["members"] for g in accounts.get("groups", [])
                              if g.get("members")}
    state["account rights"] = json_store(root, "account-rights").get("accounts", {})
    state["registry values"] = [key for key in json_store(root, "registry").get("keys", [])
                                if key.get("values")]
    state["firewall rules"] = json_store(root, "firewall").get("rules", [])
    state["filters"] = json_store(root, "filtering").get("filters", [])
    return state


def differences(before, after, kept=()):
    changed = []
    for key in sorted(set(before) | set(after)):
        # A name ending in a separator keeps its whole tree.
        if before.get(key) != after.get(key) and not any(
                key == k or (k.endswith("/") and key.startswith(k)) for k in kept):
            changed.append(f"{key}: {before.get(key, '<absent>')!r} -> "
                           f"{after.get(key, '<absent>')!r}")
    return changed


def granted(name, context):
    with qm.Quillmere.permission_request(CONFIG, name, context) as request:
        grant = qm.PermissionApprover().approve(request)
        return request.json(), qm.Quillmere.from_toml(CONFIG, name, context, grant)


@pytest.fixture
def machine(fresh_machine_root, monkeypatch):
    monkeypatch.delenv("QUILLMERE_NATIVE_DIR", raising=False)
    return fresh_machine_root


def test_install_launch_refuse_uninstall(machine):
    workspace = machine / "drive_c" / "work"
    workspace.mkdir(parents=True)
    before = snapshot(machine)

    qm.WindowsSetup.install()
    assert qm.WindowsSetup.status() == "ready"
    qm.WindowsSetup.verify()
    context = qm.RuntimeContext(WORKSPACE)

    # The default unix-socket mode asks for pathname local-IPC isolation,
    # which this backend cannot enforce: refused at preparation, before
    # anything starts.
    _, default_ipc = granted("default_ipc", context)
    with default_ipc, pytest.raises(qm.QuillmereError) as raised:
        default_ipc.launch([CURL, "--version"])
    print("default unix-socket mode:", type(raised.value).__name__, raised.value)
    assert "pathname" in str(raised.value), str(raised.value)

    with qm.Quillmere.permission_request(CONFIG, "curl", context) as request:
        # The request names the root as written ("C:\\work\\."), so it is
        # compared after normalising.
        assert ("write", WORKSPACE) in [(op, ntpath.normpath(path))
                                        for op, path in request.filesystem()]
        assert any("localhost" in endpoint for endpoint in request.network())

    with loopback_server() as (port, peers):
        url = f"http://localhost:{port}/"
        _, curl = granted("curl", context)
        _, sh = granted("sh", context)
        _, python = granted("python", context)
        with curl, sh, python:
            # curl takes ALL_PROXY (socks5h) as it does not read HTTP_PROXY.
            code, out, err = run(curl, [CURL, "-sS", "-o", "socks.txt", url])
            assert code == 0, err
            assert (machine / "drive_c" / "work" / "socks.txt").read_bytes() == BODY
            # Each row: runtime, argv, the exit code and output expected
            # (None: any failure).
            later = [
                # The HTTP listener as a CONNECT tunnel.
                (sh, [SH, "-c", "exec /usr/bin/curl -sS --proxytunnel "
                      f'--proxy "$HTTP_PROXY" {url}'], 0, BODY),
                # urllib takes HTTP_PROXY and sends an absolute-form request.
                (python, [PYTHON, "-c", URLLIB, url], 0, BODY),
                # A host outside the grant, refused by the gateway's policy.
                (curl, [CURL, "-sS", "http://denied.invalid/"], None, b""),
                (python, [PYTHON, "-c", URLLIB, "http://denied.invalid/"], 3,
                 b"403 destination denied\n"),
            ]
            fetched = 1
            for runtime, argv, expected_code, expected_out in later:
                code, out, err = run(runtime, argv)
                if expected_code is None:
                    assert code != 0, (argv, out, err)
                else:
                    assert (code, out) == (expected_code, expected_out), (argv, err)
                fetched += expected_out == BODY
        # Only the allowed fetches reach the server.
        assert len(peers) == fetched

    qm.WindowsSetup.uninstall()
    assert qm.WindowsSetup.status() == "missing"
    changed = differences(before, snapshot(machine), kept=KEPT + ("drive_c/work/socks.txt",))
    assert not changed, "\n".join(changed)


@pytest.mark.parametrize("consent", ["allow", "refuse"])
def test_install_through_the_elevation_prompt(machine, consent):
    (machine / "token-elevation").write_text("limited\n")
    (machine / "elevation-consent").write_text(consent + "\n")
    before = snapshot(machine)
    if consent == "refuse":
        with pytest.raises(qm.QuillmereWindowsSetupError):
            qm.WindowsSetup.install()
        assert qm.WindowsSetup.status() == "missing"
        assert differences(before, snapshot(machine), kept=KEPT) == []
    else:
        qm.WindowsSetup.install()
        assert qm.WindowsSetup.status() == "ready"
        qm.WindowsSetup.uninstall()
        assert qm.WindowsSetup.status() == "missing"
