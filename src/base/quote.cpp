#include "base/quote.h"

#include <limits.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.h"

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

// Blanks a JSON reader skips, and the vertical tab and form feed that a paste may carry.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// `text` without the blanks and byte-order marks at its start and the blanks at its end.
std::string_view trimmed(std::string_view text) {
  for (;;) {
    if (!text.empty() && is_blank(text.front())) {
      text.remove_prefix(1);
    } else if (text.starts_with(kByteOrderMark)) {
      text.remove_prefix(kByteOrderMark.size());
    } else {
      break;
    }
  }
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (at < text.size() && is_blank(text[at])) ++at;
  return at;
}

// Whether a JSON object opens somewhere in `text`: a `{`, then after blanks a quoted member name
// and its `:`. Nothing in a path looks like that, whatever stands before it (a byte-order mark, a
// blank, a folder a caller joined).
bool opens_json_object(std::string_view text) {
  for (std::size_t open = text.find('{'); open != std::string_view::npos;
       open = text.find('{', open + 1)) {
    std::size_t at = skip_blanks(text, open + 1);
    if (at >= text.size() || text[at] != '"') continue;
    ++at;
    while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
    if (at >= text.size()) return false;  // no later name can close either
    at = skip_blanks(text, at + 1);
    if (at < text.size() && text[at] == ':') return true;
  }
  return false;
}

bool is_json_object(std::string_view text) {
  // Also when a caller has joined a file name to it (a folder's path); a key file's JSON holds
  // PEM text too, and is named for the whole.
  const std::string_view body = trimmed(text);
  if (body.starts_with('{') && body.find('"') != std::string_view::npos &&
      body.find(':') != std::string_view::npos) {
    return true;
  }
  return opens_json_object(text);
}

// A line break of any kind: LF, CR, VT, FF, and NEL, LS and PS in UTF-8.
bool has_line_break(std::string_view text) {
  if (text.find_first_of("\n\r\v\f") != std::string_view::npos) return true;
  return text.find("\xC2\x85") != std::string_view::npos ||
         text.find("\xE2\x80\xA8") != std::string_view::npos ||
         text.find("\xE2\x80\xA9") != std::string_view::npos;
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

// The kinds of base64 characters that tell random text from words: both alphabets' letters and
// digits, and the `+`, `/` (standard) or `-`, `_` (url-safe) they add.
enum CharKind { kUpper, kLower, kDigit, kOther, kNotBase64 };

CharKind char_kind(char c) {
  if (c >= 'A' && c <= 'Z') return kUpper;
  if (c >= 'a' && c <= 'z') return kLower;
  if (c >= '0' && c <= '9') return kDigit;
  if (c == '+' || c == '/' || c == '-' || c == '_') return kOther;
  return kNotBase64;
}

// What looks_random counts of a stretch of base64 characters.
struct Tally {
  std::size_t kinds[4] = {0, 0, 0, 0};
  std::size_t cuts = 0;     // slashes, and in a run the joins between lines
  std::size_t changes = 0;  // neighbours of different kinds
};

// Whether a stretch of `size` base64 characters reads as random rather than as words. Random
// base64 is about two fifths upper-case letters, two fifths lower-case ones, a sixth digits and
// one byte in 32 `+` or `/`, and changes kind at about two neighbours in three. Folder and file
// names are words: mostly one case, digits in runs, slashes or `-` and `_` between short names,
// and even CamelCase names with numbers change kind at fewer than two neighbours in five. A
// whole name needs the stronger sign, since it may be short (`change_percent`). The thresholds
// were chosen on 50,000 generated EC P-256 key bodies (the shortest key body judged across
// slashes; each had a run changing kind at 45 neighbours in a hundred or more) and on hundreds of
// thousands of real and realistic paths: none had a name or a run of the mix above, and CamelCase
// names packed with numbers, made to come close, changed kind at 41 (a name) and 32 (a run).
bool looks_random(const Tally& tally, std::size_t size, std::size_t change_percent) {
  return tally.kinds[kUpper] * 5 >= size && tally.kinds[kLower] * 5 >= size &&
         tally.kinds[kDigit] * 25 >= size && tally.kinds[kOther] * 10 <= size &&
         tally.cuts * 16 <= size && tally.changes * 100 >= change_percent * (size - 1);
}

constexpr std::size_t kNameChangePercent = 45;
constexpr std::size_t kRunChangePercent = 40;

// The shortest line of an armoured key body: PEM wraps its base64 at 64 characters, OpenSSH at
// 70, MIME at 76.
constexpr std::size_t kJoinedLineBytes = 64;

// A name of at least kBase64NameBytes base64 characters (with at most two `=` of padding at its
// end) that reads as random.
bool has_base64_name(std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view name = text.substr(start, end - start);
    for (int pad = 0; pad < 2 && name.ends_with('='); ++pad) name.remove_suffix(1);
    start = end + 1;
    if (name.size() < kBase64NameBytes) continue;
    Tally tally;
    bool base64 = true;
    for (std::size_t i = 0; i < name.size() && base64; ++i) {
      const CharKind kind = char_kind(name[i]);
      base64 = kind != kNotBase64;
      if (base64) ++tally.kinds[kind];
      if (base64 && i > 0 && char_kind(name[i - 1]) != kind) ++tally.changes;
    }
    if (base64 && looks_random(tally, name.size(), kNameChangePercent)) return true;
  }
  return false;
}

