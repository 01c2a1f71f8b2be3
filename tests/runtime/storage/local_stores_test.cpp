/*
 * Exercises the file-backed stores against real temporary directories. Each test builds a store on
 * a TempDir path, writes through it, then checks the exact bytes on disk and what a read returns.
 * Records live as `<name>.json` files; the condition cache instead uses one folder per asset with
 * one `<condition>.json` file each. The tests check filename validation, the io, json and
 * invalid-filename error kinds and their texts store by store. Calls taking a base::Bound must end
 * before touching the disk once their stop or deadline has passed. Hostile folders must fail with
 * the path, and records rewritten under a killed writer must always read whole.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/quote.h"
#include "runtime/storage/local.h"
#include "support/hostile_paths.h"
#include "support/kill_rounds.h"
#include "support/secret_shapes.h"
#include "support/temp_dir.h"

namespace vrel::runtime::storage {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using evaluate::result::AssetEvalResult;
using evaluate::result::ConditionResult;
using evaluate::result::ConditionStatus;
using serve::suspended::SuspendedInfo;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Validation refuses only the empty name, "." and "..", and names holding '/', '\\' or a NUL byte.
// Dots inside or leading a name, a lone space and "..." all pass. A refused name's error text is
// the fixed prefix followed by the name exactly as given.
TEST(ValidateFilenameTest, RejectsPathPiecesOnly) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/a", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"a..b", true},
      {".hidden", true},
      {" ", true},
      {"...", true},
      {"orders", true},
      {"caf\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = validate_filename(c.name);
    EXPECT_EQ(checked.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(checked.error().to_string(), "invalid filename: " + c.name);
    }
  }
}

TEST(StorageErrorTest, DisplayTexts) {
  // Each kind's text is a fixed prefix plus the detail as given, so an empty detail leaves the
  // prefix ending in ": ".
  EXPECT_EQ(StorageError::io("boom").to_string(), "I/O error: boom");
  EXPECT_EQ(StorageError::json("bad").to_string(), "failed to serialize/deserialize: bad");
  EXPECT_EQ(StorageError::invalid_filename("").to_string(), "invalid filename: ");
}

// One ready and one drifted condition whose reason holds double quotes, so the written JSON must
// escape them. The evaluation id is set after construction and is written as the record's last
// key.
AssetEvalResult sample_result() {
  auto result = AssetEvalResult::from_conditions(
      "orders", {{"fresh", "Freshness", ConditionStatus::ready()},
                 {"count", "SQL", ConditionStatus::drifted("too \"few\"")}});
  result.evaluation_id = "ev1";
  return result;
}

TEST(LocalCacheTest, WritesAndReadsThePrettyRecord) {
  TempDir dir;
  // Neither "cache" nor "evaluate" exists yet, so the first write must create both levels before
  // it can place orders.json.
  LocalCache cache(dir / "cache" / "evaluate");
  EXPECT_FALSE(cache.read("orders")->has_value());  // directory missing altogether

  ASSERT_TRUE(cache.write(sample_result()).ok());
  // The record is two-space indented with keys in a fixed order and no trailing newline. The
  // quotes in the reason appear escaped as \" inside the JSON string.
  EXPECT_EQ(read_file(dir / "cache/evaluate/orders.json"),
            "{\n"
            "  \"assetName\": \"orders\",\n"
            "  \"ready\": false,\n"
            "  \"conditions\": [\n"
            "    {\n"
            "      \"conditionName\": \"fresh\",\n"
            "      \"conditionType\": \"Freshness\",\n"
            "      \"status\": {\n"
            "        \"state\": \"ready\"\n"
            "      }\n"
            "    },\n"
            "    {\n"
            "      \"conditionName\": \"count\",\n"
            "      \"conditionType\": \"SQL\",\n"
            "      \"status\": {\n"
            "        \"state\": \"drifted\",\n"
            "        \"reason\": \"too \\\"few\\\"\"\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"evaluationId\": \"ev1\"\n"
            "}");
  auto read = cache.read("orders");
  ASSERT_TRUE(read.ok());
  // The parsed record equals the one written, so the escaped reason and the evaluation id survive
  // the round trip.
  EXPECT_EQ(read->value(), sample_result());
  // A name with no file is an ok result holding nothing, not an error.
  EXPECT_FALSE(cache.read("never")->has_value());
}

TEST(LocalCacheTest, Failures) {
  TempDir dir;
  LocalCache cache(dir / "c");
  // An asset named ".." reaches the name check through write, so the record's name is validated as
  // a filename.
  auto bad_name = cache.write(AssetEvalResult::from_conditions("..", {}));
  ASSERT_FALSE(bad_name.ok());
  EXPECT_EQ(bad_name.error().to_string(), "invalid filename: ..");
  EXPECT_TRUE(fs::is_directory(dir / "c"));  // created before the name check

  // A record missing required fields is a json error, not an empty result.
  write_file(dir / "c/broken.json", "{\"assetName\": \"broken\"}");
  EXPECT_EQ(cache.read("broken").error().kind, StorageError::Kind::kJson);
  // A directory sitting where orders' record file belongs makes read an io error instead of
  // counting as missing.
  fs::create_directories(dir / "c/dir.json");
  EXPECT_EQ(cache.read("dir").error().kind, StorageError::Kind::kIo);
  // read validates the name too, before looking at the disk.
  EXPECT_EQ(cache.read("a/b").error().kind, StorageError::Kind::kInvalidFilename);

  // A cache folder that is a link to nothing is named as such, not as "File exists".
  fs::create_symlink("gone", dir / "cc");
  // The link target "gone" is relative and does not exist, so making the cache folder at the link
  // path fails. The expected text names the link path and says it points at nothing.
  auto dangling = LocalCache(dir / "cc").write(AssetEvalResult::from_conditions("orders", {}));
  ASSERT_FALSE(dangling.ok());
  EXPECT_EQ(dangling.error().to_string(),
            "I/O error: " + (dir / "cc").string() + ": is a symbolic link to nothing");

  // A record that does not read is named by its path, cut like any found text.
  const fs::path deep = dir / std::string(200, 'd');
  const std::string name(250, 'n');
  write_file(deep / (name + ".json"), "{\"assetName\": \"broken\"}");
  const std::string text = LocalCache(deep).read(name).error().to_string();
  EXPECT_EQ(text.find(name), std::string::npos) << text;
  EXPECT_NE(text.find("..."), std::string::npos) << text;
  EXPECT_LT(text.size(), 600u) << text;
}

TEST(LocalConditionCacheTest, WritesEntriesAndReadsThemBack) {
  TempDir dir;
  // The store's root is the temp dir itself; each asset gets its own subfolder under it.
  LocalConditionCache cache(dir.path());
  EXPECT_FALSE(cache.read("orders")->has_value());
  // Entries are keyed by condition name; each pairs a condition result with a cached_at string.
  ConditionCacheMap entries{
      {"fresh", {{"fresh", "Freshness", ConditionStatus::ready()}, "2024-05-06T07:08:09+00:00"}},
      {"count", {{"count", "SQL", ConditionStatus::drifted("")}, "2024-05-06T07:08:10+00:00"}}};
  ASSERT_TRUE(cache.write("orders", entries).ok());
  // The file sits at `<root>/<asset>/<condition>.json`, with the condition nested under "result"
  // and cached_at beside it in snake case.
  EXPECT_EQ(read_file(dir / "orders/fresh.json"),
            "{\n"
            "  \"result\": {\n"
            "    \"conditionName\": \"fresh\",\n"
            "    \"conditionType\": \"Freshness\",\n"
            "    \"status\": {\n"
            "      \"state\": \"ready\"\n"
            "    }\n"
            "  },\n"
            "  \"cached_at\": \"2024-05-06T07:08:09+00:00\"\n"
            "}");
  // A non-.json file and a file named only ".json" sit in the asset folder, but read skips both.
  // That is why the map read back equals exactly the two entries written.
  write_file(dir / "orders/notes.txt", "not an entry");
  write_file(dir / "orders/.json", "not an entry either");
  auto read = cache.read("orders");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->value(), entries);
}

TEST(LocalConditionCacheTest, Failures) {
  TempDir dir;
  LocalConditionCache cache(dir.path());
  // The entry has a default status and a placeholder timestamp; only the refused condition name
  // matters here.
  auto bad = cache.write_condition("orders", "a/b", {{"a", "SQL", {}}, "t"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "invalid filename: a/b");
  EXPECT_TRUE(fs::is_directory(dir / "orders"));  // the asset directory exists by then

  // An asset folder with no .json entry reads as nothing at all (an empty optional), not as an
  // empty map.
  write_file(dir / "notes/notes.txt", "x");
  EXPECT_FALSE(cache.read("notes")->has_value());

  // One good entry beside one lacking "result" fails the whole read rather than skipping the bad
  // file. The error carries that file's path and the parser's line and column.
  ASSERT_TRUE(cache.write_condition("mixed", "good", {{"good", "SQL", {}}, "t"}).ok());
  write_file(dir / "mixed/bad.json", "{\"cached_at\": \"t\"}");
  auto read = cache.read("mixed");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().to_string(),
            "failed to serialize/deserialize: " + (dir / "mixed/bad.json").string() +
                ": missing field `result` at line 1 column 18");
}

TEST(LocalReadinessStoreTest, ReadsOnlyJsonBooleans) {
  TempDir dir;
  LocalReadinessStore store(dir / "readiness");
  EXPECT_TRUE(store.read_all()->empty());  // directory missing

  // Only .json files whose whole content parses as a JSON boolean count, and a trailing newline is
  // accepted. Files reading "yes", empty text or an object are skipped without error, and c.txt is
  // ignored for its extension.
  write_file(dir / "readiness/a.json", "true");
  write_file(dir / "readiness/b.json", "yes");
  write_file(dir / "readiness/c.txt", "true");
  write_file(dir / "readiness/d.json", "false\n");
  write_file(dir / "readiness/e.json", "");
  write_file(dir / "readiness/f.json", "{}");
  EXPECT_EQ(*store.read_all(), (ReadinessMap{{"a", true}, {"d", false}}));

  // write_all writes each flag as bare true or false with no newline and leaves other flags alone.
  // Here b's unreadable content is replaced by a valid flag.
  ASSERT_TRUE(store.write_all({{"b", false}, {"g", true}}).ok());
  EXPECT_EQ(read_file(dir / "readiness/b.json"), "false");
  EXPECT_EQ(read_file(dir / "readiness/g.json"), "true");
  EXPECT_EQ(*store.read_all(),
            (ReadinessMap{{"a", true}, {"b", false}, {"d", false}, {"g", true}}));

  // Every name in the map is validated, so ".." refuses the whole call.
  EXPECT_EQ(store.write_all({{"..", true}}).error().kind, StorageError::Kind::kInvalidFilename);

  // Only the named flags: another asset's, a missing one and an unreadable one stay out.
  const std::vector<std::string> some{"a", "b", "e", "missing"};
  EXPECT_EQ(*store.read_some(some), (ReadinessMap{{"a", true}, {"b", false}}));
  // An empty list of names gives an empty map.
  EXPECT_TRUE(store.read_some({})->empty());
  const std::vector<std::string> bad_name{".."};
  EXPECT_EQ(store.read_some(bad_name).error().kind, StorageError::Kind::kInvalidFilename);
  // fmt includes the store's folder path.
  EXPECT_NE(store.fmt().find((dir / "readiness").string()), std::string::npos);
}

TEST(LocalReadinessStoreTest, UnreadableIsIo) {
  TempDir dir;
  // A regular file at the store's path makes every call an io error, instead of reading as empty
  // or creating the folder.
  write_file(dir / "readiness", "a file where the directory belongs");
  LocalReadinessStore store(dir / "readiness");
  EXPECT_EQ(store.read_all().error().kind, StorageError::Kind::kIo);
  EXPECT_EQ(store.write_all({{"a", true}}).error().kind, StorageError::Kind::kIo);
  const std::vector<std::string> a{"a"};
  EXPECT_EQ(store.read_some(a).error().kind, StorageError::Kind::kIo);

  fs::create_directories(dir / "r2/x.json");  // a directory named like a flag
  LocalReadinessStore second(dir / "r2");
  // A .json entry that is a directory fails read_all as io, rather than being skipped like bad
  // content.
  EXPECT_EQ(second.read_all().error().kind, StorageError::Kind::kIo);
}

TEST(LocalSuspendedStoreTest, WritesReplacesAndRemoves) {
  TempDir dir;
  LocalSuspendedStore store(dir / "suspended");
  // With no execution id, that key is left out of the written JSON, as the first expected text
  // shows.
  SuspendedInfo first{"orders", "manual halt", "2024-05-06T07:08:09+00:00", std::nullopt};
  EXPECT_FALSE(*store.exists("orders"));
  EXPECT_FALSE(store.read("orders")->has_value());

  ASSERT_TRUE(store.write(first).ok());
  EXPECT_EQ(read_file(dir / "suspended/orders.json"),
            "{\n"
            "  \"asset_name\": \"orders\",\n"
            "  \"reason\": \"manual halt\",\n"
            "  \"suspended_at\": \"2024-05-06T07:08:09+00:00\"\n"
            "}");
  // The second write replaces the whole record, and its execution id is written as the last key.
  SuspendedInfo second{"orders", "sync failed", "2024-05-07T00:00:00+00:00", "e1"};
  ASSERT_TRUE(store.write(second).ok());
  EXPECT_EQ(read_file(dir / "suspended/orders.json"),
            "{\n"
            "  \"asset_name\": \"orders\",\n"
            "  \"reason\": \"sync failed\",\n"
            "  \"suspended_at\": \"2024-05-07T00:00:00+00:00\",\n"
            "  \"execution_id\": \"e1\"\n"
            "}");
  EXPECT_TRUE(*store.exists("orders"));
  EXPECT_EQ(store.read("orders")->value(), second);

  // remove deletes the record file, after which exists reports false.
  ASSERT_TRUE(store.remove("orders").ok());
  ASSERT_TRUE(store.remove("orders").ok());  // already gone counts as removed
  EXPECT_FALSE(*store.exists("orders"));
}

// A halt's records go in one call: all of them, each as write would leave it, or none at all.
// Many records at once, in order as far as it gets: a refused name keeps the records before it,
// and a stop writes none.
TEST(LocalSuspendedStoreTest, WritesManyAtOnceUpToARefusedNameAndNoneAtAStop) {
  TempDir dir;
  LocalSuspendedStore store(dir / "suspended");
  const std::vector<SuspendedInfo> records = {{"a", "halt", "t", std::nullopt},
                                              {"b", "halt", "t", std::nullopt}};
  // A stop already requested ends write_all before any record is written, with the cancellation
  // text.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(store.write_all(records, {stop.get_token()}).error().to_string(),
            "I/O error: request cancelled");
  EXPECT_FALSE(*store.exists("a"));
  // The refused name comes second, so "a" is written with reason "first" and the call fails at
  // "../c". "b", which follows it, is never written.
  const std::vector<SuspendedInfo> refused = {
      {"a", "first", "t", std::nullopt}, {"../c", "halt", "t", std::nullopt}, records[1]};
  EXPECT_EQ(store.write_all(refused).error().kind, StorageError::Kind::kInvalidFilename);
  EXPECT_EQ(store.read("a")->value(), refused[0]);
  EXPECT_FALSE(*store.exists("b"));

  // With valid names and no bound, both records land and read back equal to what was written.
  ASSERT_TRUE(store.write_all(records).ok());
  for (const SuspendedInfo& record : records) {
    EXPECT_EQ(store.read(record.asset_name)->value(), record);
  }
  // No temporary file is left beside them.
  std::vector<std::string> names = *base::list_dir(dir / "suspended");
  // The entries are sorted because the listing order is not assumed.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.json", "b.json"}));
}

// The system clock, except that once the folder `dir` holds a file other than `a.json` (a record's
// temporary file), its second reading requests `stop`: the write looks at its bound twice once its
// temporary files are written, so the stop comes after its last look, as the renames begin.
class StopsAsTheRenamesBegin : public base::Clock {
 public:
  StopsAsTheRenamesBegin(fs::path dir, std::stop_source& stop)
      : dir_(std::move(dir)), stop_(stop) {}
  WallTime now() const override { return base::system_clock().now(); }
  // Counts only readings taken while the folder holds some entry other than a.json. A missing or
  // unreadable folder ends the loop at once through ec, so such a reading is not counted.
  MonoTime monotonic() const override {
    std::error_code ec;
    bool temporary = false;
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
      temporary = temporary || entry.path().filename() != "a.json";
    }
    // Only the second counted reading requests the stop; later readings pass 2 and change nothing.
    if (temporary && ++readings_ == 2) stop_.request_stop();
    return base::system_clock().monotonic();
  }
  bool sleep_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                   MonoTime deadline, std::stop_token stop,
                   const std::function<bool()>& ready) const override {
    // Sleeping goes straight to the system clock, untouched.
    return base::system_clock().sleep_until(cv, lock, deadline, std::move(stop), ready);
  }

 private:
  const fs::path dir_;
  std::stop_source& stop_;
  // Mutable because monotonic is const in base::Clock but must count its readings.
  mutable int readings_ = 0;
};

// A record that cannot take its name is that failure, also when the stop came as it failed: only
// a write that the stop ended says so.
TEST(LocalSuspendedStoreTest, ARecordThatCannotBeWrittenAsTheStopComesIsThatFailure) {
  TempDir dir;
  LocalSuspendedStore store(dir / "suspended");
  // A non-empty directory at a.json occupies the record's final name, so the write cannot place
  // its file there.
  fs::create_directories(dir / "suspended/a.json/taken");
  std::stop_source stop;
  StopsAsTheRenamesBegin clock(dir / "suspended", stop);
  const std::vector<SuspendedInfo> records = {{"a", "halt", "t", std::nullopt}};
  // The deadline is an hour away, so only the stop this clock requests can end the call. The
  // clock.monotonic call made here sees only a.json in the folder, so it is not counted.
  auto written = store.write_all(
      records, base::Bound{stop.get_token(), clock.monotonic() + std::chrono::hours(1), &clock});
  // The stop did fire, yet the error is the failure at a.json and is not marked as caused by the
  // stop.
  EXPECT_TRUE(stop.stop_requested());
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.error().by_stop());
  EXPECT_EQ(written.error().to_string(),
            "I/O error: " + (dir / "suspended/a.json").string() + ": Is a directory");
}

TEST(LocalSuspendedStoreTest, Failures) {
  TempDir dir;
  LocalSuspendedStore store(dir / "suspended");
  // exists validates the name as well, returning the invalid filename error text.
  EXPECT_EQ(store.exists("a/b").error().to_string(), "invalid filename: a/b");
  EXPECT_EQ(store.write({"..", "r", "t", std::nullopt}).error().kind,
            StorageError::Kind::kInvalidFilename);
  EXPECT_FALSE(fs::exists(dir / "suspended"));  // the name is checked before anything is made

  // A record missing fields is a json error on read.
  write_file(dir / "suspended/bad.json", "{\"asset_name\": \"bad\"}");
  EXPECT_EQ(store.read("bad").error().kind, StorageError::Kind::kJson);
  // A directory at the record's path makes both read and remove io errors; remove does not treat
  // it as already gone.
  fs::create_directories(dir / "suspended/dir.json");
  EXPECT_EQ(store.read("dir").error().kind, StorageError::Kind::kIo);
  EXPECT_EQ(store.remove("dir").error().kind, StorageError::Kind::kIo);
  // fmt names the store's type.
  EXPECT_NE(store.fmt().find("LocalSuspendedStore"), std::string::npos);
}

// A call whose bound has passed ends before any file: at its stop marked as the stop's doing, at
// its deadline not, so a caller tells a stop from a failure by the error alone.
TEST(LocalStoresTest, OnlyACallThatItsStopEndedIsMarkedStopped) {
  TempDir dir;
  LocalReadinessStore readiness(dir / "readiness");
  LocalSuspendedStore suspended(dir / "suspended");
  const std::vector<std::string> some{"a"};
  // Reduces any StorageResult to StorageResult<void>, keeping only the error, so all seven calls
  // fit one table.
  auto dropped = [](auto result) -> StorageResult<void> {
    if (!result.ok()) return base::Err{std::move(result).error()};
    return {};
  };
  using Call = std::function<StorageResult<void>(const base::Bound&)>;
  const std::pair<const char*, Call> calls[] = {
      {"write_all",
       [&](const base::Bound& b) {
         return readiness.write_all({{"a", true}}, b);
       }},
      {"read_all", [&](const base::Bound& b) { return dropped(readiness.read_all(b)); }},
      {"read_some", [&](const base::Bound& b) { return dropped(readiness.read_some(some, b)); }},
      {"write",
       [&](const base::Bound& b) {
         return suspended.write({"a", "r", "t", std::nullopt}, b);
       }},
      {"read", [&](const base::Bound& b) { return dropped(suspended.read("a", b)); }},
      {"remove", [&](const base::Bound& b) { return suspended.remove("a", b); }},
      {"exists", [&](const base::Bound& b) { return dropped(suspended.exists("a", b)); }},
  };
  std::stop_source stop;
  stop.request_stop();
  base::ManualClock clock;
  // A bound ends in two ways: a stop already requested, or a deadline equal to the manual clock's
  // present reading, which counts as passed. Only the first is marked by_stop, and each has its
  // own text.
  const struct {
    const char* name;
    base::Bound bound;
    std::string text;
    bool by_stop;
  } ends[] = {
      {"stopped", base::Bound{stop.get_token()}, "I/O error: request cancelled", true},
      {"late", base::Bound{{}, clock.monotonic(), &clock},
       "I/O error: the time for the request has run out", false},
  };
  for (const auto& end : ends) {
    for (const auto& [name, call] : calls) {
      SCOPED_TRACE(std::string(end.name) + " " + name);
      const StorageResult<void> outcome = call(end.bound);
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error().to_string(), end.text);
      EXPECT_EQ(outcome.error().by_stop(), end.by_stop);
    }
  }
  // Neither folder exists afterwards, so every call checked its bound before making anything on
  // disk.
  EXPECT_FALSE(fs::exists(dir / "readiness"));
  EXPECT_FALSE(fs::exists(dir / "suspended"));
}

// A store describes its folder as a message shows a path: a key written where the state folder
// belongs is named by its kind there too.
TEST(LocalStoresTest, DescribesItsFolderAsAPath) {
  // For every shape from the test support, both stores show their folder in fmt the way
  // not_a_path_message renders it, not as the raw text.
  for (const auto& shape : vrel::testing::secret_shapes()) {
    SCOPED_TRACE(shape.name);
    const std::string named = vrel::testing::not_a_path_message(shape);
    EXPECT_EQ(LocalReadinessStore(shape.text).fmt(), "LocalReadinessStore { dir: " + named + " }");
    EXPECT_EQ(LocalSuspendedStore(shape.text).fmt(), "LocalSuspendedStore { dir: " + named + " }");
  }
  // An ordinary path is shown in double quotes, with its inner double quotes escaped and the
  // single quote left as is.
  EXPECT_EQ(LocalReadinessStore("/srv/it's \"here\"").fmt(),
            R"(LocalReadinessStore { dir: "/srv/it's \"here\"" })");
}

// Only "no such file" is nothing there: a store's folder that cannot be reached fails every
// read with the path, never reads as an empty cache or an asset without a suspension.
TEST(LocalStoresTest, AFolderThatCannotBeReachedIsAnErrorNamingThePath) {
  TempDir dir;
  // Each hostile folder comes with the OS error number that reaching it is expected to give.
  for (const auto& hostile : testing::make_hostile_dirs(dir / "hostile")) {
    SCOPED_TRACE(hostile.what);
    // The expected text is "I/O error: ", then the shown path, then ": " and the OS text for that
    // error number.
    const std::string os_text = ": " + base::os_error_text(hostile.error_number);
    const std::string record = base::shown_path(hostile.dir / "orders.json");
    // The condition cache reports its asset folder; the other stores report the record file.
    const std::string folder = base::shown_path(hostile.dir / "orders");
    struct Case {
      const char* what;
      StorageResult<void> outcome;
      std::string expected;
    };
    auto dropped = [](auto result) -> StorageResult<void> {
      if (!result.ok()) return base::Err{std::move(result).error()};
      return {};
    };
    // Each call runs here as the table is built, and only its error is kept.
    const Case cases[] = {
        {"cache", dropped(LocalCache(hostile.dir).read("orders")), record},
        {"condition cache", dropped(LocalConditionCache(hostile.dir).read("orders")), folder},
        {"suspended exists", dropped(LocalSuspendedStore(hostile.dir).exists("orders")), record},
        {"suspended read", dropped(LocalSuspendedStore(hostile.dir).read("orders")), record},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_FALSE(c.outcome.ok());
      EXPECT_EQ(c.outcome.error().to_string(), "I/O error: " + c.expected + os_text);
    }
  }
  // Nothing there is no error.
  EXPECT_FALSE(LocalCache(dir / "none").read("orders")->has_value());
  EXPECT_FALSE(LocalConditionCache(dir / "none").read("orders")->has_value());
  // exists on a folder that does not exist is false, not an error.
  EXPECT_FALSE(*LocalSuspendedStore(dir / "none").exists("orders"));
}

// Each store rewrites its record again and again in a child that is killed at a random moment:
// a reader, racing the rewrites or coming after the kill, always finds one whole version.
TEST(LocalStoresTest, KilledWriterLeavesEveryRecordReadable) {
  TempDir dir;
  LocalCache cache(dir / "cache");
  // Both caches share dir/cache. One writes orders.json there and the other an orders folder, so
  // their files do not collide.
  LocalConditionCache conditions(dir / "cache");
  LocalReadinessStore readiness(dir / "readiness");
  LocalSuspendedStore suspended(dir / "suspended");
  // Two versions of each record, of different lengths, so a torn file cannot pass for either.
  const AssetEvalResult results[] = {
      sample_result(), AssetEvalResult::from_conditions("orders", {{"n", "SQL", {}}})};
  const ConditionCacheEntry entries[] = {
      {{"fresh", "Freshness", ConditionStatus::drifted(std::string(3000, 'x'))}, "t1"},
      {{"fresh", "Freshness", ConditionStatus::ready()}, "t2"}};
  const SuspendedInfo infos[] = {{"orders", std::string(3000, 'r'), "t1", "e1"},
                                 {"orders", "halt", "t2", std::nullopt}};

  // Writes version i % 2 of every record and stops at the first failure. The readiness flag is
  // true for version 0 and false for version 1.
  auto rewrite = [&](long i) {
    const int v = static_cast<int>(i % 2);
    return cache.write(results[v]).ok() &&
           conditions.write_condition("orders", "fresh", entries[v]).ok() &&
           readiness.write_all({{"orders", v == 0}}).ok() && suspended.write(infos[v]).ok();
  };
  // One full rewrite in this process makes sure every record exists before any reader looks.
  ASSERT_TRUE(rewrite(1));
  auto check = [&] {
    auto result = cache.read("orders");
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    ASSERT_TRUE(result->has_value());
    EXPECT_TRUE(**result == results[0] || **result == results[1]);

    auto entry = conditions.read("orders");
    ASSERT_TRUE(entry.ok()) << entry.error().to_string();
    ASSERT_TRUE(entry->has_value());
    // at() throws if the "fresh" entry is missing, which fails the test.
    const ConditionCacheEntry& got = (**entry).at("fresh");
    EXPECT_TRUE(got == entries[0] || got == entries[1]);

    auto flags = readiness.read_all();
    ASSERT_TRUE(flags.ok()) << flags.error().to_string();
    EXPECT_EQ(flags->count("orders"), 1u);  // a torn flag would be skipped without a word

    auto info = suspended.read("orders");
    ASSERT_TRUE(info.ok()) << info.error().to_string();
    ASSERT_TRUE(info->has_value());
    EXPECT_TRUE(**info == infos[0] || **info == infos[1]);
  };
  // The rounds run 25 times, with the same check passed for both reader arguments.
  testing::run_kill_rounds(testing::KillRounds{.rounds = 25}, rewrite, check, check);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::storage
