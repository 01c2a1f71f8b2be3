#include "base/file.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/bound.h"
#include "base/clock.h"
#include "base/quote.h"
#include "base/unique_fd.h"
#include "support/hostile_paths.h"
#include "support/kill_rounds.h"
#include "support/secret_shapes.h"
#include "support/stale_files.h"
#include "support/temp_dir.h"

namespace vrel::base {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using testing::dead_pid;
using testing::TempDir;
using testing::write_aged;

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

// Many files at once: each holds its bytes in the end, and a call that does not get to its renames
// (a bound passed, a name refused after others were written) changes nothing and leaves no
// temporary; a rename that fails keeps the files renamed before it.
// As far as it gets, in order: a file that cannot be written leaves the files before it in place
// and the rest as they were; a stop before the renames changes nothing.
TEST(ReplaceFilesTest, ReplacesTheFilesInOrderUpToAFailureAndNoneAtAStop) {
  TempDir dir;
  testing::write_file(dir / "b", "old b");
  fs::create_directories(dir / "taken");
  const std::vector<NamedBytes> files = {{"a", "new a"}, {"b", "new b"}, {"c", ""}};
  std::stop_source stopped;
  stopped.request_stop();
  const auto contents = [&] {
    std::map<std::string, std::string> found;
    for (const std::string& name : entries(dir.path())) {
      if (name != "taken") found[name] = testing::read_file(dir / name);
    }
    return found;
  };
  using Contents = std::map<std::string, std::string>;
  const Contents before = {{"b", "old b"}};

  auto cut = replace_files(dir.path(), files, Bound{stopped.get_token()});
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().error_number, ECANCELED);
  EXPECT_EQ(contents(), before);

  for (const char* name : {"b/d", "..", ""}) {
    SCOPED_TRACE(name);
    std::vector<NamedBytes> refused = {{name, "x"}, {"b", "refused b"}};
    auto unwritten = replace_files(dir.path(), refused);
    ASSERT_FALSE(unwritten.ok());
    EXPECT_EQ(unwritten.error().message, shown_path(dir / name) + ": " + os_error_text(EINVAL));
    EXPECT_EQ(contents(), before);
  }
  auto part = replace_files(dir.path(),
                            std::vector<NamedBytes>{{"a", "part a"}, {"..", "x"}, {"b", "part b"}});
  ASSERT_FALSE(part.ok());
  EXPECT_EQ(part.error().message, shown_path(dir / "..") + ": " + os_error_text(EINVAL));
  EXPECT_EQ(contents(), (Contents{{"a", "part a"}, {"b", "old b"}}));

  for (const std::vector<NamedBytes>& one : {std::vector<NamedBytes>{{"b", "only b"}}, files}) {
    ASSERT_TRUE(replace_files(dir.path(), one).ok());
    EXPECT_EQ(testing::read_file(dir / "b"), one.size() == 1 ? "only b" : "new b");
  }
  EXPECT_EQ(contents(), (Contents{{"a", "new a"}, {"b", "new b"}, {"c", ""}}));

  auto over_dir = replace_files(
      dir.path(), std::vector<NamedBytes>{{"a", "again a"}, {"taken", "x"}, {"c", "again c"}});
  ASSERT_FALSE(over_dir.ok());
  EXPECT_EQ(over_dir.error().message, shown_path(dir / "taken") + ": " + os_error_text(EISDIR));
  EXPECT_EQ(contents(), (Contents{{"a", "again a"}, {"b", "new b"}, {"c", ""}}));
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
    ASSERT_TRUE(text.ok()) << text.error().text();
    ASSERT_TRUE(*text == contents[0] || *text == contents[1]) << "torn: " << text->size();
  };
  testing::run_kill_rounds(
      testing::KillRounds{},
      [&](long i) { return replace_file(path, contents[i % 2], Flush::kNone).ok(); }, check, check);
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

