// The typed surface of quillmere._quillmere: every class, method block,
// exception type and the module function, in the module's registration
// order. Docstrings are the run-time ones without their signature headers.
#include "bindings/python/runtime/exception_types.h"
#include "bindings/python/runtime/tool_defaults.h"
#include "bindings/python/stub/metadata.h"

namespace quillmere::python::stub {
namespace {

// Stored in each class and function record. module_class in annotations.cpp spells the same name
// on its own, so a rename has to change both.
constexpr const char* kModule = "quillmere._quillmere";

// Records hold a plain function pointer that takes no arguments, so each annotation used below
// needs a named function of its own. The strings and sets are built when the generator calls the
// function, not while the library loads.
Annotation t_str() { return builtin("str"); }
Annotation t_int() { return builtin("int"); }
Annotation t_bool() { return builtin("bool"); }
Annotation t_bytes() { return builtin("bytes"); }
Annotation t_none() { return nothing(); }
Annotation t_optional_str() { return optional(builtin("str")); }
Annotation t_optional_int() { return optional(builtin("int")); }
Annotation t_optional_any() { return optional(any_object()); }
Annotation t_str_list() { return list_of(builtin("str")); }
// Arguments accept str, os.PathLike[str] or pathlib.Path, while t_path below is for values handed
// back, which are declared as pathlib.Path alone.
Annotation t_path_like() { return path_argument(); }
Annotation t_optional_path_like() { return optional(path_argument()); }
Annotation t_path() { return path_result(); }
Annotation t_optional_path() { return optional(path_result()); }
// Input may be any sequence of str, but the value comes back as a list, which is why launch names
// both this function and t_returned_argv.
Annotation t_argv() { return optional(sequence_of(builtin("str"))); }
Annotation t_returned_argv() { return optional(list_of(builtin("str"))); }
// Renders as typing.Sequence[builtins.int], which a bytes object satisfies as well as a list of
// integers.
Annotation t_data() { return sequence_of(builtin("int")); }
// Renders as builtins.list[tuple[builtins.str, builtins.str]].
Annotation t_filesystem() { return list_of(pair_of(builtin("str"), builtin("str"))); }
Annotation t_exception() { return builtin("Exception"); }

// The names passed to module_class are printed bare and are not checked against the class records,
// so a misspelt one would leave the stub referring to a class it does not define.
Annotation t_quillmere() { return module_class("Quillmere"); }
Annotation t_runtime_context() { return module_class("RuntimeContext"); }
Annotation t_optional_runtime_context() { return optional(module_class("RuntimeContext")); }
Annotation t_sandbox_process() { return module_class("SandboxProcess"); }
Annotation t_process_result() { return module_class("ProcessResult"); }
Annotation t_optional_process_result() { return optional(module_class("ProcessResult")); }
Annotation t_permission_request() { return module_class("PermissionRequest"); }
Annotation t_optional_permission_request() { return optional(module_class("PermissionRequest")); }
Annotation t_local_ipc_list() { return list_of(module_class("LocalIpcEndpoint")); }
Annotation t_grant_id() { return module_class("GrantId"); }
Annotation t_grant_page_cursor() { return module_class("GrantPageCursor"); }
Annotation t_optional_grant_page_cursor() { return optional(module_class("GrantPageCursor")); }
Annotation t_grant_summary_list() { return list_of(module_class("GrantSummary")); }
Annotation t_grant_page() { return module_class("GrantPage"); }
Annotation t_revoke_result() { return module_class("RevokeResult"); }
Annotation t_permission_grant() { return module_class("PermissionGrant"); }
Annotation t_optional_permission_grant() { return optional(module_class("PermissionGrant")); }
Annotation t_permission_approver() { return module_class("PermissionApprover"); }
Annotation t_permission_store() { return module_class("PermissionStore"); }

// Short names for the tables below. Static methods get a decorator and no first parameter,
// instance methods get self, and constructors get cls without a decorator.
constexpr auto kInstance = MethodKind::Instance;
constexpr auto kStatic = MethodKind::Static;
constexpr auto kConstructor = MethodKind::Constructor;

// A parameter with a default: the value comes back as the parameter's type.
ParameterRecord with_default(const char* name, AnnotationProducer annotation, const char* text) {
  // The text is Python source, copied into the stub as it stands, so a string default must bring
  // its own quotes. with_default("page_size", t_int, "...") prints as page_size: builtins.int =
  // ... in the signature.
  return {name, annotation, text, annotation};
}

// These shared parameters are copied into the method tables when those are initialised. They must
// stay above the tables, because objects in one source file are initialised from top to bottom.
const ParameterRecord kProfileName = with_default("profile_name", t_optional_str, "None");
const ParameterRecord kContext = with_default("context", t_optional_runtime_context, "None");
const ParameterRecord kGrant = with_default("grant", t_optional_permission_grant, "None");
const ParameterRecord kRequest = with_default("request", t_optional_permission_request, "None");

// The context-manager methods of the five closable classes. __exit__ never
// suppresses an exception: annotated None, so that a type checker does not
// take a `with` block that returns for one that may fall through.
MethodRecord enter(AnnotationProducer self_type) {
  // The parameter list is empty because the generator adds self. The return type is passed in so
  // that a with block yields the class's own type: for Quillmere the line is def __enter__(self)
  // -> Quillmere: ... with no docstring, as the doc is empty.
  return {"__enter__", {}, self_type, "", kInstance};
}
MethodRecord exit_method() {
  // The three parameters have no default text, so the stub shows them as required, each as
  // typing.Optional[typing.Any].
  return {"__exit__",
          {{"_ty", t_optional_any}, {"_value", t_optional_any}, {"_traceback", t_optional_any}},
          t_none,
          "",
          kInstance};
}

// A class record of this module: no bases, none of the five markers.
ClassRecord plain_class(const char* name, const char* doc,
                        std::vector<AttributeRecord> attributes = {}) {
  // The name is stored twice: as the printed name and as the identity that links method blocks. A
  // block whose first string differs from it would be left out of the stub without an error. Since
  // subclassable stays false, the class is marked typing.final.
  return {kModule, name, doc, std::move(attributes), {}, {}, name};
}

// Being subclassable does two things in the generator: the class is printed without typing.final,
// and it moves to the last group, after the module function. The single base is printed in
// parentheses after the class name.
ClassRecord exception_class(const char* name, const char* doc, AnnotationProducer base) {
  ClassRecord record{kModule, name, doc, {}, {}, {base}, name};
  record.subclassable = true;
  return record;
}

// Quillmere
const ClassRecord kQuillmere = plain_class("Quillmere", "A reusable resolved Quillmere runtime.");
// Only the record's address is stored, and the list links a node inside this Submit object, so
// both need static storage. Submission follows the order of definition here, and the generator
// keeps that order within each group, so moving a class moves it in the stub.
const Submit<ClassRecord> kQuillmereSubmit{&kQuillmere};
// The fields are positional: identity, class attributes, getters, setters, methods, location. The
// three empty lists must stay for the methods to land in the right field. For tool_id, the
// adjacent literals join into a quoted Python string, so the stub shows "quillmere-python" with
// its quotes; this needs the macro, since a string_view constant cannot be joined to a literal.
const MethodBlockRecord kQuillmereMethods{
    "Quillmere",
    {},
    {},
    {},
    {
        {"profile_names",
         {{"toml", t_str}},
         t_str_list,
         "Returns validated profile names in deterministic lexical order.",
         kStatic},
        {"permission_request",
         {{"toml", t_str},
          kProfileName,
          kContext,
          with_default("tool_id", t_str, "\"" QUILLMERE_DEFAULT_TOOL_ID "\""),
          with_default("tool_version", t_str, "\"" QUILLMERE_DEFAULT_TOOL_VERSION "\""),
          with_default("manifest_digest", t_optional_str, "None"),
          with_default("config_digest", t_optional_str, "None")},
         t_permission_request,
         "Returns the shared typed preflight request for a TOML profile.",
         kStatic},
        {"check_toml",
         {{"toml", t_str}, kProfileName, kContext},
         t_none,
         "Checks TOML parsing, profile resolution, and policy composition.",
         kStatic},
        {"from_toml",
         {{"toml", t_str}, kProfileName, kContext, kGrant, kRequest},
         t_quillmere,
         "Creates a native runtime from TOML and the selected profile.",
         kStatic},
        {"from_toml_file",
         {{"file", t_path_like}, kProfileName, kContext, kGrant, kRequest},
         t_quillmere,
         "Reads a TOML file and creates a runtime using its parent directory.",
         kStatic},
        {"native_target",
         {},
         t_str,
         "Returns the native resource target selected by this interpreter.",
         kStatic},
        {"launch",
         {{"argv", t_argv, "None", t_returned_argv}},
         t_sandbox_process,
         "Launches the profile command, or an explicit argv when supplied.",
         kInstance},
        {"close",
         {},
         t_none,
         "Releases the runtime handle. Existing process objects remain owned by\n"
         "their own native child boundary.",
         kInstance},
        enter(t_quillmere),
        exit_method(),
    },
    {__FILE__, __LINE__}};
// The generator groups blocks by identity before it prints any class, so a block's place relative
// to its class record does not matter. Several blocks with one identity would be printed in the
// order of their submission.
const Submit<MethodBlockRecord> kQuillmereMethodsSubmit{&kQuillmereMethods};

// RuntimeContext
const ClassRecord kRuntimeContext =
    plain_class("RuntimeContext", "Runtime paths deliberately supplied by the host application.",
                {{"current_directory", t_path, "Absolute process current directory."},
                 {"minimal_path", t_optional_path,
                  "Optional absolute replacement for the platform minimal path."}});
// The attributes given to the record above are printed as properties, ahead of anything from the
// method block.
const Submit<ClassRecord> kRuntimeContextSubmit{&kRuntimeContext};
// Both parameters are spelled out instead of using with_default, because a path-like value goes in
// and a pathlib.Path comes back. Both may be omitted, yet the current_directory property is
// declared without Optional, unlike minimal_path, so callers need not test it for None.
const MethodBlockRecord kRuntimeContextMethods{
    "RuntimeContext",
    {},
    {},
    {},
    {
        {"__new__",
         {{"current_directory", t_optional_path_like, "None", t_optional_path},
          {"minimal_path", t_optional_path_like, "None", t_optional_path}},
         t_runtime_context,
         "",
         kConstructor},
    },
    {__FILE__, __LINE__}};
const Submit<MethodBlockRecord> kRuntimeContextMethodsSubmit{&kRuntimeContextMethods};

// SandboxProcess
const ClassRecord kSandboxProcess =
    plain_class("SandboxProcess", "A launched sandbox process and its detached standard streams.");
const Submit<ClassRecord> kSandboxProcessSubmit{&kSandboxProcess};
// try_wait and wait differ in their result type: only the first is Optional, so a type checker
// makes the caller handle the still-running case. The read methods give size no default, so it
// must be passed on every call.
const MethodBlockRecord kSandboxProcessMethods{
    "SandboxProcess",
    {},
    {},
    {},
    {
        {"id", {}, t_int, "Returns the native process identifier.", kInstance},
        {"has_stdin", {}, t_bool, "Returns whether stdin is connected to a pipe.", kInstance},
        {"has_stdout", {}, t_bool, "Returns whether stdout is connected to a pipe.", kInstance},
        {"has_stderr", {}, t_bool, "Returns whether stderr is connected to a pipe.", kInstance},
        {"read_stdout",
         {{"size", t_int}},
         t_bytes,
         "Reads up to `size` bytes from stdout.",
         kInstance},
        {"read_stderr",
         {{"size", t_int}},
         t_bytes,
         "Reads up to `size` bytes from stderr.",
         kInstance},
        {"write_stdin",
         {{"data", t_data}},
         t_int,
         "Writes bytes to stdin and returns the number written.",
         kInstance},
        {"close_stdin", {}, t_none, "Closes the stdin pipe.", kInstance},
        {"try_wait",
         {},
         t_optional_process_result,
         "Returns the result without waiting, or `None` while running.",
         kInstance},
        {"wait",
         {},
         t_process_result,
         "Waits until the process exits or its configured timeout fires.",
         kInstance},
        {"kill", {}, t_none, "Terminates and confirms the complete sandbox boundary.", kInstance},
        {"close",
         {},
         t_none,
         "Terminates the process if needed and releases its native streams.",
         kInstance},
        {"wait_for", {}, t_process_result, "Compatibility alias for `wait()`.", kInstance},
        enter(t_sandbox_process),
        exit_method(),
    },
    {__FILE__, __LINE__}};
const Submit<MethodBlockRecord> kSandboxProcessMethodsSubmit{&kSandboxProcessMethods};

// ProcessResult
const ClassRecord kProcessResult =
    plain_class("ProcessResult", "The result of a completed sandbox process.",
                {{"exit_code", t_optional_int,
                  "The exit code, or `None` when the OS reports signal-style termination."}});
// There is no method block for this class. The generator then finds an empty list for its identity
// and prints only the docstring and the exit_code property.
const Submit<ClassRecord> kProcessResultSubmit{&kProcessResult};

// WindowsSetup
const ClassRecord kWindowsSetup = plain_class("WindowsSetup", "Explicit Windows setup operations.");
const Submit<ClassRecord> kWindowsSetupSubmit{&kWindowsSetup};
// Every method here is static, so the stub shows them without self and they are called on the
// class. The quotes inside the status text are printed unescaped, because the generator escapes a
// quote only at the very end of a docstring or where three stand together.
const MethodBlockRecord kWindowsSetupMethods{
    "WindowsSetup",
    {},
    {},
    {},
    {
        {"is_supported", {}, t_bool, "Returns whether this interpreter runs on Windows.", kStatic},
        {"install",
         {},
         t_none,
         "Installs or reconciles the owner-scoped Windows boundary.",
         kStatic},
        {"status",
         {},
         t_str,
         "Returns `\"missing\"`, `\"stale\"`, or `\"ready\"` without provisioning.",
         kStatic},
        {"verify", {}, t_none, "Verifies the complete owner-scoped Windows setup.", kStatic},
        {"uninstall", {}, t_none, "Removes the owner-scoped Windows boundary.", kStatic},
    },
    {__FILE__, __LINE__}};
const Submit<MethodBlockRecord> kWindowsSetupMethodsSubmit{&kWindowsSetupMethods};

// PermissionRequest
const ClassRecord kPermissionRequest = plain_class(
    "PermissionRequest", "A structured, non-authoritative permission request for one launch plan.");
const Submit<ClassRecord> kPermissionRequestSubmit{&kPermissionRequest};
// There is no __new__ record; a request is obtained from Quillmere.permission_request. The
// local_ipc method names LocalIpcEndpoint, which is printed further down, and a stub file allows
// such a forward reference.
const MethodBlockRecord kPermissionRequestMethods{
    "PermissionRequest",
    {},
    {},
    {},
    {
        {"json",
         {},
         t_str,
         "Returns the stable JSON representation used by host adapters.",
         kInstance},
        {"tool_id", {}, t_str, "Returns the requesting tool identifier.", kInstance},
        {"tool_version", {}, t_str, "Returns the tool version.", kInstance},
        {"platform", {}, t_str, "Returns the selected platform.", kInstance},
        {"digest", {}, t_str, "Returns the request digest.", kInstance},
        {"grant_id",
         {},
         t_grant_id,
         "Returns the stable ID used by the persistent grant store.",
         kInstance},
        {"filesystem",
         {},
         t_filesystem,
         "Returns filesystem capabilities as `(operation, path)` pairs.",
         kInstance},
        {"network", {}, t_str_list, "Returns requested network endpoints.", kInstance},
        {"local_ipc",
         {},
         t_local_ipc_list,
         "Returns typed local-IPC endpoint declarations.",
         kInstance},
        {"close",
         {},
         t_none,
         "Releases the request and makes later operations fail closed.",
         kInstance},
        enter(t_permission_request),
        exit_method(),
    },
    {__FILE__, __LINE__}};
const Submit<MethodBlockRecord> kPermissionRequestMethodsSubmit{&kPermissionRequestMethods};

// LocalIpcEndpoint
const ClassRecord kLocalIpcEndpoint = plain_class(
    "LocalIpcEndpoint", "One typed local-IPC endpoint requested by a preflight plan.",
    {{"kind", t_str, "Stable endpoint kind: `unix_socket` or `windows_named_pipe`."},
     {"value", t_str, "Validated native endpoint value without the transport prefix."}});
// Kind and value are properties and there is no method block, so the two strings are read without
// parentheses.
const Submit<ClassRecord> kLocalIpcEndpointSubmit{&kLocalIpcEndpoint};

// GrantId
const ClassRecord kGrantId =
    plain_class("GrantId", "Stable identity of one exact permission request.");
const Submit<ClassRecord> kGrantIdSubmit{&kGrantId};
// The __str__ entry is an ordinary method record, and that is what puts it in the stub. The
// record's declares_str marker stays false and the generator does not read it. Its empty doc makes
// the body "..." on the same line.
const MethodBlockRecord kGrantIdMethods{
    "GrantId",
    {},
    {},
    {},
    {
        {"from_hex",
         {{"value", t_str}},
         t_grant_id,
         "Parses a stable hexadecimal grant ID.",
         kStatic},
        {"hex", {}, t_str, "Returns the canonical lowercase hexadecimal ID.", kInstance},
        {"__str__", {}, t_str, "", kInstance},
    },
    {__FILE__, __LINE__}};
const Submit<MethodBlockRecord> kGrantIdMethodsSubmit{&kGrantIdMethods};

// GrantPageCursor
const ClassRecord kGrantPageCursor =
    plain_class("GrantPageCursor", "Opaque cursor for one permission-store snapshot.");
const Submit<ClassRecord> kGrantPageCursorSubmit{&kGrantPageCursor};
// The two methods are counterparts: token gives a string and from_token turns such a string back
// into a cursor. The first is called on an instance, the second on the class.
const MethodBlockRecord kGrantPageCursorMethods{
    "GrantPageCursor",
    {},
    {},
    {},
    {
        {"token", {}, t_str, "Returns the opaque cursor token.", kInstance},
        {"from_token",
         {{"value", t_str}},
         t_grant_page_cursor,
         "Parses a cursor token returned by a previous page.",
         kStatic},
    },
    {__FILE__, __LINE__}};
const Submit<MethodBlockRecord> kGrantPageCursorMethodsSubmit{&kGrantPageCursorMethods};

// GrantSummary
const ClassRecord kGrantSummary =
    plain_class("GrantSummary", "Safe metadata for one persistent permission grant.",
                {{"id", t_grant_id, "Stable grant ID."},
                 {"tool_id", t_str, "Tool identifier."},
                 {"tool_version", t_str, "Tool version."},
                 {"platform", t_str, "Target platform."},
                 {"architecture", t_str, "Target architecture."},
                 {"scope", t_str, "Grant scope."},
                 {"issued_at", t_int, "Issuance timestamp."},
                 {"expires_at", t_optional_int, "Optional expiration timestamp."}});
// The properties are printed in the order of this list. The id is declared as GrantId, not str, so
// it can be passed straight to PermissionStore.revoke; expires_at is Optional while issued_at is
// not.
const Submit<ClassRecord> kGrantSummarySubmit{&kGrantSummary};

// GrantPage
const ClassRecord kGrantPage = plain_class(
    "GrantPage", "One bounded page of persistent-grant metadata.",
    {{"entries", t_grant_summary_list, "Page entries."},
     {"next_cursor", t_optional_grant_page_cursor, "Cursor for the next page, if any."}});
// The type of next_cursor is the one that list_page accepts for its cursor, None included. A
// caller must stop at None, because passing it on equals the default, which is a call without a
// cursor.
const Submit<ClassRecord> kGrantPageSubmit{&kGrantPage};

// RevokeResult
const ClassRecord kRevokeResult =
    plain_class("RevokeResult", "Result of removing one persistent grant.");
const Submit<ClassRecord> kRevokeResultSubmit{&kRevokeResult};
// The result is declared as plain str, so a type checker does not know the two values named in the
// docstring and cannot catch a misspelt comparison.
const MethodBlockRecord kRevokeResultMethods{
    "RevokeResult",
    {},
    {},
    {},
    {
        {"value", {}, t_str, "Returns `revoked` or `not-found`.", kInstance},
        {"__str__", {}, t_str, "", kInstance},
    },
    {__FILE__, __LINE__}};
const Submit<MethodBlockRecord> kRevokeResultMethodsSubmit{&kRevokeResultMethods};

// PermissionGrant
const ClassRecord kPermissionGrant =
    plain_class("PermissionGrant", "An opaque trusted-host approval for a permission request.");
const Submit<ClassRecord> kPermissionGrantSubmit{&kPermissionGrant};
// Here expires_at is a method and needs parentheses, whereas GrantSummary declares a property of
// the same name. As with requests, there is no __new__ record: grants come from
// PermissionApprover.approve or PermissionStore.get.
const MethodBlockRecord kPermissionGrantMethods{
    "PermissionGrant",
    {},
    {},
    {},
    {
        {"request_digest",
         {},
         t_str,
         "Returns the digest of the request this grant authorizes.",
         kInstance},
        {"scope",
         {},
         t_str,
         "Returns the grant lifetime as `launch`, `session`, or `persistent`.",
         kInstance},
        {"expires_at",
         {},
         t_optional_int,
         "Returns the optional Unix expiration timestamp.",
         kInstance},
        {"close",
         {},
         t_none,
         "Releases the grant and makes later operations fail closed.",
         kInstance},
        enter(t_permission_grant),
        exit_method(),
    },
    {__FILE__, __LINE__}};
const Submit<MethodBlockRecord> kPermissionGrantMethodsSubmit{&kPermissionGrantMethods};

// PermissionApprover
const ClassRecord kPermissionApprover =
    plain_class("PermissionApprover", "Trusted host capability that can issue an opaque grant.");
const Submit<ClassRecord> kPermissionApproverSubmit{&kPermissionApprover};
// The scope default is printed as "...", the stub convention for a default that exists but is not
// spelled out, so a reader sees that it may be omitted but not its value. The constructor takes
// nothing beyond cls.
const MethodBlockRecord kPermissionApproverMethods{
    "PermissionApprover",
    {},
    {},
    {},
    {
        {"__new__", {}, t_permission_approver, "", kConstructor},
        {"approve",
         {{"request", t_permission_request},
          with_default("scope", t_str, "..."),
          with_default("expires_at", t_optional_int, "None")},
         t_permission_grant,
         "Approves the complete request through the trusted host capability.",
         kInstance},
    },
    {__FILE__, __LINE__}};
const Submit<MethodBlockRecord> kPermissionApproverMethodsSubmit{&kPermissionApproverMethods};

// PermissionStore
const ClassRecord kPermissionStore =
    plain_class("PermissionStore", "Host-owned persistent permission grant store.");
const Submit<ClassRecord> kPermissionStoreSubmit{&kPermissionStore};
// The open method and __new__ share one signature and docstring and have to be edited together.
// Both take the path without a default, and path() hands it back as pathlib.Path. In put, the
// grant comes before the request, and neither may be omitted. The page_size default is shown only
// as "...", so its value is not visible here.
const MethodBlockRecord kPermissionStoreMethods{
    "PermissionStore",
    {},
    {},
    {},
    {
        {"open",
         {{"path", t_path_like}},
         t_permission_store,
         "Opens a host-owned permission store at an absolute path.",
         kStatic},
        {"__new__",
         {{"path", t_path_like}},
         t_permission_store,
         "Opens a host-owned permission store at an absolute path.",
         kConstructor},
        {"path", {}, t_path, "Returns the configured store path.", kInstance},
        {"get",
         {{"request", t_permission_request}},
         t_optional_permission_grant,
         "Returns a valid persisted grant for the exact request, if present.",
         kInstance},
        {"put",
         {{"grant", t_permission_grant}, {"request", t_permission_request}},
         t_none,
         "Persists a persistent grant after validating it against the request.",
         kInstance},
        {"list_page",
         {with_default("page_size", t_int, "..."),
          with_default("cursor", t_optional_grant_page_cursor, "None")},
         t_grant_page,
         "Lists one bounded page of safe persistent-grant summaries.",
         kInstance},
        {"revoke",
         {{"id", t_grant_id}},
         t_revoke_result,
         "Revokes one persistent grant for future launches.",
         kInstance},
        {"revoke_all",
         {},
         t_none,
         "Revokes all persistent grants while retaining the store file.",
         kInstance},
        {"close",
         {},
         t_none,
         "Releases the store and makes later operations fail closed.",
         kInstance},
        enter(t_permission_store),
        exit_method(),
    },
    {__FILE__, __LINE__}};
const Submit<MethodBlockRecord> kPermissionStoreMethodsSubmit{&kPermissionStoreMethods};

// The module function.
const FunctionRecord kNativeTarget{"native_target", {}, t_str, "", kModule, {__FILE__, __LINE__}};
// Functions have a list of their own, so this one is printed between the final classes and the
// exceptions wherever it stands in this file. With no parameters and an empty doc it becomes def
// native_target() -> builtins.str: ... at module level.
const Submit<FunctionRecord> kNativeTargetSubmit{&kNativeTarget};

// The exception types, each a record and its submission, in the list's
// order; the base's annotation is a function of its own per type.
Annotation exception_base(std::string_view base) {
  // The base is compared by its text. "Exception" becomes builtins.Exception; any other name is
  // taken for a class of this module and printed bare, so a different built-in base would need a
  // case of its own here.
  return base == "Exception" ? t_exception() : module_class(base);
}
// Each use defines a base function, a record and its submission, with the type's name pasted into
// all three to keep them distinct. An entry Name with base Exception gives t_base_of_Name,
// kExceptionName and kExceptionSubmitName. The base has to be fixed in a function because the
// record's pointer cannot carry an argument.
#define QM_EXCEPTION_RECORD(Name, base, doc)                                          \
  Annotation t_base_of_##Name() { return exception_base(#base); }                     \
  const ClassRecord kException##Name = exception_class(#Name, doc, t_base_of_##Name); \
  const Submit<ClassRecord> kExceptionSubmit##Name{&kException##Name};
// Expands the macro once for each entry of the list, so the order of the entries is the order in
// which the exceptions are submitted and printed. A new entry there reaches the stub without a
// change in this file.
QM_PYTHON_EXCEPTION_TYPES(QM_EXCEPTION_RECORD)
#undef QM_EXCEPTION_RECORD

}  // namespace
}  // namespace quillmere::python::stub
