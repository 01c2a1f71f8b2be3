/*
 * Tests which concurrency scope a DuckDB client names and how ConcurrencyLimits grants permits. A
 * DuckDB scope is "duckdb:" plus the canonical absolute file path, so a symlink, a ".." part or a
 * relative name resolved against the working directory all give the same scope; ":memory:" and the
 * empty path give none. LimitedClient is a Connection whose limit and scope each test picks, and
 * whose other operations succeed with empty values. acquire returns a ConcurrencyPermit, and
 * holds() tells whether that permit counts against a scope's limit.
 */
#include "runtime/kind/connection/concurrency_limits.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "runtime/kind/connection/duckdb/duckdb_connection.h"
#include "support/temp_dir.h"

namespace vrel::runtime::kind::connection {
namespace {
namespace VREL_UNITY_ID {

namespace fs = std::filesystem;
using duckdb::DuckDbConnection;

TEST(ConcurrencyScopeTest, DuckDbNamesTheFileItOpens) {
  vrel::testing::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  const std::string file = (dir / "real" / "w.db").string();
  // The expected scope uses the canonical real directory, so the symlinked and ".." forms must
  // resolve to this exact string.
  const std::string scope = "duckdb:" + (fs::canonical(dir / "real") / "w.db").string();
  // Relative names resolve against the canonical working directory: "w.db" and "./w.db" both
  // become "duckdb:<cwd>/w.db".
  const std::string cwd = fs::canonical(fs::current_path()).string();
  struct Case {
    std::string path;
    std::optional<std::string> scope;
  };
  const Case cases[] = {
      {file, scope},
      {(dir / "link" / "w.db").string(), scope},
      {(dir / "real" / "x" / ".." / "w.db").string(), scope},
      {"w.db", "duckdb:" + cwd + "/w.db"},
      {"./w.db", "duckdb:" + cwd + "/w.db"},
      {":memory:", std::nullopt},
      {"", std::nullopt},
  };
  // No w.db is created in any case, so the scope is derived from the path without the file
  // existing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(DuckDbConnection(c.path).concurrency_scope(), c.scope);
  }
}

// A client with an adjustable limit and scope, for the limits themselves.
class LimitedClient final : public Connection {
 public:
  // A nullopt limit means no limit and a nullopt scope means no shared scope; the test at 205
  // shows that either one makes acquire return a permit that does not hold.
  LimitedClient(std::optional<std::size_t> limit, std::optional<std::string> scope)
      : limit_(limit), scope_(std::move(scope)) {}
  ConnectionResult<nlohmann::json> query_scalar(std::string_view,
                                                const base::Bound&) const override {
    return nlohmann::json();
  }
  ConnectionResult<std::string> freshness_sql(std::string_view,
                                              std::optional<std::string_view>) const override {
    return std::string();
  }
  SqlDialect sql_dialect() const override { return SqlDialect::kDuckDb; }
  ConnectionResult<void> execute_sql(std::string_view, const base::Bound&) const override {
    return {};
  }
  std::optional<std::size_t> max_concurrency() const override { return limit_; }
  std::optional<std::string> concurrency_scope() const override { return scope_; }
  ConnectionResult<void> load_jsonl(std::string_view, std::string_view, const fs::path&,
                                    const base::Bound&) const override {
    return {};
  }

 private:
  std::optional<std::size_t> limit_;
  std::optional<std::string> scope_;
};

// Eight threads run 50 rounds each and alternate between two distinct clients with scope "db" and
// limit 2. The cap must be shared across clients of one scope, not kept per client.
TEST(ConcurrencyLimitsTest, HoldersOfOneScopeNeverExceedItsLimit) {
  ConcurrencyLimits limits;
  const LimitedClient first(2, "db"), second(2, "db");
  std::atomic<int> inside{0}, most{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&, i] {
      for (int round = 0; round < 50; ++round) {
        ConcurrencyPermit permit = limits.acquire(i % 2 ? first : second);
        EXPECT_TRUE(permit.holds());
        // inside counts the threads currently between acquire and release.
        int now = ++inside;
        // Raises most to now only while now is larger. On failure compare_exchange_weak reloads
        // seen, so the loop ends once most is at least now.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // Yielding while the permit is held widens the window in which other threads could
        // overlap.
        std::this_thread::yield();
        // The decrement comes before the permit is destroyed at the end of the round, so inside
        // never counts a thread whose permit is already released.
        --inside;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_LE(most.load(), 2);
}

TEST(ConcurrencyLimitsTest, ClientsWithoutASharedLimitAreNeverHeldBack) {
  ConcurrencyLimits limits;
  const LimitedClient unlimited(std::nullopt, "db"), unscoped(1, std::nullopt), busy(1, "db"),
      other(1, "other");
  // held lives to the end of the test, so the single slot of "db" stays taken for every acquire
  // below.
  ConcurrencyPermit held = limits.acquire(busy);
  // Each returns at once although "db" is taken.
  EXPECT_FALSE(limits.acquire(unlimited).holds());
  EXPECT_FALSE(limits.acquire(unscoped).holds());
  // A different scope has its own slot, so "other" gets a holding permit while "db" is full.
  EXPECT_TRUE(limits.acquire(other).holds());
  // A limit of 0 still lets work through, one at a time.
  const LimitedClient zero(0, "zero");
  // The permit from this statement is destroyed at its end, so the next acquire does not wait
  // behind it.
  EXPECT_TRUE(limits.acquire(zero).holds());
  EXPECT_TRUE(limits.acquire(zero).holds());
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::kind::connection
