/*
 * Checks serve's halt and resume against a fixture workspace compiled into a temporary directory
 * for each test. halt writes one JSON suspension record per asset under the state directory's
 * suspended folder, skips assets that already have one and returns the names it suspended; resume
 * removes records by name or, given no names, lists them. A ManualClock fixes each record's time,
 * and the failure cases show which records stay written when a call stops part way.
 */
#include "runtime/serve/halt/halt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/file.h"
#include "base/quote.h"
#include "runtime/compile/compile.h"
#include "support/hostile_paths.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vrel::runtime::serve::halt {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using suspended::SuspendedInfo;
using testing::read_file;
using testing::write_file;
using Names = std::vector<std::string>;

// The compiled fixture workspace (assets broken, lone, mart, mid, raw) and a state directory.
class HaltTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto output = compile::compile(VREL_FIXTURES_DIR "/serve/resources", target(), std::nullopt);
    ASSERT_TRUE(output.ok()) << output.error().to_string();
  }

  fs::path target() const { return dir_ / "target"; }
  fs::path state() const { return dir_ / "state"; }
  fs::path records() const { return state() / "suspended"; }

  testing::TempDir dir_;
  base::ManualClock clock_;
};

TEST_F(HaltTest, SuspendsEveryAssetWithoutARecordAtOneTime) {
  write_file(records() / "mart.json",
             R"({"asset_name":"mart","reason":"3 consecutive sync failures","suspended_at":"t"})");
  // The record time is the manual clock's time after this 500 ms step, written with milliseconds
  // and a UTC offset.
  clock_.advance(std::chrono::milliseconds(500));
  auto halted = halt(target(), "maintenance", state(), {}, clock_);
  ASSERT_TRUE(halted.ok()) << halted.error().to_string();
  // mart already has a record, so only the other four are suspended, listed in name order.
  EXPECT_EQ(*halted, (Names{"broken", "lone", "mid", "raw"}));
  EXPECT_EQ(read_file(records() / "raw.json"),
            "{\n"
            "  \"asset_name\": \"raw\",\n"
            "  \"reason\": \"maintenance\",\n"
            "  \"suspended_at\": \"2023-11-14T22:13:20.500+00:00\"\n"
            "}");
  // The record that was there keeps its reason and time.
  EXPECT_EQ(read_file(records() / "mart.json"),
            R"({"asset_name":"mart","reason":"3 consecutive sync failures","suspended_at":"t"})");
  // Every asset now has a record, so a second halt suspends none.
  auto again = halt(target(), "maintenance", state(), {}, clock_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, Names{});
}

TEST_F(HaltTest, Failures) {
  {
    SCOPED_TRACE("a target without graph.json");
    fs::remove(target() / "graph.json");
    auto halted = halt(target(), "r", state(), {}, clock_);
    ASSERT_FALSE(halted.ok());
    EXPECT_TRUE(halted.error().to_string().starts_with("compile error: failed to read assets"))
        << halted.error().to_string();
  }
  {
    SCOPED_TRACE("a suspension directory that cannot be made");
    // The previous block removed graph.json, so the target is compiled again; the blocks share one
    // directory and run in order.
    ASSERT_TRUE(compile::compile(VREL_FIXTURES_DIR "/serve/resources", target(), std::nullopt));
    write_file(records(), "a file where the directory belongs");
    auto halted = halt(target(), "r", state(), {}, clock_);
    ASSERT_FALSE(halted.ok());
    EXPECT_TRUE(halted.error().to_string().starts_with("storage error: I/O error: "))
        << halted.error().to_string();
  }
  {
    SCOPED_TRACE("a record that cannot be looked at: those before it are written");
    fs::remove(records());
    fs::create_directories(records());
    // mid.json points to itself, so looking at it fails; halt goes in name order and stops there,
    // leaving broken, lone and mart written and raw not.
    fs::create_symlink("mid.json", records() / "mid.json");  // a loop
    auto halted = halt(target(), "r", state(), {}, clock_);
    ASSERT_FALSE(halted.ok());
    EXPECT_TRUE(halted.error().to_string().starts_with("storage error: I/O error: "))
        << halted.error().to_string();
    Names written;
    for (const auto& entry : fs::directory_iterator(records())) {
      written.push_back(entry.path().filename().string());
    }
    std::sort(written.begin(), written.end());
    EXPECT_EQ(written, (Names{"broken.json", "lone.json", "mart.json", "mid.json"}));
  }
}

