#include "base/quote.h"

#include <limits.h>

#include <fmt/format.h>

namespace vrel::base {
namespace {

// The start of `text` that quote_found shows: all of it within the bound, else cut before the
// character that the bound splits.
std::string_view quoted_part(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) return text;
  std::size_t end = kMaxQuotedBytes;
  // Back over continuation bytes (10xxxxxx) to the first byte of the character that the bound
  // splits; no well-formed character has more than three of them.
  while (end > 0 && kMaxQuotedBytes - end < 3 &&
         (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return text.substr(0, end);
}

void append_escaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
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
  if (text.size() >= PATH_MAX) return "a text";
  return nullptr;
}

}  // namespace

std::string quote_found(std::string_view text, Marks marks) {
  const std::string_view shown = quoted_part(text);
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
  out.reserve(shown.size() + 2 * open.size() + kCutMark.size());
  out += open;
  if (marks == Marks::kDouble) {
    append_escaped(out, shown);
  } else {
    out += shown;
  }
  out += open;
  if (shown.size() < text.size()) out += kCutMark;
  return out;
}

std::string shown_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (const char* kind = not_a_path_kind(text)) {
    return fmt::format("{} of {} bytes where a path belongs", kind, text.size());
  }
  if (text.find('\0') == std::string::npos) return quote_found(text, Marks::kNone);
  std::string escaped;
  for (char c : text) {
    if (c == '\0') {
      escaped += "\\0";
    } else {
      escaped += c;
    }
  }
  return quote_found(escaped, Marks::kNone);
}

}  // namespace vrel::base
