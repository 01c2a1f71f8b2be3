/*
 * Renders sync inspection records as text. The JSON array is read into SyncInspection records, and
 * each record gets a heading, an aligned comparison table and a list of the jobs it ran. The
 * comparison table uses the shared helpers in table.h: sizing_width and append_padded.
 * value_to_cell turns each before and after JSON value into the one-line text those cells show.
 */
#include "interface/format/inspect_text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include <fmt/format.h>

#include "base/json/write.h"
#include "interface/format/table.h"
#include "runtime/inspect/sync_inspection.h"

namespace vrel::interface::format {
namespace {

using runtime::inspect::SyncInspection;

// The header texts also set each column's minimum width, in bytes.
constexpr std::array<std::string_view, 4> kComparisonHeaders = {"Type", "Name", "Before", "After"};
// Every cell is followed by at least this many spaces.
constexpr std::size_t kCellGap = 2;

// Builds every cell before writing any line, so each column's width is known in advance. A width
// is the largest of the header and its cells, where sizing_width counts a cell over the byte limit
// as zero.
void append_comparisons(std::string& out, const SyncInspection& record) {
  std::vector<std::array<std::string, 4>> rows;
  rows.reserve(record.comparisons.size());
  std::array<std::size_t, 4> widths{};
  for (std::size_t i = 0; i < widths.size(); ++i) widths[i] = kComparisonHeaders[i].size();
  for (const auto& item : record.comparisons) {
    auto& row = rows.emplace_back(std::array<std::string, 4>{
        item.type, item.name, value_to_cell(item.before), value_to_cell(item.after)});
    for (std::size_t i = 0; i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], sizing_width(row[i]));
    }
  }
  // cell_at returns either a header or a row's cell, so one lambda writes both kinds of line. Each
  // line is indented by two spaces. Unlike format_table, the gap follows every cell, the last one
  // included, so each line ends in spaces.
  auto append_line = [&](auto cell_at) {
    out += "  ";
    for (std::size_t i = 0; i < widths.size(); ++i) {
      // The gap follows the padding, so a cell too long to size its column still stands apart.
      append_padded(out, cell_at(i), widths[i]);
      out.append(kCellGap, ' ');
    }
    out += '\n';
  };
  append_line([&](std::size_t i) -> std::string_view { return kComparisonHeaders[i]; });
  for (const auto& row : rows) {
    append_line([&](std::size_t i) -> std::string_view { return row[i]; });
  }
  // A blank line separates the table from the job list or from the next record.
  out += '\n';
}

}  // namespace

std::string value_to_cell(const nlohmann::json& value) {
  if (value.is_null()) return "-";
  if (value.is_string()) return value.get_ref<const std::string&>();
  if (value.is_object()) {
    auto state = value.find("state");
    if (state != value.end() && state->is_string()) {
      const std::string& state_text = state->get_ref<const std::string&>();
      auto reason = value.find("reason");
      if (reason != value.end() && reason->is_string() &&
          !reason->get_ref<const std::string&>().empty()) {
        // For example, {"state":"failed","reason":"timeout"} gives "failed (timeout)"; an empty or
        // non-string reason leaves just "failed".
        return fmt::format("{} ({})", state_text, reason->get_ref<const std::string&>());
      }
      return state_text;
    }
  }
  // Booleans, numbers, arrays and the remaining objects.
  return base::json::dump_compact(value);
}

base::Result<std::string, FormatError> inspect_to_text(std::string_view json_text) {
  auto records = runtime::inspect::read_inspection_list(json_text);
  if (!records.ok()) return base::Err{FormatError{records.error().to_string()}};
  if (records->empty()) return std::string("No inspections found.");
  std::string out;
  for (const SyncInspection& record : *records) {
    // Every record gets a heading and a blank line, even one with neither comparisons nor jobs.
    out += fmt::format("=== {}  execution_id: {} ===\n\n", record.asset_name, record.execution_id);
    if (!record.comparisons.empty()) append_comparisons(out, record);
    if (!record.jobs.empty()) {
      out += "Sync executed\n";
      for (const auto& job : record.jobs) {
        // A job without a statement type still gets the two separating spaces, so its line ends in
        // blanks.
        out += fmt::format("  {}  {}\n", job.job_id, job.statement_type.value_or(""));
      }
      out += '\n';
    }
  }
  return out;
}

}  // namespace vrel::interface::format
