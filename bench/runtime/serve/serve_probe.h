// What bench_serve observes of a serve run from outside it: serve's log events (compiled, started,
// flags restored, evaluated Ready, warnings) and this process's threads, memory, CPU time and
// children.
#pragma once

#include <dirent.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace vrel::bench::serve {

using Clock = std::chrono::steady_clock;

// Counts serve's events for one run at a time: when it compiled and started, which assets have
// evaluated Ready, how many syncs ended and waited for a lock, what went wrong. Installed once as
// the log sink; `begin` starts a new run's count. Thread-safe: serve's threads write, the benchmark
// reads.
class ServeProgress : public vrel::base::LogSink {
 public:
  bool enabled(vrel::base::LogLevel level, std::string_view) const override {
    return level <= vrel::base::LogLevel::kInfo;
  }
  void write(const vrel::base::LogEvent& event) override {
    std::lock_guard lock(mutex_);
    if (event.level <= vrel::base::LogLevel::kWarn) {
      if (event.message == "readiness not restored in time, evaluating afresh") {
        const auto now = std::chrono::system_clock::now();
        if (given_up_ == 0) first_give_up_ = now;
        last_give_up_ = now;
        ++given_up_;
      }
      if (problems_++ < 3) {
        std::string fields;
        for (const auto& field : event.fields) fields += " " + field.name + "=" + field.value;
        fmt::print(stderr, "serve: {}{}\n", event.message, fields);
      }
    } else if (event.message == "compiled") {
      compiled_ = Clock::now();
    } else if (event.message == "started controllers, press Ctrl-C to stop") {
      started_ = Clock::now();
    } else if (event.message == "restored readiness from previous run") {
      for (const auto& field : event.fields) {
        if (field.name == "count") restored_ += std::atoi(field.value.c_str());
      }
      if (restored_ >= expected_) {
        converged_ = Clock::now();
        changed_.notify_all();
      }
    } else if (event.message == "sync completed") {
      ++syncs_;
    } else if (event.message == "lock held, waiting") {
      ++lock_waits_;
    } else if (event.message == "evaluated") {
      const std::string* asset = nullptr;
      bool ready = false;
      for (const auto& field : event.fields) {
        if (field.name == "asset") asset = &field.value;
        if (field.name == "ready") ready = field.value == "true";
      }
      if (asset != nullptr) applied_.try_emplace(*asset, std::chrono::system_clock::now());
      // An asset counts once, however often it is evaluated Ready.
      if (ready && asset != nullptr && ready_.insert(*asset).second &&
          static_cast<int>(ready_.size()) == expected_) {
        converged_ = Clock::now();
        changed_.notify_all();
      }
    }
  }

  // Starts counting a new run in which `expected` assets are to become Ready.
  void begin(int expected) {
    std::lock_guard lock(mutex_);
    expected_ = expected;
    ready_.clear();
    applied_.clear();
    given_up_ = 0;
    restored_ = 0;
    syncs_ = 0;
    lock_waits_ = 0;
    problems_ = 0;
    compiled_ = started_ = converged_ = Clock::time_point{};
  }

