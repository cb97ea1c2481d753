"""A host's whole use of Quillmere on a fresh machine root.

Installs the Windows boundary through the setup program, approves the
profiles of examples/host.toml, starts a loopback HTTP server, fetches it
from inside the sandbox with curl (through the SOCKS5 listener, then through
the HTTP listener as a CONNECT tunnel) and with Python's urllib, asks for a
host outside the grant and sees it refused, runs a command that leaves a
process in the background holding its streams (whose reading ends with the
command), then uninstalls. Given the
layer probe, a test program that makes the platform layer's calls it is
asked for (QUILLMERE_LAYER_PROBE, built as the CMake target
quillmere-layer-probe), it also runs it in the sandbox and prints what each
of its file opens and connects gave.

    python3 examples/host.py

On Linux it runs against a temporary machine root of the platform layer's
stand-in (QUILLMERE_MACHINE_ROOT), so nothing of the real machine changes.
"""

import contextlib
import http.server
import json
import os
import pathlib
import shutil
import sys
import tempfile
import threading

HERE = pathlib.Path(__file__).resolve().parent
BODY = b"hello from the loopback server\n"
URLLIB = ("import sys, urllib.request, urllib.error\n"
          "try:\n"
          "    sys.stdout.write(urllib.request.urlopen(sys.argv[1]).read().decode())\n"
          "except urllib.error.HTTPError as e:\n"
          "    sys.stdout.write(f'{e.code} {e.read().decode()}'); sys.exit(3)\n")


def native_path(path) -> str:
    """The path as the module sees it: on Windows the path itself; elsewhere
    the platform layer shows host paths below Z:\\."""
    if os.name == "nt":
        return str(path)
    return "Z:" + str(path).replace("/", "\\")


@contextlib.contextmanager
def loopback_server(inspect=None):
    """A loopback HTTP server on a free port; yields (port, peers): for each
    request, the address it came from and what inspect(peer port, server
    port) made of it while the connection was open (None without inspect)."""
    peers = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            seen = inspect(self.client_address[1], self.server.server_address[1]) if inspect else None
            peers.append((self.client_address, seen))
            self.send_response(200)
            self.send_header("Content-Length", str(len(BODY)))
            self.end_headers()
            self.wfile.write(BODY)

        def log_message(self, *arguments):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield server.server_address[1], peers
    finally:
        server.shutdown()
        server.server_close()


def read_all(read):
    """Everything a stream gives until its end."""
    chunks = []
    while chunk := read(65536):
        chunks.append(chunk)
    return b"".join(chunks)


def run(runtime, argv):
    """Launches, reads both streams to their end on threads of their own
    (the reads release the interpreter lock) while it waits for the command,
    then gives the exit code and what each stream gave. Read one after the
    other, a command that fills the pipe of the stream not being read would
    block, and the host with it. And a stream ends only once every process
    holding it has: a background process the command left behind holds it
    until wait() sees the command's end, which ends what is left of its job,
    so the waiting must not come after the reading."""
    with runtime.launch(argv) as process:
        out, err = [], []
        readers = [threading.Thread(target=lambda: out.append(read_all(process.read_stdout))),
                   threading.Thread(target=lambda: err.append(read_all(process.read_stderr)))]
        for reader in readers:
            reader.start()
        try:
            code = process.wait().exit_code
        finally:
            for reader in readers:
                reader.join()
        return code, out[0], err[0]


def gateway_ports(machine_root):
    """The installation's gateway ports, from its setup marker."""
    data = (pathlib.Path(os.environ["ProgramData"]) if os.name == "nt"
            else machine_root / "drive_c" / "ProgramData")
    (state,) = (data / "Quillmere" / "windows-sandbox").iterdir()
    return json.loads((state / "setup.json").read_text())["proxy_ports"]


