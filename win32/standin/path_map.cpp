/*
 * Translates Win32 path strings into host paths and back. parse_windows_path picks a parser by
 * prefix and reduces the text to a drive letter with a list of components, or to a pipe name,
 * without looking the named object up. resolve_path then matches that list against the disk, exact
 * names first and names equal but for case after, and reports a missing object in the result
 * rather than as an error. to_windows_path goes the other way, and relative paths depend on it to
 * express the host's working directory. Z: stands for the host's root and C: for the machine
 * root's drive directory; other letters are refused.
 */
#include "win32/standin/path_map.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "base/native_string.h"
#include "base/unicode.h"
#include "win32/standin/machine_root.h"

namespace quillmere::win32::standin {
namespace {

bool is_separator(char16_t c) { return c == u'\\' || c == u'/'; }

bool is_drive_letter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

char16_t upper_ascii(char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; }

// Serves the fixed words of path prefixes only; names on disk are compared through fold, which
// also covers letters outside ASCII.
bool equals_ascii_insensitive(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper_ascii(a[i]) != upper_ascii(b[i])) return false;
  }
  return true;
}

// Characters NTFS refuses in a name.
bool valid_name(std::u16string_view name) {
  // An empty name passes, so callers deal with emptiness themselves.
  for (char16_t c : name) {
    if (c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' ||
        c == u'*' || c == u'/' || c == u'\\') {
      return false;
    }
  }
  return true;
}

// Appends a name's host bytes; ASCII, the common case, is copied unit by
// unit.
void append_host_bytes(std::string& out, std::u16string_view units) {
  for (char16_t c : units) {
    if (c >= 0x80) {
      // The loop has only scanned so far and appended nothing, so the whole name is converted
      // here, not just the part from this unit on.
      out += NativeString::from_utf16(units).wtf8();
      return;
    }
  }
  out.append(units.begin(), units.end());
}

std::string to_host_bytes(std::u16string_view units) {
  std::string out;
  append_host_bytes(out, units);
  return out;
}

// Has no failure result: bytes that from_wtf8 rejects go through the plain NativeString
// constructor instead.
std::u16string from_host_bytes(std::string_view bytes) {
  if (auto native = NativeString::from_wtf8(bytes)) return native->to_utf16();
  return NativeString(bytes).to_utf16();
}

// The NTFS comparison of names: each code point by its simple upper case.
std::u16string fold(std::u16string_view name) {
  std::u16string out;
  out.reserve(name.size());
  // An unpaired surrogate has no upper case and stays as it is.
  for_each_code_point(name, [&](char32_t c) { append_utf16(out, unicode::simple_upper(c)); });
  return out;
}

// Splits the part of a path below its root and applies the Win32 lexical
// rules: both separators, "." dropped, ".." back to the root at most, and
// the trailing dots and spaces of a final segment removed.
Win32Result<void> append_normalised(std::vector<std::u16string>& components,
                                    std::u16string_view rest, bool& trailing) {
  // `components` may already hold the current directory, and ".." can climb out of it: {a, b} with
  // "..\c." drops b, strips the dot and gives {a, c}. After an error the list may be partly
  // extended.
  std::size_t start = 0;
  std::vector<std::u16string_view> segments;
  // Runs one step past the end so that the last segment is stored without a separator after it.
  // With "a.\" that last segment is the empty one, so "a." is not final and keeps its dot.
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || is_separator(rest[i])) {
      segments.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  trailing = !rest.empty() && is_separator(rest.back());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::u16string segment(segments[i]);
    bool last = i + 1 == segments.size();
    // Leading and doubled separators give empty segments; dropping them lets callers pass a rest
    // that still begins with its separator.
    if (segment == u"." || segment.empty()) continue;
    if (segment == u"..") {
      if (!components.empty()) components.pop_back();
      continue;
    }
    if (last) {
      while (!segment.empty() && (segment.back() == u'.' || segment.back() == u' ')) {
        segment.pop_back();
      }
      // A final segment of dots or spaces alone, such as "...", is stripped to nothing and adds no
      // component.
      if (segment.empty()) continue;
    }
    if (!valid_name(segment)) return Err(ERROR_INVALID_NAME);
    components.push_back(std::move(segment));
  }
  return {};
}

