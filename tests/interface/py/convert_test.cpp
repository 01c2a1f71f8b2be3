/*
 * Tests of the pybind11 conversion helpers using an embedded interpreter shared by the suite. Each
 * case evaluates a Python expression, hands the object to a helper, and compares either the
 * returned text or the raised Python exception's text. It also checks at compile time which error
 * types LibraryError accepts. Further tests check that to_py_err raises RuntimeError carrying
 * to_string alone, and that text_result replaces bytes that are not valid UTF-8.
 */
#include "interface/py/convert.h"

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <functional>
#include <ostream>
#include <string>

// CPython keeps its allocations until the process ends; they are not ours to report.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace vrel::interface::py {
namespace {
namespace VREL_UNITY_ID {

namespace pb = pybind11;

class ConvertTest : public ::testing::Test {
 protected:
  // The interpreter is created once per suite and destroyed in TearDownTestSuite, so every test's
  // eval and exec run against a live interpreter.
  static void SetUpTestSuite() { interpreter_ = new pb::scoped_interpreter(); }
  static void TearDownTestSuite() {
    delete interpreter_;
    interpreter_ = nullptr;
  }

 private:
  static pb::scoped_interpreter* interpreter_;
};
pb::scoped_interpreter* ConvertTest::interpreter_ = nullptr;

struct Case {
  std::string python;    // the argument, as a Python expression
  std::string expected;  // the converted value's text, or "<ExceptionType>: <message>"
};

// Converts the value of `python` with `convert` and describes the outcome as text.
std::string outcome(const std::string& python,
                    const std::function<std::string(const pb::handle&)>& convert) {
  // The expression is evaluated outside the try, so a malformed case expression surfaces as an
  // uncaught exception rather than as an expected message.
  pb::object value = pb::eval(python);
  try {
    return convert(value);
  } catch (pb::error_already_set& error) {
    // what() gives "ExceptionType: message", which is the form the Case expectations are written
    // in.
    return error.what();
  }
}

void run_cases(const Case* begin, const Case* end,
               const std::function<std::string(const pb::handle&)>& convert) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->python);
    EXPECT_EQ(outcome(c->python, convert), c->expected);
  }
}

std::string join(const std::vector<std::string>& items) {
  std::string text = "[";
  // Each item is followed by ";", so an empty list ("[]") and a list holding one empty string
  // ("[;]") render differently.
  for (const std::string& item : items) text += item + ";";
  return text + "]";
}

TEST_F(ConvertTest, Text) {
  // Defines a str subclass in the interpreter so the next case can show subclasses convert like
  // plain str.
  pb::exec("class Text(str): pass");
  const Case cases[] = {
      {"'abc'", "abc"},
      {"'\\u00e9'", "\xc3\xa9"},
      {"Text('sub')", "sub"},
      {"b'abc'", "TypeError: argument 'p': expected str, got bytes"},
      {"None", "TypeError: argument 'p': expected str, got NoneType"},
      {"'\\udc80'",
       "UnicodeEncodeError: 'utf-8' codec can't encode character '\\udc80' in position 0: "
       "surrogates not allowed"},
  };
  run_cases(std::begin(cases), std::end(cases),
            [](const pb::handle& v) { return to_text(v, "p"); });
}

TEST_F(ConvertTest, OptionalText) {
  const Case cases[] = {
      {"None", "<none>"},
      {"''", ""},
      {"1", "TypeError: argument 'p': expected str or None, got int"},
  };
  run_cases(std::begin(cases), std::end(cases),
            [](const pb::handle& v) { return to_optional_text(v, "p").value_or("<none>"); });
}

