#include "runtime/export/watermark.h"

#include <errno.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/file.h"
#include "base/json/read.h"

namespace vrel::runtime::exporting {

// The watermark file's record; other keys are skipped by the reader.
struct Watermark {
  std::int64_t last_rowid = 0;
};

constexpr auto json_record(base::json::Tag<Watermark>) {
  return base::json::record<Watermark>("struct Watermark",
                                       base::json::field("last_rowid", &Watermark::last_rowid));
}

namespace {

// Creates the directory with its parents, then replaces the file (in it) whole.
ExportResultOr<void> replace_in(const std::filesystem::path& dir, const std::filesystem::path& path,
                                std::string_view text) {
  VREL_TRY_VOID(base::create_dirs(dir).map_error(io_error));
  return base::replace_named_file(path, text).map_error(io_error);
}

// Seconds since the epoch as the marker counts them: whole seconds plus nanoseconds / 1e9.
double wall_seconds(const base::Clock& clock) {
  auto since = clock.now().time_since_epoch();
  if (since.count() < 0) return 0.0;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
}

// Decimal notation with an optional sign and exponent (and the spellings of infinity and NaN);
// the whole text must be the number.
std::optional<double> parse_number(std::string_view text) {
  if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
    text.remove_prefix(1);
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::filesystem::path watermark_path(const std::filesystem::path& dir, ExportTable table) {
  return dir / fmt::format("{}.json", table.name());
}

ExportResultOr<std::int64_t> read_watermark(const std::filesystem::path& dir, ExportTable table) {
  const std::filesystem::path path = watermark_path(dir, table);
  auto text = base::read_text_file(path);
  if (!text.ok()) {
    if (text.error().error_number == ENOENT) return std::int64_t{0};
    return base::Err{io_error(std::move(text).error())};
  }
  auto read = base::json::read_text<Watermark>(*text);
  if (!read.ok()) return base::Err{ExportError::json(read.error().to_string())};
  return read->last_rowid;
}

ExportResultOr<void> write_watermark(const std::filesystem::path& dir, ExportTable table,
                                     std::int64_t last_rowid) {
  return replace_in(dir, watermark_path(dir, table),
                    fmt::format("{{\"last_rowid\":{}}}", last_rowid));
}

bool should_export(const std::filesystem::path& dir, const duration::Duration& interval,
                   const base::Clock& clock) {
  auto text = base::read_text_file(dir / kMarkerFileName);
  if (!text.ok()) return true;
  std::optional<double> last = parse_number(trim(*text));
  // A marker that is not finite would keep the gate shut (or open) for ever; treat it as no
  // marker at all.
  if (!last || !std::isfinite(*last)) return true;
  const double elapsed = wall_seconds(clock) - *last;
  const double needed =
      static_cast<double>(interval.secs()) + static_cast<double>(interval.subsec_nanos()) / 1e9;
  return elapsed >= needed;
}

ExportResultOr<void> mark_exported(const std::filesystem::path& dir, const base::Clock& clock) {
  return replace_in(dir, dir / kMarkerFileName, format_marker(wall_seconds(clock)));
}

std::string format_marker(double seconds) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

}  // namespace vrel::runtime::exporting