// Relies on to_windows_path returning a letter, a colon and a backslash first, so that index 0 and
// substr(3) are in range. The trailing flag is local because it describes the directory, not the
// path being parsed.
Win32Result<ParsedWindowsPath> current_directory_path() {
  char buffer[4096];
  if (!::getcwd(buffer, sizeof buffer)) return Err(ERROR_PATH_NOT_FOUND);
  std::u16string windows = to_windows_path(buffer);
  ParsedWindowsPath parsed;
  parsed.drive = windows[0];
  bool trailing = false;
  QM_RETURN_IF_ERROR(
      append_normalised(parsed.components, std::u16string_view(windows).substr(3), trailing));
  return parsed;
}

// `rest` is empty or starts with a separator; empty means the root, as for "\\.\C:".
Win32Result<ParsedWindowsPath> drive_path(char16_t letter, std::u16string_view rest) {
  char16_t drive = upper_ascii(letter);
  if (drive != u'C' && drive != u'Z') return Err(ERROR_PATH_NOT_FOUND);
  ParsedWindowsPath parsed;
  parsed.drive = drive;
  QM_RETURN_IF_ERROR(append_normalised(parsed.components, rest, parsed.trailing_separator));
  return parsed;
}

// Takes the text after "\\?\" literally: only a backslash separates, "." and ".." are errors
// instead of steps, and trailing dots and spaces stay. "C:\a.\b" gives {"a.", "b"}, while "C:\a/b"
// is refused because of the slash.
Win32Result<ParsedWindowsPath> parse_verbatim(std::u16string_view rest) {
  auto literal_components = [](std::u16string_view text,
                               ParsedWindowsPath& parsed) -> Win32Result<void> {
    if (text.empty()) return {};
    // Only one trailing backslash is taken off; a second one leaves an empty name, which the loop
    // refuses.
    if (text.back() == u'\\') {
      parsed.trailing_separator = true;
      text.remove_suffix(1);
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || text[i] == u'\\') {
        std::u16string_view name = text.substr(start, i - start);
        if (name.empty() || name == u"." || name == u".." || !valid_name(name)) {
          return Err(ERROR_INVALID_NAME);
        }
        parsed.components.emplace_back(name);
        start = i + 1;
      }
    }
    return {};
  };
  if (rest.size() >= 4 && equals_ascii_insensitive(rest.substr(0, 4), u"UNC\\")) {
    return Err(ERROR_BAD_NETPATH);
  }
  if (rest.size() >= 5 && equals_ascii_insensitive(rest.substr(0, 5), u"pipe\\")) {
    ParsedWindowsPath parsed;
    parsed.kind = ParsedWindowsPath::Kind::Pipe;
    // The rest stays one component, unchecked and with any separators in it; resolve_path makes it
    // a single host name.
    parsed.components.emplace_back(rest.substr(5));
    return parsed;
  }
  if (rest.size() >= 2 && is_drive_letter(rest[0]) && rest[1] == u':' &&
      (rest.size() == 2 || rest[2] == u'\\')) {
    char16_t drive = upper_ascii(rest[0]);
    if (drive != u'C' && drive != u'Z') return Err(ERROR_PATH_NOT_FOUND);
    ParsedWindowsPath parsed;
    parsed.drive = drive;
    // "C:" has size 2 and "C:\" size 3. Both are the root with no components, and only the second
    // counts as having a trailing separator.
    if (rest.size() > 3) {
      QM_RETURN_IF_ERROR(literal_components(rest.substr(3), parsed));
    }
    if (rest.size() == 3) parsed.trailing_separator = true;
    return parsed;
  }
  return Err(ERROR_BAD_PATHNAME);
}

