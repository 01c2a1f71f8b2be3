// The target's lock between a compile and the target's readers: a reader waits for a compile that
// writes the target and then reads one compile's target whole, a compile waits for its readers
// and readers that never pause let a waiting compile in, what the limit names, the lock followed
// to a folder made anew, what stands under the lock files' names, and the targets that take no
// lock (a folder that takes no new file, a file system without flock).
#include "runtime/compile/target_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/unique_fd.h"
#include "runtime/compile/compile.h"
#include "runtime/compile/load.h"
#include "runtime/compile/output.h"
#include "support/as_nobody.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/stale_files.h"
#include "support/temp_dir.h"

namespace vrel::runtime::compile {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Asset documents named `<prefix><i>` for i in [from, to), each labelled and carrying `marker` as
// its model name, so a reader can tell which compile wrote the file it read.
std::string asset_docs(std::string_view prefix, int from, int to, std::string_view marker) {
  std::string docs;
  for (int i = from; i < to; ++i) {
    docs +=
        "---\napiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata: {name: " + std::string(prefix) +
        std::to_string(i) + ", labels: {all: x}}\nspec: {modelName: " + std::string(marker) + "}\n";
  }
  return docs;
}

// The output of a compile of `docs`, compiled into a scratch target of `dir`.
CompileOutput output_of(const TempDir& dir, std::string_view name, const std::string& docs) {
  write_file(dir / name / "a.yaml", docs);
  auto out = compile(dir / name, dir / "scratch", std::nullopt);
  EXPECT_TRUE(out.ok()) << out.error().to_string();
  return out.ok() ? std::move(out).value() : CompileOutput{};
}

// Every file below `dir` with its content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), dir).string()] = testing::read_file(entry.path());
    }
  }
  return files;
}

// The compiles of a test, each by the names of the assets it writes and the model name it gives
// every one of them.
struct Whole {
  std::set<std::string> names;
  std::string marker;
};

// The marker of the one compile whose target `assets` is, whole, or what the read found instead.
std::string which_whole(
    const base::Result<std::vector<std::pair<std::string, std::string>>, CompileError>& assets,
    const std::vector<Whole>& wholes) {
  if (!assets.ok()) return assets.error().to_string();
  std::set<std::string> names;
  std::set<std::string> markers;
  for (const auto& [name, text] : *assets) {
    names.insert(name);
    for (const Whole& whole : wholes) {
      if (text.find("modelName: " + whole.marker + "\n") != std::string::npos) {
        markers.insert(whole.marker);
      }
    }
  }
  for (const Whole& whole : wholes) {
    if (whole.names == names && markers == std::set<std::string>{whole.marker}) {
      return whole.marker;
    }
  }
  return "a mix: " + std::to_string(names.size()) + " assets, " + std::to_string(markers.size()) +
         " model names";
}

