// CompileError: the one error of compiling resources and of reading the compiled target. A plain
// value; its display text is what every caller shows. Safe to copy between threads.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/stop_mark.h"
#include "runtime/kind/error/error.h"

namespace vrel::runtime::compile {

class CompileError;

// A file or directory that could not be read; `message` is the I/O error's own text.
struct Io {
  std::string message;
};
// A change to the compiled target that failed, worded by its writer with the path and the
// operating system's reason: "failed to write <path>: Is a directory (os error 21)", "failed to
// create <dir>: ...", "failed to remove <path>: ...", "failed to lock <target>: ...". A read
// failure is Io.
struct Write {
  std::string message;
};
// The compiled target's lock that a compile or a reader could not take, worded with what
// failed: "failed to lock <target>: a compile held it for 5 minutes", "failed to open
// <target>/.vrel-compile.lock: Permission denied (os error 13)". Not an Io: the target's files
// were not read.
struct Lock {
  std::string message;
};
// A resource file that did not parse. The text is taken when the error is made, so that this
// leaf never calls into the resource model.
struct Parse {
  kind::KindError error;
  std::string text;
};
// A reference to a resource that does not exist.
struct Unresolved {
  std::string kind;
  std::string name;
};
struct Duplicate {
  std::string kind;
  std::string name;
};
struct Cycle {
  std::string asset;
};
struct OriginExpansion {
  std::string message;
};
struct ManifestParse {
  std::string message;
};
struct InvalidKindFilter {
  std::string value;
};
struct DbtCloudApi {
  std::string message;
};
struct AsyncRuntime {
  std::string message;
};
// A selector or exclude that picks no asset or does not parse, in selection's own words ("asset
// '{}' not found in graph", "invalid selector: {}"), shown once and unwrapped: read as an
// unresolved reference, it would repeat the name inside a sentence about itself.
struct Selection {
  std::string message;
};
// Two or more errors collected by a step that goes on after a failure; may nest.
struct Multiple {
  std::vector<CompileError> errors;
};

class CompileError : public base::StopMark<CompileError> {
 public:
  using Cause = std::variant<Io, Write, Lock, Parse, Unresolved, Duplicate, Cycle, OriginExpansion,
                             ManifestParse, InvalidKindFilter, DbtCloudApi, AsyncRuntime, Selection,
                             Multiple>;

  // Result<void, CompileError> needs an empty error to start from; no function returns one.
  CompileError() = default;
  explicit CompileError(Cause cause) : cause_(std::move(cause)) {}

  static CompileError io(std::string message) { return CompileError(Io{std::move(message)}); }
  static CompileError write(std::string message) { return CompileError(Write{std::move(message)}); }
  static CompileError lock(std::string message) { return CompileError(Lock{std::move(message)}); }
  static CompileError parse(kind::KindError error) {
    std::string text = error.to_string();
    return CompileError(Parse{std::move(error), std::move(text)});
  }
  static CompileError unresolved(std::string kind, std::string name) {
    return CompileError(Unresolved{std::move(kind), std::move(name)});
  }
  static CompileError duplicate(std::string kind, std::string name) {
    return CompileError(Duplicate{std::move(kind), std::move(name)});
  }

  const Cause& cause() const { return cause_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&cause_);
  }

  // One error per line for a Multiple (nested ones flattened the same way), no final newline.
  std::string to_string() const;

 private:
  Cause cause_;
};

// The collection rule: no error is success, one error is itself, more become one Multiple in
// the order they were collected.
std::optional<CompileError> collect_errors(std::vector<CompileError> errors);

}  // namespace vrel::runtime::compile
