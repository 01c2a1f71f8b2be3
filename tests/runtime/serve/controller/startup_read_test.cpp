// A controller's start-up read tells a call that its stop cut short, which is no failure, from one
// that the store failed as the stop came, which is the failure the controller warns of.
#include "runtime/serve/controller/startup_read.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace vrel::runtime::serve::controller {
namespace {
namespace VREL_UNITY_ID {

using storage::StorageError;
using storage::StorageResult;

// Flags and records whose every read ends with `ends`, as a read that its caller's stop reached
// while it waited on the store.
class EndsAtTheStop : public storage::ReadinessStore, public storage::SuspendedStore {
 public:
  explicit EndsAtTheStop(StorageError ends) : ends_(std::move(ends)) {}

  std::string fmt() const override { return "EndsAtTheStop"; }

 private:
  StorageResult<void> do_write_all(const storage::ReadinessMap&, const base::Bound&) override {
    return {};
  }
  StorageResult<storage::ReadinessMap> do_read_all(const base::Bound&) override {
    return base::Err{ends_};
  }
  StorageResult<storage::ReadinessMap> do_read_some(std::span<const std::string>,
                                                    const base::Bound&) override {
    return base::Err{ends_};
  }
  StorageResult<void> do_write(const suspended::SuspendedInfo&, const base::Bound&) override {
    return {};
  }
  StorageResult<std::optional<suspended::SuspendedInfo>> do_read(std::string_view,
                                                                 const base::Bound&) override {
    return base::Err{ends_};
  }
  StorageResult<void> do_remove(std::string_view, const base::Bound&) override { return {}; }
  StorageResult<bool> do_exists(std::string_view, const base::Bound&) override {
    return base::Err{ends_};
  }

  const StorageError ends_;
};

TEST(StartupReadTest, OnlyAFailureThatTheStopDidNotCauseIsOne) {
  struct Case {
    const char* name;
    StorageError ends;
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"cut by the stop", StorageError::stopped(StorageError::io("request cancelled")),
       std::nullopt},
      {"failed by the store as the stop came", StorageError::io("AccessDenied"),
       "I/O error: AccessDenied"},
  };
  std::stop_source stop;
  stop.request_stop();
  base::ManualClock clock;
  for (const Case& c : cases) {
    for (const std::size_t item : {0u, 1u}) {
      SCOPED_TRACE(std::string(c.name) + (item == 0 ? ", flag" : ", record"));
      auto store = std::make_shared<EndsAtTheStop>(c.ends);
      StartupRead read({"orders"}, store, store, clock, nullptr);
      read.read(item, base::Bound{stop.get_token()});
      const StartupRead::Found found = read.found();
      EXPECT_EQ(found.failure, c.failure);
      EXPECT_EQ(found.flags_read, 0u);
      EXPECT_TRUE(found.records.empty());
    }
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::serve::controller