// The flock of a target's lock file held through an open file of the test's own, as a compile in
// another process holds it while it writes.
base::UniqueFd hold_lock(const fs::path& target, int operation = LOCK_EX) {
  base::UniqueFd fd(
      ::open((target / kTargetLockFileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(::flock(fd.get(), operation | LOCK_NB), 0);
  return fd;
}

// The descriptors as one vector (an initializer list cannot hold what is only moved).
template <class... Fds>
std::vector<base::UniqueFd> vector_of(Fds... fds) {
  std::vector<base::UniqueFd> all;
  (all.push_back(std::move(fds)), ...);
  return all;
}

// The names read through load_compiled_assets, or its error.
std::string read_names(const fs::path& target, std::stop_token stop = {}) {
  auto assets = load_compiled_assets(target, {}, {}, std::move(stop));
  if (!assets.ok()) return assets.error().to_string();
  std::string names;
  for (const auto& [name, text] : assets.value()) names += name + " ";
  return names;
}

// A call run on a thread of its own while the test looks at what it waits for; a failing check
// still ends its wait (through the stop) before the end is waited for.
template <class T>
class Waiter {
 public:
  explicit Waiter(std::function<T(std::stop_token)> call)
      : result_(std::async(std::launch::async,
                           [this, call = std::move(call)] { return call(stop_.get_token()); })) {}
  ~Waiter() {
    stop_.request_stop();
    if (result_.valid()) result_.wait();
  }
  bool done() const {
    return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  void stop() { stop_.request_stop(); }
  T get() { return result_.get(); }

 private:
  std::stop_source stop_;
  std::future<T> result_;
};

// Moves `clock` on in small steps until `done` holds: a waiter sleeps on it for at most 10 ms at
// a time before it tries the lock again.
bool advance_until(base::ManualClock& clock, const std::function<bool()>& done) {
  return testing::eventually([&] {
    clock.advance(std::chrono::milliseconds(1));
    return done();
  });
}

// A reader finds the target locked by a compile that writes it: it waits, reading nothing, until
// the compile lets go (and then reads the target whole), its caller stops it (Ctrl-C), or the
// wait's limit passes.
TEST(TargetLockTest, AReaderWaitsForACompileThatWritesTheTarget) {
  TempDir dir;
  const fs::path target = dir / "target";
  ASSERT_TRUE(write_output(output_of(dir, "res", asset_docs("a", 0, 2, "m")), target).ok());
  enum class End { kLetGo, kStop, kLimit };
  const struct {
    const char* what;
    End end;
    std::string expected;
  } cases[] = {
      {"the compile lets go", End::kLetGo, "a0 a1 "},
      {"stopped", End::kStop,
       "(by its stop) failed to lock " + target.string() +
           ": stopped while waiting for a compile to let it go"},
      {"out of time", End::kLimit,
       "failed to lock " + target.string() + ": a compile held it for 5 minutes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::UniqueFd held = hold_lock(target);
    base::ManualClock clock;
    Waiter<std::string> reader([&](std::stop_token stop) {
      auto opened = TargetReader::open(target, std::move(stop), clock);
      if (!opened.ok()) {
        return (opened.error().by_stop() ? "(by its stop) " : "") + opened.error().to_string();
      }
      auto assets = opened->assets({}, {});
      if (!assets.ok()) return assets.error().to_string();
      std::string names;
      for (const auto& [name, text] : assets.value()) names += name + " ";
      return names;
    });
    ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() > 0 || reader.done(); }));
    ASSERT_FALSE(reader.done()) << "the reader did not wait: " << reader.get();
    if (c.end == End::kLetGo) {
      held.reset();
      ASSERT_TRUE(advance_until(clock, [&] { return reader.done(); }));
    } else if (c.end == End::kStop) {
      reader.stop();
    } else {
      clock.advance(kTargetLockWait);
    }
    ASSERT_TRUE(testing::eventually([&] { return reader.done(); }));
    EXPECT_EQ(reader.get(), c.expected);
  }
}

// Readers share the lock: many read at once without waiting for each other, and a compile waits
// for every one of them to finish its read before it changes a file.
TEST(TargetLockTest, ReadersShareTheLockAndACompileWaitsForThem) {
  TempDir dir;
  const fs::path target = dir / "target";
  ASSERT_TRUE(write_output(output_of(dir, "one", asset_docs("a", 0, 2, "one")), target).ok());
  const CompileOutput changed = output_of(dir, "two", asset_docs("b", 0, 2, "two"));
  // A stop requested before the call: any wait would end it at once.
  std::stop_source no_wait;
  no_wait.request_stop();
  std::vector<TargetReader> readers;
  for (int i = 0; i < 2; ++i) {
    auto reader = TargetReader::open(target, no_wait.get_token());
    ASSERT_TRUE(reader.ok()) << reader.error().to_string();
    readers.push_back(std::move(reader).value());
  }
  const auto before = tree(target);

  base::ManualClock clock;
  Waiter<std::string> compile([&](std::stop_token stop) {
    auto written = write_output(changed, target, std::move(stop), clock);
    return written.ok() ? std::string("ok") : written.error().to_string();
  });
  ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() > 0 || compile.done(); }));
  ASSERT_FALSE(compile.done()) << "the compile did not wait: " << compile.get();
  EXPECT_EQ(tree(target), before);
  // Each reader still reads the target it opened, and the compile waits for the last of them.
  for (const TargetReader& reader : readers) {
    EXPECT_EQ(reader.asset_names({}, {}).value(), (std::vector<std::string>{"a0", "a1"}));
  }
  readers.pop_back();
  clock.advance(std::chrono::milliseconds(20));
  ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() > 0 || compile.done(); }));
  EXPECT_FALSE(compile.done());
  readers.clear();
  ASSERT_TRUE(advance_until(clock, [&] { return compile.done(); }));
  EXPECT_EQ(compile.get(), "ok");
  EXPECT_EQ(read_names(target), "b0 b1 ");
}