// Unlike the verbatim form, a drive path here gets the usual normalisation. Device names other
// than pipes and drives are reported as not found.
Win32Result<ParsedWindowsPath> parse_device(std::u16string_view rest) {
  if (rest.empty()) return Err(ERROR_BAD_PATHNAME);
  if (rest.size() >= 5 && equals_ascii_insensitive(rest.substr(0, 4), u"pipe") &&
      is_separator(rest[4])) {
    ParsedWindowsPath parsed;
    parsed.kind = ParsedWindowsPath::Kind::Pipe;
    std::u16string name(rest.substr(5));
    if (name.empty()) return Err(ERROR_BAD_PATHNAME);
    parsed.components.push_back(std::move(name));
    return parsed;
  }
  if (rest.size() >= 2 && is_drive_letter(rest[0]) && rest[1] == u':' &&
      (rest.size() == 2 || is_separator(rest[2]))) {
    return drive_path(rest[0], rest.substr(2));
  }
  return Err(ERROR_FILE_NOT_FOUND);
}

// Follows links, so a link to a directory counts as one; the lstat existence checks elsewhere also
// accept a dangling link.
bool host_is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The one name in an open directory equal to `name` without regard to case
// (the smallest, should a case-sensitive directory hold several). The
// entries are read straight from the descriptor: a directory stream would
// look at the directory once more first.
std::optional<std::string> find_folded(int directory, std::u16string_view name) {
  // Reads on from the descriptor's current position, so it needs a freshly opened directory to see
  // all the entries.
  std::u16string wanted = fold(name);
  std::optional<std::string> found;
  constexpr std::size_t kBufferSize = 32768;
  // Storage from new char[] is aligned for ordinary objects, which the cast to dirent64 below
  // needs.
  std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  while (true) {
    ssize_t n = ::getdents64(directory, buffer.get(), kBufferSize);
    // A read error ends the scan like the end of the directory, and the best match so far is
    // returned.
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer.get() + at);
      // Advances before the `continue` statements below, which would otherwise look at the same
      // entry forever.
      at += entry->d_reclen;
      std::string_view candidate(entry->d_name);
      if (candidate == "." || candidate == "..") continue;
      auto native = NativeString::from_wtf8(candidate);
      if (!native) continue;
      // The scan goes on after a match so that the answer does not depend on listing order: with
      // "readme" and "README" both present, "ReadMe" finds "README", since 'R' sorts before 'r'.
      if (fold(native->to_utf16()) == wanted && (!found || candidate < *found)) {
        found = std::string(candidate);
      }
    }
  }
  return found;
}

// O_DIRECTORY makes the open fail with ENOTDIR on anything else, and resolve_path reads that
// errno.
int open_directory(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
}

// The on-disk name in `directory` for `name`: the exact name when it exists,
// else the one name equal to it without regard to case.
std::optional<std::string> find_entry(const std::string& directory, std::u16string_view name) {
  std::string exact = to_host_bytes(name);
  struct stat st;
  std::string base = directory == "/" ? "" : directory;
  // The full scan is paid for only when the exact name is missing.
  if (::lstat((base + "/" + exact).c_str(), &st) == 0) return exact;
  int fd = open_directory(directory);
  // A directory that cannot be opened counts as holding no match.
  if (fd < 0) return std::nullopt;
  std::optional<std::string> found = find_folded(fd, name);
  ::close(fd);
  return found;
}

std::string join(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

}  // namespace

