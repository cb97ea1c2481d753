"""Configurations and helpers shared by the tests of the Python surface."""

import subprocess
import sysconfig

import quillmere._quillmere as qm

# An interpreter built with the GIL disabled (python3.13t, say).
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))

# "dev", the default: a command, workspace and minimal rules, one allowed
# domain and one named pipe. "bare": no command, one read rule. "open": unix
# sockets on without restriction, beside one declared socket.
CONFIG = r"""
default_profile = "dev"

[profiles.dev]
workspace_roots = { 'C:\work' = true }

[profiles.dev.command]
program = 'C:\tools\tool.exe'
args = ['--check']

[[profiles.dev.filesystem.rules]]
target = 'workspace-root'
access = 'write'

[[profiles.dev.filesystem.rules]]
target = 'minimal'
access = 'read'

[profiles.dev.network]
mode = 'enabled'
domain_mode = 'restricted'

[[profiles.dev.network.domains]]
pattern = 'example.com'
access = 'allow'

[profiles.dev.local_ipc]
named_pipes = ['\\.\pipe\agent']

[profiles.bare]

[[profiles.bare.filesystem.rules]]
target = 'absolute'
path = 'D:\data'
access = 'read'

[profiles.open]

[profiles.open.local_ipc]
unix_sockets = ['/tmp/agent.sock']

[profiles.open.network]
mode = 'enabled'
domain_mode = 'restricted'
unix_socket_mode = 'enabled'
"""

WORK = "C:\\work"


def context(current_directory=WORK, minimal_path=None):
    return qm.RuntimeContext(current_directory, minimal_path)


def request(profile=None, toml=CONFIG, **arguments):
    """The permission request of a profile of CONFIG, resolved in C:\\work."""
    arguments.setdefault("context", context())
    return qm.Quillmere.permission_request(toml, profile, **arguments)


def message(raised):
    """The exception's message, checked to be its only argument."""
    assert raised.value.args == (str(raised.value),)
    return str(raised.value)


def windows_path(path):
    """The Windows form of a host path (Z:\\ is the host root)."""
    return "Z:" + str(path).replace("/", "\\")


class LayerProbe:
    """The test program that makes the platform layer's calls its arguments
    name (win32/layer_probe.cpp): each operation a tuple of its name and
    arguments, each outcome a pair of the call's Windows code and the value
    it printed ("" where it has none)."""

    def __init__(self, path):
        self.path = path

    def argv(self, *operations):
        """Its command line in Windows paths, to launch it sandboxed."""
        return [windows_path(self.path)] + [str(a) for operation in operations for a in operation]

    @staticmethod
    def outcomes(output):
        return [(int(code), value) for code, _, value in
                (line.partition("\t") for line in output.decode().splitlines())]

    def __call__(self, *operations):
        """Runs it on the host, outside any sandbox: its token is the host
        user's."""
        done = subprocess.run([str(self.path)] + self.argv(*operations)[1:], capture_output=True,
                              check=True)
        return self.outcomes(done.stdout)