// The lock's own temporaries once had a name of their own; leftovers under it are judged alike.
TEST(ReplaceFileTest, LeftoversUnderTheLockAcquireNameAreJudgedAlike) {
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(::getppid());
  const auto old = kStaleTemporaryAge + std::chrono::minutes(1);
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool removed;
  };
  const Case cases[] = {
      {".acquire-" + dead + "-0.tmp", old, true},
      {".acquire-" + dead + "-12.tmp", old, true},
      {".acquire-" + dead + "-0.tmp", std::chrono::seconds(5), false},
      {".acquire-" + live + "-0.tmp", old, false},
      {".acquire-" + dead + "-0", old, false},
      {".acquire-" + dead + ".tmp", old, false},
      {".acquire-" + dead + "-x.tmp", old, false},
      {".acquire-.tmp", old, false},
      {"acquire-" + dead + "-0.tmp", old, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_aged(dir / c.name, c.age);
    EXPECT_EQ(remove_stale_temporaries(AT_FDCWD, dir.path()), c.removed ? 1u : 0u);
    EXPECT_EQ(fs::exists(dir / c.name), !c.removed);
  }
}

TEST(WriteTemporaryTest, WritesANewTemporaryFileOrLeavesNothing) {
  TempDir dir;
  auto first = write_temporary(dir.path(), "record");
  auto second = write_temporary(dir.path(), "");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), dir.path());
  EXPECT_TRUE(first->filename().string().starts_with(".vrel-tmp-" + std::to_string(::getpid())));
  EXPECT_EQ(testing::read_file(*first), "record");
  EXPECT_EQ(testing::read_file(*second), "");

  // A file where the directory should be: nothing is made.
  testing::write_file(dir / "plain", "x");
  auto below_file = write_temporary(dir / "plain", "record");
  ASSERT_FALSE(below_file.ok());
  EXPECT_EQ(below_file.error(), ENOTDIR);
  EXPECT_EQ(testing::read_file(dir / "plain"), "x");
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

// Under a lock that every writer of the directory holds, each temporary there is a leftover:
// those of live process ids (a writer in another pid namespace may carry one) and this
// process's go too, however young, while files of other names and other kinds stay.
TEST(ReplaceFileTest, TheTemporariesOfEndedWritersGoWhateverTheirIdAndAge) {
  TempDir dir;
  const std::string names[] = {".vrel-tmp-" + std::to_string(::getpid()) + "-0",
                               ".vrel-tmp-1-3",
                               ".vrel-tmp-" + std::to_string(::getppid()) + "-7",
                               ".acquire-1-0.tmp",
                               ".vrel-tmp-1-x",
                               "notes"};
  for (const std::string& name : names) write_aged(dir / name, std::chrono::seconds(0));
  fs::create_directory(dir / ".vrel-tmp-1-9");
  EXPECT_EQ(remove_temporaries_of_ended_writers(AT_FDCWD, dir.path()), 4u);
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{".vrel-tmp-1-9", ".vrel-tmp-1-x", "notes"}));
}

TEST(OsErrorTextTest, EachFormHasItsOwnName) {
  struct Case {
    int error_number;
    const char* plain;
    const char* with_code;
  };
  const Case cases[] = {
      {ENOENT, "No such file or directory", "No such file or directory (os error 2)"},
      {ENOTDIR, "Not a directory", "Not a directory (os error 20)"},
      {EISDIR, "Is a directory", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_number);
    EXPECT_EQ(os_error_text(c.error_number), c.plain);
    EXPECT_EQ(os_error_text_with_code(c.error_number), c.with_code);
  }
  const FileError error = file_error("/no/such", ENOENT);
  EXPECT_EQ(error.error_number, ENOENT);
  EXPECT_EQ(error.message, "/no/such: No such file or directory");
}

TEST(PathCallsTest, FailuresNameThePath) {
  TempDir dir;
  testing::write_file(dir / "plain", "not a directory");
  testing::write_file(dir / "latin1", "caf\xE9");
  const fs::path below = dir / "plain" / "x";
  const std::string below_text = below.string() + ": Not a directory";
  EXPECT_EQ(create_dirs(below).error().message, below_text);
  EXPECT_EQ(write_file(below, "x").error().message, below_text);
  EXPECT_EQ(read_named_file(below).error().message, below_text);
  EXPECT_EQ(replace_named_file(below, "x").error().message, below_text);
  EXPECT_EQ(list_dir(below).error().message, below_text);
  EXPECT_EQ(list_dir_entries(below).error().error_number, ENOTDIR);
  EXPECT_EQ(open_directory(below).error().error_number, ENOTDIR);
  EXPECT_EQ(remove_file(below).error().message, below_text);
  EXPECT_EQ(read_text_file(dir / "latin1").error().message,
            (dir / "latin1").string() + ": file is not valid UTF-8");
  EXPECT_EQ(read_text_file(dir / "latin1").error().error_number, EILSEQ);
}

