// SandboxProcess and ProcessResult: a launched command and its final status.
// Every method runs its native operation with the interpreter lock released,
// on a reference to the state of its own, so another thread may close the
// object meanwhile.
#include <cstdint>
#include <vector>

#include "bindings/python/lib/arguments.h"
#include "bindings/python/lib/surface.h"

namespace quillmere::python {
namespace {

using runtime::ExitState;
using runtime::ProcessFailure;
using runtime::SandboxProcessState;
using runtime::StreamIndex;

// Functions with these flags take a third parameter, `kwargs`, which the method table's function
// type lacks; hence the `as_method` around each such entry.
constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

// Sets the Python error for a failed native operation and yields what the method returns. It
// touches interpreter state, so call it only after `unlocked` has returned and the lock is held
// again.
PyObject* raise_failure(const ProcessFailure& failure) {
  switch (failure.kind) {
    case ProcessFailure::Kind::Memory:
      return PyErr_NoMemory();
    // Raising anything here would replace the exception the signal handler left, such as
    // `KeyboardInterrupt`.
    case ProcessFailure::Kind::Interrupted:
      return nullptr;  // the signal handler's error is set
    case ProcessFailure::Kind::Stream:
      return raise_pending(stream_error_from_message(failure.message));
    case ProcessFailure::Kind::Process:
      break;
  }
  return raise_pending(process_error_from_message(failure.message));
}

// Runs `operation` on the state of `self` without the interpreter lock,
// given the interruption that runs the signal handlers.
template <class Operation>
auto unlocked(PyObject* self, Operation&& operation) {
  // The reference is copied while the lock is still held. Being declared before `released`, it is
  // also destroyed after it, so if this was the last reference the state goes away with the lock
  // held again.
  std::shared_ptr<SandboxProcessState> state = sandbox_process_class.value(self).state;
  // From here to the return no Python object may be touched. The operations passed in therefore
  // capture native values only, and their results become Python objects in the caller.
  WithoutInterpreterLock released;
  const windows::Interrupt interrupt = released.interrupt();
  return operation(*state, interrupt);
}

// The gate in front of the methods that act on the command: on false they return null at once.
// `close` and `__exit__` do not use it, because they must succeed in a forked child.
bool own(PyObject* self) { return check_own_process(self, "SandboxProcess"); }

PyObject* to_python_result(const ExitState& status) {
  return process_result_class.create(ProcessResultValue{status.exit_code()});
}

// Copies the bytes into a new object, so the vector may die right after. An empty vector gives
// `b""`, even if its data pointer is null.
PyObject* to_python_bytes(const std::vector<std::uint8_t>& data) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                   static_cast<Py_ssize_t>(data.size()));
}

PyObject* process_id(PyObject* self, PyObject*) noexcept {
  if (!own(self)) return nullptr;
  // The operation ignores the interrupt, but `unlocked` passes it to every callable, so the
  // parameter has to be there.
  auto id = unlocked(self, [](SandboxProcessState& state, auto&) { return state.id(); });
  if (!id) return raise_failure(id.error());
  return PyLong_FromUnsignedLong(*id);
}

template <StreamIndex kStream>
PyObject* has_stream(PyObject* self, PyObject*) noexcept {
  if (!own(self)) return nullptr;
  auto piped =
      unlocked(self, [](SandboxProcessState& state, auto&) { return state.has_stream(kStream); });
  if (!piped) return raise_failure(piped.error());
  return PyBool_FromLong(*piped);
}

// The size is a limit, not a promise: the result has the length of the data the state returned.
// `read_stdout(0)` gives `b""` without reaching the state, but only after the ownership check and
// the argument conversion have passed.
template <StreamIndex kStream>
PyObject* read_stream(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  if (!own(self)) return nullptr;
  static const char* const kNames[] = {"size"};
  PyObject* given[1];
  std::size_t size = 0;
  // The name is used for argument errors. Whatever is not stdout is called `read_stderr`, which
  // holds because the method table instantiates this template for those two streams only.
  if (!bind_arguments(args, kwargs, kStream == runtime::kStdout ? "read_stdout" : "read_stderr",
                      kNames, 1, given) ||
      !convert_int(given[0], "size", size)) {
    return nullptr;
  }
  // Answered here, so that it works on a closed process too.
  if (size == 0) return PyBytes_FromStringAndSize(nullptr, 0);
  auto data =
      unlocked(self, [size](SandboxProcessState& state, const windows::Interrupt& interrupt) {
        return state.read_stream(kStream, size, interrupt);
      });
  if (!data) return raise_failure(data.error());
  return to_python_bytes(*data);
}

PyObject* write_stdin(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  if (!own(self)) return nullptr;
  static const char* const kNames[] = {"data"};
  PyObject* given[1];
  // A native copy of the caller's bytes: the write runs without the interpreter lock and so cannot
  // lean on memory owned by a Python object.
  std::vector<std::uint8_t> data;
  if (!bind_arguments(args, kwargs, "write_stdin", kNames, 1, given) ||
      !convert_bytes(given[0], "data", data, runtime::kMaxWriteChunk)) {
    return nullptr;
  }
  // Capturing `data` by reference is sound because `unlocked` runs the operation to its end before
  // it returns.
  auto written =
      unlocked(self, [&data](SandboxProcessState& state, const windows::Interrupt& interrupt) {
        return state.write_stdin(data, interrupt);
      });
  if (!written) return raise_failure(written.error());
  return PyLong_FromSize_t(*written);
}

PyObject* try_wait(PyObject* self, PyObject*) noexcept {
  if (!own(self)) return nullptr;
  // Two layers come back. The outer one holds a failure; the inner one is empty while the command
  // runs. So `None` means still running, while a `ProcessResult` whose `exit_code` is `None` means
  // it has ended.
  auto status = unlocked(self, [](SandboxProcessState& state, auto&) { return state.try_wait(); });
  if (!status) return raise_failure(status.error());
  if (!*status) Py_RETURN_NONE;
  return to_python_result(**status);
}

