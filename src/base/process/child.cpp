// Waiting for a child: one poll loop feeds its input, drains its outputs and watches its exit,
// the deadline and the stop token.
#include "base/process/child.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "base/process/reaper.h"

namespace vrel::base::process {
namespace {

ProcessError io_error(int error) {
  return ProcessError{ProcessErrorKind::kIo, error, os_error_text(error)};
}

// Blocks SIGPIPE around the write and swallows the one it raises, so a child that closes its
// input early costs us an EPIPE, not the process.
ssize_t write_without_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !sigismember(&previous, SIGPIPE)) {
    const timespec zero{};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return n;
}

// A piped stream's bytes as they arrive, in blocks that are never moved, joined once at the
// end. One string grown as bytes arrive would hold its old and its doubled buffer at each
// growth, three times the output; the blocks and their join hold at most twice it, plus the
// last block's free room.
class Collected {
 public:
  // Reads what the pipe holds now; closes the pipe at end of data. 0 or an errno.
  int drain(UniqueFd& fd) {
    while (fd.valid()) {
      if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) add_block();
      std::string& block = blocks_.back();
      const size_t old = block.size();
      const size_t room = block.capacity() - old;
      block.resize(old + room);
      const ssize_t n = ::read(fd.get(), block.data() + old, room);
      block.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
      if (n > 0) continue;
      if (n == 0) {
        fd.reset();
      } else if (errno == EAGAIN) {
        return 0;
      } else if (errno != EINTR) {
        return errno;
      }
    }
    return 0;
  }

  // Every byte in one string; a single block is handed over as it is.
  std::string take() {
    if (blocks_.size() == 1) return std::move(blocks_.front());
    size_t total = 0;
    for (const std::string& block : blocks_) total += block.size();
    std::string all;
    all.reserve(total);
    for (std::string& block : blocks_) {
      all += block;
      std::string().swap(block);
    }
    blocks_.clear();
    return all;
  }

 private:
  // The first block suits the few lines most children print; later ones double up to a size
  // whose free room is small next to the output that needed it.
  static constexpr size_t kFirstBlock = 64 * 1024;
  static constexpr size_t kLargestBlock = 1024 * 1024;

  void add_block() {
    const size_t size =
        blocks_.empty() ? kFirstBlock : std::min(blocks_.back().capacity() * 2, kLargestBlock);
    blocks_.emplace_back().reserve(size);
  }

  std::vector<std::string> blocks_;
};

// Writes as much input as the pipe takes now; closes it when all is written or the child
// stopped reading. 0 or an errno.
int feed(UniqueFd& fd, const std::string& input, size_t& written) {
  while (fd.valid() && written < input.size()) {
    const ssize_t n =
        write_without_sigpipe(fd.get(), input.data() + written, input.size() - written);
    if (n >= 0) {
      written += static_cast<size_t>(n);
    } else if (errno == EAGAIN) {
      return 0;
    } else if (errno == EPIPE) {
      fd.reset();
    } else if (errno != EINTR) {
      return errno;
    }
  }
  fd.reset();
  return 0;
}

std::optional<int> wait_blocking(pid_t pid, int& error) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) {
      error = errno;
      return std::nullopt;
    }
  }
}

// Whether our child `pid` has ended: 1 ended, 0 still running, -1 failed (errno set). With
// `keep_zombie` the child is left unreaped until we are done with the rest of its group.
int poll_exit(pid_t pid, bool keep_zombie, int& status) {
  if (keep_zombie) {
    siginfo_t info{};
    if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0)
      return errno == EINTR ? 0 : -1;
    return info.si_pid == pid ? 1 : 0;
  }
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return 1;
  return r < 0 && errno != EINTR ? -1 : 0;
}

