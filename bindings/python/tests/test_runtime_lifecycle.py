"""A runtime's life on an installed machine: close, with blocks, and
launches from several threads, each a real command through the runner."""

import threading

import pytest

import quillmere._quillmere as qm

SH = "Z:\\bin\\sh"
CONFIG = """
[profiles.sh]
workspace_roots = { 'C:\\work' = true }

[profiles.sh.command]
program = 'Z:\\bin\\sh'

[[profiles.sh.filesystem.rules]]
target = 'workspace-root'
access = 'write'

[[profiles.sh.filesystem.rules]]
target = 'minimal'
access = 'read'

[profiles.sh.network]
mode = 'disabled'
unix_socket_mode = 'enabled'

[profiles.sh.approval]
mode = 'preflight'
"""


@pytest.fixture
def runtime(installed):
    context = qm.RuntimeContext("C:\\work")
    with qm.Quillmere.permission_request(CONFIG, "sh", context) as permission:
        grant = qm.PermissionApprover().approve(permission)
        return qm.Quillmere.from_toml(CONFIG, "sh", context, grant)


def exit_code(process):
    with process:
        return process.wait().exit_code


def test_close_leaves_launched_processes_alone(runtime):
    process = runtime.launch([SH, "-c", "exit 7"])
    assert runtime.close() is None
    assert runtime.close() is None
    with pytest.raises(qm.QuillmereLaunchError, match="^runtime is closed$"):
        runtime.launch([SH, "-c", "exit 0"])
    assert exit_code(process) == 7


def test_a_with_block_closes_and_lets_its_exception_through(runtime):
    with pytest.raises(ZeroDivisionError), runtime as entered:
        assert entered is runtime
        assert exit_code(runtime.launch([SH, "-c", "exit 3"])) == 3
        1 / 0
    with pytest.raises(qm.QuillmereLaunchError, match="^runtime is closed$"):
        runtime.launch()


def test_threads_launch_at_once_on_one_runtime(runtime):
    codes = {}

    def launch(n):
        codes[n] = exit_code(runtime.launch([SH, "-c", f"exit {n}"]))

    threads = [threading.Thread(target=launch, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    runtime.close()
    assert codes == {n: n for n in range(4)}