Win32Result<ParsedWindowsPath> parse_windows_path(std::u16string_view path) {
  if (path.empty()) return Err(ERROR_PATH_NOT_FOUND);
  if (path.find(u'\0') != std::u16string_view::npos) return Err(ERROR_INVALID_NAME);
  // Tested before the other double-separator forms, as the last of them would match it too. Only
  // backslashes qualify: "//?/C:/a" falls through to ERROR_BAD_NETPATH.
  if (path.size() >= 4 && path.substr(0, 4) == u"\\\\?\\") return parse_verbatim(path.substr(4));
  if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) && path[2] == u'.' &&
      is_separator(path[3])) {
    return parse_device(path.substr(4));
  }
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    return Err(ERROR_BAD_NETPATH);
  }
  if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == u':') {
    if (path.size() >= 3 && is_separator(path[2])) return drive_path(path[0], path.substr(2));
    // Drive-relative: against the current directory when it is on that drive.
    char16_t drive = upper_ascii(path[0]);
    if (drive != u'C' && drive != u'Z') return Err(ERROR_PATH_NOT_FOUND);
    QM_ASSIGN_OR_RETURN(ParsedWindowsPath parsed, current_directory_path());
    // No current directory is kept per drive. With "C:\work" current, "C:a" becomes {work, a}, but
    // "Z:a" starts at the root of Z: and becomes {a}.
    if (parsed.drive != drive) {
      parsed.drive = drive;
      parsed.components.clear();
    }
    QM_RETURN_IF_ERROR(
        append_normalised(parsed.components, path.substr(2), parsed.trailing_separator));
    return parsed;
  }
  QM_ASSIGN_OR_RETURN(ParsedWindowsPath parsed, current_directory_path());
  if (is_separator(path[0])) parsed.components.clear();  // rooted on the current drive
  QM_RETURN_IF_ERROR(append_normalised(parsed.components, path, parsed.trailing_separator));
  return parsed;
}

