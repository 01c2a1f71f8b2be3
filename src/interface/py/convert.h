// The module's calling convention: strict argument conversions (each failure raises TypeError,
// or OverflowError for counts, or ValueError for a path that names no file, naming the parameter)
// and the conversion of results and library errors. Every function here needs the interpreter lock
// and reports failures by throwing pybind11::error_already_set with the Python error already set.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

namespace vrel::interface::py {

// A str (or a subclass) as UTF-8; a str without a UTF-8 form raises the interpreter's encoding
// error.
std::string to_text(const pybind11::handle& value, const char* param);

// None gives nullopt; anything else as to_text.
std::optional<std::string> to_optional_text(const pybind11::handle& value, const char* param);

// A text that names a file or folder: as to_text, and then a text holding a NUL character (the
// C interfaces would cut the path there and act on another one) raises ValueError "<param>:
// embedded null character in path", an empty one "<param>: empty path" (it names nothing). The
// function body never runs then, so nothing is created.
std::string to_path(const pybind11::handle& value, const char* param);

// None gives nullopt; anything else as to_path.
std::optional<std::string> to_optional_path(const pybind11::handle& value, const char* param);

// A sequence (list, tuple, ...) whose items are all str. A bare str is refused before the
// sequence test, since it would otherwise read as a list of characters.
std::vector<std::string> to_text_list(const pybind11::handle& value, const char* param);

// Only a real bool: None, 0 and 1 are refused.
bool to_flag(const pybind11::handle& value, const char* param);

// A non-negative int up to 2**64-1 (bool refused); out of range raises OverflowError.
std::uint64_t to_count(const pybind11::handle& value, const char* param);

// A new str from library text; bytes that are not UTF-8 become U+FFFD.
pybind11::str text_result(std::string_view text);

// Raises RuntimeError carrying exactly `text`.
[[noreturn]] void raise_runtime_error(std::string_view text);

// The display text of a library error: every error type spells it `std::string to_string() const`.
template <typename E>
concept LibraryError = requires(const E& error) {
  { error.to_string() } -> std::convertible_to<std::string>;
};

template <LibraryError E>
std::string display_text(const E& error) {
  return error.to_string();
}

// Raises the library error as RuntimeError with its display text, no prefix added.
template <LibraryError E>
[[noreturn]] void to_py_err(const E& error) {
  raise_runtime_error(display_text(error));
}

}  // namespace vrel::interface::py