// A reader in a loop beside compiles that alternately add and remove assets and rewrite every kept
// one: each read succeeds and finds the files of one compile, never some of each, whether it
// selects through the graph or lists the assets folder.
TEST(TargetLockTest, ReadersBesideAlternatingCompilesSeeOneCompileWhole) {
  TempDir dir;
  const fs::path target = dir / "target";
  constexpr int kKept = 300;
  constexpr int kOwn = 100;
  const CompileOutput outputs[] = {
      output_of(dir, "one", asset_docs("a", 0, kKept, "one") + asset_docs("one_", 0, kOwn, "one")),
      output_of(dir, "two", asset_docs("a", 0, kKept, "two") + asset_docs("two_", 0, kOwn, "two")),
  };
  std::vector<Whole> wholes;
  for (const char* side : {"one", "two"}) {
    Whole whole{{}, side};
    for (int i = 0; i < kKept; ++i) whole.names.insert("a" + std::to_string(i));
    for (int i = 0; i < kOwn; ++i) whole.names.insert(side + ("_" + std::to_string(i)));
    wholes.push_back(std::move(whole));
  }
  ASSERT_TRUE(write_output(outputs[0], target).ok());

  std::atomic<bool> writing{true};
  std::mutex mutex;
  std::vector<std::string> faults;
  const auto read_loop = [&] {
    const std::vector<std::string> through_graph = {"label:all"};
    bool listing = false;
    do {
      listing = !listing;
      const std::string found = which_whole(
          load_compiled_assets(target, listing ? std::vector<std::string>{} : through_graph, {}),
          wholes);
      if (found != "one" && found != "two") {
        std::lock_guard lock(mutex);
        faults.push_back(found);
        return;
      }
    } while (writing);
  };
  auto reader = std::async(std::launch::async, read_loop);
  // A failing write below still ends the reader's loop before its end is waited for.
  const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> ends(
      &writing, [](std::atomic<bool>* flag) { *flag = false; });
  for (int round = 1; round <= 12; ++round) {
    auto written = write_output(outputs[round % 2], target);
    ASSERT_TRUE(written.ok()) << written.error().to_string();
  }
  writing = false;
  reader.get();
  EXPECT_EQ(faults, std::vector<std::string>{});
}

