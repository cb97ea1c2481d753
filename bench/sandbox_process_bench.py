"""Read throughput of SandboxProcess.read_stdout at 1 KiB, 64 KiB and 1 MiB a
call, and how long wait() takes to return once the command has exited,
measured from Python over the probe module's fake command (the process
state and its wrappers as they are; the fake pipe stands in for the
command's output pipe).

    PYTHONPATH=build/python-probe-abi3 python bench/sandbox_process_bench.py

(the tests' conftest builds the probe there.)"""

import statistics
import threading
import time

import _quillmere_probe as probe

TOTAL = 64 * 1024 * 1024


def read_throughput(size):
    process, command = probe.fake_process()
    chunk = bytes(64 * 1024)

    def produce():
        sent = 0
        while sent < TOTAL:
            sent += command.emit(1, chunk[: min(len(chunk), TOTAL - sent)])
        command.end_output()

    producer = threading.Thread(target=produce)
    start = time.perf_counter()
    producer.start()
    received = 0
    while True:
        data = process.read_stdout(size)
        if not data:
            break
        received += len(data)
    elapsed = time.perf_counter() - start
    producer.join()
    process.close()
    assert received == TOTAL
    return received / elapsed / 1e6


def wait_latency(rounds=200):
    latencies = []
    for _ in range(rounds):
        process, command = probe.fake_process()
        exited = []

        def end():
            time.sleep(0.001)
            exited.append(time.perf_counter())
            command.exit(0)

        ender = threading.Thread(target=end)
        ender.start()
        process.wait()
        returned = time.perf_counter()
        ender.join()
        latencies.append((returned - exited[0]) * 1e3)
        process.close()
    latencies.sort()
    return statistics.median(latencies), latencies[int(len(latencies) * 0.99) - 1]


def main():
    for size in (1024, 64 * 1024, 1024 * 1024):
        print(f"read_stdout({size:>7}): {read_throughput(size):8.1f} MB/s")
    median, p99 = wait_latency()
    print(f"wait() after exit: median {median:.2f} ms, p99 {p99:.2f} ms")


if __name__ == "__main__":
    main()