// The bytes of the join that starts at `text[at]`, or 0: what stands between the lines of a key
// body pasted as one line. YAML's plain and folded styles read a line break as a space; a tab, a
// written `\n` or `\r` (backslash, letter) and ", " come from other tools and hands. One join may
// be several of these in a row.
std::size_t join_size(std::string_view text, std::size_t at) {
  const std::size_t start = at;
  while (at < text.size()) {
    const char c = text[at];
    if (c == ' ' || c == '\t' || c == ',') {
      ++at;
    } else if (c == '\\' && at + 1 < text.size() && (text[at + 1] == 'n' || text[at + 1] == 'r')) {
      at += 2;
    } else {
      break;
    }
  }
  return at - start;
}

// kBase64RunBytes base64 characters in a row that read as random, slashes and joins among them:
// a key body whose slashes cut it into names too short to judge one by one, or whose lines were
// joined into one. A join is passed over: the characters on its two sides are neighbours, and it
// counts with the slashes against the share of cuts a run may have. Only a join after a line as
// long as an armoured key's (kJoinedLineBytes), and a run across one needs the stronger sign a
// whole name needs, since blanks stand between words far more often than between lines of a key:
// of 100,000 fresh EC P-256, EC P-384 and OpenSSH Ed25519 key bodies each, their lines joined,
// every one had such a run, and of 60,000 paths with blanks made to come close (CamelCase names
// packed with numbers, random ids between words) none had one that a run across slashes alone
// would not have had. Slides over the text once, so a text of megabytes costs no more than
// reading it.
bool has_base64_run(std::string_view text) {
  constexpr std::size_t n = kBase64RunBytes;
  // The last n characters of the run, each with whether it is a slash or follows a join.
  struct Seen {
    CharKind kind;
    bool slash;
    bool joined;
  };
  Seen window[n] = {};
  Tally tally;
  std::size_t joins = 0;  // characters in the window that follow a join
  std::size_t run = 0;    // base64 characters in the run so far
  std::size_t line = 0;   // of them, since the run's start or its last join
  bool after_join = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const CharKind kind = char_kind(text[i]);
    if (kind == kNotBase64) {
      const std::size_t join = line >= kJoinedLineBytes ? join_size(text, i) : 0;
      if (join > 0) {
        i += join - 1;
        after_join = true;
        line = 0;
      } else {
        tally = Tally{};
        joins = run = line = 0;
        after_join = false;
      }
      continue;
    }
    const Seen seen{kind, text[i] == '/', after_join};
    after_join = false;
    if (run >= n) {
      // The character that leaves the window, and the change between it and the next.
      const Seen gone = window[run % n];
      --tally.kinds[gone.kind];
      tally.cuts -= gone.slash + gone.joined;
      joins -= gone.joined;
      if (gone.kind != window[(run + 1) % n].kind) --tally.changes;
    }
    if (run > 0 && window[(run - 1) % n].kind != kind) ++tally.changes;
    window[run % n] = seen;
    ++tally.kinds[kind];
    tally.cuts += seen.slash + seen.joined;
    joins += seen.joined;
    ++run;
    ++line;
    if (run >= n && looks_random(tally, n, joins > 0 ? kNameChangePercent : kRunChangePercent)) {
      return true;
    }
  }
  return false;
}

// What a text is when it cannot be a path, or null when it may be one. PATH_MAX counts the
// terminating NUL, so a path has fewer bytes than that.
const char* not_a_path_kind(std::string_view text) {
  if (is_json_object(text)) return "a JSON object";
  if (text.find("-----BEGIN") != std::string_view::npos ||
      text.find("-----END") != std::string_view::npos) {
    return "PEM text";
  }
  if (has_line_break(text)) return "a multi-line text";
  if (has_base64_name(text) || has_base64_run(text)) return "base64 text";
  // A token or a key on one line is most often longer than any one file name.
  if (text.size() >= PATH_MAX || has_overlong_name(text)) return kTooLongKind.data();
  return nullptr;
}