// Readers whose reads overlap without a break, each through open files of its own as readers in
// other processes have, keep the target's shared lock held without a moment's pause, and a
// compile comes among them. Once it waits, new readers wait behind it, so it is let in as soon as
// the reads under way end, while the readers still loop; every read finds one compile's target
// whole, the old one until the compile and the new one after.
TEST(TargetLockTest, ACompileThatWaitsIsLetInAmongReadersThatNeverPause) {
  TempDir dir;
  const fs::path target = dir / "target";
  std::vector<Whole> wholes;
  std::vector<CompileOutput> outputs;
  for (const char* side : {"one", "two"}) {
    // Each compile has assets of its own, so a mix of the two would show.
    const std::string own = side + std::string("_");
    outputs.push_back(
        output_of(dir, side, asset_docs("a", 0, 40, side) + asset_docs(own, 0, 10, side)));
    Whole whole{{}, side};
    for (int i = 0; i < 40; ++i) whole.names.insert("a" + std::to_string(i));
    for (int i = 0; i < 10; ++i) whole.names.insert(own + std::to_string(i));
    wholes.push_back(std::move(whole));
  }
  ASSERT_TRUE(write_output(outputs[0], target).ok());

  // A relay: reader i opens the target while reader i-1 still holds it, and lets it go only once
  // reader i+1 holds it too or waits for it. Without a turn for a compile that waits, the shared
  // lock is never free, since one reader always holds it.
  constexpr int kReaders = 3;
  struct Reader {
    // Each reader waits on a clock of its own, so the test sees which one waits.
    base::ManualClock clock;
    std::atomic<int> opened{0};
    std::atomic<bool> saw_new{false};
    // What each read found, in order; written by the reader's thread alone until it is joined.
    std::vector<std::string> found;
  };
  std::array<Reader, kReaders> readers;
  std::atomic<int> turn{0};
  const auto relay = [&](std::stop_token stop, int i) {
    Reader& me = readers[i];
    Reader& next = readers[(i + 1) % kReaders];
    while (!stop.stop_requested()) {
      if (turn != i) {
        std::this_thread::yield();
        continue;
      }
      auto reader = TargetReader::open(target, stop, me.clock);
      const int next_opened = next.opened;
      turn = (i + 1) % kReaders;
      if (!reader.ok()) {
        // Stopped at the test's end, or a fault the test shows.
        if (!stop.stop_requested()) me.found.push_back(reader.error().to_string());
        return;
      }
      ++me.opened;
      me.found.push_back(which_whole(reader->assets({}, {}), wholes));
      if (me.found.back() == "two") me.saw_new = true;
      while (!stop.stop_requested() && next.opened == next_opened && next.clock.sleepers() == 0) {
        std::this_thread::yield();
      }
    }
  };
  base::ManualClock compile_clock;
  // Moves every clock on, so that a waiter, a reader or the compile, tries again.
  const auto advance = [&] {
    for (Reader& reader : readers) reader.clock.advance(std::chrono::milliseconds(1));
    compile_clock.advance(std::chrono::milliseconds(1));
  };
  std::vector<std::jthread> threads;
  for (int i = 0; i < kReaders; ++i) threads.emplace_back(relay, i);
  ASSERT_TRUE(testing::eventually([&] {
    advance();
    return std::all_of(readers.begin(), readers.end(),
                       [](const Reader& reader) { return reader.opened >= 2; });
  }));

  Waiter<std::string> compile([&](std::stop_token stop) {
    auto written = write_output(outputs[1], target, std::move(stop), compile_clock);
    return written.ok() ? std::string("ok") : written.error().to_string();
  });
  ASSERT_TRUE(testing::eventually([&] {
    advance();
    return compile.done();
  })) << "the readers kept the compile out";
  EXPECT_EQ(compile.get(), "ok");
  // The readers loop on and read the new target.
  ASSERT_TRUE(testing::eventually([&] {
    advance();
    return std::all_of(readers.begin(), readers.end(),
                       [](const Reader& reader) { return reader.saw_new.load(); });
  }));
  threads.clear();
  for (const Reader& reader : readers) {
    // The old target whole, then the new one whole, and nothing else.
    const auto first_new = std::find(reader.found.begin(), reader.found.end(), "two");
    EXPECT_EQ(std::count(reader.found.begin(), first_new, "one"), first_new - reader.found.begin());
    EXPECT_EQ(std::count(first_new, reader.found.end(), "two"), reader.found.end() - first_new);
  }
}

