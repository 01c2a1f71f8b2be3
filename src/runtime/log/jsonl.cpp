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
#include "runtime/log/log_internal.h"
#include "runtime/log/log_store.h"
#include "runtime/storage/file_io.h"

namespace vrel::runtime::log {
namespace {

LogError write_error(const char* what) {
  int err = errno;
  return LogError::io(err != 0 ? fmt::format("{}: {}", what, base::os_error_text(err))
                               : std::string(what));
}

}  // namespace

LogResult<ExtractedRows> LogStore::extract_rows_jsonl(std::string_view table,
                                                      std::int64_t watermark, std::ostream& sink,
                                                      const RowHook& hook) {
  // The name goes into the statement text, so only the log tables themselves are accepted.
  if (std::find(std::begin(kLogTables), std::end(kLogTables), table) == std::end(kLogTables)) {
    return base::Err{LogError::sqlite(fmt::format("no such log table: {}", table))};
  }
  auto query = VREL_TRY(
      db_.prepare(fmt::format("SELECT rowid, * FROM {} WHERE rowid > ?1 ORDER BY rowid", table))
          .map_error(sqlite_error));
  std::vector<std::string> names;
  for (int i = 1; i < query.column_count(); ++i) names.emplace_back(query.column_name(i));
  VREL_TRY_VOID(query.bind_int64(1, watermark).map_error(sqlite_error));

  ExtractedRows out{watermark, 0};
  std::string line;
  while (VREL_TRY(query.step().map_error(sqlite_error))) {
    out.last_row_id = query.column_int64(0);
    nlohmann::json row = nlohmann::json::object();
    for (int i = 1; i < query.column_count(); ++i) {
      nlohmann::json& value = row[names[static_cast<size_t>(i - 1)]];
      switch (query.column_type(i)) {
        case SQLITE_INTEGER:
          value = query.column_int64(i);
          break;
        case SQLITE_FLOAT: {
          double real = query.column_double(i);
          if (std::isfinite(real)) value = real;
          break;
        }
        case SQLITE_TEXT: {
          std::string_view text = query.column_text(i);
          if (base::find_invalid_utf8(text)) {
            return base::Err{LogError::sqlite(
                fmt::format("column {} holds text that is not UTF-8", names[i - 1]))};
          }
          value = std::string(text);
          break;
        }
        case SQLITE_BLOB:
          value = base::crypto::base64_encode(query.column_blob(i));
          break;
        default:
          break;  // NULL stays null
      }
    }
    if (hook) hook(row);
    line = base::json::dump_compact(row);
    line += '\n';
    errno = 0;
    if (!sink.write(line.data(), static_cast<std::streamsize>(line.size()))) {
      return base::Err{write_error("failed to write a JSON line")};
    }
    ++out.count;
  }
  return out;
}

}  // namespace vrel::runtime::log
