"""What a host meets around a real command on an installed machine: Ctrl-C
in each call that blocks, a command that outlives its timeout, and a fork
of a process that holds launched commands."""

import contextlib
import gc
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

import quillmere._quillmere as qm
from quillmere_testing import windows_path

SH = "Z:\\bin\\sh"
PROFILE = """
[profiles.{name}]
workspace_roots = {{ 'C:\\work' = true }}
command = {{ program = 'Z:\\bin\\sh', stdio = {{ stdin = "pipe" }}{timeout} }}
filesystem.rules = [
  {{ target = "workspace-root", access = "write" }},
  {{ target = "minimal", access = "read" }},
]
network = {{ mode = "disabled", unix_socket_mode = "enabled" }}
"""
CONFIG = (PROFILE.format(name="sh", timeout="")
          + PROFILE.format(name="short",
                           timeout=', timeout = { mode = "limit", milliseconds = 1500 }'))
TIMED_OUT = ("sandbox status check failed: "
             "the sandboxed Windows command exceeded its prepared timeout")
# Ctrl-C comes at this delay into a call that would block 30 s; the call
# must give way within a few seconds even on a loaded machine (typically
# within 0.1 s of the signal).
SIGNAL_AFTER = 0.3
GIVES_WAY_WITHIN = 5.0


def runtime_of(profile="sh"):
    return qm.Quillmere.from_toml(CONFIG, profile, qm.RuntimeContext("C:\\work"))


@pytest.fixture
def runtime(installed):
    with runtime_of() as runtime:
        yield runtime


@contextlib.contextmanager
def ctrl_c():
    """Sends SIGINT to this process shortly after the block starts and
    checks that the block ends in KeyboardInterrupt soon after it."""
    assert signal.getsignal(signal.SIGINT) is signal.default_int_handler
    timer = threading.Timer(SIGNAL_AFTER, os.kill, (os.getpid(), signal.SIGINT))
    started = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            yield
    finally:
        timer.cancel()
    assert time.monotonic() - started < SIGNAL_AFTER + GIVES_WAY_WITHIN


def fill_stdin(process):
    """Writes until the pipe is full and a write blocks."""
    chunk = b"x" * 65536
    while True:
        process.write_stdin(chunk)


class TestCtrlC:
    @pytest.mark.parametrize("call", [
        lambda p: p.wait(),
        lambda p: p.wait_for(),
        lambda p: p.read_stdout(4096),
        lambda p: p.read_stderr(4096),
        fill_stdin,
    ], ids=["wait", "wait_for", "read_stdout", "read_stderr", "write_stdin"])
    def test_a_blocking_call_gives_way_and_the_command_runs_on(self, runtime, call):
        with runtime.launch([SH, "-c", "sleep 30"]) as process:
            with ctrl_c():
                call(process)
            # Nothing was taken from the object: the command still runs and
            # every stream is where it was.
            assert process.try_wait() is None
            assert (process.has_stdin(), process.has_stdout(), process.has_stderr()) \
                == (True, True, True)
            process.kill()
            assert process.wait().exit_code is None

    def test_a_read_after_an_interrupted_one_gets_the_output(self, runtime):
        with runtime.launch([SH, "-c", "sleep 3; echo late"]) as process:
            with ctrl_c():
                process.read_stdout(4096)
            assert process.read_stdout(4096) == b"late\n"
            assert process.wait().exit_code == 0

    def test_close_waiting_for_a_call_gives_way_and_closes_later(self, probe):
        # Over the probe's fake child, whose full stdin stays blocked after a
        # kill: close waits for that write.
        process, command = probe.fake_process()
        process.write_stdin(b"x" * 65536)
        writer = threading.Thread(target=process.write_stdin, args=(b"late",), daemon=True)
        writer.start()
        deadline = time.monotonic() + 10
        while process.has_stdin():
            assert time.monotonic() < deadline
            time.sleep(0.001)
        with ctrl_c():
            process.close()
        assert process.try_wait().exit_code is None
        command.stdin()
        writer.join()
        process.close()
        with pytest.raises(Exception, match="^sandbox process is closed$"):
            process.id()



# A program that stands in for the runner or the setup program and only
# waits: the operation behind it waits for it (a launch at most the 15 s it
# gives the runner to answer), then fails.
SLOW_PROGRAM = "#!/bin/sh\nsleep 10\n"
SETUP_GIVES_UP = 10 + 1
LAUNCH_GIVES_UP = 15 + 3


def slowed(path, gives_up):
    """Swaps the program at path for SLOW_PROGRAM; restore() puts it back
    once the operation left behind has given up on it."""
    real = path.read_bytes()
    path.write_text(SLOW_PROGRAM)
    started = time.monotonic()

    def restore():
        time.sleep(max(0.0, started + gives_up - time.monotonic()))
        path.write_bytes(real)

    return restore


@contextlib.contextmanager
def slow_setup_program(directory, monkeypatch):
    """A native resource directory whose setup program only waits, in use
    for the block; at its end the operation left behind has given up."""
    native = pathlib.Path(qm.__file__).parent / "native" / qm.Quillmere.native_target()
    slow = directory / "native"
    shutil.copytree(native, slow)
    restore = slowed(slow / "quillmere-windows-setup.exe", SETUP_GIVES_UP)
    monkeypatch.setenv("QUILLMERE_NATIVE_DIR", windows_path(slow))
    try:
        yield
    finally:
        monkeypatch.delenv("QUILLMERE_NATIVE_DIR")
        restore()


