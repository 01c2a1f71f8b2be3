// The read of a controller's readiness flags and suspension records at its start: StoreSilence,
// which a run's controllers share to tell a store that stopped answering from one that is only
// slow, and StartupRead, what one controller has read so far. Both thread-safe: the readiness
// pool's jobs read and note answers, the controller's turns look and take.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bound.h"
#include "base/clock.h"
#include "runtime/storage/interfaces.h"

namespace vrel::runtime::serve::controller {

// How long the stores may answer none of a run's start-up reads before the restores still under
// way are given up: a few seconds, well beyond a store that answers at all, well below the
// bucket's 30 s request limit. A store that stops answering delays the first evaluations by this
// much after its last answer, however many controllers wait for a thread of the readiness pool; a
// store that answers, however slowly, or a loaded machine, ends no restore. A flag not restored
// only costs its asset a fresh evaluation.
inline constexpr std::chrono::seconds kStartupRestoreLimit{5};

// When the stores last answered a start-up read of the run, shared by its controllers: an answer
// to any controller's read shows the stores answer, so a restore that waits behind others for a
// thread is not given up while they are served, and once they are silent every restore of the
// run is given up at the same instant, so none that found no thread by then sends a request.
// Instants on the controllers' clock.
class StoreSilence {
 public:
  explicit StoreSilence(std::chrono::nanoseconds limit = kStartupRestoreLimit) : limit_(limit) {}

  // A controller's read begins at `now`: the first one of the run counts as an answer, so the
  // silence is measured from the moment the run first asked.
  void began(base::Clock::MonoTime now);
  // A read was answered at `now`.
  void answered(base::Clock::MonoTime now);
  // When the restores still under way are given up unless another answer comes first: the limit
  // after the last answer (or the first read's start). Only after began().
  base::Clock::MonoTime silent_at() const;
  std::chrono::nanoseconds limit() const { return limit_; }

 private:
  const std::chrono::nanoseconds limit_;
  std::atomic<base::Clock::MonoTime> last_{base::Clock::MonoTime::min()};
};

// One controller's start-up read: for each of its assets, the readiness flag and whether it has
// a suspension record, as items 0 .. 2n-1 (the flag of asset i/2 at even i, its record at odd i,
// so a read cut short has both of the same assets). Each item is one store call, made once.
class StartupRead {
 public:
  // What was read so far. An asset whose flag was read and found absent (or not a flag) is not in
  // `flags`; `flags_read` counts it all the same.
  struct Found {
    storage::ReadinessMap flags;
    // Per asset whose record was read: whether it has one.
    std::map<std::string, bool> records;
    // Flags read, with or without a flag stored.
    std::size_t flags_read = 0;
    // The first call that failed otherwise than by the read's stop: its error text.
    std::optional<std::string> failure;
  };

  // `silence`, when given, hears of the read's beginning (now) and of every answer, on `clock`,
  // and once it holds the stores silent, no further call goes to the store.
  StartupRead(std::vector<std::string> assets, std::shared_ptr<storage::ReadinessStore> readiness,
              std::shared_ptr<storage::SuspendedStore> suspended, const base::Clock& clock,
              std::shared_ptr<StoreSilence> silence);

  std::size_t items() const { return 2 * assets_.size(); }
  std::size_t assets() const { return assets_.size(); }
  // Makes the call of item `i` within `bound`, unless the stores have been silent too long (the
  // item then stays unread: the controller gives the read up on its own turn). Any thread; each
  // item once.
  void read(std::size_t i, const base::Bound& bound);
  // The stores have answered nothing for the silence's limit (never without one).
  bool silent() const;
  // A copy of what was read so far.
  Found found() const;

 private:
  const std::vector<std::string> assets_;
  const std::shared_ptr<storage::ReadinessStore> readiness_;
  const std::shared_ptr<storage::SuspendedStore> suspended_;
  const base::Clock* clock_;
  const std::shared_ptr<StoreSilence> silence_;
  mutable std::mutex mutex_;
  Found found_;
};

}  // namespace vrel::runtime::serve::controller
