/*
 * Checks the texts of capabilities and keeps the three lists of a set. The make functions test a
 * path or endpoint and wrap it unchanged, or return an invalid_capability error. The with_
 * functions take the set by value, place one entry through a shared insert and hand the set back,
 * so a caller moves its set in and assigns the result. The subset test goes list by list and
 * relies on no order in either set.
 */
#include "permissions/permission_set.h"

#include <algorithm>

#include "base/unicode.h"
#include "base/utf8.h"

namespace quillmere::permissions {
namespace {

// Appends entry unless an equal one is held and sorts the list again. A
// list the inserts built is sorted already, so the entry goes straight to
// its place; one read back from a store file may not be.
template <class T>
void insert_sorted(std::vector<T>& list, T entry) {
  // A linear search, since the list may be unsorted at this point. A duplicate returns before any
  // sorting, so an unsorted list then stays as it was.
  if (std::find(list.begin(), list.end(), entry) != list.end()) return;
  if (std::is_sorted(list.begin(), list.end())) {
    // std::move is only a cast here, so entry is still whole when upper_bound reads it, whichever
    // argument is evaluated first.
    list.insert(std::upper_bound(list.begin(), list.end(), entry), std::move(entry));
    return;
  }
  list.push_back(std::move(entry));
  std::stable_sort(list.begin(), list.end());
}

template <class T>
bool all_found(const std::vector<T>& entries, const std::vector<T>& in) {
  if (entries.empty()) return true;
  // Neither list need be sorted (a set read from a store is kept as read).
  std::vector<const T*> sorted;
  // Sorting pointers leaves the caller's list untouched and copies no strings.
  sorted.reserve(in.size());
  for (const T& entry : in) sorted.push_back(&entry);
  std::sort(sorted.begin(), sorted.end(), [](const T* a, const T* b) { return *a < *b; });
  return std::all_of(entries.begin(), entries.end(), [&](const T& entry) {
    auto at = std::lower_bound(sorted.begin(), sorted.end(), &entry,
                               [](const T* a, const T* b) { return *a < *b; });
    // lower_bound stops at the first entry not less than the one sought, which may be a greater
    // one: b sought in {a, c} stops at c, so equality is tested too.
    return at != sorted.end() && **at == entry;
  });
}

}  // namespace

std::string_view text_of(FilesystemAccess access) { return enum_text(access); }

bool is_valid_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
  // The loop has no step of its own: next_or_replacement moves i past what it decodes. The first
  // character that is not white space ends the loop, so a NUL behind it would go unseen without
  // the search above.
  for (std::size_t i = 0; i < text.size();) {
    if (!unicode::is_white_space(utf8::next_or_replacement(text, i))) return true;
  }
  return false;
}

bool is_valid_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

Result<FilesystemCapability, PermissionModelError> FilesystemCapability::make(
    FilesystemAccess operation, std::string path) {
  if (!is_valid_text(path))
    return Err(PermissionModelError::invalid_capability(std::string(kInvalidFilesystemPath)));
  return FilesystemCapability{operation, std::move(path)};
}

Result<NetworkCapability, PermissionModelError> NetworkCapability::make(std::string endpoint) {
  if (!is_valid_text(endpoint))
    return Err(PermissionModelError::invalid_capability(std::string(kInvalidNetworkEndpoint)));
  return NetworkCapability{std::move(endpoint)};
}

PermissionSet PermissionSet::with_filesystem(PermissionSet set, FilesystemCapability entry) {
  insert_sorted(set.filesystem, std::move(entry));
  return set;
}

PermissionSet PermissionSet::with_network(PermissionSet set, NetworkCapability entry) {
  insert_sorted(set.network, std::move(entry));
  return set;
}

PermissionSet PermissionSet::with_child_process(PermissionSet set, ProcessCapability entry) {
  insert_sorted(set.child_processes, std::move(entry));
  return set;
}

bool PermissionSet::is_subset_of(const PermissionSet& other) const {
  return all_found(filesystem, other.filesystem) && all_found(network, other.network) &&
         all_found(child_processes, other.child_processes);
}

}  // namespace quillmere::permissions
