// The share table of the process.
#include "win32/standin/share_table.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "win32/standin/file_host.h"

namespace quillmere::win32::standin {
namespace {

struct ShareEntry {
  const FileObject* owner;
  DWORD access;
  DWORD share;
};

std::mutex g_share_mutex;
std::unordered_map<FileIdentity, std::vector<ShareEntry>>& share_table() {
  static auto* table = new std::unordered_map<FileIdentity, std::vector<ShareEntry>>();
  return *table;
}


bool conflicts(DWORD access, DWORD other_share) {
  return ((access & kReadAccess) && !(other_share & FILE_SHARE_READ)) ||
         ((access & kWriteAccess) && !(other_share & FILE_SHARE_WRITE)) ||
         ((access & DELETE) && !(other_share & FILE_SHARE_DELETE));
}


}  // namespace

Win32Result<void> register_share(const FileObject* owner, const FileIdentity& identity,
                                 DWORD access, DWORD share) {
  std::lock_guard lock(g_share_mutex);
  auto& entries = share_table()[identity];
  // An open without data or delete access is not subject to share modes,
  // and it restricts no later open.
  if (!(access & (kReadAccess | kWriteAccess | DELETE))) {
    entries.push_back({owner, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE});
    return {};
  }
  for (const ShareEntry& entry : entries) {
    if (conflicts(access, entry.share) || conflicts(entry.access, share)) {
      return Err(ERROR_SHARING_VIOLATION);
    }
  }
  entries.push_back({owner, access, share});
  return {};
}

void unregister_share(const FileObject* owner, const FileIdentity& identity) {
  std::lock_guard lock(g_share_mutex);
  auto found = share_table().find(identity);
  if (found == share_table().end()) return;
  auto& entries = found->second;
  std::erase_if(entries, [&](const ShareEntry& entry) { return entry.owner == owner; });
  if (entries.empty()) share_table().erase(found);
}

Win32Result<void> check_delete_sharing(const FileIdentity& identity, const FileObject* except) {
  std::lock_guard lock(g_share_mutex);
  auto found = share_table().find(identity);
  if (found == share_table().end()) return {};
  for (const ShareEntry& entry : found->second) {
    if (entry.owner != except && !(entry.share & FILE_SHARE_DELETE)) {
      return Err(ERROR_SHARING_VIOLATION);
    }
  }
  return {};
}

bool is_open_in_process(const FileIdentity& identity) {
  std::lock_guard lock(g_share_mutex);
  return share_table().count(identity) != 0;
}

}  // namespace quillmere::win32::standin
