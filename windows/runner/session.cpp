/*
 * Drives a launched runner through two framed pipe handshakes, then hands the response pipe to a
 * background reader that turns the runner's final frame into one event. With a timeout, a second
 * thread races that reader; a shared flag decides which of them reports the end, and a cancel
 * channel lets the reader stop the timer. Callers take an event and pass it to the finishing step,
 * which joins both threads before it settles the result. The order of teardown matters: the timer
 * is stopped first, then the blocked pipe read is cancelled and joined. A session that was never
 * marked released ends its runner in the destructor.
 */
#include "windows/runner/session.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "win32/constants.h"
#include "win32/pipe.h"
#include "win32/process.h"
#include "win32/sync.h"
#include "win32/thread.h"
#include "win32/time.h"
#include "windows/runner/deadline_read.h"
#include "windows/runner/streams.h"

namespace quillmere::windows::runner {

using Kind = RunnerSessionError::Kind;
using win32::DWORD;
using win32::Handle;

namespace {

// Counts a thread from the moment it begins to run, not from its creation, so a thread just
// created may not be included yet.
std::atomic<int> g_live_session_threads{0};

// The system's refusal to start a thread.
struct ThreadStartError {
  std::string text;
  std::string display() const { return text; }
};

using SessionResult = Result<void, RunnerSessionError>;

RunnerSessionError boundary_error(RunnerBoundaryError error) {
  return RunnerSessionError::carrying(Kind::Boundary, std::move(error));
}

// --- Handshake reads ------------------------------------------------------

struct Phase {
  std::string_view name;  // "readiness" or "spawn"
  // The error kind reported when this handshake passes its deadline; it lets both handshakes share
  // one read path.
  Kind timeout;
};
constexpr Phase kReadiness{"readiness", Kind::ReadinessHandshakeTimeout};
constexpr Phase kSpawn{"spawn", Kind::SpawnHandshakeTimeout};

// Fills `buffer` by peeking and reading what is waiting, so the deadline is
// looked at between reads. Between empty peeks it pauses up to 2 ms, woken
// early when the runner writes.
SessionResult read_response_exact(const Handle& pipe, std::span<std::uint8_t> buffer,
                                  std::uint64_t deadline_ms, const Phase& phase) {
  // An empty buffer returns at once without looking at the deadline, so a frame with length 0
  // needs no second read.
  while (!buffer.empty()) {
    if (win32::GetTickCount64() >= deadline_ms) return Err(RunnerSessionError::of(phase.timeout));
    auto waiting = win32::PeekNamedPipe(pipe);
    if (!waiting) {
      RunnerSessionError error = RunnerSessionError::of(Kind::ResponsePeek);
      // The Windows code is kept because explain_by_runner compares it with ERROR_BROKEN_PIPE to
      // recognise a closed pipe.
      error.code = waiting.error();
      return Err(error);
    }
    if (*waiting == 0) {
      win32::wait_for_pipe_data(pipe, 2);
      continue;
    }
    // Asks for no more than the peek reported, so the read does not wait for bytes still to come
    // and the deadline check is reached again. With 4 bytes wanted and 1 waiting it reads 1 and
    // loops for the other 3; with 10 waiting it reads 4 and leaves the rest in the pipe.
    auto got = win32::ReadFile(pipe, buffer.first(std::min<std::size_t>(buffer.size(), *waiting)));
    if (!got) {
      return Err(RunnerSessionError::from_protocol(
          RunnerFrameError::payload_read(RunnerIoError::os(got.error()))));
    }
    // A read of zero bytes would leave the buffer unchanged and the loop without progress, so it
    // counts as the pipe being closed.
    if (*got == 0) {
      RunnerSessionError error = RunnerSessionError::of(Kind::ResponseClosed);
      error.phase = phase.name;
      return Err(error);
    }
    buffer = buffer.subspan(*got);
  }
  return {};
}

// Reads one length-prefixed frame. The prefix and the payload share a single deadline, so a slow
// prefix leaves less time for the payload.
Result<RunnerMessage, RunnerSessionError> read_response_frame(const Handle& pipe,
                                                              std::uint64_t deadline_ms,
                                                              const Phase& phase) {
  std::vector<std::uint8_t> frame(4);
  QM_RETURN_IF_ERROR(read_response_exact(pipe, frame, deadline_ms, phase));
  // The length is little-endian: the bytes 5, 1, 0, 0 give 5 + 256 = 261 payload bytes.
  std::uint32_t length = std::uint32_t(frame[0]) | std::uint32_t(frame[1]) << 8 |
                         std::uint32_t(frame[2]) << 16 | std::uint32_t(frame[3]) << 24;
  // Checked before the resize, so a length from the pipe cannot cause an allocation larger than
  // the limit plus the 4 prefix bytes.
  if (length > RUNNER_FRAME_MAX_BYTES) {
    return Err(RunnerSessionError::from_protocol(RunnerFrameError::frame_too_large(length)));
  }
  // The prefix stays at the front because decode_runner_frame is given the whole frame, not just
  // the payload.
  frame.resize(4 + std::size_t{length});
  QM_RETURN_IF_ERROR(read_response_exact(pipe, std::span(frame).subspan(4), deadline_ms, phase));
  std::span<const std::uint8_t> bytes(frame);
  auto message = decode_runner_frame(bytes);
  if (!message) return Err(RunnerSessionError::from_protocol(std::move(message).error()));
  return std::move(*message);
}

// After a failed handshake read: the runner's reserved exit category when it
// has already ended with one, else the read error.
RunnerSessionError explain_by_runner(const RunnerBoundary& boundary, RunnerSessionError read) {
  // A closed pipe suggests the runner is ending, so its exit gets a grace period. For other
  // errors, such as a timeout, the wait is 0 ms and only an exit that has already happened is
  // seen.
  bool closed = (read.kind == Kind::ResponsePeek && read.code == ERROR_BROKEN_PIPE) ||
                read.kind == Kind::ResponseClosed;
  auto state =
      win32::WaitForSingleObject(boundary.runner_process(), closed ? kClosedPipeExitGraceMs : 0);
  if (!state) {
    return boundary_error(
        RunnerBoundaryError::of(RunnerBoundaryError::Kind::RunnerWait, state.error()));
  }
  // The runner is still running, so it has no exit code to explain the failure and the read error
  // stands.
  if (*state == WAIT_TIMEOUT) return read;
  if (*state != WAIT_OBJECT_0) {
    return boundary_error(
        RunnerBoundaryError::of(RunnerBoundaryError::Kind::RunnerWaitUnexpected, *state));
  }
  auto code = win32::GetExitCodeProcess(boundary.runner_process());
  if (!code) {
    return boundary_error(
        RunnerBoundaryError::of(RunnerBoundaryError::Kind::RunnerExitCode, code.error()));
  }
  // Only a code classified as a bootstrap failure replaces the read error; other exit codes leave
  // it as it was. A failed wait or exit code query above does replace it, with a Boundary error.
  RunnerLaunchError classified = classify_runner_exit(RunnerPipeDirection::Response, *code);
  if (classified.kind != RunnerLaunchError::Kind::RunnerBootstrapFailure) return read;
  RunnerSessionError error = RunnerSessionError::of(Kind::RunnerBootstrapFailure);
  error.category = classified.stage;
  error.native_code = classified.native_code;
  return error;
}

}  // namespace

// --- The session's threads --------------------------------------------------

struct RunnerSession::Thread {
  // State used by both the thread and its owner. The thread's lambda holds its own shared_ptr, so
  // the final notify stays valid whatever happens to the Thread object.
  struct Shared {
    std::mutex mutex;
    std::optional<Handle> self;  // a real handle of the thread, for cancelling its read
    std::condition_variable ended;
    std::atomic<bool> done{false};
    // Written before done and read by join after the thread has ended, so the owner sees the final
    // value.
    std::atomic<bool> panicked{false};
  };
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::thread thread;