  // Seconds from compiled to every expected asset Ready; aborts after a generous watchdog.
  double wait_for_convergence() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::minutes(10),
                           [&] { return static_cast<int>(ready_.size()) >= expected_; })) {
      fmt::print(stderr, "serve did not converge: {} of {} Ready\n", ready_.size(), expected_);
      std::abort();
    }
    return std::chrono::duration<double>(converged_ - compiled_).count();
  }
  // Seconds from compiled to every expected flag restored (the flags Ready, counted from the
  // controllers' "restored readiness" lines); aborts after a generous watchdog.
  double wait_for_restores() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::minutes(10),
                           [&] { return restored_ >= expected_; })) {
      fmt::print(stderr, "serve did not restore: {} of {} flags\n", restored_, expected_);
      std::abort();
    }
    return std::chrono::duration<double>(converged_ - compiled_).count();
  }
  // When each asset's first evaluation was applied (logged "evaluated" by its controller's turn),
  // on the wall clock that stamps the evaluations' log rows.
  std::map<std::string, std::chrono::system_clock::time_point> applied() {
    std::lock_guard lock(mutex_);
    return applied_;
  }
  // The restores given up ("readiness not restored in time"), and when the first and the last
  // were, on the wall clock.
  int given_up() {
    std::lock_guard lock(mutex_);
    return given_up_;
  }
  std::pair<std::chrono::system_clock::time_point, std::chrono::system_clock::time_point>
  give_ups() {
    std::lock_guard lock(mutex_);
    return {first_give_up_, last_give_up_};
  }
  int restored() {
    std::lock_guard lock(mutex_);
    return restored_;
  }
  int ready() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(ready_.size());
  }
  int syncs() {
    std::lock_guard lock(mutex_);
    return syncs_;
  }
  int lock_waits() {
    std::lock_guard lock(mutex_);
    return lock_waits_;
  }
  int problems() {
    std::lock_guard lock(mutex_);
    return problems_;
  }
  // Seconds from compiled to every controller started.
  double start_up_seconds() {
    std::lock_guard lock(mutex_);
    return std::chrono::duration<double>(started_ - compiled_).count();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point compiled_;
  Clock::time_point started_;
  Clock::time_point converged_;
  int expected_ = 0;
  std::set<std::string> ready_;
  std::map<std::string, std::chrono::system_clock::time_point> applied_;
  int given_up_ = 0;
  std::chrono::system_clock::time_point first_give_up_;
  std::chrono::system_clock::time_point last_give_up_;
  int restored_ = 0;
  int syncs_ = 0;
  int lock_waits_ = 0;
  int problems_ = 0;
};

// The threads of this process now.
inline double thread_count() {
  double count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
  ::closedir(tasks);
  return count;
}

// The process's largest resident size so far, in MB, as the kernel's rusage keeps it.
inline double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// One `<name>: <value> kB` (or plain count) line of /proc/self/status; 0 when absent.
inline double status_field(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ':') {
      return std::strtod(line.c_str() + name.size() + 1, nullptr);
    }
  }
  return 0;
}

// Gives freed heap back and restarts the kernel's resident high-water mark (VmHWM), so a
// phase's peak is its own and not that of an earlier benchmark in this process. False when the
// mark could not be reset (then only sampled sizes are the phase's own).
inline bool restart_peak_rss() {
  ::malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

inline double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Live (not yet exited) children of this process whose command name is `comm`, found by reading
// every /proc/<pid>/stat: the runner spawns condition programs directly, so they are our
// children.
inline int live_children(std::string_view comm) {
  const pid_t self = ::getpid();
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text;
    if (!std::getline(stat, text)) continue;  // Gone since the listing.
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so split at the last ')'.
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) {
      continue;
    }
    const char state = text[close + 2];
    const long ppid = std::strtol(text.c_str() + close + 4, nullptr, 10);
    if (ppid == self && state != 'Z' && text.compare(open + 1, close - open - 1, comm) == 0) {
      ++count;
    }
  }
  ::closedir(proc);
  return count;
}

// Samples this process's thread count and resident size every `period` on a thread of its own
// (one, joined by the destructor) and keeps the largest of each; with a `child_comm`, also the
// largest number of live children of that name.
class PeakSampler {
 public:
  explicit PeakSampler(std::chrono::milliseconds period, std::string child_comm = {})
      : child_comm_(std::move(child_comm)), thread_([this, period] {
          std::unique_lock lock(mutex_);
          while (!stop_) {
            lock.unlock();
            const double threads = status_field("Threads");
            const double rss_mb = status_field("VmRSS") / 1024.0;
            const int children = child_comm_.empty() ? 0 : live_children(child_comm_);
            lock.lock();
            max_threads_ = std::max(max_threads_, threads);
            max_rss_mb_ = std::max(max_rss_mb_, rss_mb);
            max_children_ = std::max(max_children_, children);
            stopped_.wait_for(lock, period, [&] { return stop_; });
          }
        }) {}
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;
  ~PeakSampler() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }

  double max_threads() {
    std::lock_guard lock(mutex_);
    return max_threads_;
  }
  double max_rss_mb() {
    std::lock_guard lock(mutex_);
    return max_rss_mb_;
  }
  int max_children() {
    std::lock_guard lock(mutex_);
    return max_children_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  double max_threads_ = 0;
  double max_rss_mb_ = 0;
  int max_children_ = 0;
  const std::string child_comm_;
  std::thread thread_;  // Last: starts once the members it uses exist.
};

// Lets this process open one descriptor per controller's log store.
inline void raise_open_file_limit() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace vrel::bench::serve