// `text` between `marks`, cut within the bound, with the bytes `escapes` names escaped.
std::string quoted(std::string_view text, Marks marks, Escapes escapes) {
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
  const bool whole = append_within_bound(out, text, escapes);
  out += open;
  if (!whole) out += kCutMark;
  return out;
}

}  // namespace

std::string quote_found(std::string_view text, Marks marks) {
  return quoted(text, marks, marks == Marks::kDouble ? Escapes::kAll : Escapes::kNone);
}

namespace {

// The code point of a C1 control (U+0080 to U+009F), a line separator (U+2028) or a paragraph
// separator (U+2029) written in UTF-8 as `character`, or 0 for any other character.
char32_t line_breaking(std::string_view character) {
  if (character.size() == 2 && character[0] == '\xC2') {
    const auto second = static_cast<unsigned char>(character[1]);
    if (second >= 0x80 && second <= 0x9F) return second;
  }
  if (character == "\u2028") return 0x2028;
  if (character == "\u2029") return 0x2029;
  return 0;
}

}  // namespace

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t size = character_size(text, at);
    const std::string_view character = text.substr(at, size);
    const auto byte = static_cast<unsigned char>(text[at]);
    if (size == 1 && (byte < 0x20 || byte == 0x7f)) {
      out += escape_of(byte, Escapes::kAll);
    } else if (const char32_t code = line_breaking(character); code != 0) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(code));
    } else {
      out += character;
    }
    at += size;
  }
  return out;
}

namespace {

// `path` as path libraries and engines print it once normalised: repeated slashes as one, no
// `.` part (so no leading `./`), no trailing slash; with `..` also taken back over the name before
// it when `parents` is set.
std::string normal_form(std::string_view path, bool parents) {
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (parents && name == ".." && !names.empty() && names.back() != "..") {
      names.pop_back();
      continue;
    }
    names.push_back(name);
  }
  std::string out = path.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '/';
    out += names[i];
  }
  return out;
}

// `text` with every path of `handed` that it repeats replaced by the path's shown form; the
// longest path first where one starts another. A child may print a path as it was given or
// normalised (the duckdb engine prints the absolute normal form), and every such form is looked
// for; a path, or a form, that a message shows as it is needs no replacing. A path that is not
// well-formed UTF-8 is looked for as the child's decoded output holds it too. None when no path
// of `handed` needs replacing, so the text is not copied for nothing.
std::optional<std::string> with_paths_shown(std::string_view text,
                                            const std::vector<std::string_view>& handed) {
  std::vector<std::pair<std::string, std::string>> swaps;
  for (std::string_view path : handed) {
    if (path.empty()) continue;
    const std::string shown = shown_path(std::string(path));
    if (shown == path) continue;
    const std::string forms[] = {std::string(path), normal_form(path, false),
                                 normal_form(path, true)};
    for (std::size_t i = 0; i < std::size(forms); ++i) {
      const std::string& form = forms[i];
      const bool repeated = std::find(forms, forms + i, form) != forms + i;
      if (repeated || form.empty() || shown_path(form) == form) continue;
      std::string decoded = decode_utf8_lossy(form);
      if (decoded != form) swaps.emplace_back(std::move(decoded), shown);
      swaps.emplace_back(form, shown);
    }
  }
  if (swaps.empty()) return std::nullopt;
  // Longest first, so that of two matches at one place the longer path wins.
  std::stable_sort(swaps.begin(), swaps.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  std::vector<std::size_t> next;  // where each path next appears
  for (const auto& swap : swaps) next.push_back(text.find(swap.first));
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    std::size_t first = std::string_view::npos;
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < swaps.size(); ++i) {
      if (next[i] != std::string_view::npos && next[i] < at)
        next[i] = text.find(swaps[i].first, at);
      if (next[i] < first) {
        first = next[i];
        chosen = i;
      }
    }
    if (first == std::string_view::npos) break;
    out += text.substr(at, first - at);
    out += swaps[chosen].second;
    at = first + swaps[chosen].first.size();
  }
  out += text.substr(at);
  return out;
}

}  // namespace

std::string quote_output(std::string_view raw, const std::vector<std::string_view>& handed) {
  const std::optional<std::string> shown = with_paths_shown(raw, handed);
  const std::string_view text = shown ? std::string_view(*shown) : raw;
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

std::string shown_path(const std::filesystem::path& path, Marks marks) {
  if (auto kind = not_a_path(path)) return std::move(*kind);
  return quoted(path.native(), marks, marks == Marks::kDouble ? Escapes::kAll : Escapes::kNul);
}

}  // namespace vrel::base
