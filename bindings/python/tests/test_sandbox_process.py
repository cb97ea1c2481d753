"""SandboxProcess and ProcessResult: the surface of the module, and the
behaviour of the methods over a fake child that the test plays (the probe's
fake_process), including calls from several threads at once."""

import array
import contextlib
import ctypes
import inspect
import threading
import time

import pytest

import quillmere._quillmere as qm

CLOSED = "sandbox process is closed"
KILL_FAILED = "sandbox termination failed: Access is denied. (os error 5)"
# The probe's names of the state's locks.
PROCESS, STATUS, STDIN, STDOUT, STDERR, LIFECYCLE = range(6)


@pytest.fixture
def fake(probe):
    """A running fake command: (process, command)."""
    return probe.fake_process()


@contextlib.contextmanager
def raises(name, message):
    """The probe raises its own copies of the module's exception types, so
    they are told by name."""
    with pytest.raises(Exception) as caught:
        yield
    assert (type(caught.value).__name__, str(caught.value)) == (name, message)


def in_thread(target):
    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    return thread


def until(condition):
    deadline = time.monotonic() + 10
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.001)


class TestSurface:
    METHODS = [
        ("id", "($self)", "Returns the native process identifier."),
        ("has_stdin", "($self)", "Returns whether stdin is connected to a pipe."),
        ("has_stdout", "($self)", "Returns whether stdout is connected to a pipe."),
        ("has_stderr", "($self)", "Returns whether stderr is connected to a pipe."),
        ("read_stdout", "($self, size)", "Reads up to `size` bytes from stdout."),
        ("read_stderr", "($self, size)", "Reads up to `size` bytes from stderr."),
        ("write_stdin", "($self, data)", "Writes bytes to stdin and returns the number written."),
        ("close_stdin", "($self)", "Closes the stdin pipe."),
        ("try_wait", "($self)", "Returns the result without waiting, or `None` while running."),
        ("wait", "($self)", "Waits until the process exits or its configured timeout fires."),
        ("kill", "($self)", "Terminates and confirms the complete sandbox boundary."),
        ("close", "($self)", "Terminates the process if needed and releases its native streams."),
        ("wait_for", "($self)", "Compatibility alias for `wait()`."),
        ("__enter__", "($self)", None),
        ("__exit__", "($self, _ty, _value, _traceback)", None),
    ]

    def test_methods_in_order_with_their_signatures_and_docs(self):
        names = [name for name, _, _ in self.METHODS]
        assert [n for n in qm.SandboxProcess.__dict__ if n in names] == names
        for name, signature, doc in self.METHODS:
            method = getattr(qm.SandboxProcess, name)
            assert method.__text_signature__ == signature, name
            assert (method.__doc__ or None) == doc, name

    def test_process_result_has_a_read_only_exit_code(self):
        attribute = qm.ProcessResult.__dict__["exit_code"]
        assert attribute.__doc__ == (
            "The exit code, or `None` when the OS reports signal-style termination.")
        assert inspect.isgetsetdescriptor(attribute)


class TestStatus:
    def test_the_first_observed_exit_is_kept_without_asking_again(self, fake):
        process, command = fake
        assert process.id() == 4242
        assert process.try_wait() is None
        command.exit(3)
        assert process.try_wait().exit_code == 3
        asked = command.calls()[0]
        assert process.try_wait().exit_code == 3
        assert process.wait().exit_code == 3
        assert process.wait_for().exit_code == 3
        assert command.calls()[0] == asked
        process.kill()  # after an observed exit: the child is not asked
        assert command.calls()[1] == 0
        with pytest.raises(AttributeError):
            process.try_wait().exit_code = 4

    def test_a_kill_before_any_observed_exit_leaves_no_code(self, fake):
        process, command = fake
        waiter_result = []
        waiter = in_thread(lambda: waiter_result.append(process.wait()))
        process.kill()
        waiter.join()
        assert waiter_result[0].exit_code is None
        assert process.try_wait().exit_code is None
        process.kill()
        assert command.calls()[1] == 1


