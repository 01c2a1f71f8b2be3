// SilentPeer: a loopback TCP peer that accepts every connection, reads what arrives and never
// answers, for tests of calls that must end on their own (stall limits, stop requests,
// deadlines). It counts the connections that are still open and those that sent a request, so a
// test can see that an abandoned call left no socket behind. One thread of its own; the
// accessors are thread-safe.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace vrel::testing {

class SilentPeer {
 public:
  SilentPeer() {
    if (!listener_.ok()) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~SilentPeer() {
    if (thread_.joinable()) {
      listener_.wake();
      thread_.join();
    }
    for (const Connection& c : connections_) ::close(c.fd);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  bool ok() const { return listener_.ok(); }
  std::string url() const { return listener_.url(); }

  // Connections accepted and not yet closed by the client.
  std::size_t open_connections() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }
  // Connections that sent at least one byte (a request), closed or not.
  std::size_t requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  struct Connection {
    int fd;
    bool sent;
  };

  void serve() {
    for (;;) {
      std::vector<pollfd> fds{{listener_.wake_fd(), POLLIN, 0}, {listener_.fd(), POLLIN, 0}};
      {
        std::lock_guard lock(mutex_);
        for (const Connection& c : connections_) fds.push_back({c.fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) {
        const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard lock(mutex_);
          connections_.push_back({fd, false});
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        std::lock_guard lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
          if (it->fd != fds[i].fd) continue;
          if (n > 0 && !it->sent) {
            it->sent = true;
            ++requests_;
          } else if (n <= 0) {
            ::close(it->fd);
            connections_.erase(it);
          }
          break;
        }
      }
    }
  }

  LoopbackListener listener_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Connection> connections_;
  std::size_t requests_ = 0;
};

}  // namespace vrel::testing