// A target folder removed and made anew while a compile or a reader waits for the old folder's
// lock: once it has that lock it finds the lock file at the target's path is another one, and
// starts over with the new folder, which it writes or reads whole; the old folder is left as it
// was.
TEST(TargetLockTest, AFolderMadeAnewWhileOneWaitsIsTheOneWrittenOrRead) {
  enum class Use { kWrite, kRead };
  for (const Use use : {Use::kWrite, Use::kRead}) {
    SCOPED_TRACE(use == Use::kWrite ? "a compile" : "a reader");
    TempDir dir;
    const fs::path target = dir / "target";
    const CompileOutput old_output = output_of(dir, "old", asset_docs("old", 0, 3, "old"));
    const CompileOutput new_output = output_of(dir, "new", asset_docs("new", 0, 2, "new"));
    const CompileOutput written_output = output_of(dir, "mine", asset_docs("mine", 0, 2, "m"));
    ASSERT_TRUE(write_output(old_output, target).ok());
    base::UniqueFd held = hold_lock(target);
    base::ManualClock clock;
    Waiter<std::string> waiter([&](std::stop_token stop) -> std::string {
      if (use == Use::kWrite) {
        auto written = write_output(written_output, target, std::move(stop), clock);
        return written.ok() ? std::string("written") : written.error().to_string();
      }
      auto opened = TargetReader::open(target, std::move(stop), clock);
      if (!opened.ok()) return opened.error().to_string();
      auto names = opened->asset_names({}, {});
      if (!names.ok()) return names.error().to_string();
      std::string text;
      for (const auto& name : *names) text += name + " ";
      return text;
    });
    ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() > 0 || waiter.done(); }));
    ASSERT_FALSE(waiter.done()) << waiter.get();

    fs::rename(target, dir / "moved");
    ASSERT_TRUE(write_output(new_output, target).ok());
    const auto moved = tree(dir / "moved");
    held.reset();
    ASSERT_TRUE(advance_until(clock, [&] { return waiter.done(); }));
    if (use == Use::kWrite) {
      EXPECT_EQ(waiter.get(), "written");
      EXPECT_EQ(read_names(target), "mine0 mine1 ");
    } else {
      EXPECT_EQ(waiter.get(), "new0 new1 ");
    }
    EXPECT_EQ(tree(dir / "moved"), moved);
  }
}

// Whatever stands under the lock file's or the pending file's name is no lock: a compile and a
// reader each fail saying what they found there, and the target is left as it was.
TEST(TargetLockTest, WhatStandsUnderTheLockFilesNameIsNamed) {
  const struct {
    const char* kind;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"a symbolic link", [](const fs::path& at) { fs::create_symlink("assets/a0.yaml", at); }},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
      {"a directory", [](const fs::path& at) { fs::create_directory(at); }},
  };
  for (const std::string_view name : {kTargetLockFileName, kTargetPendingFileName}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.kind);
      TempDir dir;
      const fs::path target = dir / "target";
      ASSERT_TRUE(write_output(output_of(dir, "res", asset_docs("a", 0, 1, "m")), target).ok());
      const fs::path lock = target / name;
      fs::remove(lock);
      c.make(lock);
      const auto before = tree(target);
      const std::string found =
          "failed to lock " + lock.string() + ": found " + c.kind + ", not a regular file";
      auto written = write_output(output_of(dir, "more", asset_docs("b", 0, 1, "m")), target);
      ASSERT_FALSE(written.ok());
      EXPECT_EQ(written.error().to_string(), found);
      EXPECT_EQ(read_names(target), found);
      EXPECT_EQ(tree(target), before);
    }
  }
}

