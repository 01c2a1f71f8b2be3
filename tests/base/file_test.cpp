#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/unique_fd.h"
#include "support/kill_rounds.h"
#include "support/temp_dir.h"

namespace vrel::base {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplaceFileTest, CreatesAndReplacesLeavingNoTemporaryFile) {
  TempDir dir;
  for (Flush flush : {Flush::kNone, Flush::kData}) {
    ASSERT_TRUE(replace_file(dir / "a.json", "first, and longer", flush).ok());
    EXPECT_EQ(testing::read_file(dir / "a.json"), "first, and longer");
    ASSERT_TRUE(replace_file(dir / "a.json", "second", flush).ok());
    EXPECT_EQ(testing::read_file(dir / "a.json"), "second");
    ASSERT_TRUE(replace_file(dir / "a.json", "", flush).ok());
    EXPECT_EQ(testing::read_file(dir / "a.json"), "");
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"a.json"});
}

TEST(ReplaceFileTest, WorksInsideAnOpenDirectoryAndForTheLongestName) {
  TempDir dir;
  UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  // The temporary file's name must fit whatever the target's does.
  const std::string longest(255, 'n');
  ASSERT_TRUE(replace_file_at(fd.get(), longest, "x").ok());
  EXPECT_EQ(testing::read_file(dir / longest), "x");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{longest});
}

TEST(ReplaceFileTest, FailureGivesTheErrnoAndLeavesNothingBehind) {
  TempDir dir;
  // A directory where the file should be: the rename fails after the temporary was written.
  fs::create_directories(dir / "taken");
  auto over_dir = replace_file(dir / "taken", "x");
  ASSERT_FALSE(over_dir.ok());
  EXPECT_EQ(over_dir.error(), EISDIR);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken"});

  // A file where a directory should be: the temporary cannot be created.
  testing::write_file(dir / "plain", "not a directory");
  auto below_file = replace_file(dir / "plain" / "a.json", "x");
  ASSERT_FALSE(below_file.ok());
  EXPECT_EQ(below_file.error(), ENOTDIR);
}

// A writer killed at any moment leaves the old content or the new one, and a reader racing the
// rewrites never meets anything else.
TEST(ReplaceFileTest, KilledWriterNeverLeavesATornFile) {
  TempDir dir;
  const fs::path path = dir / "state.json";
  const std::string contents[] = {std::string(20000, 'a'), std::string(3, 'b')};
  ASSERT_TRUE(replace_file(path, contents[1]).ok());
  auto check = [&] {
    auto text = read_file(path);
    ASSERT_TRUE(text.ok()) << os_error_text(text.error());
    ASSERT_TRUE(*text == contents[0] || *text == contents[1]) << "torn: " << text->size();
  };
  testing::run_kill_rounds(
      testing::KillRounds{},
      [&](long i) { return replace_file(path, contents[i % 2], Flush::kNone).ok(); }, check, check);
}

// A process id above the system's largest one: never a running process.
pid_t dead_pid() {
  // A sysctl file reads whole only in one read, so not through read_file.
  std::ifstream in("/proc/sys/kernel/pid_max");
  long pid_max = 4'194'304;
  in >> pid_max;
  return static_cast<pid_t>(pid_max + 1);
}

void write_aged(const fs::path& path, std::chrono::seconds age) {
  testing::write_file(path, "partial");
  const timespec then{::time(nullptr) - age.count(), 0};
  const timespec times[2] = {then, then};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Leftovers of killed writers go at the next write in their directory; a file that might still
// be written (its writer runs, it is this process's own, or it is too young to judge) stays.
TEST(ReplaceFileTest, NextWriteRemovesStaleTemporariesOfDeadWriters) {
  TempDir dir;
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  const auto old = kStaleTemporaryAge + std::chrono::minutes(1);
  write_aged(dir / (".vrel-tmp-" + dead + "-0"), old);
  write_aged(dir / (".vrel-tmp-" + dead + "-17"), old);
  write_aged(dir / (".vrel-tmp-" + dead + "-1"), std::chrono::seconds(5));
  write_aged(dir / (".vrel-tmp-" + live + "-0"), old);
  write_aged(dir / (".vrel-tmp-" + self + "-999999"), old);
  write_aged(dir / (".vrel-tmp-" + dead + "-x"), old);
  write_aged(dir / (".vrel-tmp-" + dead), old);
  write_aged(dir / "record.json", old);

  ASSERT_TRUE(replace_file(dir / "a.json", "new").ok());

  std::vector<std::string> expected = {".vrel-tmp-" + dead,
                                       ".vrel-tmp-" + dead + "-1",
                                       ".vrel-tmp-" + dead + "-x",
                                       ".vrel-tmp-" + live + "-0",
                                       ".vrel-tmp-" + self + "-999999",
                                       "a.json",
                                       "record.json"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(dir.path()), expected);
}

TEST(ReplaceFileTest, StaleTemporariesGoOnlyPastTheAgeGiven) {
  TempDir dir;
  const std::string dead = std::to_string(dead_pid());
  write_aged(dir / (".vrel-tmp-" + dead + "-0"), std::chrono::seconds(120));
  EXPECT_EQ(remove_stale_temporaries(AT_FDCWD, dir.path(), std::chrono::seconds(600)), 0u);
  EXPECT_EQ(remove_stale_temporaries(AT_FDCWD, dir.path(), std::chrono::seconds(60)), 1u);
  EXPECT_TRUE(entries(dir.path()).empty());
  // A file where the directory should be: nothing to sweep, no failure.
  testing::write_file(dir / "plain", "x");
  EXPECT_EQ(remove_stale_temporaries(AT_FDCWD, dir / "plain", std::chrono::seconds(0)), 0u);
}

}  // namespace
}  // namespace vrel::base
