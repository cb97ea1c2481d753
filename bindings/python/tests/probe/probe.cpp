// Test access to the binding layer: each function converts its arguments
// with the converters the method wrappers use and gives back what they made,
// or raises what the error mapping raises.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/python/lib/arguments.h"
#include "bindings/python/lib/classes.h"
#include "bindings/python/lib/errors.h"
#include "bindings/python/lib/surface.h"
#include "bindings/python/runtime/sandbox_process_testing.h"

namespace quillmere::python {

// The module's own comes from the platform layer, which the probe goes without.
std::uint32_t current_process() { return static_cast<std::uint32_t>(::getpid()); }

namespace {

Class<NoValue> request_class{{.name = "PermissionRequest", .doc = "probe"}};

PyObject* wtf8_bytes(const NativeString& native) {
  return PyBytes_FromStringAndSize(native.wtf8().data(),
                                   static_cast<Py_ssize_t>(native.wtf8().size()));
}

// One required argument named `value`.
PyObject* single(PyObject* args, PyObject* kwargs, const char* function) {
  static const char* const kNames[] = {"value"};
  PyObject* given[1];
  if (!bind_arguments(args, kwargs, function, kNames, 1, given)) return nullptr;
  return given[0];
}

PyObject* native(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* value = single(args, kwargs, "native");
  NativeString out;
  if (value == nullptr || !convert_native_string(value, "value", out)) return nullptr;
  return wtf8_bytes(out);
}

PyObject* native_roundtrip(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* value = single(args, kwargs, "native_roundtrip");
  NativeString out;
  if (value == nullptr || !convert_native_string(value, "value", out)) return nullptr;
  return to_python(out);
}

PyObject* text(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"value", "other"};
  PyObject* given[2];
  if (!bind_arguments(args, kwargs, "text", kNames, 1, given)) return nullptr;
  std::string value;
  std::optional<std::string> other;
  if (!convert_text(given[0], "value", value) || !convert_optional_text(given[1], "other", other)) {
    return nullptr;
  }
  Ref first(to_python(value));
  Ref second(other ? to_python(*other) : Ref::borrow(Py_None).release());
  if (!first || !second) return nullptr;
  return PyTuple_Pack(2, first.get(), second.get());
}

PyObject* path(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"value"};
  PyObject* given[1];
  if (!bind_arguments(args, kwargs, "path", kNames, 0, given)) return nullptr;
  std::optional<NativeString> out;
  if (!convert_optional_path(given[0], "value", out)) return nullptr;
  if (!out) Py_RETURN_NONE;
  return to_python_path(*out);
}

template <class Int>
PyObject* integer(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* value = single(args, kwargs, "integer");
  Int out{};
  if (value == nullptr || !convert_int(value, "value", out)) return nullptr;
  if constexpr (std::is_signed_v<Int>) {
    return PyLong_FromLongLong(out);
  } else {
    return PyLong_FromUnsignedLongLong(out);
  }
}

PyObject* argv(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* value = single(args, kwargs, "argv");
  std::vector<NativeString> out;
  if (value == nullptr || !convert_text_sequence(value, "value", out)) return nullptr;
  Ref list(PyList_New(0));
  for (const NativeString& item : out) {
    Ref text(to_python(item));
    if (!text || PyList_Append(list.get(), text.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* data(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* value = single(args, kwargs, "data");
  std::vector<std::uint8_t> out;
  if (value == nullptr || !convert_bytes(value, "value", out)) return nullptr;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()),
                                   static_cast<Py_ssize_t>(out.size()));
}

PyObject* request(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"request"};
  PyObject* given[1];
  if (!bind_arguments(args, kwargs, "request", kNames, 1, given)) return nullptr;
  if (request_class.check(given[0], "request") == nullptr) return nullptr;
  Py_RETURN_TRUE;
}

PyObject* request_type(PyObject*, PyObject*) {
  return Ref::borrow(reinterpret_cast<PyObject*>(request_class.type_object())).release();
}

PyObject* make_request(PyObject*, PyObject*) { return request_class.create(NoValue{}); }

PyObject* raise_error(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"type", "message"};
  PyObject* given[2];
  if (!bind_arguments(args, kwargs, "raise_error", kNames, 2, given)) return nullptr;
  std::size_t type = 0;
  std::string message;
  if (!convert_int(given[0], "type", type) || !convert_text(given[1], "message", message)) {
    return nullptr;
  }
  if (type >= kExceptionTypeCount) return raise_narrowing_overflow("type"), nullptr;
  return raise_pending({static_cast<ExceptionType>(type), message});
}

