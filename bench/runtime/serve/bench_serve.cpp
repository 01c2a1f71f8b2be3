// serve at scale: 10,000 assets, each with one Command condition `true` and an interval of one
// hour, so every asset is a connected group of its own and gets its own controller. Measured in
// one run, side by side: the time from the compiled target to every asset evaluated Ready
// (partitioning, log store, controllers, evaluations and their log rows) against evaluate_all
// over the same target (`ratio`, at most 1.2); serve's peak resident memory (`max_rss_mb`, under
// 300 MB); the CPU time the converged, idle process uses over 10 seconds (`idle_cpu_pct`, under
// 1% of a core); and the time from Ctrl-C to serve's return (`shutdown_s`, under 1 second).
//
// serve under pressure, in two more runs:
// - 2,000 independent assets drift at once, each Ready once its file exists and synced by a step
//   that sleeps a second before creating it: the time from compiled to every asset Ready
//   (`converge_s`), and the process's peak threads (`peak_threads`, under about 1,150: the
//   evaluation and sync pools hold 512 threads each, the lock renewals at most 64, plus serve's
//   own few) and peak resident memory (`max_rss_mb`) while the syncs run. Beside it, measured in
//   the same run once serve has returned, a floor: the same 2,000 step commands run by
//   `xargs -P 512` (`xargs_s`, the bare cost of running those steps 512 at a time) plus
//   evaluate_all over the same assets (`evaluate_all_s`, the bare cost of evaluating them), as
//   `floor_s`, and `converge_s` over it (`converge_over_floor`).
// - the evaluation pool full: 600 assets whose condition sleeps 90 seconds (limit 180), beside a
//   few that evaluate `true` every second; once 512 of the sleeps run, the time from Ctrl-C to
//   serve's return (`shutdown_s`, within a few seconds: the signal stops every evaluation, so the
//   sleeps do not bound it). The stopped evaluations' children are killed with their process
//   groups: `sleeps_left` counts those still running when serve has returned (none).
// - evaluations that end together: one controller of 1,000 assets, 700 of them started at once,
//   each by a shell loop that keeps a core busy for a few tens of milliseconds (as many at once as
//   the controller's share of the evaluation pool, so the machine is loaded and hundreds end within
//   the same second while the rest start), the other 300 downstream of them (each synced once, by
//   a no-op, when its upstreams turn Ready): the time from the first evaluation's end (its log
//   row's finished_at) to the first evaluation applied by the controller's turn (`first_apply_s`,
//   a fraction of a second), and each evaluation's own delay from its end to its apply
//   (`apply_p50_s`, `apply_p99_s`, `apply_max_s`; these include the commit of its log row, which
//   waits for the disk), with the one-minute load average at the end (`load`).
// - restores given up on a silent bucket: 1,000 independent assets (a controller each) whose
//   state is in a bucket whose endpoint accepts every connection and never answers, so every
//   controller gives its start-up read up once the bucket has been silent for the limit, at one
//   shared instant: how far apart the first and the last give-up are (`give_up_spread_s`, a
//   fraction of a second), the time from the first give-up to the first evaluation applied
//   (`first_apply_s`), and to every asset evaluated Ready (`all_applied_s`).
// - a restart: the 10,000 assets again, each with its readiness flag true in the state directory
//   from the run before: the time from compiled to every flag restored (`restore_s`), with no
//   warning (`problems`, 0: no restore given up however loaded the machine) and no evaluation.
// Ctrl-C is a real SIGINT to this process. The bounds are printed as each run's label.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "base/thread/worker_pool.h"
#include "base/time_text/time_text.h"
#include "interface/evaluate/evaluate_all.h"
#include "runtime/serve/serve.h"
#include "serve_probe.h"
#include "support/helpers.h"

