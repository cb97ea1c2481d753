"""64 MiB through SandboxProcess.write_stdin, measured from Python over the
probe module's fake command (its stdin pipe holds 64 KiB, drained by a
thread as the command would read it):

- slices: the data cut into 64 KiB bytes first, each written to its end;
- view loop: `data = data[process.write_stdin(data):]` over a memoryview;
- bytes loop: the same loop over the bytes themselves.

Each is the median of five runs; the loops are given as a ratio to the
slices. A write copies no more of its argument than one write takes, so the
view loop runs within 1.5 times the slices; the bytes loop pays besides for
Python's own slicing, which copies the rest of the data on every call.

    PYTHONPATH=build/python-probe-abi3 python bench/write_stdin_bench.py

(the tests' conftest builds the probe there.)"""

import statistics
import threading
import time

import _quillmere_probe as probe

TOTAL = 64 * 1024 * 1024
SLICE = 64 * 1024
PAYLOAD = bytes(range(256)) * (TOTAL // 256)


def through_the_pipe(write_all):
    """Seconds for write_all(process) to pass the payload to the fake
    command, which a thread drains; checks that all of it arrived."""
    process, command = probe.fake_process()
    received = []
    done = threading.Event()

    def drain():
        while not done.is_set():
            chunk = command.stdin()
            if chunk:
                received.append(chunk)
            else:
                time.sleep(0)

    drainer = threading.Thread(target=drain)
    drainer.start()
    start = time.perf_counter()
    write_all(process)
    while sum(map(len, received)) < TOTAL:
        time.sleep(0)
    elapsed = time.perf_counter() - start
    done.set()
    drainer.join()
    process.close()
    assert b"".join(received) == PAYLOAD
    return elapsed


def slices(process):
    for at in range(0, TOTAL, SLICE):
        chunk = PAYLOAD[at:at + SLICE]
        while chunk:
            chunk = chunk[process.write_stdin(chunk):]


def view_loop(process):
    data = memoryview(PAYLOAD)
    while data:
        data = data[process.write_stdin(data):]


def bytes_loop(process):
    data = PAYLOAD
    while data:
        data = data[process.write_stdin(data):]


def median_seconds(write_all, runs=5):
    return statistics.median(through_the_pipe(write_all) for _ in range(runs))


def main():
    base = median_seconds(slices)
    print(f"64 KiB slices of bytes: {base * 1e3:8.1f} ms")
    for name, loop in (("memoryview loop", view_loop), ("bytes loop", bytes_loop)):
        seconds = median_seconds(loop)
        print(f"{name:22}: {seconds * 1e3:8.1f} ms, {seconds / base:5.2f} times the slices")


if __name__ == "__main__":
    main()
