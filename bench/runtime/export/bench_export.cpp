// The export's extraction against the database itself: 1,000,000 evaluate_logs rows written to
// the table's temporary JSON-lines file as the export writes it, against a bare scan of the same
// rows that reads every column and writes nothing. The ratio counter should stay under 2.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/export/jsonl_file.h"
#include "runtime/log/log_store.h"
#include "support/helpers.h"

namespace {

namespace fs = std::filesystem;
using vrel::bench::fresh_dir;
using vrel::bench::seconds_of;
using vrel::runtime::exporting::ExportTable;
using vrel::runtime::exporting::JsonlFile;
using vrel::runtime::log::LogStore;

// kRows is used by the fill query and by both checks, so all three agree on the row count.
constexpr std::int64_t kRows = 1'000'000;

// The table is filled inside SQLite by one recursive CTE, with no per-row calls from C++. Integer
// division groups three rows per event, so i = 1 and 2 give ev-0 and i = 3 to 5 give ev-1.
// Conditions cycle over 3 names and assets over 50. Every fourth row is Drifted and carries a
// message. The INSERT is positional, so its values must follow the column order of evaluate_logs.
LogStore store_with_rows(const fs::path& dir) {
  auto store = LogStore::open(dir / "logs.db", dir / "logs");
  if (!store.ok()) std::abort();
  const std::string fill =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kRows) +
      ") INSERT INTO evaluate_logs SELECT 'ev-' || (i / 3), 'condition_' || (i % 3), "
      "'orders_' || (i % 50), 'SQL', '2024-05-06T07:08:09.123+00:00', "
      "'2024-05-06T07:08:10.456+00:00', CASE i % 4 WHEN 0 THEN 'Drifted' ELSE 'Ready' END, "
      "CASE i % 4 WHEN 0 THEN 'expected at least 100 rows' ELSE '' END, '2024-05-06' FROM n";
  if (!store->connection().exec(fill.c_str()).ok()) std::abort();
  // Moves the LogStore out of the Result that open returned.
  return std::move(store).value();
}

// What the database alone costs: every row and every column read, nothing built or written.
void bare_scan(LogStore& store) {
  auto query = store.connection().prepare(
      "SELECT rowid, * FROM evaluate_logs WHERE rowid > ?1 ORDER BY rowid");
  // Binding 0 to rowid > ?1 starts the scan where extract starts (its 0 argument), so both read
  // the same million rows.
  if (!query.ok() || !query->bind_int64(1, 0).ok()) std::abort();
  std::int64_t rows = 0;
  std::size_t bytes = 0;
  for (;;) {
    auto row = query->step();
    if (!row.ok()) std::abort();
    if (!*row) break;
    ++rows;
    // Column 0 is the rowid and is skipped. Every other column is read as text, and the sizes are
    // summed so the reads cannot be dropped.
    for (int i = 1; i < query->column_count(); ++i) bytes += query->column_text(i).size();
  }
  if (rows != kRows) std::abort();
  benchmark::DoNotOptimize(bytes);
}

void extract(LogStore& store) {
  const ExportTable table(ExportTable::Id::kEvaluateLogs);
  auto file = JsonlFile::create_unique(table);
  if (!file.ok()) std::abort();
  const fs::path path = (*file)->path();
  // The path is kept before close so the file can be removed at the end of each iteration and
  // files do not build up across runs.
  auto extracted = store.extract_rows_jsonl(table.name(), 0, (*file)->stream());
  if (!extracted.ok() || extracted->count != kRows || !(*file)->close().ok()) std::abort();
  fs::remove(path);
}

void BM_ExtractOverBareScan(benchmark::State& state) {
  fs::path dir = fresh_dir();
  // Points TMPDIR at the fresh directory, so files placed relative to it end up under dir and go
  // with the final remove_all.
  setenv("TMPDIR", dir.c_str(), 1);
  LogStore store = store_with_rows(dir);
  double extract_total = 0, scan_total = 0;
  for (auto _ : state) {
    double scan = seconds_of([&] { bare_scan(store); });
    double written = seconds_of([&] { extract(store); });
    // Only the extract time is reported as iteration time (manual time); the scan time is kept for
    // the ratio counter.
    state.SetIterationTime(written);
    scan_total += scan;
    extract_total += written;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["extract_s"] = extract_total / n;
  state.counters["bare_scan_s"] = scan_total / n;
  // For example, 1.2 s of extraction over 0.8 s of scanning gives 1.5.
  state.counters["ratio"] = extract_total / scan_total;
  fs::remove_all(dir);
}
BENCHMARK(BM_ExtractOverBareScan)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
