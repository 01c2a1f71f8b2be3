#include "base/process/reaper.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

namespace vrel::base::process {
namespace {

struct Adopted {
  pid_t pid;
  UniqueFd pidfd;
  std::vector<UniqueFd> pipes;
};

class Reaper {
 public:
  static Reaper& instance() {
    // Never destroyed: its thread may still be waiting when static destructors run.
    static Reaper* reaper = new Reaper();
    return *reaper;
  }

  void adopt(pid_t pid, std::vector<UniqueFd> pipes) {
    Adopted entry{pid, UniqueFd(open_pidfd(pid)), std::move(pipes)};
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(entry));
      pending_.fetch_add(1);
      if (!started_) start();
    }
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  std::size_t pending() const { return pending_.load(); }

 private:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void start() {
    // Signals meant for the host (SIGINT of a serve loop) must never land on this thread.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    std::thread([this] { loop(); }).detach();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    started_ = true;
  }

  // Drops whatever the pipe holds; closes it at end of data or on error.
  static void discard(UniqueFd& fd) {
    char buf[16 * 1024];
    while (fd.valid()) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n < 0 && errno == EINTR) continue;
      fd.reset();
    }
  }

  void loop() {
    std::vector<Adopted> children;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        for (auto& entry : incoming_) children.push_back(std::move(entry));
        incoming_.clear();
      }
      bool needs_timer = false;
      for (auto it = children.begin(); it != children.end();) {
        for (auto& pipe : it->pipes) discard(pipe);
        int status = 0;
        const pid_t r = ::waitpid(it->pid, &status, WNOHANG);
        if (r == it->pid || (r < 0 && errno != EINTR)) {
          it = children.erase(it);
          pending_.fetch_sub(1);
          continue;
        }
        needs_timer = needs_timer || !it->pidfd.valid();
        ++it;
      }
      fds.clear();
      fds.push_back(pollfd{wake_.get(), POLLIN, 0});
      for (const auto& child : children) {
        if (child.pidfd.valid()) fds.push_back(pollfd{child.pidfd.get(), POLLIN, 0});
        for (const auto& pipe : child.pipes) {
          if (pipe.valid()) fds.push_back(pollfd{pipe.get(), POLLIN, 0});
        }
      }
      // Without pidfds an exit shows only through waitpid, so look again now and then.
      (void)::poll(fds.data(), fds.size(), needs_timer ? 100 : -1);
      uint64_t count;
      (void)!::read(wake_.get(), &count, sizeof count);
    }
  }

  std::mutex mutex_;
  std::vector<Adopted> incoming_;
  std::atomic<std::size_t> pending_{0};
  bool started_ = false;
  UniqueFd wake_;
};

}  // namespace

int open_pidfd(pid_t pid) {
  // Through syscall: the C library's declaration is not usable from C++ on every version.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void reaper_adopt(pid_t pid, std::vector<UniqueFd> fds) {
  Reaper::instance().adopt(pid, std::move(fds));
}

std::size_t reaper_pending() { return Reaper::instance().pending(); }

}  // namespace vrel::base::process