// The calls through an open directory work in the directory that was opened, also once its path
// leads to another one (which path_leads_to tells), and name the path given for their texts.
TEST(PathCallsTest, CallsThroughAnOpenDirectoryStayInIt) {
  TempDir dir;
  testing::write_file(dir / "opened" / "sub" / "f", "old");
  auto opened = open_directory(dir / "opened");
  ASSERT_TRUE(opened.ok());
  fs::rename(dir / "opened", dir / "moved");
  testing::write_file(dir / "opened" / "sub" / "f", "new");
  const int at = opened->get();
  EXPECT_EQ(read_file_at(at, "sub/f", dir / "opened" / "sub" / "f").value(), "old");
  EXPECT_EQ(list_dir_at(at, "sub", dir / "opened" / "sub").value(), std::vector<std::string>{"f"});
  auto sub = open_directory_at(at, "sub", dir / "opened" / "sub");
  ASSERT_TRUE(sub.ok());
  auto temporary = write_temporary_at(sub->get(), {}, "bytes");
  ASSERT_TRUE(temporary.ok());
  EXPECT_EQ(testing::read_file(dir / "moved" / "sub" / *temporary), "bytes");
  EXPECT_EQ(entries(dir / "opened" / "sub"), std::vector<std::string>{"f"});
  // The file opened through it is the one at the moved path, no longer the one at the old.
  const UniqueFd file(::openat(at, "sub/f", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(path_leads_to(dir / "moved" / "sub" / "f", file.get()));
  EXPECT_FALSE(path_leads_to(dir / "opened" / "sub" / "f", file.get()));
  EXPECT_FALSE(path_leads_to(dir / "none", file.get()));

  const fs::path shown = dir / "shown";
  EXPECT_EQ(read_file_at(at, "none", shown).error().text(),
            shown.string() + ": No such file or directory");
  EXPECT_EQ(list_dir_at(at, "none", shown).error().message,
            shown.string() + ": No such file or directory");
  EXPECT_EQ(open_directory_at(at, "sub/f", shown).error().message,
            shown.string() + ": Not a directory");
}

// A shared flock goes with other shared ones and keeps an exclusive one out, and an exclusive one
// keeps both out; a file system that refuses flock gives its errno at once.
TEST(LockWithinTest, SharedLocksGoTogetherAndKeepAnExclusiveOneOut) {
  TempDir dir;
  testing::write_file(dir / "lock", "");
  const auto open_lock = [&] {
    return UniqueFd(::open((dir / "lock").c_str(), O_RDONLY | O_CLOEXEC));
  };
  ManualClock clock;
  // Passed already: one try, no wait.
  const Bound now{{}, clock.monotonic(), &clock};
  const struct {
    const char* name;
    LockMode held;
    LockMode asked;
    Locked expected;
  } cases[] = {
      {"shared beside shared", LockMode::kShared, LockMode::kShared, Locked::kHeld},
      {"exclusive beside shared", LockMode::kShared, LockMode::kExclusive, Locked::kBusy},
      {"shared beside exclusive", LockMode::kExclusive, LockMode::kShared, Locked::kBusy},
      {"exclusive beside exclusive", LockMode::kExclusive, LockMode::kExclusive, Locked::kBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UniqueFd holder = open_lock();
    ASSERT_EQ(lock_within(holder.get(), now, c.held).value(), Locked::kHeld);
    const UniqueFd asker = open_lock();
    EXPECT_EQ(lock_within(asker.get(), now, c.asked).value(), c.expected);
  }
  for (const int error : {ENOLCK, EOPNOTSUPP, ENOSYS, EBADF}) {
    SCOPED_TRACE(error);
    const UniqueFd fd = open_lock();
    refuse_flock_for_tests(error);
    const auto locked = lock_within(fd.get(), now);
    refuse_flock_for_tests(0);
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error(), error);
    EXPECT_TRUE(flock_refused(error));
  }
  EXPECT_FALSE(flock_refused(EWOULDBLOCK));
  EXPECT_FALSE(flock_refused(EINTR));
}

// A lock file's flock guards its path only while the path leads to the file locked: one replaced
// meanwhile is found changed while the wait has time left, and kept changing once it has none;
// what holds the flock exclusive is told from what holds it shared; and whatever else stands at
// a lock file's path is named by its kind.
TEST(LockWithinTest, AHeldLockFileIsTheOneAtItsPath) {
  TempDir dir;
  const fs::path path = dir / "lock";
  testing::write_file(path, "");
  const auto open_lock = [&] { return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); };
  ManualClock clock;
  const Bound now{{}, clock.monotonic(), &clock};
  const Bound later{{}, clock.monotonic() + std::chrono::hours(1), &clock};
  std::stop_source stopped;
  stopped.request_stop();
  const Bound stop{stopped.get_token(), std::nullopt, &clock};
  EXPECT_EQ(hold_lock_file(open_lock().get(), path, later).value(), LockFileHeld::kHeld);

  const UniqueFd replaced = open_lock();
  testing::write_file(dir / "new", "");
  fs::rename(dir / "new", path);
  const struct {
    const char* name;
    const Bound& wait;
    LockFileHeld expected;
  } cases[] = {
      {"time left", later, LockFileHeld::kChanged},
      {"no time left", now, LockFileHeld::kKeptChanging},
      {"stopped", stop, LockFileHeld::kStopped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hold_lock_file(replaced.get(), path, c.wait, LockMode::kShared).value(), c.expected);
  }

  for (const LockMode mode : {LockMode::kShared, LockMode::kExclusive}) {
    const UniqueFd holder = open_lock();
    const UniqueFd asker = open_lock();
    EXPECT_FALSE(flock_held_exclusive(asker.get()));
    ASSERT_EQ(lock_within(holder.get(), now, mode).value(), Locked::kHeld);
    EXPECT_EQ(flock_held_exclusive(asker.get()), mode == LockMode::kExclusive);
    // The look took nothing: the holder may still take the lock exclusive.
    EXPECT_EQ(lock_within(holder.get(), now, LockMode::kExclusive).value(), Locked::kHeld);
  }

  EXPECT_EQ(not_a_lock_file(path, S_IFREG | 0644), std::nullopt);
  EXPECT_EQ(not_a_lock_file(path, S_IFIFO | 0644),
            path.string() + ": found a FIFO, not a regular file");
  EXPECT_EQ(not_a_lock_file(path, S_IFLNK | 0777),
            path.string() + ": found a symbolic link, not a regular file");
}

// A key or a token written where a folder belongs is never made into folders named with its
// text: refused before anything is made, and named by its kind as every path error names a path.
TEST(PathCallsTest, MakesNoFolderOfWhatCannotBeAPath) {
  TempDir dir;
  for (const testing::SecretShape& shape : testing::secret_shapes()) {
    SCOPED_TRACE(shape.name);
    for (const fs::path& path : {fs::path(shape.text), dir / shape.text, dir / shape.text / "x"}) {
      auto made = create_dirs(path);
      ASSERT_FALSE(made.ok());
      const int error = shape.kind == kTooLongKind ? ENAMETOOLONG : EINVAL;
      EXPECT_EQ(made.error().error_number, error);
      EXPECT_EQ(made.error().message, shown_path(path) + ": " + os_error_text(error));
      EXPECT_NE(made.error().message.find(shape.kind + " of "), std::string::npos);
      EXPECT_EQ(testing::piece_of(made.error().message, shape.text), std::nullopt);
    }
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(entries("."), std::vector<std::string>{});
  // Folders named like the real paths of the table are made.
  for (const std::string& path : testing::real_paths()) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(create_dirs(dir / fs::path(path).relative_path().string()).ok());
  }
}

TEST(PathCallsTest, ListsCreatesWritesAndRemoves) {
  TempDir dir;
  ASSERT_TRUE(create_dirs(dir / "a" / "b").ok());
  ASSERT_TRUE(create_dirs(dir / "a" / "b").ok());  // an existing one is success
  ASSERT_TRUE(write_file(dir / "a" / "f.json", "{}").ok());
  fs::create_symlink("b", dir / "a" / "to_b");
  fs::create_symlink("gone", dir / "a" / "dangling");
  fs::create_symlink("loop", dir / "a" / "loop");
  EXPECT_TRUE(*path_present(dir / "a" / "to_b"));
  EXPECT_FALSE(*path_present(dir / "a" / "dangling"));
  EXPECT_TRUE(*entry_present(dir / "a" / "dangling"));

  auto names = list_dir(dir / "a");
  ASSERT_TRUE(names.ok());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"b", "dangling", "f.json", "loop", "to_b"}));
  // A link that cannot be followed is no "not a directory": it carries why its kind is unknown.
  auto listed = list_dir_entries(dir / "a");
  ASSERT_TRUE(listed.ok());
  std::map<std::string, std::string> kinds;
  for (const DirectoryEntry& entry : *listed) {
    kinds[entry.name] = entry.kind_error     ? entry.kind_error->message
                        : entry.is_directory ? "directory"
                                             : "other";
  }
  EXPECT_EQ(kinds,
            (std::map<std::string, std::string>{
                {"b", "directory"},
                {"dangling", "other"},
                {"f.json", "other"},
                {"loop", (dir / "a" / "loop").string() + ": Too many levels of symbolic links"},
                {"to_b", "directory"}}));

  // Making a directory where a link leads nowhere says so, not "File exists".
  EXPECT_EQ(create_dirs(dir / "a" / "dangling").error().message,
            (dir / "a" / "dangling").string() + ": is a symbolic link to nothing");
  EXPECT_EQ(create_dirs(dir / "a" / "dangling" / "x").error().message,
            (dir / "a" / "dangling" / "x").string() + ": " + (dir / "a" / "dangling").string() +
                " is a symbolic link to nothing");
  // Long paths are cut, each shown as a path is.
  const fs::path deep = dir / std::string(200, 'd') / std::string(200, 'e');
  ASSERT_TRUE(create_dirs(deep).ok());
  fs::create_symlink("gone", deep / "dangling");
  const std::string message = create_dirs(deep / "dangling" / "x").error().message;
  EXPECT_EQ(message, shown_path(deep / "dangling" / "x") + ": " + shown_path(deep / "dangling") +
                         " is a symbolic link to nothing");
  EXPECT_LT(message.size(), 600u) << message;

  auto removed = remove_file(dir / "a" / "f.json");
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  auto again = remove_file(dir / "a" / "f.json");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
}

