#include "policy/local_ipc.h"

#include <functional>
#include <vector>

#include "policy/path.h"
#include "policy/selector.h"

namespace quillmere::policy {
namespace {

constexpr std::string_view kNamespaceReason =
    "named pipe must use the local \\\\.\\pipe\\ namespace";
constexpr std::string_view kUnsafeReason =
    "named pipe name is empty or contains an unsafe component";
constexpr std::string_view kLengthReason = "named pipe name exceeds the supported length";
constexpr std::string_view kTraversalReason = "parent traversal is not allowed";

// The normalised name, or the reason it is refused.
Result<std::string, std::string_view> normalize_named_pipe_name(const NativeString& name) {
  const std::string& bytes = name.wtf8();
  if (bytes.size() < NAMED_PIPE_PREFIX.size() ||
      ascii_lowercase(std::string_view(bytes).substr(0, NAMED_PIPE_PREFIX.size())) !=
          NAMED_PIPE_PREFIX)
    return Err(kNamespaceReason);
  std::string_view component = std::string_view(bytes).substr(NAMED_PIPE_PREFIX.size());
  if (component.empty() || component == "." || component == ".." ||
      component.find_first_of(std::string_view("\0/\\:", 4)) != std::string_view::npos)
    return Err(kUnsafeReason);
  for (char c : component)
    if (static_cast<unsigned char>(c) >= 0x80) return Err(kUnsafeReason);
  if (utf16_len(name) > kMaxNamedPipeLength) return Err(kLengthReason);
  std::string normalized(NAMED_PIPE_PREFIX);
  normalized += ascii_lowercase(component);
  return normalized;
}

// The components of a socket path under Windows path rules: `/` and `\`
// separate (only `\` after a verbatim prefix), repeated separators and `.`
// after the first component vanish, a drive letter is upper-cased and every
// other name is kept byte for byte. Each entry is a kind tag and its text.
std::vector<std::u16string> socket_path_components(const NativeString& path) {
  SplitPath split = split_native_path(path.to_utf16());
  std::vector<std::u16string> components;
  for (const PathPiece& piece : split.pieces) {
    if (piece.kind == NativeComponentKind::CurDir && !components.empty()) continue;
    std::u16string entry(1, static_cast<char16_t>(u'0' + static_cast<int>(piece.kind)));
    if (piece.kind == NativeComponentKind::Prefix) {
      std::u16string text = piece.text;
      bool disk =
          split.prefix == PathPrefixKind::Disk || split.prefix == PathPrefixKind::VerbatimDisk;
      for (char16_t& c : text) {
        if (c == u'/') c = u'\\';
        if (disk && c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
      }
      entry += text;
    } else if (piece.kind == NativeComponentKind::Normal) {
      entry += piece.text;
    }
    components.push_back(std::move(entry));
  }
  return components;
}

}  // namespace

Result<void, PolicyError> LocalIpcEndpoint::validate(const LocalIpcEndpoint& endpoint) {
  if (endpoint.is_named_pipe()) {
    auto normalized = normalize_named_pipe_name(endpoint.text);
    if (!normalized)
      return Err(PolicyError::invalid_local_ipc_endpoint(endpoint.text.display(),
                                                         std::string(normalized.error())));
    return {};
  }
  if (path_has_parent_traversal(endpoint.text))
    return Err(PolicyError::invalid_local_ipc_endpoint(endpoint.text.display(),
                                                       std::string(kTraversalReason)));
  return {};
}

std::string LocalIpcEndpoint::display() const {
  return (is_unix_socket() ? "unix:" : "pipe:") + text.display();
}

bool operator==(const LocalIpcEndpoint& a, const LocalIpcEndpoint& b) {
  return local_ipc_endpoints_equal(a, b);
}

std::size_t LocalIpcEndpointHash::operator()(const LocalIpcEndpoint& endpoint) const noexcept {
  std::size_t hash = static_cast<std::size_t>(endpoint.kind);
  auto mix = [&](std::size_t value) {
    hash ^= value + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  };
  if (endpoint.is_named_pipe()) {
    mix(std::hash<std::string>{}(endpoint.text.wtf8()));
  } else {
    for (const auto& component : socket_path_components(endpoint.text))
      mix(std::hash<std::u16string>{}(component));
  }
  return hash;
}

Result<LocalIpcEndpoint, PolicyError> validate_named_pipe_name(NativeString name) {
  auto normalized = normalize_named_pipe_name(name);
  if (!normalized)
    return Err(
        PolicyError::invalid_local_ipc_endpoint(name.display(), std::string(normalized.error())));
  return LocalIpcEndpoint::windows_named_pipe(NativeString(*normalized));
}

Result<NativeString, PolicyError> classify_local_ipc_path(NativeString path) {
  if (path.empty()) return Err(PolicyError::empty_path());
  if (text_contains_nul(path)) return Err(PolicyError::path_contains_nul(std::move(path)));
  if (!path.wtf8().starts_with('/')) return Err(PolicyError::expected_absolute(std::move(path)));
  if (path_has_parent_traversal(path)) return Err(PolicyError::parent_traversal(std::move(path)));
  return path;
}

bool local_ipc_endpoints_equal(const LocalIpcEndpoint& a, const LocalIpcEndpoint& b) {
  if (a.kind != b.kind) return false;
  if (a.is_named_pipe()) return a.text.wtf8() == b.text.wtf8();
  return socket_path_components(a.text) == socket_path_components(b.text);
}

std::size_t utf16_len(const NativeString& text) { return text.utf16_length(); }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace quillmere::policy