class TestCtrlCOfLaunchAndSetup:
    """An interrupted launch or setup operation finishes on its own, the
    runtime and the machine staying usable."""

    def test_launch(self, runtime, fresh_machine_root):
        (runner,) = fresh_machine_root.glob("drive_c/ProgramData/Quillmere/windows-sandbox/*/bin/"
                                            "quillmere-windows-command-runner.exe")
        restore = slowed(runner, LAUNCH_GIVES_UP)
        with ctrl_c():
            runtime.launch([SH, "-c", "exit 0"])
        restore()
        with runtime.launch([SH, "-c", "exit 4"]) as process:
            assert process.wait().exit_code == 4

    def test_install_and_uninstall(self, fresh_machine_root, tmp_path, monkeypatch):
        monkeypatch.delenv("QUILLMERE_NATIVE_DIR", raising=False)
        with slow_setup_program(tmp_path / "install", monkeypatch), ctrl_c():
            qm.WindowsSetup.install()
        qm.WindowsSetup.install()
        with slow_setup_program(tmp_path / "uninstall", monkeypatch), ctrl_c():
            qm.WindowsSetup.uninstall()
        qm.WindowsSetup.uninstall()
        assert qm.WindowsSetup.status() == "missing"


class TestTimeout:
    def test_the_timeout_is_reported_once_and_the_command_is_over(self, installed):
        with runtime_of("short") as runtime:
            with runtime.launch([SH, "-c", "sleep 30"]) as process:
                with pytest.raises(qm.QuillmereProcessError) as raised:
                    process.wait()
                assert str(raised.value) == TIMED_OUT
                for again in (process.try_wait, process.wait):
                    with pytest.raises(qm.QuillmereProcessError, match=f"^{TIMED_OUT}$"):
                        again()
                assert process.kill() is None
                assert process.close() is None
            # The with block added nothing: it closed without an error.

    def test_a_with_block_around_a_timed_out_command_adds_nothing(self, installed):
        with runtime_of("short") as runtime:
            with pytest.raises(qm.QuillmereProcessError) as raised:
                with runtime.launch([SH, "-c", "sleep 30"]) as process:
                    while process.try_wait() is None:
                        time.sleep(0.05)
            assert str(raised.value) == TIMED_OUT
            assert raised.value.__context__ is None


EXITING_CHILD = r"""
import os, sys, time
import quillmere._quillmere as qm
runtime = qm.Quillmere.from_toml(sys.argv[1], "sh", qm.RuntimeContext("C:\\work"))
process = runtime.launch(["Z:\\bin\\sh", "-c", "read line; echo got $line"])
pid = os.fork()
if pid == 0:
    sys.exit(0)
deadline = time.monotonic() + 60
while not (done := os.waitpid(pid, os.WNOHANG))[0]:
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        sys.exit("the child hung")
    time.sleep(0.05)
print("child", os.waitstatus_to_exitcode(done[1]))
process.write_stdin(b"hello\n")
print(process.read_stdout(4096).decode(), end="")
print(process.wait().exit_code)
process.close()
runtime.close()
"""


def forked(child):
    """Runs child() in a forked child process, which exits with its result
    (an int) or 99 on an exception; the child's exit code, the parent
    waiting at most 60 s."""
    pid = os.fork()
    if pid == 0:
        code = 99
        try:
            code = child()
        except BaseException:
            import traceback
            traceback.print_exc()
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(code)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    pytest.fail("the forked child hung")


class TestFork:
    def test_a_child_leaves_what_it_inherited_to_the_parent(self, runtime, store_path):
        process = runtime.launch([SH, "-c", "read line; echo got $line"])
        store = qm.PermissionStore(store_path)

        def child():
            uses = [runtime.launch, process.id, process.wait, store.path,
                    lambda: process.write_stdin(b"x")]
            for use in uses:
                with pytest.raises(RuntimeError, match="object was created in the parent process$"):
                    use()
            # Releasing them touches nothing of the parent's.
            process.close()
            runtime.close()
            with process:
                pass
            return 0

        assert forked(child) == 0

        def drop():
            nonlocal process
            del process
            gc.collect()
            return 0

        assert forked(drop) == 0
        # The parent's command is untouched by both.
        process.write_stdin(b"hello\n")
        assert process.read_stdout(4096) == b"got hello\n"
        assert process.wait().exit_code == 0
        process.close()

    def test_a_child_that_exits_the_interpreter_leaves_the_parent_alone(self, installed):
        # sys.exit runs the whole end of the interpreter in the child, which
        # a fork of the test process cannot: a host of its own does it.
        host = subprocess.run([sys.executable, "-c", EXITING_CHILD, CONFIG], capture_output=True,
                              text=True, timeout=180)
        assert (host.returncode, host.stdout) == (0, "child 0\ngot hello\n0\n"), host.stderr

    def test_a_child_launches_from_its_own_runtime(self, runtime):
        inherited = runtime.launch([SH, "-c", "sleep 30"])

        def child():
            with runtime_of() as own, own.launch([SH, "-c", "exit 5"]) as process:
                return process.wait().exit_code

        assert forked(child) == 5
        assert inherited.try_wait() is None
        inherited.close()


def test_the_host_example_reads_both_streams_at_once(runtime):
    # More on stderr than its pipe holds, before anything on stdout: read one
    # stream after the other, the command and the host wait for each other.
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[3] / "examples"))
    try:
        from host import run
    finally:
        sys.path.pop(0)
    script = ("i=0; while [ $i -lt 5000 ]; do echo " + "x" * 63 + " >&2; i=$((i+1)); done; "
              "echo out")
    done = []
    reader = threading.Thread(target=lambda: done.append(run(runtime, [SH, "-c", script])),
                              daemon=True)
    reader.start()
    reader.join(60)
    assert done, "the example's run did not end"
    code, out, err = done[0]
    assert (code, out, len(err)) == (0, b"out\n", 5000 * 64)