namespace {

namespace fs = std::filesystem;
namespace probe = vrel::bench::serve;

constexpr int kAssets = 10'000;
constexpr std::chrono::seconds kIdleWindow{10};

// Drifting at once, each with a controller of its own: about four times the sync pool.
constexpr int kDriftingAssets = 2'000;
// The evaluation pool's size, and more sleeping evaluations than it holds so some wait in its
// queue when the signal comes.
constexpr int kEvaluationPool = static_cast<int>(vrel::base::thread::kMaxWorkerThreads);
// The sync pool's size: the floor runs the drifting assets' steps this many at a time.
constexpr int kSyncPool = static_cast<int>(vrel::base::thread::kMaxWorkerThreads);
constexpr int kSleepingAssets = 600;
constexpr int kQuickAssets = 4;

probe::ServeProgress* g_progress = nullptr;

// `resources` (YAML documents) as the whole workspace under `root`, with serve's state there too.
void write_resources(const fs::path& root, const std::string& resources) {
  fs::create_directories(root / "resources");
  fs::create_directories(root / "state");
  vrel::bench::write_file(root / "resources" / "all.yaml", resources);
  vrel::bench::write_file(root / "vrel.yaml", "vrelDir: " + (root / "state").string() + "\n");
}

// One Asset document, `---` first, with a single onDrift entry.
std::string asset_document(const std::string& name, std::string_view conditions,
                           std::string_view sync) {
  return fmt::format(
      "---\napiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata: {{name: {}}}\n"
      "spec:\n  onDrift: [{{conditions: {}, sync: {}}}]\n",
      name, conditions, sync);
}

// Every asset with the Command condition `true` (due hourly) and a no-op sync.
void write_workspace(const fs::path& root) {
  std::string resources =
      "apiVersion: vrel.dev/v1alpha1\nkind: Conditions\nmetadata: {name: ok}\nspec:\n"
      "  - {type: Command, name: ok, run: ['true'], interval: 1h}\n---\n"
      "apiVersion: vrel.dev/v1alpha1\nkind: Sync\nmetadata: {name: noop}\nspec:\n"
      "  run: {type: Command, args: ['true']}\n";
  for (int i = 0; i < kAssets; ++i) {
    resources += asset_document(fmt::format("asset_{:05}", i), "ok", "noop");
  }
  write_resources(root, resources);
}

// serve over the workspace under `root` on a thread of its own; `join` returns whether it
// returned without error.
class ServeRun {
 public:
  explicit ServeRun(const fs::path& root) {
    args_.resources_dir = root / "resources";
    args_.target_dir = root / "target";
    args_.project_dir = root;
    thread_ = std::thread([this] {
      vrel::base::StopOnSignal signals;
      ok_ = vrel::runtime::serve::serve(args_, signals).ok();
    });
  }
  // Ctrl-C, then the seconds until serve returned.
  double interrupt() {
    ::kill(::getpid(), SIGINT);
    return vrel::bench::seconds_of([&] { thread_.join(); });
  }
  bool ok() const { return ok_; }

