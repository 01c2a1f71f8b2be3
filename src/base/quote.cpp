#include "base/quote.h"

#include <limits.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace vrel::base {
namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The bytes of the character that starts at `text[at]`: a lead byte with the continuation bytes
// that follow it (no well-formed character has more than three), or one stray byte.
std::size_t character_size(std::string_view text, std::size_t at) {
  std::size_t end = at + 1;
  if (static_cast<unsigned char>(text[at]) >= 0xC0) {
    while (end < text.size() && end - at < 4 && is_continuation(text[end])) ++end;
  }
  return end - at;
}

// Which bytes a quoted text writes as escapes: none, NUL alone (a path), or every one that would
// break the line or the double marks.
enum class Escapes { kNone, kNul, kAll };

// How `c` is written: as it is (empty), or the escape that stands for it.
std::string escape_of(unsigned char c, Escapes escapes) {
  if (escapes == Escapes::kNone || (escapes == Escapes::kNul && c != '\0')) return {};
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\0':
      return "\\0";
    default:
      if (c < 0x20 || c == 0x7f) return fmt::format("\\u{{{:x}}}", c);
      return {};
  }
}

// Appends the longest start of `text`, escaped as `escapes` asks, that keeps `out` within
// kMaxQuotedBytes bytes more than it had, whole characters and whole escapes only; returns
// whether all of `text` went in.
bool append_within_bound(std::string& out, std::string_view text, Escapes escapes) {
  const std::size_t limit = out.size() + kMaxQuotedBytes;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t size = character_size(text, at);
    const std::string escaped = size == 1 ? escape_of(text[at], escapes) : std::string();
    const std::string_view piece = escaped.empty() ? text.substr(at, size) : escaped;
    if (out.size() + piece.size() > limit) return false;
    out += piece;
    at += size;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Whether a part between slashes is longer than a file name can be.
bool has_overlong_name(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end - start > NAME_MAX) return true;
    start = end + 1;
  }
  return false;
}

// What a text is when it cannot be a path, or null when it may be one. PATH_MAX counts the
// terminating NUL, so a path has fewer bytes than that.
const char* not_a_path_kind(std::string_view text) {
  // A JSON object also when a caller has joined a file name to it (a folder's path); a key
  // file's JSON holds PEM text too, and is named for the whole.
  const std::string_view body = trimmed(text);
  if (body.starts_with('{') && body.find('"') != std::string_view::npos &&
      body.find(':') != std::string_view::npos) {
    return "a JSON object";
  }
  if (text.find("-----BEGIN ") != std::string_view::npos) return "PEM text";
  if (text.find_first_of("\r\n") != std::string_view::npos) return "a multi-line text";
  // A token or a key on one line is most often longer than any one file name.
  if (text.size() >= PATH_MAX || has_overlong_name(text)) return "a text";
  return nullptr;
}

}  // namespace

std::string quote_found(std::string_view text, Marks marks) {
  std::string_view open;
  switch (marks) {
    case Marks::kNone:
      break;
    case Marks::kSingle:
      open = "'";
      break;
    case Marks::kBack:
      open = "`";
      break;
    case Marks::kDouble:
      open = "\"";
      break;
  }
  std::string out;
  out.reserve(std::min(text.size(), kMaxQuotedBytes) + 2 * open.size() + kCutMark.size());
  out += open;
  const bool whole =
      append_within_bound(out, text, marks == Marks::kDouble ? Escapes::kAll : Escapes::kNone);
  out += open;
  if (!whole) out += kCutMark;
  return out;
}

std::string quote_output(std::string_view text) {
  if (text.size() <= kMaxOutputBytes) return std::string(text);
  std::size_t start = text.size() - kMaxOutputBytes;
  // Past the continuation bytes of the character that the bound splits.
  for (int skipped = 0; skipped < 3 && start < text.size() && is_continuation(text[start]);
       ++skipped) {
    ++start;
  }
  std::string out(kCutMark);
  out += text.substr(start);
  return out;
}

std::optional<std::string> not_a_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (const char* kind = not_a_path_kind(text)) {
    return fmt::format("{} of {} bytes where a path belongs", kind, text.size());
  }
  return std::nullopt;
}

std::string shown_path(const std::filesystem::path& path) {
  if (auto kind = not_a_path(path)) return std::move(*kind);
  std::string out;
  if (!append_within_bound(out, path.native(), Escapes::kNul)) out += kCutMark;
  return out;
}

}  // namespace vrel::base
