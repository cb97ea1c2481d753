"""A host's whole use on one fresh machine: install through the setup
program, launches through the command runner and the gateway under a grant,
a refused host, uninstall, and the machine as it was."""

import contextlib
import http.server
import pathlib
import sys
import threading

import pytest

import quillmere._quillmere as qm

BODY = b"hello from the loopback server\n"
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


def windows_path(path):
    """The simulated machine's name of a host path."""
    return "Z:" + str(path).replace("/", "\\")


def profile(name, program, unix="unix_socket_mode = 'enabled'"):
    return PROFILE.format(name=name, program=program, unix=unix)


CURL = windows_path("/usr/bin/curl")
SH = windows_path("/bin/sh")
PYTHON = windows_path(pathlib.Path(sys.executable).resolve())
CONFIG = (profile("curl", CURL) + profile("sh", SH) + profile("python", PYTHON)
          + profile("default_ipc", CURL, unix=""))


# What uninstall keeps on purpose (prefixes under the machine root).
KEPT = ()


def snapshot(root):
    """Every file and directory under the machine root with its content: the
    stand-in keeps accounts, rights, registry values, firewall rules and
    filters as files there, so this covers them too."""
    state = {}
    for path in sorted(root.rglob("*")):
        key = str(path.relative_to(root))
        if path.is_dir():
            state[key] = "<dir>"
        elif path.is_file():
            state[key] = path.read_bytes()
    return state


def differences(before, after, kept=()):
    changed = []
    for key in sorted(set(before) | set(after)):
        if before.get(key) != after.get(key) and not any(key.startswith(k) for k in kept):
            changed.append(f"{key}: {before.get(key, '<absent>')!r} -> "
                           f"{after.get(key, '<absent>')!r}")
    return changed


@contextlib.contextmanager
def loopback_server():
    """A loopback HTTP server on a free port; yields (port, peers)."""
    peers = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            peers.append(self.client_address)
            self.send_response(200)
            self.send_header("Content-Length", str(len(BODY)))
            self.end_headers()
            self.wfile.write(BODY)

        def log_message(self, *arguments):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server.server_address[1], peers
    finally:
        server.shutdown()
        server.server_close()


def granted(name, context):
    with qm.Quillmere.permission_request(CONFIG, name, context) as request:
        grant = qm.PermissionApprover().approve(request)
        return request.json(), qm.Quillmere.from_toml(CONFIG, name, context, grant)


def run(runtime, argv):
    """Launches, reads both streams to their end and waits."""
    with runtime.launch(argv) as process:
        out = err = b""
        while chunk := process.read_stdout(65536):
            out += chunk
        while chunk := process.read_stderr(65536):
            err += chunk
        return process.wait().exit_code, out, err


URLLIB = ("import sys, urllib.request, urllib.error\n"
          "try:\n"
          "    sys.stdout.write(urllib.request.urlopen(sys.argv[1]).read().decode())\n"
          "except urllib.error.HTTPError as e:\n"
          "    sys.stdout.write(f'{e.code} {e.read().decode()}'); sys.exit(3)\n")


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
    # which this backend cannot enforce: refused before anything starts.
    with pytest.raises(qm.QuillmereError) as raised:
        granted("default_ipc", context)
    assert "pathname" in str(raised.value), str(raised.value)

    with qm.Quillmere.permission_request(CONFIG, "curl", context) as request:
        assert ("write", WORKSPACE) in request.filesystem()
        assert any("localhost" in endpoint for endpoint in request.network())

    with loopback_server() as (port, peers):
        url = f"http://localhost:{port}/"
        _, curl = granted("curl", context)
        _, sh = granted("sh", context)
        _, python = granted("python", context)
        with curl, sh, python:
            # curl takes ALL_PROXY (socks5h) as it does not read HTTP_PROXY.
            code, out, err = run(curl, [CURL, "-sS", "-o", "C:\\work\\socks.txt", url])
            assert code == 0, err
            assert (machine / "drive_c" / "work" / "socks.txt").read_bytes() == BODY
            # The HTTP listener as a CONNECT tunnel.
            code, out, err = run(sh, [SH, "-c", 'exec /usr/bin/curl -sS --proxytunnel '
                                      f'--proxy "$HTTP_PROXY" {url}'])
            assert (code, out) == (0, BODY), err
            # urllib takes HTTP_PROXY and sends an absolute-form request.
            code, out, err = run(python, [PYTHON, "-c", URLLIB, url])
            assert (code, out) == (0, BODY), err

            # A host outside the grant is refused by the gateway's policy.
            code, out, err = run(curl, [CURL, "-sS", "http://denied.invalid/"])
            assert code != 0
            code, out, err = run(python, [PYTHON, "-c", URLLIB, "http://denied.invalid/"])
            assert (code, out) == (3, b"403 destination denied"), err
        assert len(peers) == 3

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
        assert differences(before, snapshot(machine)) == []
    else:
        qm.WindowsSetup.install()
        assert qm.WindowsSetup.status() == "ready"
        qm.WindowsSetup.uninstall()
        assert qm.WindowsSetup.status() == "missing"