TEST_F(HaltTest, WorkspaceWithABucketBackEndHaltsLocallyAndWarns) {
  auto& capture = testing::LogCapture::installed();
  struct Case {
    const char* backend;
    bool warns;
  };
  for (const Case& c :
       {Case{"{type: s3, bucket: b, region: r}", true}, Case{"{type: local}", false}}) {
    SCOPED_TRACE(c.backend);
    // Records are cleared each round so halt suspends all five fixture assets again.
    fs::remove_all(records());
    write_file(dir_ / "vrel.yaml",
               "vrelDir: " + state().string() + "\nbackend: " + c.backend + "\n");
    capture.take();
    // halt_in_workspace takes the state directory from vrelDir in vrel.yaml; with an s3 backend it
    // still writes local records and logs one warning naming the backend and the local directory.
    auto halted = halt_in_workspace(dir_.path(), target(), "manual halt", {}, clock_);
    ASSERT_TRUE(halted.ok()) << halted.error().to_string();
    EXPECT_EQ(halted->size(), 5u);
    EXPECT_TRUE(fs::exists(records() / "lone.json"));
    std::vector<std::string> warnings;
    for (const auto& event : capture.take()) {
      // Only events of the halt log target count, so unrelated log lines do not disturb the
      // warning count.
      if (event.target == kLogTarget) warnings.push_back(event.message_with_fields());
    }
    if (c.warns) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_TRUE(warnings[0].ends_with("backend=s3 dir=" + records().string())) << warnings[0];
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

TEST_F(HaltTest, ResumeByName) {
  ASSERT_TRUE(halt(target(), "r", state(), {}, clock_).ok());
  // "ghost" and "label:x" have no record and the second "raw" finds its record gone, so only raw
  // and lone are returned.
  auto resumed = resume(Names{"raw", "ghost", "raw", "label:x", "lone"}, state());
  ASSERT_TRUE(resumed.ok()) << resumed.error().message;
  EXPECT_EQ(*resumed, (Names{"raw", "lone"}));
  EXPECT_FALSE(fs::exists(records() / "raw.json"));

  // A rejected name ends the call; what was removed before it stays removed.
  resumed = resume(Names{"mid", "../mart", "broken"}, state());
  ASSERT_FALSE(resumed.ok());
  // Names are handled in the given order: mid is removed before "../mart" is rejected, and broken
  // is never reached.
  EXPECT_EQ(resumed.error().message, "invalid filename: ../mart");
  EXPECT_FALSE(fs::exists(records() / "mid.json"));
  EXPECT_TRUE(fs::exists(records() / "broken.json"));
}

// Only "no such file" is a name without a record: a record that cannot be looked at fails the
// call with its path instead of passing the name over as never halted.
TEST_F(HaltTest, ResumeFailsWhereARecordCannotBeLookedAt) {
  for (const auto& hostile : testing::make_hostile_dirs(dir_ / "hostile")) {
    SCOPED_TRACE(hostile.what);
    // Each hostile directory makes the record's lookup fail with an error other than no such file,
    // and the message carries the shown path and the OS error text.
    auto resumed = resume(Names{"raw"}, hostile.dir);
    ASSERT_FALSE(resumed.ok());
    EXPECT_EQ(resumed.error().message, base::shown_path(hostile.dir / "suspended" / "raw.json") +
                                           ": " + base::os_error_text(hostile.error_number));
  }
}

TEST_F(HaltTest, ResumeWithoutNamesListsTheRecords) {
  // With no names and no suspended folder at all, the listing is empty rather than an error.
  auto listed = resume({}, state());
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(*listed, Names{});

  write_file(records() / "b.json", R"({"asset_name":"b","reason":"r","suspended_at":"t"})");
  // Named differently from the asset it holds: listed under the asset, resumed under the stem.
  write_file(records() / "other.json", R"({"asset_name":"a","reason":"r","suspended_at":"t"})");
  write_file(records() / "c.JSON", R"({"asset_name":"c","reason":"r","suspended_at":"t"})");
  write_file(records() / "d", R"({"asset_name":"d","reason":"r","suspended_at":"t"})");
  write_file(records() / "e.json", "not a record");
  listed = resume({}, state());
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  // Only files ending in lower-case .json are listed, unparsable contents are passed over, and
  // names come from asset_name, sorted; listing removes nothing.
  EXPECT_EQ(*listed, (Names{"a", "b"}));
  EXPECT_TRUE(fs::exists(records() / "b.json"));

  auto resumed = resume(Names{"other"}, state());
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(*resumed, Names{"other"});

  // A record file that cannot be read fails the listing.
  fs::create_directory(records() / "f.json");
  // A directory named f.json cannot be read as a file, which fails the listing instead of being
  // passed over like e.json.
  listed = resume({}, state());
  ASSERT_FALSE(listed.ok());
  EXPECT_TRUE(listed.error().message.starts_with((records() / "f.json").string()))
      << listed.error().message;
}

TEST(SuspendedDirTest, PathsAndRemoval) {
  testing::TempDir dir;
  // The record path is the directory joined with the asset name plus .json.
  auto path = suspended_path(dir.path(), "orders");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, dir / "orders.json");
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
    SCOPED_TRACE(bad);
    auto rejected = suspended_path(dir.path(), bad);
    ASSERT_FALSE(rejected.ok());
    EXPECT_EQ(rejected.error().message, std::string("invalid filename: ") + bad);
    EXPECT_FALSE(remove_suspended(dir.path(), bad).ok());
  }
  write_file(dir / "orders.json", "{}");
  auto removed = remove_suspended(dir.path(), "orders");
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(fs::exists(dir / "orders.json"));
  // Removing a record that is not there succeeds with false, while a removal returns true.
  auto again = remove_suspended(dir.path(), "orders");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::serve::halt