TEST_F(ConvertTest, TextList) {
  // A str is itself a sequence, but it gets its own message. bytes is a sequence of int, so it
  // fails on item 0.
  const Case cases[] = {
      {"['a', 'b']", "[a;b;]"},
      {"('a',)", "[a;]"},
      {"[]", "[]"},
      {"'ab'", "TypeError: argument 'selectors': a str cannot be turned into a list of str"},
      {"None", "TypeError: argument 'selectors': expected a sequence of str, got NoneType"},
      {"{'a': 1}", "TypeError: argument 'selectors': expected a sequence of str, got dict"},
      {"['a', 1]", "TypeError: argument 'selectors': item 1 is int, expected str"},
      {"b'ab'", "TypeError: argument 'selectors': item 0 is int, expected str"},
  };
  run_cases(std::begin(cases), std::end(cases),
            [](const pb::handle& v) { return join(to_text_list(v, "selectors")); });
}

TEST_F(ConvertTest, Flag) {
  const Case cases[] = {
      {"True", "true"},
      {"False", "false"},
      {"None", "TypeError: argument 'dry_run': expected bool, got NoneType"},
      {"1", "TypeError: argument 'dry_run': expected bool, got int"},
  };
  run_cases(std::begin(cases), std::end(cases), [](const pb::handle& v) {
    return to_flag(v, "dry_run") ? std::string("true") : std::string("false");
  });
}

TEST_F(ConvertTest, Count) {
  // 2**64 - 1 is the largest value that fits; one more, or any negative, raises OverflowError.
  // True is rejected as bool even though Python's bool is an int.
  const Case cases[] = {
      {"0", "0"},
      {"5", "5"},
      {"2**64 - 1", "18446744073709551615"},
      {"-1", "OverflowError: can't convert negative int to unsigned"},
      {"2**64", "OverflowError: int too big to convert"},
      {"None", "TypeError: argument 'limit': expected int, got NoneType"},
      {"True", "TypeError: argument 'limit': expected int, got bool"},
      {"5.0", "TypeError: argument 'limit': expected int, got float"},
  };
  run_cases(std::begin(cases), std::end(cases),
            [](const pb::handle& v) { return std::to_string(to_count(v, "limit")); });
}

// Gives its text through to_string, the one spelling the static_asserts below show LibraryError
// accepts.
struct ToStringError {
  std::string to_string() const { return "proposal missing _yaml field"; }
};
// Spellings the edge does not take: an error type that offers only one of them does not
// compile as a library error, so no second way of giving the text can creep in.
struct MessageError {
  std::string message() const { return "io error: gone"; }
};
struct TextError {
  std::string text() const { return "expected value at line 1 column 1"; }
};
struct StreamedError {};
// Marked maybe_unused because it exists only so the static_assert can show that being streamable
// is not enough.
[[maybe_unused]] std::ostream& operator<<(std::ostream& out, const StreamedError&) {
  return out << "streamed";
}
static_assert(LibraryError<ToStringError>);
static_assert(!LibraryError<MessageError>);
static_assert(!LibraryError<TextError>);
static_assert(!LibraryError<StreamedError>);

// Expects to_py_err to throw a Python RuntimeError and returns that exception's message. The
// marker is returned if it returns normally.
template <typename E>
std::string raised_text(const E& error) {
  try {
    to_py_err(error);
  } catch (pb::error_already_set& raised) {
    EXPECT_TRUE(raised.matches(PyExc_RuntimeError));
    return pb::str(raised.value()).cast<std::string>();
  }
  return "<nothing raised>";
}

TEST_F(ConvertTest, LibraryErrorsBecomeRuntimeErrorWithTheirTextAlone) {
  EXPECT_EQ(raised_text(ToStringError{}), "proposal missing _yaml field");
}

TEST_F(ConvertTest, TextResultsReplaceBytesThatAreNotUtf8) {
  // The invalid byte 0xff becomes the UTF-8 encoding of U+FFFD, and the bytes around it stay as
  // they were.
  EXPECT_EQ(text_result("a\xff"
                        "b")
                .cast<std::string>(),
            "a\xef\xbf\xbd"
            "b");
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::interface::py
