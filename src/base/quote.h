// How a message shows a text found in a file or an argument: the one way every layer quotes such a
// text or a child's output, cut to a bounded part, and the one way it shows or checks a path.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The most bytes of a child's output that an error shows. What went wrong is told at the end of
// the output, in its last lines; a few kilobytes hold them, and a child may write megabytes.
inline constexpr std::size_t kMaxOutputBytes = 4096;

// `text` between `marks`, escaped as the marks ask: all of it when the quoted part has at most
// kMaxQuotedBytes bytes, otherwise the longest start of it that fits in that many bytes and ends
// where a character or an escape does, with kCutMark after the closing mark. The bound holds for
// the text as written, after escaping. Every message that quotes a found text goes through this.
std::string quote_found(std::string_view text, Marks marks);

// A child's output as an error shows it, unmarked: all of it when it has at most kMaxOutputBytes
// bytes, otherwise kCutMark followed by the longest end of at most that many bytes that starts
// where a character does. Every error that carries a child's output goes through this.
std::string quote_output(std::string_view text);

// What a text that cannot be the path it stands for is, said by its kind and size ("PEM text of
// 1770 bytes where a path belongs"), or nullopt for a text that may be a path. A text that holds
// a line break, PEM armour or a JSON object, that has a name (a part between slashes) longer than
// a file name can be (NAME_MAX), or that is longer than a path can be (PATH_MAX) is most likely a
// key, a token or a credentials file written where its path belongs. Such a text is never quoted,
// and never handed to a child as a path: a caller checks every path it passes to a child here,
// before the child starts.
std::optional<std::string> not_a_path(const std::filesystem::path& path);

// A path as a message shows it, unmarked: what not_a_path says of a text that cannot be a path,
// and any other quoted through quote_found, a NUL character written \0.
std::string shown_path(const std::filesystem::path& path);

}  // namespace vrel::base