def show_refused_calls(runtime, probe, server_port, ports):
    """Runs the layer probe in the sandbox: each call and its Windows code
    (5 access denied, 10013 a connect the firewall refuses)."""
    calls = [("write", "C:\\work\\probe.txt"), ("read", "C:\\work\\probe.txt"),
             ("write", "C:\\outside.txt"), ("write", "C:\\work\\.git\\config"),
             ("connect", "192.0.2.1:80"), ("connect", f"127.0.0.1:{server_port}"),
             *(("connect", f"127.0.0.1:{p}") for p in ports)]
    code, out, _ = run(runtime, [probe] + [part for call in calls for part in call])
    for call, line in zip(calls, out.decode().splitlines()):
        print(f"probe {' '.join(call)}: {line.split()[0]}")


def main(machine_root: pathlib.Path) -> int:
    from quillmere._quillmere import (PermissionApprover, Quillmere, QuillmereLaunchError,
                                      RuntimeContext, WindowsSetup)

    probe = os.environ.get("QUILLMERE_LAYER_PROBE")
    programs = {"@CURL@": shutil.which("curl"), "@SH@": shutil.which("sh"),
                "@PYTHON@": sys.executable, "@PROBE@": probe or shutil.which("curl")}
    toml = (HERE / "host.toml").read_text(encoding="utf-8")
    for placeholder, program in programs.items():
        toml = toml.replace(placeholder, native_path(pathlib.Path(program).resolve()))
    curl, sh, python = (native_path(pathlib.Path(programs[p]).resolve())
                        for p in ("@CURL@", "@SH@", "@PYTHON@"))

    print("install:", WindowsSetup.install(), "status:", WindowsSetup.status())
    WindowsSetup.verify()
    print("verified")
    (machine_root / "drive_c" / "work" / ".git").mkdir(parents=True, exist_ok=True)
    context = RuntimeContext("C:\\work")

    runtimes = {}
    for name in ("curl", "sh", "python") + (("probe",) if probe else ()):
        with Quillmere.permission_request(toml, name, context) as request:
            print(f"request {name}:", request.json())
            print("digest: ", request.digest())
            grant = PermissionApprover().approve(request)
            runtimes[name] = Quillmere.from_toml(toml, name, context, grant)

    try:
        with loopback_server() as (port, _):
            url = f"http://localhost:{port}/"
            fetches = [
                ("curl via SOCKS5", "curl", [curl, "-sS", url]),
                ("curl via CONNECT", "sh",
                 [sh, "-c", f'exec curl -sS --proxytunnel --proxy "$HTTP_PROXY" {url}']),
                ("urllib via HTTP", "python", [python, "-c", URLLIB, url]),
                ("curl denied", "curl", [curl, "-sS", "http://denied.invalid/"]),
                ("urllib denied", "python", [python, "-c", URLLIB, "http://denied.invalid/"]),
                # Its background sleep holds stdout and stderr: the command's
                # end, as the wait sees it, ends it.
                ("background", "sh", [sh, "-c", "sleep 600 & echo started"]),
            ]
            for label, name, argv in fetches:
                try:
                    code, out, err = run(runtimes[name], argv)
                except QuillmereLaunchError as error:
                    print(f"{label}: launch failed: {error}")
                    continue
                print(f"{label}: exit {code}: {out.decode(errors='replace').strip()!r}"
                      f"{' ' + err.decode(errors='replace').strip() if err else ''}")
            if probe:
                show_refused_calls(runtimes["probe"], native_path(pathlib.Path(probe).resolve()),
                                   port, gateway_ports(machine_root))
    finally:
        for runtime in runtimes.values():
            runtime.close()

    print("uninstall:", WindowsSetup.uninstall(), "status:", WindowsSetup.status())
    return 0


if __name__ == "__main__":
    from quillmere._quillmere import QuillmereError

    with tempfile.TemporaryDirectory(prefix="quillmere-machine-") as directory:
        if os.name != "nt":
            os.environ["QUILLMERE_MACHINE_ROOT"] = directory
        try:
            sys.exit(main(pathlib.Path(directory)))
        except QuillmereError as error:
            print(f"{type(error).__name__}: {error}", file=sys.stderr)
            sys.exit(1)