 private:
  vrel::runtime::serve::ServeArgs args_;
  std::atomic<bool> ok_{false};
  std::thread thread_;
};

void BM_ServeTenThousandAssets(benchmark::State& state) {
  // One log store per controller: one descriptor each.
  probe::raise_open_file_limit();

  const fs::path root = vrel::bench::fresh_dir();
  write_workspace(root);
  for (auto _ : state) {
    g_progress->begin(kAssets);
    vrel::runtime::serve::ServeArgs args;
    args.resources_dir = root / "resources";
    args.target_dir = root / "target";
    args.project_dir = root;
    std::atomic<bool> served_ok{false};
    std::thread serve_thread([&] {
      vrel::base::StopOnSignal signals;
      served_ok = vrel::runtime::serve::serve(args, signals).ok();
    });

    const double serve_seconds = g_progress->wait_for_convergence();
    const double threads = probe::thread_count();
    const double cpu_before = probe::process_cpu_seconds();
    std::this_thread::sleep_for(kIdleWindow);
    const double idle_cpu = probe::process_cpu_seconds() - cpu_before;

    ::kill(::getpid(), SIGINT);
    const double shutdown_seconds = vrel::bench::seconds_of([&] { serve_thread.join(); });
    if (!served_ok) std::abort();
    // Before evaluate_all runs, so the figure is serve's alone.
    const double serve_rss_mb = probe::peak_rss_mb();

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

void BM_ServeRestartRestoresEveryFlag(benchmark::State& state) {
  probe::raise_open_file_limit();
  const fs::path root = vrel::bench::fresh_dir();
  write_workspace(root);
  const fs::path readiness = root / "state" / "readiness";
  fs::create_directories(readiness);
  for (int i = 0; i < kAssets; ++i) {
    vrel::bench::write_file(readiness / fmt::format("asset_{:05}.json", i), "true");
  }
  for (auto _ : state) {
    g_progress->begin(kAssets);
    double restore_seconds = 0;
    double shutdown_seconds = 0;
    bool served_ok = false;
    {
      ServeRun run(root);
      restore_seconds = g_progress->wait_for_restores();
      shutdown_seconds = run.interrupt();
      served_ok = run.ok();
    }
    if (!served_ok) std::abort();
    state.SetIterationTime(restore_seconds);
    state.SetLabel(fmt::format("bounds: restored = {}, problems = 0, evaluated = 0", kAssets));
    state.counters["restore_s"] = restore_seconds;
    state.counters["restored"] = g_progress->restored();
    state.counters["evaluated"] = g_progress->ready();
    state.counters["start_up_s"] = g_progress->start_up_seconds();
    state.counters["shutdown_s"] = shutdown_seconds;
    state.counters["problems"] = g_progress->problems();
  }
  fs::remove_all(root);
}
BENCHMARK(BM_ServeRestartRestoresEveryFlag)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The drifting assets' sync step, run as `sh -c <kSyncScript> <flag>` by serve and by the floor
// alike: sleep a second, then create the flag file.
constexpr std::string_view kSyncScript = "sleep 1; touch \"$0\"";

std::string drifting_name(int i) { return fmt::format("drift_{:05}", i); }

// Each asset is Ready once `<root>/ready/<asset>.ready` exists; its sync sleeps, then creates it.
void write_drifting_workspace(const fs::path& root) {
  const std::string flag = (root / "ready").string() + "/{{ asset.name }}.ready";
  std::string resources = fmt::format(
      "apiVersion: vrel.dev/v1alpha1\nkind: Conditions\nmetadata: {{name: flagged}}\nspec:\n"
      "  - {{type: Command, name: flagged, run: [test, -f, '{0}'], interval: 1h}}\n---\n"
      "apiVersion: vrel.dev/v1alpha1\nkind: Sync\nmetadata: {{name: touch}}\nspec:\n"
      "  run: {{type: Command, args: [sh, -c, '{1}', '{0}']}}\n",
      flag, kSyncScript);
  for (int i = 0; i < kDriftingAssets; ++i) {
    resources += asset_document(drifting_name(i), "flagged", "touch");
  }
  fs::create_directories(root / "ready");
  write_resources(root, resources);
}

// Seconds that `xargs -P 512` takes to run every drifting asset's step command, each creating
// its flag below `<root>/floor` (not the flags serve created): the steps' own cost at the sync
// pool's width, without serve.
double run_steps_by_xargs(const fs::path& root) {
  const fs::path flags = root / "floor";
  fs::create_directories(flags);
  std::string list;
  for (int i = 0; i < kDriftingAssets; ++i) {
    list += (flags / (drifting_name(i) + ".ready")).string() + "\n";
  }
  vrel::bench::write_file(root / "floor-flags", list);
  const std::string command = fmt::format("xargs -P {} -n 1 sh -c '{}' < '{}'", kSyncPool,
                                          kSyncScript, (root / "floor-flags").string());
  int status = 0;
  const double seconds = vrel::bench::seconds_of([&] { status = std::system(command.c_str()); });
  if (status != 0) {
    fmt::print(stderr, "xargs failed ({}): {}\n", status, command);
    std::abort();
  }
  for (int i = 0; i < kDriftingAssets; ++i) {
    if (!fs::exists(flags / (drifting_name(i) + ".ready"))) std::abort();
  }
  return seconds;
}

void BM_ServeDriftingAssets(benchmark::State& state) {
  probe::raise_open_file_limit();
  const fs::path root = vrel::bench::fresh_dir();
  write_drifting_workspace(root);
  for (auto _ : state) {
    const bool own_peak = probe::restart_peak_rss();
    g_progress->begin(kDriftingAssets);
    double converge_seconds = 0;
    double peak_threads = 0;
    double sampled_rss_mb = 0;
    int peak_steps = 0;
    double shutdown_seconds = 0;
    bool served_ok = false;
    {
      // Each sync step is one `sh`: their peak is how many syncs ran at once.
      probe::PeakSampler sampler(std::chrono::milliseconds(10), "sh");
      ServeRun run(root);
      converge_seconds = g_progress->wait_for_convergence();
      peak_threads = sampler.max_threads();
      sampled_rss_mb = sampler.max_rss_mb();
      peak_steps = sampler.max_children();
      shutdown_seconds = run.interrupt();
      served_ok = run.ok();
    }
    if (!served_ok) std::abort();

    // The floor, once serve has returned so that nothing else runs beside it.
    const double xargs_seconds = run_steps_by_xargs(root);
    const double evaluate_seconds = vrel::bench::seconds_of([&] {
      auto result = vrel::interface::evaluate::evaluate_all(root / "target", {}, {},
                                                            root / "evaluate-cache", false);
      if (!result.ok()) std::abort();
    });
    const double floor_seconds = xargs_seconds + evaluate_seconds;

    state.SetIterationTime(converge_seconds);
    state.SetLabel(fmt::format("bounds: peak_threads < 1150, assets_ready = {}", kDriftingAssets));
    state.counters["converge_s"] = converge_seconds;
    state.counters["xargs_s"] = xargs_seconds;
    state.counters["evaluate_all_s"] = evaluate_seconds;
    state.counters["floor_s"] = floor_seconds;
    state.counters["converge_over_floor"] = converge_seconds / floor_seconds;
    state.counters["assets_ready"] = g_progress->ready();
    state.counters["syncs"] = g_progress->syncs();
    state.counters["peak_steps"] = peak_steps;
    state.counters["lock_waits"] = g_progress->lock_waits();
    state.counters["start_up_s"] = g_progress->start_up_seconds();
    state.counters["peak_threads"] = peak_threads;
    // The kernel's high-water mark catches a peak between samples; without a reset it would be
    // an earlier benchmark's.
    state.counters["max_rss_mb"] =
        own_peak ? std::max(sampled_rss_mb, probe::status_field("VmHWM") / 1024.0) : sampled_rss_mb;
    state.counters["shutdown_s"] = shutdown_seconds;
    state.counters["problems"] = g_progress->problems();
  }
  fs::remove_all(root);
}
BENCHMARK(BM_ServeDriftingAssets)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// One connected group of kGroupAssets: kBusyAssets roots, each evaluated by a shell loop that
// keeps a core busy for a few tens of milliseconds, and the rest downstream of a few neighbouring
// roots each, so that the whole is one controller's.
constexpr int kGroupAssets = 1'000;
constexpr int kBusyAssets = 700;
constexpr std::string_view kBusyLoop = "i=0; while [ $i -lt 20000 ]; do i=$((i+1)); done";

void write_busy_group_workspace(const fs::path& root) {
  std::string resources = fmt::format(
      "apiVersion: vrel.dev/v1alpha1\nkind: Conditions\nmetadata: {{name: busy}}\nspec:\n"
      "  - {{type: Command, name: busy, run: [sh, -c, '{}'], interval: 1h}}\n---\n"
      "apiVersion: vrel.dev/v1alpha1\nkind: Conditions\nmetadata: {{name: ok}}\nspec:\n"
      "  - {{type: Command, name: ok, run: ['true'], interval: 1h}}\n---\n"
      "apiVersion: vrel.dev/v1alpha1\nkind: Sync\nmetadata: {{name: noop}}\nspec:\n"
      "  run: {{type: Command, args: ['true']}}\n",
      kBusyLoop);
  for (int i = 0; i < kBusyAssets; ++i) {
    resources += asset_document(fmt::format("root_{:05}", i), "busy", "noop");
  }
  constexpr int kDownstream = kGroupAssets - kBusyAssets;
  for (int j = 0; j < kDownstream; ++j) {
    // Neighbours share a root, which joins them all into one group.
    const int first = j * kBusyAssets / kDownstream;
    const int last = std::min(kBusyAssets - 1, (j + 1) * kBusyAssets / kDownstream);
    std::string upstreams;
    for (int i = first; i <= last; ++i) {
      upstreams += fmt::format("{}root_{:05}", upstreams.empty() ? "" : ", ", i);
    }
    resources += fmt::format(
        "---\napiVersion: vrel.dev/v1alpha1\nkind: Asset\nmetadata: {{name: down_{:05}}}\n"
        "spec:\n  upstreams: [{}]\n  onDrift: [{{conditions: ok, sync: noop}}]\n",
        j, upstreams);
  }
  write_resources(root, resources);
}

// Each asset's first evaluation's finished_at, from the run's log rows.
std::map<std::string, std::chrono::system_clock::time_point> evaluation_ends(const fs::path& db) {
  std::map<std::string, std::chrono::system_clock::time_point> ends;
  sqlite3* handle = nullptr;
  sqlite3_stmt* rows = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(handle, "SELECT asset_name, finished_at FROM evaluate_logs", -1, &rows,
                         nullptr) != SQLITE_OK) {
    fmt::print(stderr, "cannot read {}: {}\n", db.string(), sqlite3_errmsg(handle));
    std::abort();
  }
  while (sqlite3_step(rows) == SQLITE_ROW) {
    const std::string asset = reinterpret_cast<const char*>(sqlite3_column_text(rows, 0));
    auto at = vrel::base::time_text::parse_rfc3339(
        reinterpret_cast<const char*>(sqlite3_column_text(rows, 1)));
    if (!at.ok()) std::abort();
    const auto end = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*at);
    auto [it, added] = ends.try_emplace(asset, end);
    if (!added) it->second = std::min(it->second, end);
  }
  sqlite3_finalize(rows);
  sqlite3_close(handle);
  return ends;
}

void BM_ServeEvaluationsEndingTogether(benchmark::State& state) {
  probe::raise_open_file_limit();
  const fs::path root = vrel::bench::fresh_dir();
  write_busy_group_workspace(root);
  for (auto _ : state) {
    g_progress->begin(kGroupAssets);
    double peak_load = 0;
    bool served_ok = false;
    {
      ServeRun run(root);
      (void)g_progress->wait_for_convergence();
      // The one-minute average at the end of a run of seconds: a floor of the load it met.
      ::getloadavg(&peak_load, 1);
      (void)run.interrupt();
      served_ok = run.ok();
    }
    if (!served_ok) std::abort();

    const auto applied = g_progress->applied();
    const auto ends = evaluation_ends(root / "state" / "logs.db");
    std::vector<double> delays;
    auto first_end = std::chrono::system_clock::time_point::max();
    auto first_apply = std::chrono::system_clock::time_point::max();
    for (const auto& [asset, end] : ends) {
      auto at = applied.find(asset);
      if (at == applied.end()) continue;
      delays.push_back(std::chrono::duration<double>(at->second - end).count());
      first_end = std::min(first_end, end);
      first_apply = std::min(first_apply, at->second);
    }
    if (delays.size() != static_cast<std::size_t>(kGroupAssets)) {
      fmt::print(stderr, "{} of {} evaluations logged and applied\n", delays.size(), kGroupAssets);
      std::abort();
    }
    std::sort(delays.begin(), delays.end());
    const double first_apply_seconds =
        std::chrono::duration<double>(first_apply - first_end).count();
    state.SetIterationTime(first_apply_seconds);
    state.SetLabel("bounds: first_apply_s, apply_p50_s < 0.5");
    state.counters["first_apply_s"] = first_apply_seconds;
    state.counters["apply_p50_s"] = delays[delays.size() / 2];
    state.counters["apply_p99_s"] = delays[delays.size() * 99 / 100];
    state.counters["apply_max_s"] = delays.back();
    state.counters["load"] = peak_load;
    state.counters["syncs"] = g_progress->syncs();
    state.counters["problems"] = g_progress->problems();
  }
  fs::remove_all(root);
}
BENCHMARK(BM_ServeEvaluationsEndingTogether)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

constexpr int kSilentBucketAssets = 1'000;

// A loopback port that takes every connection into its backlog and never reads nor answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

void BM_ServeRestoresGivenUpOnASilentBucket(benchmark::State& state) {
  probe::raise_open_file_limit();
  const fs::path root = vrel::bench::fresh_dir();
  std::string resources =
      "apiVersion: vrel.dev/v1alpha1\nkind: Conditions\nmetadata: {name: ok}\nspec:\n"
      "  - {type: Command, name: ok, run: ['true'], interval: 1h}\n---\n"
      "apiVersion: vrel.dev/v1alpha1\nkind: Sync\nmetadata: {name: noop}\nspec:\n"
      "  run: {type: Command, args: ['true']}\n";
  for (int i = 0; i < kSilentBucketAssets; ++i) {
    resources += asset_document(fmt::format("asset_{:05}", i), "ok", "noop");
  }
  write_resources(root, resources);
  vrel::bench::write_file(root / "vrel.yaml",
                          "vrelDir: " + (root / "state").string() +
                              "\nbackend: {type: s3, bucket: bkt, region: us-east-1}\n");
  SilentListener bucket;
  ::setenv("AWS_ACCESS_KEY_ID", "bench-key-id", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "bench-secret", 1);
  ::setenv("AWS_REGION", "us-east-1", 1);
  ::setenv("AWS_ENDPOINT_URL", fmt::format("http://127.0.0.1:{}", bucket.port()).c_str(), 1);
  for (auto _ : state) {
    g_progress->begin(kSilentBucketAssets);
    bool served_ok = false;
    {
      ServeRun run(root);
      (void)g_progress->wait_for_convergence();
      (void)run.interrupt();
      served_ok = run.ok();
    }
    if (!served_ok) std::abort();
    const auto [first_give_up, last_give_up] = g_progress->give_ups();
    const auto applied = g_progress->applied();
    auto first_apply = std::chrono::system_clock::time_point::max();
    auto last_apply = std::chrono::system_clock::time_point::min();
    for (const auto& [asset, at] : applied) {
      first_apply = std::min(first_apply, at);
      last_apply = std::max(last_apply, at);
    }
    const auto seconds = [](auto duration) {
      return std::chrono::duration<double>(duration).count();
    };
    const double spread = seconds(last_give_up - first_give_up);
    state.SetIterationTime(spread);
    state.SetLabel(fmt::format("bounds: given_up = {}, give_up_spread_s < 0.5, first_apply_s < 0.5",
                               kSilentBucketAssets));
    state.counters["given_up"] = g_progress->given_up();
    state.counters["give_up_spread_s"] = spread;
    state.counters["first_apply_s"] = seconds(first_apply - first_give_up);
    state.counters["all_applied_s"] = seconds(last_apply - first_give_up);
    state.counters["start_up_s"] = g_progress->start_up_seconds();
  }
  for (const char* name :
       {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION", "AWS_ENDPOINT_URL"}) {
    ::unsetenv(name);
  }
  fs::remove_all(root);
}
BENCHMARK(BM_ServeRestoresGivenUpOnASilentBucket)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Sleeping evaluations enough to fill the evaluation pool, beside a few quick ones that are due
// every second.
void write_full_pool_workspace(const fs::path& root) {
  std::string resources =
      "apiVersion: vrel.dev/v1alpha1\nkind: Conditions\nmetadata: {name: slow}\nspec:\n"
      "  - {type: Command, name: slow, run: [sleep, '90'], timeout: 180s, interval: 1h}\n---\n"
      "apiVersion: vrel.dev/v1alpha1\nkind: Conditions\nmetadata: {name: quick}\nspec:\n"
      "  - {type: Command, name: quick, run: ['true'], interval: 1s}\n---\n"
      "apiVersion: vrel.dev/v1alpha1\nkind: Sync\nmetadata: {name: noop}\nspec:\n"
      "  run: {type: Command, args: ['true']}\n";
  for (int i = 0; i < kSleepingAssets; ++i) {
    resources += asset_document(fmt::format("slow_{:05}", i), "slow", "noop");
  }
  for (int i = 0; i < kQuickAssets; ++i) {
    resources += asset_document(fmt::format("quick_{:05}", i), "quick", "noop");
  }
  write_resources(root, resources);
}

void BM_ServeShutdownWithFullEvaluationPool(benchmark::State& state) {
  probe::raise_open_file_limit();
  const fs::path root = vrel::bench::fresh_dir();
  write_full_pool_workspace(root);
  for (auto _ : state) {
    g_progress->begin(kQuickAssets);
    double fill_seconds = 0;
    int sleeping = 0;
    double peak_threads = 0;
    double shutdown_seconds = 0;
    int sleeps_left = 0;
    bool served_ok = false;
    {
      probe::PeakSampler sampler(std::chrono::milliseconds(10));
      ServeRun run(root);
      // The pool is full when as many `sleep` children run as it has threads; a generous
      // watchdog, since start-up alone takes a few seconds for this many controllers.
      const auto deadline = probe::Clock::now() + std::chrono::minutes(2);
      fill_seconds = vrel::bench::seconds_of([&] {
        while ((sleeping = probe::live_children("sleep")) < kEvaluationPool) {
          if (probe::Clock::now() > deadline) {
            fmt::print(stderr, "evaluation pool not full: {} of {} sleeping\n", sleeping,
                       kEvaluationPool);
            std::abort();
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      });
      peak_threads = sampler.max_threads();
      shutdown_seconds = run.interrupt();
      sleeps_left = probe::live_children("sleep");
      served_ok = run.ok();
    }
    if (!served_ok) std::abort();

    state.SetIterationTime(shutdown_seconds);
    state.SetLabel("bounds: shutdown_s < 5 (the sleeps last 90 s)");
    state.counters["fill_s"] = fill_seconds;
    state.counters["sleeping"] = sleeping;
    state.counters["peak_threads"] = peak_threads;
    state.counters["shutdown_s"] = shutdown_seconds;
    state.counters["sleeps_left"] = sleeps_left;
    state.counters["problems"] = g_progress->problems();
  }
  fs::remove_all(root);
}
BENCHMARK(BM_ServeShutdownWithFullEvaluationPool)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  auto progress = std::make_unique<probe::ServeProgress>();
  g_progress = progress.get();
  vrel::base::install_log_sink(std::move(progress));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