// A compile that waits out the limit says what held the lock then: another compile, which holds
// it exclusive, or readers, which hold it shared (also while a compile that has the turn waits
// for them).
TEST(TargetLockTest, ACompileOutOfTimeNamesWhatHeldTheLock) {
  TempDir dir;
  const fs::path target = dir / "target";
  ASSERT_TRUE(write_output(output_of(dir, "res", asset_docs("a", 0, 1, "m")), target).ok());
  const CompileOutput changed = output_of(dir, "more", asset_docs("a", 0, 2, "m"));
  const auto before = tree(target);
  const std::string prefix = "failed to lock " + target.string() + ": ";
  // A compile's turn, held as a compile that waits for the lock holds it.
  const auto hold_turn = [&] {
    base::UniqueFd fd(::open((target / kTargetPendingFileName).c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0);
    return fd;
  };
  const struct {
    const char* what;
    std::function<std::vector<base::UniqueFd>()> hold;
    std::string expected;
  } cases[] = {
      {"another compile", [&] { return vector_of(hold_lock(target), hold_turn()); },
       prefix + "another compile held it for 5 minutes, so this one wrote nothing"},
      {"a reader", [&] { return vector_of(hold_lock(target, LOCK_SH)); },
       prefix + "its readers held it for 5 minutes, so this one wrote nothing"},
      {"a compile that waits for a reader",
       [&] { return vector_of(hold_lock(target, LOCK_SH), hold_turn()); },
       prefix + "its readers held it for 5 minutes, so this one wrote nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<base::UniqueFd> held = c.hold();
    base::ManualClock clock;
    Waiter<std::string> compile([&](std::stop_token stop) {
      auto written = write_output(changed, target, std::move(stop), clock);
      return written.ok() ? std::string("ok") : written.error().to_string();
    });
    ASSERT_TRUE(testing::eventually([&] { return clock.sleepers() > 0 || compile.done(); }));
    clock.advance(kTargetLockWait);
    ASSERT_TRUE(testing::eventually([&] { return compile.done(); }));
    EXPECT_EQ(compile.get(), c.expected);
    EXPECT_EQ(tree(target), before);
  }
}

// A lock file that is there but cannot be opened (another user's, readable by no other) is named
// as one that could not be opened, by a compile and a reader alike, never as one that could not
// be made.
TEST(TargetLockTest, ALockFileThatCannotBeOpenedIsNamedSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the compile as another user";
  TempDir dir;
  const fs::path target = dir / "target";
  ASSERT_TRUE(write_output(output_of(dir, "res", asset_docs("a", 0, 1, "m")), target).ok());
  if (std::string why = testing::open_to_nobody(dir.path()); !why.empty()) GTEST_SKIP() << why;
  // The other user may change the folders, but not the lock file.
  fs::permissions(target, fs::perms::all);
  fs::permissions(target / "assets", fs::perms::all);
  fs::permissions(target / "graph.json", fs::perms::others_read, fs::perm_options::add);
  const fs::path lock = target / kTargetLockFileName;
  fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
  const CompileOutput changed = output_of(dir, "more", asset_docs("a", 0, 2, "m"));
  const std::string outcome = testing::run_as_nobody([&] {
    auto written = write_output(changed, target);
    return (written.ok() ? std::string("ok") : written.error().to_string()) + " | " +
           read_names(target);
  });
  const std::string open_failed =
      "failed to open " + lock.string() + ": Permission denied (os error 13)";
  EXPECT_EQ(outcome, open_failed + " | " + open_failed);
}

// A target folder that takes no new file and has no lock file (shipped without it), for want of
// permission or on a read-only file system: a compile that would change nothing succeeds, as does
// every reader; one that would change a file fails as it always did, for want of the lock file,
// with the target as it was. One that has the lock file but no pending file is locked as before.
TEST(TargetLockTest, AFolderThatTakesNoLockFileTakesACompileThatChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the compile as another user";
  TempDir dir;
  const fs::path target = dir / "target";
  const CompileOutput same = output_of(dir, "res", asset_docs("a", 0, 2, "m"));
  const CompileOutput changed = output_of(dir, "more", asset_docs("a", 0, 3, "m"));
  ASSERT_TRUE(write_output(same, target).ok());
  fs::remove(target / kTargetLockFileName);
  fs::remove(target / kTargetPendingFileName);
  if (std::string why = testing::open_to_nobody(dir.path()); !why.empty()) GTEST_SKIP() << why;
  // The other user may read everything and write nothing.
  fs::permissions(target, fs::perms::others_read, fs::perm_options::add);
  fs::permissions(target / "assets", fs::perms::others_read, fs::perm_options::add);
  const auto before = tree(target);
  const struct {
    const char* how;
    int error;
    std::function<std::optional<std::string>(const std::function<std::string()>&)> run;
  } refusals[] = {
      {"another user's folder", EACCES,
       [](const auto& body) { return std::optional(testing::run_as_nobody(body)); }},
      {"a read-only file system", EROFS,
       [&](const auto& body) { return testing::run_on_read_only_mount(target, body); }},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.how);
    const struct {
      const char* what;
      const CompileOutput& output;
      std::string expected;
    } cases[] = {
        {"nothing changes", same, "ok a0 a1 "},
        {"an asset is added", changed,
         "failed to create " + (target / kTargetLockFileName).string() + ": " +
             base::os_error_text_with_code(refusal.error) + " a0 a1 "},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      const std::optional<std::string> outcome = refusal.run([&] {
        auto written = write_output(c.output, target);
        return (written.ok() ? std::string("ok") : written.error().to_string()) + " " +
               read_names(target);
      });
      if (!outcome) GTEST_SKIP() << "no read-only mount can be made here";
      EXPECT_EQ(*outcome, c.expected);
      EXPECT_EQ(tree(target), before);
    }
  }
  // A target compiled by an earlier version holds the lock file but no pending file: the lock is
  // taken without the turn, and a compile that changes nothing succeeds all the same.
  write_file(target / kTargetLockFileName, "");
  const auto with_lock_file = tree(target);
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.how);
    const std::optional<std::string> outcome = refusal.run([&] {
      auto written = write_output(same, target);
      return (written.ok() ? std::string("ok") : written.error().to_string()) + " " +
             read_names(target);
    });
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, "ok a0 a1 ");
    EXPECT_EQ(tree(target), with_lock_file);
  }
}