// A store error of the variant at that position, with its display text.
struct FakeStoreError {
  enum class Kind : std::size_t {} kind;
  std::string text;
  std::string display() const { return text; }
};

PyObject* store_error(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"variant", "display"};
  PyObject* given[2];
  if (!bind_arguments(args, kwargs, "store_error", kNames, 2, given)) return nullptr;
  std::size_t variant = 0;
  std::string display;
  if (!convert_int(given[0], "variant", variant) || !convert_text(given[1], "display", display)) {
    return nullptr;
  }
  if (variant >= kStoreErrorExceptions.size()) return raise_narrowing_overflow("variant"), nullptr;
  return raise_pending(
      store_error_to_pyerr(FakeStoreError{static_cast<FakeStoreError::Kind>(variant), display}));
}

PyObject* closed(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* value = single(args, kwargs, "closed");
  std::string subject;
  if (value == nullptr || !convert_text(value, "value", subject)) return nullptr;
  return raise_pending(closed_object_error(subject));
}

// Raises the given exception, then reports it as an initialization error.
PyObject* initialization_from(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* value = single(args, kwargs, "initialization_from");
  if (value == nullptr) return nullptr;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
  return raise_pending(initialization_error_from_pyerr());
}

// A SandboxProcess over a fake child, and the fake's controls: the test
// plays the command.
struct FakeControl {
  std::shared_ptr<runtime::testing::FakeCommand> command;
  std::shared_ptr<runtime::SandboxProcessState> state;
};

