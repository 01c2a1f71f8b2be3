/*
 * Exports a log table as JSON lines, one object per row after the watermark, with the column names
 * as keys in sorted order. Without a hook, append_column builds each line directly as text. With a
 * hook, column_value turns each row into an nlohmann::json object, which the hook may change
 * before it is dumped. Both paths give the same bytes for the same unchanged row, and text that is
 * not UTF-8 fails the export.
 */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/crypto/base64.h"
#include "base/file.h"
#include "base/json/write.h"
#include "base/utf8.h"
#include "runtime/log/log_store.h"

namespace vrel::runtime::log {
namespace {

LogError write_error(const char* what) {
  // errno is read at once, before formatting can change it; the caller zeroes it before the write
  // so a stale value is not reported.
  int err = errno;
  return LogError::io(err != 0 ? fmt::format("{}: {}", what, base::os_error_text(err))
                               : std::string(what));
}

LogResult<void> not_utf8(std::string_view column) {
  return base::Err{LogError::sqlite(fmt::format("column {} holds text that is not UTF-8", column))};
}

// One column of the current row as a JSON value.
LogResult<void> column_value(const Statement& query, int i, std::string_view name,
                             nlohmann::json& value) {
  switch (query.column_type(i)) {
    case SQLITE_INTEGER:
      value = query.column_int64(i);
      break;
    case SQLITE_FLOAT: {
      double real = query.column_double(i);
      // NaN and infinity cannot be JSON numbers, so they leave the value as it was, which is null
      // for both callers.
      if (std::isfinite(real)) value = real;
      break;
    }
    case SQLITE_TEXT: {
      std::string_view text = query.column_text(i);
      if (base::find_invalid_utf8(text)) return not_utf8(name);
      value = std::string(text);
      break;
    }
    case SQLITE_BLOB:
      // Blobs are written as base64 strings.
      value = base::crypto::base64_encode(query.column_blob(i));
      break;
    default:
      break;  // NULL stays null
  }
  return {};
}

// The same value appended as JSON text, byte for byte what the compact dump of column_value's
// value gives, without building the value.
LogResult<void> append_column(const Statement& query, int i, std::string_view name,
                              std::string& line) {
  // Integers, text and NULL are written directly; floats and blobs fall back to column_value and
  // dump_compact, so their text matches the hook path.
  switch (query.column_type(i)) {
    case SQLITE_INTEGER:
      fmt::format_to(std::back_inserter(line), "{}", query.column_int64(i));
      break;
    case SQLITE_TEXT: {
      std::string_view text = query.column_text(i);
      if (base::find_invalid_utf8(text)) return not_utf8(name);
      base::json::append_string(line, text);
      break;
    }
    case SQLITE_NULL:
      line += "null";
      break;
    default: {
      nlohmann::json value;
      VREL_TRY_VOID(column_value(query, i, name, value));
      line += base::json::dump_compact(value);
    }
  }
  return {};
}

}  // namespace

LogResult<ExtractedRows> LogStore::extract_rows_jsonl(std::string_view table,
                                                      std::int64_t watermark, std::ostream& sink,
                                                      const RowHook& hook,
                                                      const base::Bound& when) {
  // The name goes into the statement text, so only the log tables themselves are accepted.
  if (std::find(std::begin(kLogTables), std::end(kLogTables), table) == std::end(kLogTables)) {
    return base::Err{LogError::sqlite(fmt::format("no such log table: {}", table))};
  }
  // Column 0 is the row id, used for the watermark but not written; the table's own columns start
  // at index 1.
  auto query = VREL_TRY(
      db_.prepare(fmt::format("SELECT rowid, * FROM {} WHERE rowid > ?1 ORDER BY rowid", table))
          .map_error(sqlite_error));
  // The columns after the row id in ascending byte order of their names, each with its
  // `"name":` text, so that rows without a hook are written without building a value.
  struct Column {
    int index;
    std::string name;
    std::string key;
  };
  std::vector<Column> columns;
  for (int i = 1; i < query.column_count(); ++i) {
    Column column{i, std::string(query.column_name(i)), {}};
    base::json::append_string(column.key, column.name);
    column.key += ':';
    columns.push_back(std::move(column));
  }
  // Sorting by name byte by byte matches the key order of nlohmann::json's default std::map
  // objects, so both paths put the keys in the same order.
  std::sort(columns.begin(), columns.end(),
            [](const Column& a, const Column& b) { return a.name < b.name; });
  // The watermark is exclusive: only rows whose row id is greater than it are returned.
  VREL_TRY_VOID(query.bind_int64(1, watermark).map_error(sqlite_error));

  // last_row_id starts at the watermark, so a table with no newer rows returns the watermark and a
  // count of 0.
  ExtractedRows out{watermark, 0};
  std::string line;
  for (;;) {
    // The bound is checked before each step, so once it has passed, no further row is started.
    if (const base::Bound::Passed passed = when.passed()) {
      return base::Err{LogError::stopped(
          LogError::io("the caller gave up before every row was written"), passed.by_stop)};
    }
    // step gives false when no row remains, which ends the export normally.
    if (!VREL_TRY(query.step().map_error(sqlite_error))) break;
    out.last_row_id = query.column_int64(0);
    if (hook) {
      nlohmann::json row = nlohmann::json::object();
      for (const Column& column : columns) {
        VREL_TRY_VOID(column_value(query, column.index, column.name, row[column.name]));
      }
      hook(row);
      line = base::json::dump_compact(row);
    } else {
      // A size above 1 means a key is already in the line, so a comma goes before the next one.
      line.assign(1, '{');
      for (const Column& column : columns) {
        if (line.size() > 1) line += ',';
        line += column.key;
        VREL_TRY_VOID(append_column(query, column.index, column.name, line));
      }
      line += '}';
    }
    line += '\n';
    // Cleared so that write_error reports only an OS error that this write itself set.
    errno = 0;
    if (!sink.write(line.data(), static_cast<std::streamsize>(line.size()))) {
      return base::Err{write_error("failed to write a JSON line")};
    }
    // Only lines the sink accepted are counted.
    ++out.count;
  }
  return out;
}

}  // namespace vrel::runtime::log
