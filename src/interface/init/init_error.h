// InitError: the error of workspace initialisation and of writing the dbt wiring files. A plain
// value; its display text is the user-facing message.
#pragma once

#include <string>

#include "base/file.h"

namespace vrel::interface::init {

struct InitError {
  enum class Kind { kIo, kLog, kDbtProjectNotFound, kDbtProjectParse, kInvalidEntry };

  Kind kind = Kind::kIo;
  // The I/O or log store error text, the project directory as given, the YAML reader's
  // message, or why an entry would give resources that cannot be loaded.
  std::string detail;

  static InitError io(std::string text) { return {Kind::kIo, std::move(text)}; }
  // A failure of the file layer, whose text names the path.
  static InitError file(base::FileError error) { return io(std::move(error.message)); }
  static InitError log(std::string text) { return {Kind::kLog, std::move(text)}; }
  static InitError dbt_project_not_found(std::string project_dir) {
    return {Kind::kDbtProjectNotFound, std::move(project_dir)};
  }
  static InitError dbt_project_parse(std::string text) {
    return {Kind::kDbtProjectParse, std::move(text)};
  }
  static InitError invalid_entry(std::string text) {
    return {Kind::kInvalidEntry, std::move(text)};
  }

  std::string to_string() const;
};

}  // namespace vrel::interface::init
