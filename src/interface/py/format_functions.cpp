// The text renderings of the JSON that other functions return: evaluation, status, listing and
// inspection texts.
#include <string>

#include "interface/format/inspect_text.h"
#include "interface/format/ls_text.h"
#include "interface/format/result_text.h"
#include "interface/py/convert.h"
#include "interface/py/functions.h"

namespace vrel::interface::py {

namespace pb = pybind11;

namespace {

using Renderer = base::Result<std::string, format::FormatError> (*)(std::string_view);

// Registers one renderer as a function of a single `json_str` argument.
void def_renderer(pb::module_& module, const char* name, Renderer render, const char* doc) {
  // Each registered function captures its renderer pointer by value, so one lambda body serves all
  // four renderers.
  module.def(
      name,
      [render](const pb::object& json_str_arg) -> pb::str {
        // The JSON is only checked to be a str here; malformed JSON is left to the renderer, whose
        // FormatError raises RuntimeError.
        std::string json_str = to_text(json_str_arg, "json_str");
        auto text = render(json_str);
        if (!text) to_py_err(text.error());
        // The rendered text goes back as a new str, with non-UTF-8 bytes turned into U+FFFD.
        return text_result(*text);
      },
      doc, pb::arg("json_str"));
}

}  // namespace

// Each registrar below only pairs a module name with a renderer and its documentation; the
// signature line before "--" becomes the function's text signature.
void def_format_evaluate_text(pb::module_& module) {
  def_renderer(module, "format_evaluate_text", format::format_evaluate_text,
               "format_evaluate_text(json_str)\n--\n\n"
               "Formats JSON output as text table for evaluate results.");
}

void def_format_status_text(pb::module_& module) {
  def_renderer(module, "format_status_text", format::format_status_text,
               "format_status_text(json_str)\n--\n\n"
               "Formats JSON output as text table for status results.");
}

void def_format_ls_text(pb::module_& module) {
  // The Python name format_ls_text maps to format::ls_to_text; the names differ on each side.
  def_renderer(module, "format_ls_text", format::ls_to_text,
               "format_ls_text(json_str)\n--\n\n"
               "Formats JSON output as text table for ls results.");
}

void def_format_inspect_text(pb::module_& module) {
  def_renderer(module, "format_inspect_text", format::inspect_to_text,
               "format_inspect_text(json_str)\n--\n\n"
               "Formats inspection JSON as human-readable text.");
}

}  // namespace vrel::interface::py
