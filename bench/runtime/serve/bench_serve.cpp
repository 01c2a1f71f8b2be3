// serve at scale: 10,000 assets, each with one Command condition `true` and an interval of one
// hour, so every asset is a connected group of its own and gets its own controller. Measured in
// one run, side by side: the time from the compiled target to every asset evaluated Ready
// (partitioning, log store, controllers, evaluations and their log rows) against evaluate_all
// over the same target (`ratio`, at most 1.2); serve's peak resident memory (`max_rss_mb`, under
// 300 MB); the CPU time the converged, idle process uses over 10 seconds (`idle_cpu_pct`, under
// 1% of a core); and the time from Ctrl-C to serve's return (`shutdown_s`, under 1 second).
// Ctrl-C is a real SIGINT to this process.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "interface/evaluate/evaluate_all.h"
#include "runtime/serve/serve.h"
#include "support/helpers.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kAssets = 10'000;
constexpr std::chrono::seconds kIdleWindow{10};

// Counts serve's events: when it compiled, how many assets evaluated Ready, what went wrong.
class ServeProgress : public vrel::base::LogSink {
 public:
  bool enabled(vrel::base::LogLevel level, std::string_view) const override {
    return level <= vrel::base::LogLevel::kInfo;
  }
  void write(const vrel::base::LogEvent& event) override {
    std::lock_guard lock(mutex_);
    if (event.level <= vrel::base::LogLevel::kWarn) {
      if (problems_++ < 3) {
        std::string fields;
        for (const auto& field : event.fields) fields += " " + field.name + "=" + field.value;
        fmt::print(stderr, "serve: {}{}\n", event.message, fields);
      }
    } else if (event.message == "compiled") {
      compiled_ = Clock::now();
    } else if (event.message == "started controllers, press Ctrl-C to stop") {
      started_ = Clock::now();
    } else if (event.message == "evaluated") {
      for (const auto& field : event.fields) {
        if (field.name == "ready" && field.value == "true" && ++ready_ == kAssets) {
          converged_ = Clock::now();
          changed_.notify_all();
        }
      }
    }
  }

  // Seconds from compiled to converged; aborts after a generous watchdog.
  double wait_for_convergence() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::minutes(10), [&] { return ready_ >= kAssets; })) {
      fmt::print(stderr, "serve did not converge: {} of {} Ready\n", ready_, kAssets);
      std::abort();
    }
    return std::chrono::duration<double>(converged_ - compiled_).count();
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
  int ready_ = 0;
  int problems_ = 0;
};

ServeProgress* g_progress = nullptr;

void write_workspace(const fs::path& root) {
  std::string resources =
      "apiVersion: vrel.dev/v1alpha1\nkind: Conditions\nmetadata: {name: ok}\nspec:\n"
      "  - {type: Command, name: ok, run: ['true'], interval: 1h}\n---\n"
      "apiVersion: vrel.dev/v1alpha1\nkind: Sync\nmetadata: {name: noop}\nspec:\n"
      "  run: {type: Command, args: ['true']}\n";
  for (int i = 0; i < kAssets; ++i) {
    resources += fmt::format(
        "---\napiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata: {{name: asset_{:05}}}\n"
        "spec:\n  onDrift: [{{conditions: ok, sync: noop}}]\n",
        i);
  }
  fs::create_directories(root / "resources");
  fs::create_directories(root / "state");
  vrel::bench::write_file(root / "resources" / "all.yaml", resources);
  vrel::bench::write_file(root / "vrel.yaml", "vrelDir: " + (root / "state").string() + "\n");
}

// The threads of this process now.
double thread_count() {
  double count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.' ? 1 : 0;
  ::closedir(tasks);
  return count;
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void BM_ServeTenThousandAssets(benchmark::State& state) {
  // One log store per controller: one descriptor each.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  const fs::path root = vrel::bench::fresh_dir();
  write_workspace(root);
  for (auto _ : state) {
    vrel::runtime::serve::ServeArgs args;
    args.resources_dir = root / "resources";
    args.target_dir = root / "target";
    args.project_dir = root;
    std::atomic<bool> served_ok{false};
    std::thread serve_thread([&] { served_ok = vrel::runtime::serve::serve(args).ok(); });

    const double serve_seconds = g_progress->wait_for_convergence();
    const double threads = thread_count();
    const double cpu_before = process_cpu_seconds();
    std::this_thread::sleep_for(kIdleWindow);
    const double idle_cpu = process_cpu_seconds() - cpu_before;

    ::kill(::getpid(), SIGINT);
    const double shutdown_seconds = vrel::bench::seconds_of([&] { serve_thread.join(); });
    if (!served_ok) std::abort();
    // Before evaluate_all runs, so the figure is serve's alone.
    const double serve_rss_mb = peak_rss_mb();

    const double evaluate_seconds = vrel::bench::seconds_of([&] {
      auto result = vrel::interface::evaluate::evaluate_all(root / "target", {}, {},
                                                            root / "evaluate-cache", false);
      if (!result.ok()) std::abort();
    });

    state.SetIterationTime(serve_seconds);
    state.counters["serve_s"] = serve_seconds;
    state.counters["evaluate_all_s"] = evaluate_seconds;
    state.counters["ratio"] = serve_seconds / evaluate_seconds;
    state.counters["idle_cpu_pct"] = 100.0 * idle_cpu / kIdleWindow.count();
    state.counters["start_up_s"] = g_progress->start_up_seconds();
    state.counters["shutdown_s"] = shutdown_seconds;
    state.counters["problems"] = g_progress->problems();
    state.counters["threads_converged"] = threads;
    state.counters["max_rss_mb"] = serve_rss_mb;
  }
  fs::remove_all(root);
}
BENCHMARK(BM_ServeTenThousandAssets)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  auto progress = std::make_unique<ServeProgress>();
  g_progress = progress.get();
  vrel::base::install_log_sink(std::move(progress));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