// Tries three lookups, cheapest first: the whole path as written, one scan of the parent as
// written, then a walk from the drive's root. Errors come only from parsing or from drive_c();
// callers learn of a missing object from `exists` and `parent_exists`.
Win32Result<HostPath> resolve_path(std::u16string_view windows_path) {
  QM_ASSIGN_OR_RETURN(ParsedWindowsPath parsed, parse_windows_path(windows_path));
  HostPath result;
  result.trailing_separator = parsed.trailing_separator;
  if (parsed.kind == ParsedWindowsPath::Kind::Pipe) {
    result.is_pipe = true;
    result.parent = machine_root() + "/pipe";
    std::u16string name = parsed.components.empty() ? u"" : parsed.components[0];
    for (char16_t& c : name) {
      if (c == u'\\' || c == u'/') c = u'\x2215';  // keep a pipe name one host name
    }
    result.name = to_host_bytes(name);
    result.name_as_written = result.name;
    result.path = result.parent + "/" + result.name;
    result.parent_exists = host_is_directory(result.parent);
    struct stat st;
    result.exists = ::lstat(result.path.c_str(), &st) == 0;
    return result;
  }
  std::string current("/");
  if (parsed.drive == u'C') {
    QM_ASSIGN_OR_RETURN(current, drive_c());
  }
  // A root has no parent or name to fill in, and is taken to exist without a look at the disk.
  if (parsed.components.empty()) {
    result.path = current;
    result.exists = true;
    result.parent_exists = true;
    result.is_root = true;
    return result;
  }
  // An object found under the path as written is what the walk below finds
  // too (the exact name wins at every level): one look instead of two per
  // component.
  {
    std::string exact = current;
    std::size_t parent_size = 0;
    for (const std::u16string& component : parsed.components) {
      // Ends up as the length before the last component: from "/c" with {a, b}, `exact` is
      // "/c/a/b" and the size 4, which cuts out the parent "/c/a".
      parent_size = exact.size();
      if (exact != "/") exact += '/';
      append_host_bytes(exact, component);
    }
    std::string parent = exact.substr(0, parent_size);
    struct stat st;
    if (::lstat(exact.c_str(), &st) == 0) {
      result.parent = std::move(parent);
      result.parent_exists = true;
      result.name_as_written = to_host_bytes(parsed.components.back());
      result.name = result.name_as_written;
      result.exists = true;
      // Only this branch fills `found`. It comes from lstat, so for a link it describes the link
      // itself.
      result.found = st;
      result.path = std::move(exact);
      return result;
    }
    // The directory as written exists, so the walk would find each ancestor
    // under its exact name: only the last name is left to look for (a new
    // name's common case). Its open says that it is a directory; one the
    // host lets us look at but not read has no entries to match.
    int directory = open_directory(parent);
    // ENOENT and ENOTDIR mean that the parent does not exist as written, perhaps only because of
    // case, so those go on to the walk. After other failures, such as a missing read permission,
    // stat decides.
    if (directory >= 0 || (errno != ENOENT && errno != ENOTDIR &&
                           ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
      const std::u16string& last = parsed.components.back();
      std::optional<std::string> on_disk;
      if (directory >= 0) {
        on_disk = find_folded(directory, last);
        ::close(directory);
      }
      result.name_as_written = to_host_bytes(last);
      // Without a match the name as written is kept, so that `path` is where a new object would
      // go.
      result.name = on_disk ? *on_disk : result.name_as_written;
      result.exists = on_disk.has_value();
      result.parent_exists = true;
      // Must come before `parent` is moved from on the next line.
      result.path = join(parent, result.name);
      result.parent = std::move(parent);
      return result;
    }
  }
  // Once a component is missing or is no directory, the rest is appended as written without
  // further lookups. If "/c" holds only the directory "Docs", then "docs\new\f" gives
  // "/c/Docs/new/f" with both `exists` and `parent_exists` false.
  bool parent_ok = true;
  for (std::size_t i = 0; i < parsed.components.size(); ++i) {
    const std::u16string& component = parsed.components[i];
    bool last = i + 1 == parsed.components.size();
    std::optional<std::string> on_disk =
        parent_ok ? find_entry(current, component) : std::optional<std::string>();
    if (last) {
      result.parent = current;
      result.parent_exists = parent_ok;
      result.name_as_written = to_host_bytes(component);
      result.name = on_disk ? *on_disk : result.name_as_written;
      result.exists = on_disk.has_value();
      result.path = join(current, result.name);
      break;
    }
    current = join(current, on_disk ? *on_disk : to_host_bytes(component));
    parent_ok = on_disk.has_value() && host_is_directory(current);
  }
  return result;
}

std::u16string fold_name(std::u16string_view name) { return fold(name); }

std::u16string windows_name_of(std::string_view host_name) { return from_host_bytes(host_name); }

std::u16string to_windows_path(std::string_view host_path) {
  auto strip = [](std::string_view path,
                  std::string_view prefix) -> std::optional<std::string_view> {
    if (prefix.empty() || path.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view rest = path.substr(prefix.size());
    // The prefix must end at a component boundary: "/r/drive_c2" is not below "/r/drive_c".
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    return rest;
  };
  std::string drive = machine_root() + "/drive_c";
  std::optional<std::string_view> rest = strip(host_path, drive);
  std::string real_drive;
  // getcwd reports a path with its links resolved, so a machine root reached through a link
  // matches only in its real form. If realpath fails, the path is treated as outside C:.
  if (!rest) {
    if (char* real = ::realpath(drive.c_str(), nullptr)) {
      real_drive = real;
      std::free(real);
      rest = strip(host_path, real_drive);
    }
  }
  std::u16string out;
  std::string_view below;
  if (rest) {
    out = u"C:";
    below = *rest;
  } else {
    out = u"Z:";
    below = host_path;
  }
  // Collapse repeated slashes; the root alone is "X:\".
  std::string cleaned;
  // "/r/drive_c//a/" leaves "//a/" below the drive, which becomes "/a" and finally "C:\a".
  for (char c : below) {
    if (c == '/' && !cleaned.empty() && cleaned.back() == '/') continue;
    cleaned.push_back(c);
  }
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  // Gives the drive root, where nothing is left, its slash, and guarantees the separator after the
  // colon that current_directory_path skips.
  if (cleaned.empty() || cleaned.front() != '/') cleaned.insert(cleaned.begin(), '/');
  std::u16string tail = from_host_bytes(cleaned);
  for (char16_t& c : tail) {
    if (c == u'/') c = u'\\';
  }
  return out + tail;
}

// Does not look at `exists`, so it is for callers that already found the object missing.
DWORD missing_path_error(const HostPath& path) {
  return path.parent_exists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

}  // namespace quillmere::win32::standin
