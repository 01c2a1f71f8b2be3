// How a message shows a text found in a file or an argument: the one way every layer quotes such a
// text or a child's output, cut to a bounded part, and the one way it shows or checks a path.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrel::base {

// The most bytes of a found text that a message quotes. A text is quoted so that its reader can
// find it; a few hundred bytes do that, and a text of megabytes would make a message of megabytes.
inline constexpr std::size_t kMaxQuotedBytes = 256;

// What follows the closing mark of a text quoted in part.
inline constexpr std::string_view kCutMark = "...";

// The marks around a quoted text; which one a message uses is part of its wording.
enum class Marks {
  kNone,    // abc
  kSingle,  // 'abc'
  kBack,    // `abc`
  // "abc", with \" \\ \n \r \t \0 escaped and other control characters written \u{hex}, so that
  // the text reads on one line; non-ASCII text is kept as it is.
  kDouble,
};

// The shortest name between slashes, and the shortest run of bytes across slashes, that
// not_a_path judges as base64: a key body or a token has several dozen bytes of it in a row, and
// the longer run is needed where slashes (which the standard alphabet holds) may cut it.
inline constexpr std::size_t kBase64NameBytes = 40;
inline constexpr std::size_t kBase64RunBytes = 96;

// The most bytes of a child's output that an error shows. What went wrong is told at the end of
// the output, in its last lines; a few kilobytes hold them, and a child may write megabytes.
inline constexpr std::size_t kMaxOutputBytes = 4096;

// `text` between `marks`, escaped as the marks ask: all of it when the quoted part has at most
// kMaxQuotedBytes bytes, otherwise the longest start of it that fits in that many bytes and ends
// where a character or an escape does, with kCutMark after the closing mark. The bound holds for
// the text as written, after escaping. Every message that quotes a found text goes through this.
std::string quote_found(std::string_view text, Marks marks);

// `text` whole, with every character that would end a line or act on a terminal written as its
// escape (\n, \r, \t, \0, \u{hex}): the C0 and C1 controls, DEL, and the line and paragraph
// separators, which some line readers split on. Quotes and backslashes are kept, so a text already
// made of quoted parts reads as before. How a log line writes an event's message and fields, so
// that one event is one line whatever a value holds (a child's error, a data value in SQL).
std::string one_line(std::string_view text);

// A child's output as an error shows it, unmarked. First every path in `handed`, the texts the
// library gave that child as paths, is replaced wherever the output repeats it, as given or
// normalised (repeated slashes as one, no `.` part, no trailing slash, `..` taken back or not), by
// its shown_path form, so that an error never carries more of such a path than a message would (a
// long path is cut, a key written where a path belongs is named by its kind). Then all of it is
// kept when it has at most kMaxOutputBytes bytes, otherwise kCutMark followed by the longest end of
// at most that many bytes that starts where a character does. Every error that carries a child's
// output goes through this, with the paths that child was given.
std::string quote_output(std::string_view text, const std::vector<std::string_view>& handed);

// What a text that cannot be the path it stands for is, said by its kind and size ("PEM text of
// 1770 bytes where a path belongs"), or nullopt for a text that may be a path. Such a text is
// most likely a key, a token or a credentials file written where its path belongs:
//   - "a JSON object": a `{` followed by a quoted member name and its `:`, wherever it stands
//     (after a byte-order mark, a blank of any kind, a folder a caller joined); or a text that
//     starts with `{` after such blanks and holds `"` and `:`;
//   - "PEM text": PEM armour, a `-----BEGIN` or an `-----END` line;
//   - "a multi-line text": a line break of any kind (LF, CR, VT, FF, NEL, LS, PS);
//   - "base64 text": a key body or a token in base64 (standard or url-safe), however its slashes
//     fall and however its lines were joined: a name between slashes of at least
//     kBase64NameBytes bytes, or kBase64RunBytes bytes in a row across at most a sixteenth of
//     slashes and joins (blanks, commas or a written `\n` between lines of a key pasted as one),
//     made only of base64 characters, that read as random rather than as words (see looks_random
//     and has_base64_run in quote.cpp);
//   - "a text": a name (a part between slashes) longer than a file name can be (NAME_MAX), or
//     more bytes than a path can have (PATH_MAX).
// Such a text is never quoted, and never handed to a child as a path: a caller checks every path
// it passes to a child here, before the child starts.
std::optional<std::string> not_a_path(const std::filesystem::path& path);

// The kind not_a_path gives a text too long to be a path, which the operating system too refuses
// (ENAMETOOLONG).
inline constexpr std::string_view kTooLongKind = "a text";

// A path as a message shows it: what not_a_path says of a text that cannot be a path, unmarked,
// and any other cut as quote_found cuts it between `marks`, a NUL character written \0.
std::string shown_path(const std::filesystem::path& path, Marks marks = Marks::kNone);

}  // namespace vrel::base