TEST(ReplaceFileTest, UnlessSameLeavesAFileWithTheSameBytesUntouched) {
  TempDir dir;
  ASSERT_TRUE(replace_file(dir / "a.yaml", "same").ok());
  struct stat before;
  ASSERT_EQ(::stat((dir / "a.yaml").c_str(), &before), 0);
  ASSERT_TRUE(replace_file_unless_same_at(AT_FDCWD, dir / "a.yaml", "same", Flush::kNone).ok());
  struct stat after;
  ASSERT_EQ(::stat((dir / "a.yaml").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  ASSERT_TRUE(replace_file_unless_same_at(AT_FDCWD, dir / "a.yaml", "diff", Flush::kNone).ok());
  EXPECT_EQ(testing::read_file(dir / "a.yaml"), "diff");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"a.yaml"});
}

// What cannot be read whole is refused before a byte is read: a FIFO without a writer would
// block open for ever, a device without an end would fill the memory, and a file past the bound
// is not read either. A directory keeps the operating system's own word.
TEST(ReadFileTest, RefusesWhatIsNotARegularFileOfBoundedSizeAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_directories(dir / "folder");
  {
    UniqueFd big(::open((dir / "big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(big.valid());
    ASSERT_EQ(::ftruncate(big.get(), static_cast<off_t>(kMaxReadBytes + 1)), 0);
  }
  const fs::path with_nul = dir.path() / std::string("a\0b", 3);
  struct Case {
    fs::path path;
    int error_number;
    std::string text;
  };
  const Case cases[] = {
      {dir / "fifo", EINVAL, (dir / "fifo").string() + " is not a regular file"},
      {dir / "zero", EINVAL, (dir / "zero").string() + " is not a regular file"},
      {"/dev/zero", EINVAL, "/dev/zero is not a regular file"},
      {dir / "big", EFBIG, (dir / "big").string() + " is larger than 2147483648 bytes"},
      {with_nul, EINVAL, dir.path().string() + "/a\\0b: the path holds a NUL character"},
      {dir / "folder", EISDIR, (dir / "folder").string() + ": Is a directory"},
      {dir / "missing", ENOENT, (dir / "missing").string() + ": No such file or directory"},
      {dir / "socket", ENXIO, (dir / "socket").string() + ": No such device or address"},
  };
  vrel::testing::make_socket(dir / "socket");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto read = read_file(c.path);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().error_number, c.error_number);
    EXPECT_EQ(read.error().text(), c.text);
    EXPECT_EQ(read_named_file(c.path).error().message, c.text);
  }
  EXPECT_EQ(entries(dir.path()),
            (std::vector<std::string>{"big", "fifo", "folder", "socket", "zero"}));
}

// Only "no such file" is absence; a path that cannot be looked at is an error naming it.
TEST(PathCallsTest, PresenceTellsAbsenceFromAFailureToLook) {
  TempDir dir;
  testing::write_file(dir / "plain", "x");
  fs::create_symlink("gone", dir / "dangling");
  EXPECT_EQ(path_present(dir / "plain").value(), true);
  EXPECT_EQ(path_present(dir / "missing").value(), false);
  EXPECT_EQ(path_present(dir / "dangling").value(), false);
  EXPECT_EQ(entry_present(dir / "dangling").value(), true);
  EXPECT_EQ(entry_present(dir / "missing").value(), false);
  for (const auto& hostile : testing::make_hostile_dirs(dir / "hostile")) {
    SCOPED_TRACE(hostile.what);
    const fs::path below = hostile.dir / "x.json";
    for (const auto& error : {path_present(below).error(), entry_present(below).error()}) {
      EXPECT_EQ(error.error_number, hostile.error_number);
      EXPECT_EQ(error.message, shown_path(below) + ": " + os_error_text(hostile.error_number));
    }
  }
}

TEST(ReplaceFileTest, UnlessSameReplacesAFifoWithoutOpeningItForReading) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "graph.json").c_str(), 0600), 0);
  ASSERT_TRUE(replace_file_unless_same_at(AT_FDCWD, dir / "graph.json", "{}", Flush::kNone).ok());
  EXPECT_EQ(testing::read_file(dir / "graph.json"), "{}");
}