// Refuses every flock as a file system without file locks does, until it goes.
class RefusedFlock {
 public:
  explicit RefusedFlock(int error) { base::refuse_flock_for_tests(error); }
  ~RefusedFlock() { base::refuse_flock_for_tests(0); }
  RefusedFlock(const RefusedFlock&) = delete;
  RefusedFlock& operator=(const RefusedFlock&) = delete;
};

// On a file system that takes no flock (no file system here refuses it, so the file layer's test
// seam stands in for one), a compile and a reader go on without the lock, with one warning naming
// the target, once in the process however often it is compiled or read (a dashboard polls it).
// Another writer may then be at work, so the compile's sweep takes only the temporaries that are
// old and of no running process.
TEST(TargetLockTest, AFileSystemWithoutFlockIsWrittenAndReadWithAWarning) {
  testing::LogCapture::installed();
  const std::string dead = std::to_string(testing::dead_pid());
  for (const int error : {ENOLCK, EOPNOTSUPP, ENOSYS, EBADF}) {
    SCOPED_TRACE(base::os_error_text(error));
    TempDir dir;
    const fs::path target = dir / "target";
    ASSERT_TRUE(write_output(output_of(dir, "res", asset_docs("a", 0, 1, "m")), target).ok());
    const CompileOutput changed = output_of(dir, "more", asset_docs("a", 0, 2, "m"));
    testing::write_aged(target / (".vrel-tmp-" + dead + "-0"), std::chrono::hours(2));
    testing::write_aged(target / (".vrel-tmp-" + dead + "-1"), std::chrono::seconds(0));
    (void)testing::take_warning_lines();
    const auto warning = [&](const fs::path& at) {
      return "vrel_core::runtime::compile the compiled target's file system takes no file lock: a "
             "compile of it must not run beside another compile or a reader of it target=" +
             at.string() + " error=" + base::os_error_text(error);
    };
    RefusedFlock refused(error);
    auto written = write_output(changed, target);
    ASSERT_TRUE(written.ok()) << written.error().to_string();
    EXPECT_EQ(testing::take_warning_lines(), std::vector<std::string>{warning(target)});
    EXPECT_EQ(testing::entry_names(target),
              (std::vector<std::string>{std::string(kTargetLockFileName),
                                        std::string(kTargetPendingFileName),
                                        ".vrel-tmp-" + dead + "-1", "assets", "graph.json"}));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read_names(target), "a0 a1 ");
    ASSERT_TRUE(write_output(changed, target).ok());
    EXPECT_EQ(testing::take_warning_lines(), std::vector<std::string>{});
    // Another target is another warning.
    ASSERT_TRUE(write_output(changed, dir / "other").ok());
    EXPECT_EQ(read_names(dir / "other"), "a0 a1 ");
    EXPECT_EQ(testing::take_warning_lines(), std::vector<std::string>{warning(dir / "other")});
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::compile
