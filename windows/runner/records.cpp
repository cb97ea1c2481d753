/*
 * Turns the runner's enumerations and failure record into text, and compares the account a spawn
 * request names with the one in use. JSON names are read from the enum tables by enumerator value,
 * and diagnostic names are derived from those same tables, so one list per enum feeds both. The
 * failure's debug text is then put together from the diagnostic names.
 */
#include "windows/runner/records.h"

#include <array>
#include <cctype>
#include <span>

#include "base/quote.h"
#include "windows/runner/records_json.h"

namespace quillmere::windows::runner {
namespace {

template <class E>
constexpr std::span<const std::string_view> names_of() {
  return enum_names<E>();
}

// Names are looked up by enumerator value, so a table shorter than its enum would be read past the
// end. Termination is 6, so seven names are required here. An enumerator added after the last one
// must also take its place in this check.
static_assert(names_of<RunnerStage>().size() ==
              static_cast<std::size_t>(RunnerStage::Termination) + 1);
static_assert(names_of<RunnerFailureCode>().size() ==
              static_cast<std::size_t>(RunnerFailureCode::BootstrapHandleTransfer) + 1);

// "requested_account_mismatch" -> "RequestedAccountMismatch".
std::string diagnostic_of(std::string_view json) {
  std::string out;
  bool start = true;
  for (char c : json) {
    if (c == '_') {
      start = true;
      continue;
    }
    out += start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    start = false;
  }
  return out;
}

template <class E>
std::string_view diagnostic_of_value(E value) {
  // Built on first use, once per enum type, and kept until the program ends, so the returned views
  // stay valid after the call.
  static const auto kNames = [] {
    std::array<std::string, names_of<E>().size()> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = diagnostic_of(names_of<E>()[i]);
    return out;
  }();
  return kNames[static_cast<std::size_t>(value)];
}

}  // namespace

std::string_view json_name(SandboxAccountKind value) {
  return names_of<SandboxAccountKind>()[static_cast<std::size_t>(value)];
}
std::string_view json_name(RunnerStage value) {
  return names_of<RunnerStage>()[static_cast<std::size_t>(value)];
}
std::string_view json_name(RunnerFailureCode value) {
  return names_of<RunnerFailureCode>()[static_cast<std::size_t>(value)];
}
std::string_view diagnostic_name(SandboxAccountKind value) { return diagnostic_of_value(value); }
std::string_view diagnostic_name(RunnerStage value) { return diagnostic_of_value(value); }
std::string_view diagnostic_name(RunnerFailureCode value) { return diagnostic_of_value(value); }

void serialize_utf16_array(std::u16string_view units, json::Writer& out) {
  out.begin_array();
  // Surrogates are not paired or checked: 0xD800 is written as 55296.
  for (char16_t unit : units) out.unsigned_integer(static_cast<std::uint16_t>(unit));
  out.end_array();
}

std::string native_code_debug(std::optional<std::uint32_t> native_code) {
  if (!native_code) return "None";
  return "Some(" + std::to_string(*native_code) + ")";
}

std::string WindowsRunnerFailure::debug() const {
  std::string out = "WindowsRunnerFailure { stage: ";
  out += diagnostic_name(stage);
  out += ", code: ";
  out += diagnostic_name(code);
  out += ", native_code: ";
  out += native_code_debug(native_code);
  out += ", detail: ";
  out += quoted(detail);
  out += " }";
  return out;
}

std::optional<WindowsRunnerFailure> check_requested_account(const RunnerSpawnRequest& request,
                                                            SandboxAccountKind runs_as) {
  if (request.account == runs_as) return std::nullopt;
  return WindowsRunnerFailure{
      .stage = RunnerStage::Request,
      .code = RunnerFailureCode::RequestedAccountMismatch,
      .native_code = std::nullopt,
      .detail = "spawn request selected a different provisioned account",
  };
}

}  // namespace quillmere::windows::runner