// Also serves `wait_for`. The interrupt lets signal handlers run during a long wait; if one
// raises, the wait ends as an `Interrupted` failure and the handler's exception reaches the
// caller.
PyObject* wait(PyObject* self, PyObject*) noexcept {
  if (!own(self)) return nullptr;
  auto status = unlocked(self, [](SandboxProcessState& state, const windows::Interrupt& interrupt) {
    return state.wait(interrupt);
  });
  if (!status) return raise_failure(status.error());
  return to_python_result(*status);
}

// close_stdin and kill: None or the failure.
template <runtime::ProcessOutcome<void> (SandboxProcessState::*kOperation)()>
PyObject* returns_none(PyObject* self, PyObject*) noexcept {
  if (!own(self)) return nullptr;
  // The member function is a template argument, so each instantiation calls one fixed operation.
  // These operations take no interrupt.
  auto done =
      unlocked(self, [](SandboxProcessState& state, auto&) { return (state.*kOperation)(); });
  if (!done) return raise_failure(done.error());
  Py_RETURN_NONE;
}

// The shared core of `close` and `__exit__`. False means the Python error is set and the caller
// must return null.
bool close_process(PyObject* self) {
  // A forked child's close of its parent's command lets go of nothing.
  if (sandbox_process_class.inherited(self)) return true;
  auto done = unlocked(self, [](SandboxProcessState& state, const windows::Interrupt& interrupt) {
    return state.close(interrupt);
  });
  // The comma operator sets the error first, then makes false the result.
  if (!done) return raise_failure(done.error()), false;
  return true;
}

PyObject* process_close(PyObject* self, PyObject*) noexcept {
  if (!close_process(self)) return nullptr;
  Py_RETURN_NONE;
}

// Arguments are bound first, so a malformed call fails without closing anything. Returning `False`
// lets an exception from the `with` block carry on; if the close itself fails, its error is raised
// instead.
PyObject* process_exit(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
  if (!bind_exit_arguments(args, kwargs) || !close_process(self)) return nullptr;
  Py_RETURN_FALSE;
}

// The text before `--` in each docstring is the signature that Python's introspection reads, so it
// must match the arguments the function binds. The null entry ends the table.
PyMethodDef kProcessMethods[] = {
    {"id", process_id, METH_NOARGS, "id($self)\n--\n\nReturns the native process identifier."},
    {"has_stdin", has_stream<runtime::kStdin>, METH_NOARGS,
     "has_stdin($self)\n--\n\nReturns whether stdin is connected to a pipe."},
    {"has_stdout", has_stream<runtime::kStdout>, METH_NOARGS,
     "has_stdout($self)\n--\n\nReturns whether stdout is connected to a pipe."},
    {"has_stderr", has_stream<runtime::kStderr>, METH_NOARGS,
     "has_stderr($self)\n--\n\nReturns whether stderr is connected to a pipe."},
    {"read_stdout", as_method(read_stream<runtime::kStdout>), kArgs,
     "read_stdout($self, size)\n--\n\nReads up to `size` bytes from stdout."},
    {"read_stderr", as_method(read_stream<runtime::kStderr>), kArgs,
     "read_stderr($self, size)\n--\n\nReads up to `size` bytes from stderr."},
    {"write_stdin", as_method(write_stdin), kArgs,
     "write_stdin($self, data)\n--\n\nWrites bytes to stdin and returns the number written."},
    {"close_stdin", returns_none<&SandboxProcessState::close_stdin>, METH_NOARGS,
     "close_stdin($self)\n--\n\nCloses the stdin pipe."},
    {"try_wait", try_wait, METH_NOARGS,
     "try_wait($self)\n--\n\nReturns the result without waiting, or `None` while running."},
    {"wait", wait, METH_NOARGS,
     "wait($self)\n--\n\nWaits until the process exits or its configured timeout fires."},
    {"kill", returns_none<&SandboxProcessState::kill>, METH_NOARGS,
     "kill($self)\n--\n\nTerminates and confirms the complete sandbox boundary."},
    {"close", process_close, METH_NOARGS,
     "close($self)\n--\n\nTerminates the process if needed and releases its native streams."},
    {"wait_for", wait, METH_NOARGS, "wait_for($self)\n--\n\nCompatibility alias for `wait()`."},
    {"__enter__", enter_self, METH_NOARGS, "__enter__($self)\n--\n\n"},
    {"__exit__", as_method(process_exit), kArgs,
     "__exit__($self, _ty, _value, _traceback)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* result_exit_code(PyObject* self, void*) noexcept {
  const std::optional<std::int32_t>& code = process_result_class.value(self).exit_code;
  if (!code) Py_RETURN_NONE;
  // A 32-bit code fits a C `long` on every platform, Windows included, and keeps its sign: -1
  // stays -1.
  return PyLong_FromLong(*code);
}

PyGetSetDef kResultGetters[] = {
    {"exit_code", result_exit_code, nullptr,
     "The exit code, or `None` when the OS reports signal-style termination.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

constinit Class<SandboxProcessValue> sandbox_process_class{{
    .name = "SandboxProcess",
    .doc = "A launched sandbox process and its detached standard streams.",
    .methods = kProcessMethods,
}};

// Instances come from `to_python_result`, after `wait` or a `try_wait` that found the command
// ended.
constinit Class<ProcessResultValue> process_result_class{{
    .name = "ProcessResult",
    .doc = "The result of a completed sandbox process.",
    .getters = kResultGetters,
}};

}  // namespace quillmere::python
