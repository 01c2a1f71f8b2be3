// How a message shows a text found in a file or an argument: the one way every layer quotes such a
// text, cut to a bounded part, and the one way it shows a path. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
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

// `text` between `marks`: all of it when it has at most kMaxQuotedBytes bytes, otherwise the
// longest start of at most that many bytes that ends where a character does, with kCutMark after
// the closing mark. Every message that quotes a found text goes through this.
std::string quote_found(std::string_view text, Marks marks);

// A path as a message shows it, unmarked. A text that cannot be the path it stands for (one that
// holds a line break, PEM armour or a JSON object, or is longer than PATH_MAX) is most likely a
// key or a credentials file written where its path belongs: it is described by its kind and size
// ("PEM text of 1770 bytes where a path belongs") and never quoted. Any other is quoted through
// quote_found, a NUL character written \0.
std::string shown_path(const std::filesystem::path& path);

}  // namespace vrel::base