// Milliseconds for poll for what is `left` of the deadline, rounded up so we never wake just
// before it.
int poll_timeout(Clock::MonoTime::duration left) {
  if (left <= Clock::MonoTime::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

}  // namespace

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      watch_(std::move(other.watch_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      input_(std::move(other.input_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    watch_ = std::move(other.watch_);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    input_ = std::move(other.input_);
  }
  return *this;
}

Child::~Child() { abandon(); }

void Child::abandon() {
  if (pid_ <= 0) return;
  in_.reset();
  std::vector<UniqueFd> fds;
  if (out_.valid()) fds.push_back(std::move(out_));
  if (err_.valid()) fds.push_back(std::move(err_));
  reaper_adopt(std::exchange(pid_, -1), std::move(fds));
  // Given up on by choice: the group runs on without a watcher.
  watch_.release();
}

void Child::kill() {
  if (pid_ <= 0) return;
  kill_keeping_pipes();
  in_.reset();
  out_.reset();
  err_.reset();
}

void Child::kill_keeping_pipes() {
  // The group first, with its watcher, which leads it until then.
  watch_.kill_group();
  ::kill(pid_, SIGKILL);
  int error = 0;
  (void)wait_blocking(pid_, error);
  pid_ = -1;
}

Result<Output, ProcessError> Child::wait(const WaitOptions& options) {
  if (pid_ <= 0) return Err{io_error(ECHILD)};
  const Bound& bound = options.bound;
  const bool timed = bound.deadline.has_value() || bound.stop.stop_possible();

  // Without a limit there is nothing to watch but the pipes; with one, a pidfd tells us when
  // the child ends without polling waitpid on a timer (kernels without pidfds get short slices).
  UniqueFd pidfd;
  UniqueFd wake;
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (timed) {
    pidfd.reset(open_pidfd(pid_));
    if (bound.stop.stop_possible()) {
      wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      if (!wake.valid()) return Err{io_error(errno)};
      const int fd = wake.get();
      on_stop.emplace(bound.stop, std::function<void()>([fd] {
                        const uint64_t one = 1;
                        (void)!::write(fd, &one, sizeof one);
                      }));
    }
  }

  Output output;
  Collected out_bytes, err_bytes;
  size_t written = 0;
  bool exited = false;
  // Ended but left unreaped (a group leader, see poll_exit).
  bool zombie = false;
  int status = 0;
  int slice_ms = 1;
  std::optional<ProcessErrorKind> give_up;
  int failure = 0;

  for (;;) {
    // Advance the work before looking at the clock: output or an exit that is already there
    // counts as done even when the deadline has passed meanwhile.
    if (int error = feed(in_, input_, written)) failure = error;
    if (int error = out_bytes.drain(out_); error && !failure) failure = error;
    if (int error = err_bytes.drain(err_); error && !failure) failure = error;
    if (failure) break;
    const bool streams_open = in_.valid() || out_.valid() || err_.valid();
    if (!exited) {
      if (!timed && !streams_open) {
        // A failed waitpid means the pid is no longer ours to signal: treat it as gone.
        const auto raw = wait_blocking(pid_, failure);
        exited = true;
        if (!raw) break;
        status = *raw;
      } else if (timed) {
        const int ended = poll_exit(pid_, watch_.active(), status);
        if (ended < 0) {
          failure = errno;
          exited = true;
          break;
        }
        exited = ended == 1;
        zombie = exited && watch_.active();
      }
    }
    if (exited && !streams_open) break;

    int timeout = -1;
    if (timed) {
      if (const Bound::Passed passed = bound.passed()) {
        give_up = passed.by_stop ? ProcessErrorKind::kCancelled : ProcessErrorKind::kTimeout;
        break;
      }
      if (const auto left = bound.left()) timeout = poll_timeout(*left);
      if (!exited && !pidfd.valid()) {
        timeout = timeout < 0 ? slice_ms : std::min(timeout, slice_ms);
        slice_ms = std::min(slice_ms * 2, 50);
      }
    }

    pollfd fds[5];
    nfds_t n = 0;
    if (in_.valid()) fds[n++] = pollfd{in_.get(), POLLOUT, 0};
    if (out_.valid()) fds[n++] = pollfd{out_.get(), POLLIN, 0};
    if (err_.valid()) fds[n++] = pollfd{err_.get(), POLLIN, 0};
    if (!exited && pidfd.valid()) fds[n++] = pollfd{pidfd.get(), POLLIN, 0};
    if (wake.valid()) fds[n++] = pollfd{wake.get(), POLLIN, 0};
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) {
      failure = errno;
      break;
    }
  }

  const GiveUp how = give_up == ProcessErrorKind::kCancelled && options.on_stop
                         ? *options.on_stop
                         : options.on_give_up;
  if (zombie) {
    // Only descendants can still hold the pipes. Giving up kills them with their group.
    if ((give_up || failure) && how == GiveUp::kKill) watch_.kill_group();
    int error = 0;
    const auto raw = wait_blocking(pid_, error);
    if (raw) status = *raw;
    if (!raw && !give_up && !failure) failure = error;
  }
  if (!give_up && !failure) {
    pid_ = -1;
    watch_.release();
    output.status = ExitStatus::from_wait_status(status);
    output.out = out_bytes.take();
    output.err = err_bytes.take();
    return output;
  }
  if (exited) {
    // Only descendants can still hold the pipes; the child itself is gone.
    pid_ = -1;
    watch_.release();
    in_.reset();
    out_.reset();
    err_.reset();
  } else if (how == GiveUp::kAbandon) {
    abandon();
  } else {
    // What it wrote before the kill still lies in the pipes: read it before they are closed.
    kill_keeping_pipes();
    (void)out_bytes.drain(out_);
    (void)err_bytes.drain(err_);
    in_.reset();
    out_.reset();
    err_.reset();
  }
  ProcessError error =
      failure ? io_error(failure)
              : ProcessError{*give_up, 0,
                             *give_up == ProcessErrorKind::kTimeout ? "timed out" : "cancelled"};
  error.out_so_far = out_bytes.take();
  error.err_so_far = err_bytes.take();
  return Err{std::move(error)};
}

Result<Output, ProcessError> run(const Command& command, const WaitOptions& options) {
  // A caller that has already given up wants no result, and a child started now would only be
  // killed or left to run unobserved: nothing starts.
  if (const Bound::Passed passed = options.bound.passed()) {
    return Err{passed.by_stop ? ProcessError{ProcessErrorKind::kCancelled, 0, "cancelled"}
                              : ProcessError{ProcessErrorKind::kTimeout, 0, "timed out"}};
  }
  auto child = spawn(command);
  if (!child) return Err{std::move(child).error()};
  return child->wait(options);
}

}  // namespace vrel::base::process
