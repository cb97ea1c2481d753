// Latency of the stages of a runner launch and its end, each on its own:
// starting a process (the bootstrap, and the logon start it makes), the two
// runner-pipe accepts, a handshake read with its 2 ms peeks, the job
// termination poll, and the finish wait for an exiting runner. Each reports
// the median and 99th percentile of one stage in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "win32/constants.h"
#include "win32/environment.h"
#include "win32/job.h"
#include "win32/pipe.h"
#include "win32/process.h"
#include "win32/testing/test_machine.h"
#include "windows/runner/boundary.h"
#include "windows/runner/deadline_read.h"
#include "windows/runner/pipe.h"
#include "windows/runner/protocol.h"
#include "windows/setup/current_user.h"

namespace quillmere::windows::runner {
namespace {

using Clock = std::chrono::steady_clock;

void add_latency_counters(benchmark::State& bench, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  bench.counters["p50_us"] = micros[micros.size() / 2];
  bench.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

win32::Win32Result<win32::ProcessInformation> start_host_program(std::u16string program,
                                                                 std::u16string line) {
  win32::StartupInfo startup;
  return win32::CreateProcessW(program, line, nullptr, nullptr, false,
                               CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, std::nullopt,
                               startup);
}

// A process started and run to its end: the bootstrap's start, and the
// sandbox-account start the bootstrap makes.
void BM_ProcessStartToExit(benchmark::State& bench) {
  win32::standin::TestMachine machine;
  std::vector<double> micros;
  for (auto _ : bench) {
    auto start = Clock::now();
    auto child = start_host_program(u"Z:\\bin\\true", u"true");
    if (!child || win32::WaitForSingleObject(child->hProcess, 10000).value_or(0) != WAIT_OBJECT_0) {
      bench.SkipWithError("start failed");
      break;
    }
    micros.push_back(micros_since(start));
  }
  add_latency_counters(bench, micros);
}

// Both runner pipes created, read back and accepted by their one client.
void BM_TwoRunnerPipeAccepts(benchmark::State& bench) {
  win32::standin::TestMachine machine;
  std::string owner = current_user_sid().value_or("");
  std::vector<double> micros;
  for (auto _ : bench) {
    auto start = Clock::now();
    auto identity = draw_pipe_identity();
    RunnerPipeNames names = runner_pipe_names(identity.value_or("x"));
    auto request = create_runner_pipe(names.request, owner, owner, RunnerPipeDirection::Request);
    auto response = create_runner_pipe(names.response, owner, owner, RunnerPipeDirection::Response);
    if (!request || !response) {
      bench.SkipWithError("pipe failed");
      break;
    }
    // The runner's two opens, before or while the accepts wait.
    auto request_client =
        win32::CreateFileW(names.request, kRequestClientMask, 0, nullptr, OPEN_EXISTING, 0);
    auto response_client =
        win32::CreateFileW(names.response, kResponseClientMask, 0, nullptr, OPEN_EXISTING, 0);
    ReadinessChannel ready_request, ready_response;
    auto first = accept_runner_pipe(*request, win32::GetCurrentProcessId(),
                                    kRunnerPipeAcceptTimeout, ready_request.sender());
    auto second = accept_runner_pipe(*response, win32::GetCurrentProcessId(),
                                     kRunnerPipeAcceptTimeout, ready_response.sender());
    if (!request_client || !response_client || !first || !second) {
      bench.SkipWithError("accept failed");
      break;
    }
    micros.push_back(micros_since(start));
  }
  add_latency_counters(bench, micros);
}

// One handshake frame read through the peek-and-sleep reader once it is
// written.
void BM_HandshakeRead(benchmark::State& bench) {
  win32::standin::TestMachine machine;
  std::vector<double> micros;
  for (auto _ : bench) {
    auto pipe = win32::CreatePipe(nullptr, 0);
    if (!pipe) {
      bench.SkipWithError("pipe failed");
      break;
    }
    auto start = Clock::now();
    std::thread writer([&] { (void)write_runner_frame(pipe->write, RunnerMessage::Ready{}); });
    DeadlinePipeReader reader(pipe->read, deadline_after_ms(15000));
    auto message = read_runner_frame(reader);
    writer.join();
    if (!message) {
      bench.SkipWithError("read failed");
      break;
    }
    micros.push_back(micros_since(start));
  }
  add_latency_counters(bench, micros);
}

// The job of a launch terminated with one running member, polled until it
// is empty.
void BM_JobTerminationPoll(benchmark::State& bench) {
  win32::standin::TestMachine machine;
  std::vector<double> micros;
  for (auto _ : bench) {
    auto job = create_runner_job();
    auto member = start_host_program(u"Z:\\bin\\sleep", u"sleep 60");
    if (!job || !member || !win32::AssignProcessToJobObject(*job, member->hProcess)) {
      bench.SkipWithError("job failed");
      break;
    }
    auto start = Clock::now();
    auto ended = terminate_job_and_wait(*job, 125);
    micros.push_back(micros_since(start));
    if (!ended) {
      bench.SkipWithError("termination failed");
      break;
    }
  }
  add_latency_counters(bench, micros);
}

// The finish wait for a runner that exits on its own.
void BM_FinishWait(benchmark::State& bench) {
  win32::standin::TestMachine machine;
  std::vector<double> micros;
  for (auto _ : bench) {
    auto runner = start_host_program(u"Z:\\bin\\true", u"true");
    if (!runner) {
      bench.SkipWithError("start failed");
      break;
    }
    auto start = Clock::now();
    auto state = win32::WaitForSingleObject(runner->hProcess, 5000);
    auto code = win32::GetExitCodeProcess(runner->hProcess);
    micros.push_back(micros_since(start));
    if (!state || *state != WAIT_OBJECT_0 || !code) {
      bench.SkipWithError("wait failed");
      break;
    }
  }
  add_latency_counters(bench, micros);
}

BENCHMARK(BM_ProcessStartToExit)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_TwoRunnerPipeAccepts)->Unit(benchmark::kMicrosecond)->Iterations(200);
BENCHMARK(BM_HandshakeRead)->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(BM_JobTerminationPoll)->Unit(benchmark::kMicrosecond)->Iterations(100);
BENCHMARK(BM_FinishWait)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace quillmere::windows::runner