  // Runs `body` as the thread `name`, counting it and catching what escapes.
  template <class Body>
  void start(std::u16string_view name, Body body) {
    // The std::thread constructor throws std::system_error when the system refuses a thread;
    // run_runner_session catches that and turns it into a typed error.
    thread = std::thread([shared = shared, name = std::u16string(name),
                          body = std::move(body)]() mutable {
      ++g_live_session_threads;
      (void)win32::SetThreadDescription(win32::GetCurrentThread(), name);
      // GetCurrentThread gives a pseudo handle that means the calling thread wherever it is used,
      // so another thread needs this duplicate to name this one. If duplication fails, self stays
      // empty and stop_dispatcher can only wait, without cancelling.
      if (auto self =
              win32::DuplicateHandle(win32::GetCurrentThread(), 0, false, DUPLICATE_SAME_ACCESS)) {
        std::lock_guard lock(shared->mutex);
        shared->self = std::move(*self);
      }
      // An exception leaving a std::thread function would end the whole process, so it is recorded
      // here and reported by join.
      try {
        body();
      } catch (...) {
        shared->panicked = true;
      }
      {
        // Set under the mutex so that the change cannot fall between the check of done and the
        // start of the wait in stop_dispatcher, which would lose the wakeup.
        std::lock_guard lock(shared->mutex);
        shared->done = true;
      }
      shared->ended.notify_all();
      --g_live_session_threads;
    });
  }
  // Joins; false when the body ended by an unhandled fault.
  bool join() {
    if (thread.joinable()) thread.join();
    return !shared->panicked;
  }
};

namespace {

// Blocks on one frame, with no deadline, and sends at most one event. It owns the response pipe,
// which closes when it returns. On the paths that send an Error, the runner is ended with 125
// before the event goes out.
void lifecycle_dispatcher(RunnerPipe response, std::shared_ptr<RunnerBoundary> boundary,
                          std::shared_ptr<std::atomic<bool>> timed_out,
                          std::optional<Channel<std::monostate>::Sender> watchdog_cancel,
                          LifecycleChannel::Sender events) {
  auto frame = read_runner_frame(response.handle());
  if (!frame) {
    // When the watchdog has fired, its termination is the likely cause of the broken read and its
    // TimedOut event is the one to report, so nothing is sent here.
    if (!timed_out->load()) {
      (void)terminate_runner(*boundary, 125);
      events.send({LifecycleEvent::Error{RunnerSessionError::from_protocol(frame.error())}});
    }
    return;
  }
  // The final frame is in, so the watchdog is told to stop before the event is sent. The sender is
  // empty when the session has no timeout.
  if (watchdog_cancel) {
    watchdog_cancel->send(std::monostate{});
    watchdog_cancel.reset();
  }
  // The watchdog may have fired while the frame was arriving; the timeout then wins and the frame
  // is dropped.
  if (timed_out->load()) return;
  if (auto* exited = frame->get_if<RunnerMessage::Exited>()) {
    events.send({LifecycleEvent::Exited{exited->exit_code}});
  } else if (auto* failed = frame->get_if<RunnerMessage::Failed>()) {
    (void)terminate_runner(*boundary, 125);
    events.send({LifecycleEvent::Error{RunnerSessionError::runner_failure(failed->failure)}});
  } else {
    (void)terminate_runner(*boundary, 125);
    RunnerSessionError error = RunnerSessionError::of(Kind::UnexpectedLifecycleMessage);
    error.actual = frame->wire_tag();
    events.send({LifecycleEvent::Error{std::move(error)}});
  }
}

void timeout_watchdog_thread(std::shared_ptr<Channel<std::monostate>> cancel,
                             std::shared_ptr<RunnerBoundary> boundary,
                             std::shared_ptr<std::atomic<bool>> timed_out,
                             LifecycleChannel::Sender events, std::chrono::nanoseconds timeout) {
  std::optional<std::monostate> signal;
  // Only a wait that runs out with Empty counts as a timeout; any other outcome ends the thread
  // with no event and no termination.
  if (cancel->receive_for(timeout, signal) != Channel<std::monostate>::Poll::Empty) return;
  // Set before the termination, so a dispatcher whose read breaks because of it already finds the
  // flag and keeps quiet.
  timed_out->store(true);
  // The termination runs first and its result travels inside the event, which lets
  // finish_runner_session tell a completed timeout from one whose termination failed.
  events.send({LifecycleEvent::TimedOut{terminate_runner(*boundary, 124)}});
}

}  // namespace

// Returns true when there is no watchdog, so repeated calls are harmless. The join may have to
// wait for a termination in progress if the timeout has already fired. Once it returns, timed_out_
// no longer changes.
bool RunnerSession::stop_watchdog() {
  if (!watchdog_) return true;
  if (watchdog_cancel_) {
    watchdog_cancel_->send(std::monostate{});
    watchdog_cancel_.reset();
  }
  bool clean = watchdog_->join();
  watchdog_.reset();
  return clean;
}

bool RunnerSession::stop_dispatcher() {
  if (!dispatcher_) return true;
  // A dispatcher still reading from a runner that outlived its termination
  // would hold the join for good: its read is cancelled until it ends.
  // Its end wakes this wait; a cancel that came too early is repeated.
  auto& shared = *dispatcher_->shared;
  std::unique_lock lock(shared.mutex);
  while (!shared.done.load()) {
    // Cancelling works only while a synchronous call is pending in that thread, so one attempt may
    // find nothing to cancel. The loop tries again about every 2 ms, and the wait releases the
    // mutex so the thread can publish self and done.
    if (shared.self) (void)win32::CancelSynchronousIo(*shared.self);
    shared.ended.wait_for(lock, std::chrono::milliseconds(2), [&] { return shared.done.load(); });
  }
  // Released before the join and the reset, because the lock refers to a mutex inside the object
  // that reset lets go of.
  lock.unlock();
  bool clean = dispatcher_->join();
  dispatcher_.reset();
  return clean;
}

RunnerSession::~RunnerSession() {
  // Ending the runner first makes it likely that the dispatcher's read ends by itself;
  // stop_dispatcher cancels it otherwise.
  if (!released_ && launch_.boundary) (void)terminate_runner(*launch_.boundary, 125);
  stdin_parent_.reset();
  (void)stop_watchdog();
  (void)stop_dispatcher();
}

// --- run_runner_session -----------------------------------------------------

Result<std::unique_ptr<RunnerSession>, RunnerSessionError> run_runner_session(
    RunnerLaunch launch, RunnerSpawnRequest command, StandardStreamModes modes,
    std::optional<std::chrono::nanoseconds> timeout) {
  // A separate owner is needed because launch is moved into the session later, while fail and both
  // threads go on using the boundary.
  std::shared_ptr<RunnerBoundary> boundary = launch.boundary;
  // Every failure below ends the runner and job with 125; the launch's own
  // drop does it once more.
  auto fail = [&](RunnerSessionError error) {
    if (boundary) (void)terminate_runner(*boundary, 125);
    return Err(std::move(error));
  };
  if (!launch.response || !boundary) {
    return fail(RunnerSessionError::carrying(
        Kind::Launch, RunnerLaunchError::of(RunnerLaunchError::Kind::ResponsePipeUnavailable)));
  }
  RunnerPipe response = std::move(*launch.response);
  // Moving out of an optional leaves it engaged, so it is reset to show that the launch no longer
  // holds this pipe.
  launch.response.reset();

  // The 15000 ms limit is counted anew for each handshake, so the two together may wait about 30
  // seconds.
  auto ready =
      read_response_frame(response.handle(), deadline_after_ms(kHandshakeTimeoutMs), kReadiness);
  if (!ready) return fail(explain_by_runner(*boundary, std::move(ready).error()));
  if (auto* failed = ready->get_if<RunnerMessage::Failed>()) {
    return fail(RunnerSessionError::runner_failure(failed->failure));
  }
  if (!ready->get_if<RunnerMessage::Ready>()) {
    RunnerSessionError error = RunnerSessionError::of(Kind::UnexpectedReadinessMessage);
    error.actual = ready->wire_tag();
    return fail(std::move(error));
  }

  auto streams =
      prepare_standard_streams(modes.stdin_mode, modes.stdout_mode, modes.stderr_mode, *boundary);
  if (!streams) {
    return fail(RunnerSessionError::carrying(Kind::StandardStream, std::move(streams).error()));
  }
  // The stream handles and the job handle are known only on this side, so they overwrite whatever
  // the caller put in these two fields.
  command.standard_handles = streams->runner_handles;
  command.job_handle = launch.job_handle;
  if (!launch.request) {
    return fail(RunnerSessionError::carrying(
        Kind::Launch, RunnerLaunchError::of(RunnerLaunchError::Kind::RequestPipeUnavailable)));
  }
  {
    RunnerPipe request = std::move(*launch.request);
    launch.request.reset();
    auto written = write_runner_frame(request.handle(), RunnerMessage::Spawn{std::move(command)});
    if (!written) return fail(RunnerSessionError::from_protocol(std::move(written).error()));
  }  // the host never writes to the runner again

  auto spawned =
      read_response_frame(response.handle(), deadline_after_ms(kHandshakeTimeoutMs), kSpawn);
  if (!spawned) return fail(explain_by_runner(*boundary, std::move(spawned).error()));
  if (auto* failed = spawned->get_if<RunnerMessage::Failed>()) {
    return fail(RunnerSessionError::runner_failure(failed->failure));
  }
  auto* reported = spawned->get_if<RunnerMessage::Spawned>();
  // A process id of 0 is refused like a wrong message; the error then names the tag of the Spawned
  // message itself.
  if (!reported || reported->process_id == 0) {
    RunnerSessionError error = RunnerSessionError::of(Kind::UnexpectedHandshakeMessage);
    error.actual = spawned->wire_tag();
    return fail(std::move(error));
  }
  if (auto member = verify_child_in_job(*boundary, reported->process_id); !member) {
    return fail(boundary_error(member.error()));
  }

  // The constructor is private and open to this friend function, which std::make_unique could not
  // call.
  std::unique_ptr<RunnerSession> session(new RunnerSession());
  session->command_process_id_ = reported->process_id;
  session->stdin_parent_ = std::move(streams->stdin_parent);
  session->stdout_parent_ = std::move(streams->stdout_parent);
  session->stderr_parent_ = std::move(streams->stderr_parent);
  // finish_runner_session takes a single event, so a second one, from the thread that lost the
  // race, may stay unread in this channel.
  session->lifecycle_ = std::make_unique<LifecycleChannel>(SIZE_MAX);
  session->timed_out_ = std::make_shared<std::atomic<bool>>(false);
  // Moved in before any thread starts, so from here on the session's destructor can also end the
  // runner.
  session->launch_ = std::move(launch);
  // Stays empty without a timeout, and lifecycle_dispatcher then skips the cancel.
  std::optional<Channel<std::monostate>::Sender> dispatcher_cancel;
  try {
    // The timeout starts counting here, after both handshakes, so time spent starting the runner
    // is not charged to the command.
    if (timeout) {
      auto cancel = std::make_shared<Channel<std::monostate>>(1);
      session->watchdog_cancel_ = cancel->sender();
      dispatcher_cancel = cancel->sender();
      session->watchdog_ = std::make_unique<RunnerSession::Thread>();
      session->watchdog_->start(
          u"quillmere-windows-timeout",
          [cancel, boundary, flag = session->timed_out_, events = session->lifecycle_->sender(),
           limit = *timeout]() mutable {
            timeout_watchdog_thread(cancel, boundary, flag, std::move(events), limit);
          });
    }
  } catch (const std::system_error& error) {
    session->watchdog_.reset();
    return fail(RunnerSessionError::carrying(Kind::WatchdogStart, ThreadStartError{error.what()}));
  }
  try {
    session->dispatcher_ = std::make_unique<RunnerSession::Thread>();
    session->dispatcher_->start(
        u"quillmere-windows-lifecycle",
        [response = std::move(response), boundary, flag = session->timed_out_,
         cancel = std::move(dispatcher_cancel), events = session->lifecycle_->sender()]() mutable {
          lifecycle_dispatcher(std::move(response), boundary, flag, std::move(cancel),
                               std::move(events));
        });
  } catch (const std::system_error& error) {
    // Needed before the session is destroyed: stop_dispatcher loops until done is set, and a
    // thread that never started would never set it.
    session->dispatcher_.reset();
    (void)session->stop_watchdog();
    return fail(
        RunnerSessionError::carrying(Kind::DispatcherStart, ThreadStartError{error.what()}));
  }
  return session;
}

// --- Finish, kill, release --------------------------------------------------

Result<std::uint32_t, RunnerSessionError> finish_runner_session(RunnerSession& session,
                                                                LifecycleEvent event) {
  // A starting value only; each path below replaces it. A thread panic comes first, then the
  // status left by a kill, then the event.
  Result<std::uint32_t, RunnerSessionError> result =
      Err(RunnerSessionError::of(Kind::LifecycleClosed));
  const std::shared_ptr<RunnerBoundary>& boundary = session.launch_.boundary;
  // Closes the host's end of stdin if the caller has not already taken it.
  session.stdin_parent_.reset();
  bool decided = false;
  if (!session.stop_watchdog()) {
    result = Err(RunnerSessionError::of(Kind::WatchdogPanic));
    decided = true;
  }
  if (!decided && !session.stop_dispatcher()) {
    result = Err(RunnerSessionError::of(Kind::DispatcherPanic));
    decided = true;
  }
  // A kill usually also makes the dispatcher report a broken read, so the stored status takes
  // precedence over the event. It is cleared once used.
  if (!decided && session.final_status_) {
    result = *session.final_status_;
    session.final_status_.reset();
    decided = true;
  }
  if (!decided) {
    if (auto* exited = std::get_if<LifecycleEvent::Exited>(&event.value)) {
      result = [&]() -> Result<std::uint32_t, RunnerSessionError> {
        if (auto ended = boundary->terminate(exited->exit_code); !ended) {
          return Err(boundary_error(ended.error()));
        }
        // The command has already reported its end, so the runner gets 5000 ms to exit before
        // RunnerExitTimeout.
        auto state = win32::WaitForSingleObject(boundary->runner_process(), 5000);
        if (!state) {
          return Err(boundary_error(
              RunnerBoundaryError::of(RunnerBoundaryError::Kind::RunnerWait, state.error())));
        }
        if (*state == WAIT_TIMEOUT) return Err(RunnerSessionError::of(Kind::RunnerExitTimeout));
        if (*state != WAIT_OBJECT_0) {
          return Err(boundary_error(
              RunnerBoundaryError::of(RunnerBoundaryError::Kind::RunnerWaitUnexpected, *state)));
        }
        auto code = win32::GetExitCodeProcess(boundary->runner_process());
        if (!code) {
          return Err(boundary_error(
              RunnerBoundaryError::of(RunnerBoundaryError::Kind::RunnerExitCode, code.error())));
        }
        // The runner's own exit code must be 0 for the command's code to count. A command code of
        // 3 with runner code 0 gives 3; with runner code 7 it gives RunnerExitMismatch carrying 7.
        if (*code != 0) {
          RunnerSessionError error = RunnerSessionError::of(Kind::RunnerExitMismatch);
          error.code = *code;
          return Err(error);
        }
        return exited->exit_code;
      }();
    } else if (auto* timed_out = std::get_if<LifecycleEvent::TimedOut>(&event.value)) {
      // A timeout whose termination failed is reported as a Boundary error, and the step below
      // then tries to end the runner again with 125.
      if (!timed_out->termination) {
        result = Err(boundary_error(timed_out->termination.error()));
      } else {
        result = Err(RunnerSessionError::of(Kind::TimedOut));
      }
    } else {
      result = Err(std::get<LifecycleEvent::Error>(std::move(event.value)).error);
    }
  }
  // A success or a completed timeout has already ended the runner, so the destructor must not do
  // it again. On other errors released_ stays false and the destructor repeats the termination.
  if (result || result.error().kind == Kind::TimedOut) {
    session.released_ = true;
  } else if (boundary) {
    (void)terminate_runner(*boundary, 125);
  }
  return result;
}

Result<void, RunnerSessionError> terminate_runner_session(RunnerSession& session) {
  if (session.released_) return Err(RunnerSessionError::of(Kind::LifecycleConsumed));
  session.stdin_parent_.reset();
  if (!session.stop_watchdog()) return Err(RunnerSessionError::of(Kind::WatchdogPanic));
  // The watchdog is joined before this, so a timeout cannot fire during the kill and the flag read
  // below is final.
  if (auto ended = terminate_runner(*session.launch_.boundary, 1); !ended) {
    return Err(boundary_error(ended.error()));
  }
  // If the timeout came first, no status is stored and finish_runner_session decides by the event
  // it is given.
  if (!session.timed_out_->load()) session.final_status_ = 1;
  return {};
}

void release_runner_session(RunnerSession& session) {
  // Keeps the destructor from terminating the runner, and makes a later terminate_runner_session
  // return LifecycleConsumed.
  session.released_ = true;
  session.stdin_parent_.reset();
  (void)session.stop_watchdog();
  (void)session.stop_dispatcher();
}

namespace testing {
int live_session_threads() { return g_live_session_threads.load(); }
}  // namespace testing

}  // namespace quillmere::windows::runner
