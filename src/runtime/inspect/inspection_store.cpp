/*
 * Keeps sync inspection records as JSON files, one folder per asset, each named by finish stamp,
 * change status and execution id. write checks the asset name and id, builds the file name from
 * the record's finish time, and writes the file. Only after that does it remove the same
 * execution's older record files. list and list_changed both go through list_matching. It picks
 * .json names, sorts them as text so the fixed-width leading stamp orders them by time, keeps the
 * last `limit` names and reads each into a record. The only state is the root path.
 */
#include "runtime/inspect/inspection_store.h"

#include <errno.h>

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>

#include "base/file.h"
#include "base/quote.h"
#include "base/time_text/time_text.h"
#include "base/utf8.h"
#include "runtime/storage/storage_error.h"

namespace vrel::runtime::inspect {
namespace {

namespace fs = std::filesystem;

// Keeps only the message of the file error and drops the error number, so a caller that needs the
// number, as list_matching does for ENOENT, must test it before mapping.
InspectError io_error(base::FileError e) { return InspectError::io(std::move(e.message)); }

// The length check comes first so that the start given to substr stays in range.
bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// "YYYYMMDDTHHMMSS.mmmZ"
bool is_stamp(std::string_view s) {
  // Fixed layout of 20 characters: digits at 0–7, 'T' at 8, digits at 9–14, '.' at 15, digits at
  // 16–18 and 'Z' at 19.
  if (s.size() != 20 || s[8] != 'T' || s[15] != '.' || s[19] != 'Z') return false;
  for (size_t i = 0; i < 19; ++i) {
    // Skips the 'T' and '.' positions. Position 19 lies outside the loop and was already checked
    // as 'Z'.
    if (i == 8 || i == 15) continue;
    // The cast to unsigned char is needed because std::isdigit on a negative char is undefined.
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// True when `name` is a record file of this execution id: the whole pattern, so ids that
// share a suffix ("1" and "run.1") never take each other's files.
bool is_record_of(std::string_view name, std::string_view execution_id) {
  // Example: for id "1" and the name "<stamp>_changed.run.1.json", the tail ".1.json" matches. The
  // status left over is then "changed.run", which is rejected below.
  std::string tail = fmt::format(".{}.json", execution_id);
  if (!ends_with(name, tail)) return false;
  std::string_view head = name.substr(0, name.size() - tail.size());
  // The head must be a 20-character stamp followed by '_', so it needs at least 21 characters
  // before the status.
  if (head.size() < 21 || !is_stamp(head.substr(0, 20)) || head[20] != '_') return false;
  std::string_view status = head.substr(21);
  // The status must be exactly one of the two words that record_file_name writes.
  return status == "changed" || status == "nochange";
}

}  // namespace

// Each kind puts a prefix before its detail. The final return covers a kind value outside the
// listed enumerators.
std::string InspectError::to_string() const {
  switch (kind) {
    case Kind::kIo:
      return "I/O error: " + detail;
    case Kind::kJson:
      return "JSON serialization error: " + detail;
    case Kind::kInvalidAssetName:
      return "invalid asset name for path: " + detail;
    case Kind::kConnection:
      return "connection error: " + detail;
    case Kind::kInvalidTimestamp:
      return "invalid timestamp: " + detail;
  }
  return detail;
}

// Rejects any name that could step outside root_ or name root_ itself: empty, ".", any "..",
// either slash, or a NUL. On success it only joins the paths and touches nothing on disk.
InspectResult<fs::path> InspectionStore::asset_dir(std::string_view asset_name) const {
  // A NUL would cut the path short where it becomes a C string.
  if (asset_name.empty() || asset_name == "." || asset_name.find("..") != std::string_view::npos ||
      asset_name.find('/') != std::string_view::npos ||
      asset_name.find('\\') != std::string_view::npos ||
      asset_name.find('\0') != std::string_view::npos) {
    // The whole rejected name is carried as the error detail.
    return base::Err{InspectError::invalid_asset_name(std::string(asset_name))};
  }
  return root_ / std::string(asset_name);
}

// Parses finished_at as RFC 3339 and writes it in the file-stamp form. The status follows
// record.changed(): one changed comparison is enough for "changed". A parse failure keeps the raw
// text together with the parser's error.
InspectResult<std::string> record_file_name(const SyncInspection& record) {
  auto when = base::time_text::parse_rfc3339(record.finished_at);
  if (!when.ok()) {
    return base::Err{InspectError::invalid_timestamp(
        fmt::format("{}: {}", record.finished_at, when.error().to_string()))};
  }
  return fmt::format("{}_{}.{}.json", base::time_text::format_file_stamp(*when),
                     record.changed() ? "changed" : "nochange", record.execution_id);
}

// Both name checks run before anything is created, so an invalid asset name or execution id leaves
// nothing on disk.
InspectResult<fs::path> InspectionStore::write(const SyncInspection& record) const {
  fs::path dir = VREL_TRY(asset_dir(record.asset_name));
  // The id becomes part of a file name.
  if (auto checked = storage::validate_filename(record.execution_id); !checked.ok()) {
    return base::Err{
        InspectError::io(fmt::format("invalid execution id for a file name: {}",
                                     base::quote_found(record.execution_id, base::Marks::kNone)))};
  }
  // The asset folder is created only after both checks pass. It may already exist.
  VREL_TRY_VOID(base::create_dirs(dir).map_error(io_error));
  // A finish time that fails to parse stops here, after the folder exists but before any file is
  // written.
  std::string name = VREL_TRY(record_file_name(record));
  std::string text = dump_record_file(record);
  fs::path path = dir / name;
  // The record goes under its final name before any removal, so the execution's old files are
  // never removed without a new one in place.
  VREL_TRY_VOID(base::replace_named_file(path, text).map_error(io_error));

  // Only now that the new record is safe do the execution's older files go.
  auto entries = VREL_TRY(base::list_dir(dir).map_error(io_error));
  // The file just written is skipped by name. Other entries go only if their whole name fits this
  // id's record pattern, so a same-execution file with an older stamp or the other status is
  // removed, while other executions' files stay.
  for (const auto& entry : entries) {
    if (entry == name || !is_record_of(base::decode_utf8_lossy(entry), record.execution_id))
      continue;
    // The first removal that fails returns its error. The new file stays, and files removed before
    // it stay removed.
    VREL_TRY(base::remove_file(dir / entry).map_error(io_error));
  }
  return path;
}

InspectResult<std::vector<SyncInspection>> InspectionStore::list(std::string_view asset_name,
                                                                 std::size_t limit) const {
  return list_matching(asset_name, limit, false);
}

InspectResult<std::vector<SyncInspection>> InspectionStore::list_changed(
    std::string_view asset_name, std::size_t limit) const {
  return list_matching(asset_name, limit, true);
}

InspectResult<std::vector<SyncInspection>> InspectionStore::list_matching(
    std::string_view asset_name, std::size_t limit, bool changed_only) const {
  fs::path dir = VREL_TRY(asset_dir(asset_name));
  // An asset without records has no folder; a folder that cannot be read is an error.
  auto listed = base::list_dir(dir);
  if (!listed.ok()) {
    // Only a missing folder means "no records". Any other listing error fails, carrying the file
    // error's message.
    if (listed.error().error_number == ENOENT) return std::vector<SyncInspection>();
    return base::Err{io_error(std::move(listed).error())};
  }
  std::vector<std::string> entries = std::move(listed).value();

  std::vector<std::pair<std::string, std::string>> kept;  // (name as text, name on disk)
  for (auto& entry : entries) {
    std::string text = base::decode_utf8_lossy(entry);
    // Names are decoded lossily so that non-UTF-8 names can still be compared as text. The raw
    // name is kept for opening the file.
    if (!ends_with(text, ".json")) continue;
    // changed_only tests the file name for "_changed.", not the contents of the record.
    if (changed_only && text.find("_changed.") == std::string::npos) continue;
    kept.emplace_back(std::move(text), std::move(entry));
  }
  // Pairs sort by their decoded text first. Because the stamp has fixed width, that puts the
  // oldest first.
  std::sort(kept.begin(), kept.end());
  // Keeps the last `limit` entries. With 5 names and limit 2, the first 3 are erased; limit 0
  // erases all. The cast fits because limit is below size here.
  if (kept.size() > limit) kept.erase(kept.begin(), kept.end() - static_cast<long>(limit));

  std::vector<SyncInspection> records;
  records.reserve(kept.size());
  for (const auto& [text_name, disk_name] : kept) {
    // Any file that cannot be read or parsed fails the whole list; no partial list is returned.
    std::string text = VREL_TRY(base::read_text_file(dir / disk_name).map_error(io_error));
    records.push_back(VREL_TRY(read_sync_inspection(text).map_error(
        [](const base::json::JsonError& e) { return InspectError::json(e.to_string()); })));
  }
  return records;
}

}  // namespace vrel::runtime::inspect
