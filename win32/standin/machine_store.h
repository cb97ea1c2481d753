// The stores of machine state: each is one small file under the machine root
// ("<machine root>/<name>"), read without a lock (it is only ever replaced
// whole by a rename) and changed under its own lock file ("<name>.lock"),
// taken by every process of the machine, and rewritten durably only when a
// change asks for it.
//
//   QM_RETURN_IF_ERROR(update_json_store<RegistryStore>("registry",
//       [&](RegistryStore& store) -> Win32Result<bool> {
//         ...edit store...
//         return true;  // write it back
//       }));
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/function_ref.h"
#include "base/json_record.h"
#include "win32/error.h"
#include "win32/fork_safe_mutex.h"

namespace quillmere::win32::standin {

// The store's text; empty when the store does not exist yet.
Win32Result<std::string> read_machine_store(std::string_view name);

// Reads the text under the store's exclusive lock (serialised within the
// process as well), lets `change` edit it and replaces the file durably when
// it returns true. The lock is held until the new file is in place, so no
// change of another process is lost.
Win32Result<void> update_machine_store(std::string_view name,
                                       FunctionRef<Win32Result<bool>(std::string&)> change);

// The same for a store that holds one JSON record (base/json_record.h): an
// absent or empty store reads as the record's defaults, a store that does not
// parse is ERROR_INVALID_DATA.
template <class Record>
Win32Result<Record> parse_json_store(const std::string& text) {
  if (text.empty()) return Record{};
  auto record = json::from_json<Record>(text);
  if (!record) return Err(ERROR_INVALID_DATA);
  return std::move(*record);
}

// The last text of each record type parsed by read_json_store, with its
// record. The filtering platform's and the firewall's stores are read once
// a call, a launch's read-back of them a score of times, and the same text
// is parsed to the same record. Made at load (win32/fork_safe_mutex.h).
template <class Record>
struct ParsedStore {
  ForkSafeMutex mutex;
  std::string text;  // guarded
  Record record;     // guarded
};
template <class Record>
inline ParsedStore<Record>& g_parsed_store = *new ParsedStore<Record>();

template <class Record>
Win32Result<Record> read_json_store(std::string_view name) {
  QM_ASSIGN_OR_RETURN(std::string text, read_machine_store(name));
  ParsedStore<Record>& last = g_parsed_store<Record>;
  {
    std::lock_guard lock(last.mutex);
    if (!text.empty() && text == last.text) return last.record;
  }
  QM_ASSIGN_OR_RETURN(Record record, parse_json_store<Record>(text));
  std::lock_guard lock(last.mutex);
  last.text = std::move(text);
  last.record = record;
  return record;
}

template <class Record>
Win32Result<void> update_json_store(std::string_view name,
                                    FunctionRef<Win32Result<bool>(Record&)> change) {
  return update_machine_store(name, [&](std::string& text) -> Win32Result<bool> {
    QM_ASSIGN_OR_RETURN(Record record, parse_json_store<Record>(text));
    QM_ASSIGN_OR_RETURN(bool changed, change(record));
    if (changed) text = json::to_json(record, json::Style::kPretty);
    return changed;
  });
}

}  // namespace quillmere::win32::standin