class TestClose:
    def test_close_kills_and_every_other_method_is_refused(self, fake):
        process, command = fake
        assert process.close() is None
        assert process.close() is None
        assert command.calls()[1] == 1
        assert process.read_stdout(0) == b""
        refused = [
            lambda: process.id(), lambda: process.has_stdin(), lambda: process.has_stderr(),
            lambda: process.read_stdout(1), lambda: process.read_stderr(1),
            lambda: process.write_stdin(b"x"), lambda: process.close_stdin(),
            lambda: process.try_wait(), lambda: process.wait(), lambda: process.wait_for(),
            lambda: process.kill(),
        ]
        for call in refused:
            with raises("QuillmereProcessError", CLOSED):
                call()

    def test_close_returns_after_a_blocked_read_has_returned(self, fake):
        process, command = fake
        assert command.calls()[2] == 0  # and reads return slowly from here on
        read = []
        reader = in_thread(lambda: read.append(process.read_stdout(4096)))
        until(lambda: not process.has_stdout())
        closers = [in_thread(process.close) for _ in range(2)]
        process.close()
        assert command.calls()[1:] == (1, 1)
        for closer in closers:
            closer.join()
        reader.join()
        assert read == [b""]  # the end of the killed command's output

    def test_a_failed_kill_closes_at_once_and_is_reported_once(self, fake):
        # The command goes on running and the read would block for ever: the
        # close must not wait for it.
        process, command = fake
        command.fail_kill()
        reader = in_thread(lambda: process.read_stdout(16))
        until(lambda: not process.has_stdout())
        errors = []

        def close():
            try:
                process.close()
            except Exception as error:
                errors.append((type(error).__name__, str(error)))

        second = in_thread(close)
        close()
        second.join()
        assert errors == [("QuillmereProcessError", KILL_FAILED)]
        process.close()
        with raises("QuillmereProcessError", CLOSED):
            process.id()
        command.end_output()
        reader.join()

    def test_a_with_block_closes_and_keeps_its_exception(self, fake):
        process, command = fake
        with pytest.raises(ValueError):
            with process as entered:
                assert entered is process
                raise ValueError("inside")
        assert command.calls()[1] == 1
        with raises("QuillmereProcessError", CLOSED):
            process.id()
        assert process.__exit__(None, None, None) is False


class TestStreams:
    def test_a_stream_in_use_looks_absent_until_its_read_returns(self, fake):
        process, command = fake
        read = []
        reader = in_thread(lambda: read.append(process.read_stdout(64)))
        until(lambda: not process.has_stdout())
        with raises("QuillmereStreamError", "stream is not piped or is closed"):
            process.read_stdout(1)
        assert process.has_stderr()
        command.emit(1, b"out")
        reader.join()
        assert read == [b"out"]
        assert process.has_stdout()
        command.emit(2, b"err")
        assert process.read_stderr(size=100) == b"err"

    def test_writes_are_single_and_close_stdin_skips_a_write_in_progress(self, fake):
        process, command = fake
        large = bytes(200 * 1024)
        first = process.write_stdin(large)
        assert 0 < first < len(large)  # one write, whatever it took
        writer = in_thread(lambda: process.write_stdin(large))
        until(lambda: not process.has_stdin())
        process.close_stdin()  # finds nothing to close
        assert len(command.stdin()) == first
        writer.join()
        assert process.has_stdin()
        assert not command.stdin_closed()
        process.close_stdin()
        process.close_stdin()
        assert command.stdin_closed()
        assert not process.has_stdin()
        with raises("QuillmereStreamError", "stdin is not piped or is closed"):
            process.write_stdin(b"x")

    def test_end_of_stream_and_a_stream_not_piped(self, probe):
        process, command = probe.fake_process(stderr=False)
        command.exit(0)
        assert process.read_stdout(4096) == b""
        assert not process.has_stderr()
        with raises("QuillmereStreamError", "stream is not piped or is closed"):
            process.read_stderr(1)

    def test_a_huge_size_reads_what_is_there(self, fake):
        # Allocating the size asked for would end the interpreter.
        process, command = fake
        command.emit(1, b"abc")
        assert process.read_stdout(2**60) == b"abc"


