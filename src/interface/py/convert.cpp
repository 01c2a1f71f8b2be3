/*
 * Implements strict conversions between Python objects and C++ values. Each checker tests the
 * exact Python type itself, sets a Python exception naming the parameter, and throws
 * error_already_set so pybind11 re-raises it. Path conversion adds a base::path_text_fault check
 * on top of text conversion, and results go back as str decoded with replacement.
 */
#include "interface/py/convert.h"

#include <Python.h>

#include <fmt/format.h>

#include "base/file.h"

namespace vrel::interface::py {
namespace {

namespace pb = pybind11;

[[noreturn]] void raise_type_error(const char* param, std::string_view what) {
  // The message reads "argument '<param>': <what>"; for example, an int passed for target_dir
  // gives "argument 'target_dir': expected str, got int".
  PyErr_SetString(PyExc_TypeError, fmt::format("argument '{}': {}", param, what).c_str());
  throw pb::error_already_set();
}

std::string type_name(const pb::handle& value) { return Py_TYPE(value.ptr())->tp_name; }

std::string utf8_of(const pb::handle& value) {
  Py_ssize_t size = 0;
  // Fails for a str holding lone surrogates, leaving the interpreter's encoding error set for the
  // throw; the buffer belongs to the str object, so it is copied before returning.
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) throw pb::error_already_set();
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::string to_text(const pb::handle& value, const char* param) {
  if (!PyUnicode_Check(value.ptr())) {
    raise_type_error(param, fmt::format("expected str, got {}", type_name(value)));
  }
  return utf8_of(value);
}

std::optional<std::string> to_optional_text(const pb::handle& value, const char* param) {
  if (value.is_none()) return std::nullopt;
  if (!PyUnicode_Check(value.ptr())) {
    raise_type_error(param, fmt::format("expected str or None, got {}", type_name(value)));
  }
  return utf8_of(value);
}

namespace {

std::string checked_path(std::string text, const char* param) {
  // A non-null fault text becomes the ValueError message, after the parameter name.
  if (const char* fault = base::path_text_fault(text); fault != nullptr) {
    PyErr_SetString(PyExc_ValueError, fmt::format("{}: {}", param, fault).c_str());
    throw pb::error_already_set();
  }
  return text;
}

}  // namespace

std::string to_path(const pb::handle& value, const char* param) {
  return checked_path(to_text(value, param), param);
}

std::optional<std::string> to_optional_path(const pb::handle& value, const char* param) {
  std::optional<std::string> text = to_optional_text(value, param);
  if (!text) return std::nullopt;
  return checked_path(std::move(*text), param);
}

std::vector<std::string> to_text_list(const pb::handle& value, const char* param) {
  if (PyUnicode_Check(value.ptr())) {
    raise_type_error(param, "a str cannot be turned into a list of str");
  }
  if (!PySequence_Check(value.ptr())) {
    raise_type_error(param, fmt::format("expected a sequence of str, got {}", type_name(value)));
  }
  const Py_ssize_t size = PySequence_Size(value.ptr());
  // A negative size means the sequence's length lookup raised, and its error is already set.
  if (size < 0) throw pb::error_already_set();
  std::vector<std::string> items;
  items.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    // GetItem returns a new reference, so reinterpret_steal takes ownership and releases it at the
    // end of each iteration.
    pb::object item = pb::reinterpret_steal<pb::object>(PySequence_GetItem(value.ptr(), i));
    if (!item) throw pb::error_already_set();
    if (!PyUnicode_Check(item.ptr())) {
      raise_type_error(param, fmt::format("item {} is {}, expected str", i, type_name(item)));
    }
    items.push_back(utf8_of(item));
  }
  return items;
}

bool to_flag(const pb::handle& value, const char* param) {
  if (!PyBool_Check(value.ptr())) {
    raise_type_error(param, fmt::format("expected bool, got {}", type_name(value)));
  }
  // Bool objects are singletons, so after the type check a comparison with Py_True is enough.
  return value.ptr() == Py_True;
}

std::uint64_t to_count(const pb::handle& value, const char* param) {
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr())) {
    raise_type_error(param, fmt::format("expected int, got {}", type_name(value)));
  }
  const unsigned long long count = PyLong_AsUnsignedLongLong(value.ptr());
  // -1 is also the valid result for 2**64-1, so only a set error marks failure; negative ints
  // raise OverflowError here.
  if (count == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    throw pb::error_already_set();
  }
  return static_cast<std::uint64_t>(count);
}

pb::str text_result(std::string_view text) {
  PyObject* str =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (str == nullptr) throw pb::error_already_set();
  return pb::reinterpret_steal<pb::str>(str);
}

void raise_runtime_error(std::string_view text) {
  pb::str message = text_result(text);
  PyErr_SetObject(PyExc_RuntimeError, message.ptr());
  throw pb::error_already_set();
}

}  // namespace vrel::interface::py
