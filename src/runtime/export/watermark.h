// Watermarks and the interval gate: per log table the highest row id already exported
// (`<table>.json`), and the time of the last gated export (`_last_export_time`), both in the
// watermarks directory the caller passes in. Synchronous; no lock guards the files, so the
// export that calls these expects to be the only one of its state directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "runtime/duration/duration.h"
#include "runtime/export/export_error.h"
#include "runtime/export/export_table.h"

namespace vrel::runtime::exporting {

inline constexpr std::string_view kMarkerFileName = "_last_export_time";

// `<dir>/<table>.json`.
std::filesystem::path watermark_path(const std::filesystem::path& dir, ExportTable table);

// The table's `last_rowid`; 0 when the file does not exist. Other read failures (a directory in
// its place, text that is not UTF-8) are Io; a text that is not one object with exactly one
// signed 64-bit `last_rowid` (other keys ignored, white space only after it) is Json.
ExportResultOr<std::int64_t> read_watermark(const std::filesystem::path& dir, ExportTable table);

// Creates the directory with its parents, then replaces the file whole with
// {"last_rowid":N}. Failures are Io.
ExportResultOr<void> write_watermark(const std::filesystem::path& dir, ExportTable table,
                                     std::int64_t last_rowid);

// True when a gated export is due: `interval` has passed since the marker's time. Any failure
// to read the marker, a text that is not a number, and a number that is not finite all make
// it due. Never fails.
bool should_export(const std::filesystem::path& dir, const duration::Duration& interval,
                   const base::Clock& clock = base::system_clock());

// Creates the directory with its parents, then replaces the marker whole with the clock's wall
// time in seconds since the epoch (0 before it). Failures are Io.
ExportResultOr<void> mark_exported(const std::filesystem::path& dir,
                                   const base::Clock& clock = base::system_clock());

// The marker's text for a time: the shortest decimal that reads back to the same double, never
// with an exponent ("1700000000", "1700000000.125").
std::string format_marker(double seconds);

}  // namespace vrel::runtime::exporting