class TestArguments:
    def test_size_is_a_non_negative_int(self, fake):
        process, _ = fake
        with pytest.raises(TypeError, match="size"):
            process.read_stdout("4")
        with pytest.raises(OverflowError, match="size"):
            process.read_stdout(-1)
        with pytest.raises(OverflowError, match="size"):
            process.read_stderr(2**64)
        with pytest.raises(TypeError):
            process.read_stdout()

    # A buffer of unsigned bytes is read directly, any other object by its
    # items: both give the bytes its items are.
    @pytest.mark.parametrize("data,written", [
        (b"hi", b"hi"), (bytearray(b"hi"), b"hi"), ([104, 105], b"hi"), ((0, 255), b"\x00\xff"),
        (memoryview(b"hi"), b"hi"), (array.array("B", b"hi"), b"hi"),
        ((ctypes.c_ubyte * 2)(104, 105), b"hi"), (memoryview(b"abcdef")[::2], b"ace"),
        (memoryview(b"xhiy")[1:3], b"hi"), (array.array("H", [104, 255]), b"h\xff"),
        (memoryview(array.array("b", [104, 105])), b"hi"),
    ], ids=["bytes", "bytearray", "list", "tuple", "memoryview", "array", "ctypes", "strided",
            "sliced", "array-of-shorts", "signed-view"])
    def test_data_is_bytes_or_a_sequence_of_byte_values(self, fake, data, written):
        process, command = fake
        assert process.write_stdin(data=data) == len(written)
        assert command.stdin() == written

    # One write takes at most 64 KiB, the room of an empty pipe: no more of
    # the argument is read, so an item past that is not looked at.
    @pytest.mark.parametrize("make", [
        lambda n: bytes(n + 1), lambda n: bytearray(n + 1), lambda n: memoryview(bytes(n + 1)),
        lambda n: [0] * n + [256], lambda n: array.array("H", [0] * n + [256]),
    ], ids=["bytes", "bytearray", "memoryview", "list", "array-of-shorts"])
    def test_one_call_reads_no_more_than_one_write_takes(self, fake, make):
        process, command = fake
        assert process.write_stdin(make(65536)) == 65536
        assert command.stdin() == bytes(65536)

    @pytest.mark.parametrize("data,error", [
        ("hi", TypeError), ([256], OverflowError), ([-1], OverflowError), (None, TypeError),
        (array.array("b", [-1]), OverflowError), (array.array("H", [256]), OverflowError),
    ])
    def test_other_data_is_refused(self, fake, data, error):
        process, command = fake
        with pytest.raises(error):
            process.write_stdin(data)
        assert command.stdin() == b""


class TestPoisoning:
    @pytest.mark.parametrize("lock,failing,exception,message,later", [
        (PROCESS, "id", "QuillmereProcessError", "process is poisoned",
         ["try_wait", "kill", "close"]),
        (STATUS, "try_wait", "QuillmereProcessError", "process status is poisoned", []),
        (STDIN, "close_stdin", "QuillmereStreamError", "stdin is poisoned", ["write_stdin"]),
        (STDOUT, "has_stdout", "QuillmereStreamError", "stream is poisoned", ["read_stdout"]),
        (LIFECYCLE, "has_stderr", "QuillmereProcessError", "process lifecycle is poisoned",
         ["id", "close"]),
    ])
    def test_a_failure_under_a_lock_leaves_it_reporting_its_message(
            self, fake, lock, failing, exception, message, later):
        process, command = fake
        command.poison_next(lock)
        for name in [failing, *later]:
            call = getattr(process, name)
            with raises(exception, message):
                call(1) if name.startswith("read") else call(b"x") if name.startswith("write") \
                    else call()
        if lock == STDIN:
            with raises("QuillmereStreamError", "stream is poisoned"):
                process.has_stdin()
            assert process.has_stdout()