PyObject* control_emit(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* control_end_output(PyObject* self, PyObject*);
PyObject* control_exit(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* control_stdin(PyObject* self, PyObject*);
PyObject* control_stdin_closed(PyObject* self, PyObject*);
PyObject* control_fail_kill(PyObject* self, PyObject*);
PyObject* control_calls(PyObject* self, PyObject*);
PyObject* control_poison_next(PyObject* self, PyObject* args, PyObject* kwargs);

PyMethodDef kControlMethods[] = {
    {"emit", as_method(control_emit), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"end_output", control_end_output, METH_NOARGS, nullptr},
    {"exit", as_method(control_exit), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"stdin", control_stdin, METH_NOARGS, nullptr},
    {"stdin_closed", control_stdin_closed, METH_NOARGS, nullptr},
    {"fail_kill", control_fail_kill, METH_NOARGS, nullptr},
    {"calls", control_calls, METH_NOARGS, nullptr},
    {"poison_next", as_method(control_poison_next), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

Class<FakeControl> control_class{
    {.name = "FakeCommand", .doc = "probe", .methods = kControlMethods}};

runtime::testing::FakeCommand& command_of(PyObject* self) {
  return *control_class.value(self).command;
}

// emit(stream, data): the command writes to stdout (1) or stderr (2);
// returns what the pipe took.
PyObject* control_emit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"stream", "data"};
  PyObject* given[2];
  int stream = 0;
  std::vector<std::uint8_t> data;
  if (!bind_arguments(args, kwargs, "emit", kNames, 2, given) ||
      !convert_int(given[0], "stream", stream) || !convert_bytes(given[1], "data", data)) {
    return nullptr;
  }
  auto pipe = stream == 2 ? command_of(self).err : command_of(self).out;
  bool broken = false;
  std::size_t count = 0;
  {
    WithoutInterpreterLock released;
    count = pipe->write(data, broken);
  }
  return PyLong_FromSize_t(count);
}

PyObject* control_end_output(PyObject* self, PyObject*) {
  command_of(self).end_output();
  Py_RETURN_NONE;
}

PyObject* control_exit(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* value = single(args, kwargs, "exit");
  std::int32_t code = 0;
  if (value == nullptr || !convert_int(value, "value", code)) return nullptr;
  command_of(self).exit(code);
  Py_RETURN_NONE;
}

// What the command received on stdin so far (taken out of the pipe).
PyObject* control_stdin(PyObject* self, PyObject*) {
  std::vector<std::uint8_t> data = command_of(self).in->drain();
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                   static_cast<Py_ssize_t>(data.size()));
}

PyObject* control_stdin_closed(PyObject* self, PyObject*) {
  auto& pipe = *command_of(self).in;
  std::lock_guard lock(pipe.mutex);
  return PyBool_FromLong(pipe.writer_closed);
}

PyObject* control_fail_kill(PyObject* self, PyObject*) {
  std::lock_guard lock(command_of(self).mutex);
  command_of(self).kill_fails = true;
  Py_RETURN_NONE;
}

// (try_wait calls, kill calls, stdout reads returned) the child has seen.
// Each stdout read then takes 30 ms to return, to show who does not wait.
PyObject* control_calls(PyObject* self, PyObject*) {
  auto& command = command_of(self);
  if (command.out) {
    std::lock_guard pipe(command.out->mutex);
    command.out->read_delay = std::chrono::milliseconds(30);
  }
  std::lock_guard lock(command.mutex);
  return Py_BuildValue("(iii)", command.try_wait_calls, command.kill_calls,
                       command.out ? command.out->reads_done.load() : 0);
}

// poison_next(lock): the next operation holding that lock fails there
// (0 process, 1 status, 2 stdin, 3 stdout, 4 stderr, 5 lifecycle).
PyObject* control_poison_next(PyObject* self, PyObject* args, PyObject* kwargs) {
  PyObject* value = single(args, kwargs, "poison_next");
  std::uint8_t lock = 0;
  if (value == nullptr || !convert_int(value, "value", lock)) return nullptr;
  control_class.value(self).state->fail_next_hold_for_testing(
      static_cast<runtime::SandboxProcessState::Lock>(lock));
  Py_RETURN_NONE;
}

// fake_process(stdout=True, stderr=True): (SandboxProcess, FakeCommand).
PyObject* fake_process(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* const kNames[] = {"stdout", "stderr"};
  PyObject* given[2];
  if (!bind_arguments(args, kwargs, "fake_process", kNames, 0, given)) return nullptr;
  auto command = std::make_shared<runtime::testing::FakeCommand>();
  if (given[0] == Py_False) command->out = nullptr;
  if (given[1] == Py_False) command->err = nullptr;
  auto state =
      runtime::SandboxProcessState::make(std::make_unique<runtime::testing::FakeChild>(command));
  Ref process(sandbox_process_class.create(SandboxProcessValue{state}));
  Ref control(control_class.create(FakeControl{command, state}));
  if (!process || !control) return nullptr;
  return PyTuple_Pack(2, process.get(), control.get());
}

constexpr int kArgs = METH_VARARGS | METH_KEYWORDS;

PyMethodDef kFunctions[] = {
    {"native", as_method(native), kArgs, nullptr},
    {"native_roundtrip", as_method(native_roundtrip), kArgs, nullptr},
    {"text", as_method(text), kArgs, nullptr},
    {"path", as_method(path), kArgs, nullptr},
    {"u8", as_method(integer<std::uint8_t>), kArgs, nullptr},
    {"u32", as_method(integer<std::uint32_t>), kArgs, nullptr},
    {"u64", as_method(integer<std::uint64_t>), kArgs, nullptr},
    {"i32", as_method(integer<std::int32_t>), kArgs, nullptr},
    {"i64", as_method(integer<std::int64_t>), kArgs, nullptr},
    {"argv", as_method(argv), kArgs, nullptr},
    {"data", as_method(data), kArgs, nullptr},
    {"request", as_method(request), kArgs, nullptr},
    {"request_type", request_type, METH_NOARGS, nullptr},
    {"make_request", make_request, METH_NOARGS, nullptr},
    {"raise_error", as_method(raise_error), kArgs, nullptr},
    {"store_error", as_method(store_error), kArgs, nullptr},
    {"closed", as_method(closed), kArgs, nullptr},
    {"initialization_from", as_method(initialization_from), kArgs, nullptr},
    {"fake_process", as_method(fake_process), kArgs, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT,
                       "_quillmere_probe",
                       nullptr,
                       0,
                       kFunctions,
                       nullptr,
                       nullptr,
                       nullptr,
                       nullptr};

}  // namespace
}  // namespace quillmere::python

PyMODINIT_FUNC PyInit__quillmere_probe() {
  PyObject* module = PyModule_Create(&quillmere::python::kModule);
#ifdef Py_GIL_DISABLED
  // As the module: without this a free-threaded interpreter turns the GIL
  // on for the rest of the process, and the tests would run under it.
  if (module != nullptr && PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
#endif
  return module;
}