// The C interfaces cut a path at its NUL: the name cut short exists already, so no temporary name
// could ever be had there. Refused at once, and nothing is created.
TEST(ReplaceFileTest, APathHoldingANulIsRefusedAndCreatesNothing) {
  TempDir dir;
  fs::create_directories(dir / "tgt");
  const fs::path cut = dir.path() / std::string("tgt\0x", 5);
  auto below = replace_file(cut / "a.json", "x");
  ASSERT_FALSE(below.ok());
  EXPECT_EQ(below.error(), EINVAL);
  auto named = replace_file(dir.path() / std::string("a\0.json", 7), "x");
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error(), EINVAL);
  auto temporary = write_temporary(cut, "x");
  ASSERT_FALSE(temporary.ok());
  EXPECT_EQ(temporary.error(), EINVAL);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"tgt"});
  EXPECT_TRUE(entries(dir / "tgt").empty());
}

TEST(SplitExtensionTest, FollowsThePathLibrary) {
  struct Case {
    const char* name;
    bool has;
    const char* stem;
    const char* extension;
  };
  const Case cases[] = {{"a.json", true, "a", "json"}, {"a.b.json", true, "a.b", "json"},
                        {".json", false, "", ""},      {"..", false, "", ""},
                        {"plain", false, "", ""},      {"a.", true, "a", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view stem, extension;
    ASSERT_EQ(split_extension(c.name, stem, extension), c.has);
    if (!c.has) continue;
    EXPECT_EQ(stem, c.stem);
    EXPECT_EQ(extension, c.extension);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base
