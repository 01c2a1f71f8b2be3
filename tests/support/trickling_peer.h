// TricklingPeer: a loopback HTTP peer that answers every request without end, a few bytes at a
// time: the head of a reply with a body longer than any test waits for at once, then `bytes` of
// its body every `pause` (a HEAD request's head itself comes that way, having no body). For tests
// of calls that must end on their own while the peer keeps sending: slowly, under a stall limit,
// or fast, under a request limit. One thread of its own; the accessors are thread-safe.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback_listener.h"

namespace vrel::testing {

class TricklingPeer {
 public:
  explicit TricklingPeer(std::chrono::milliseconds pause, std::size_t bytes = 1)
      : pause_(pause), bytes_(bytes) {
    if (!listener_.ok()) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~TricklingPeer() {
    if (thread_.joinable()) {
      listener_.wake();
      thread_.join();
    }
    for (const Connection& c : connections_) ::close(c.fd);
  }
  TricklingPeer(const TricklingPeer&) = delete;
  TricklingPeer& operator=(const TricklingPeer&) = delete;

  bool ok() const { return listener_.ok(); }
  std::string url() const { return listener_.url(); }

  // Requests whose head arrived whole and that are being answered, ended or not.
  std::size_t answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
  }

 private:
  static constexpr std::string_view kHead =
      "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\nETag: \"1\"\r\n\r\n";

  struct Connection {
    int fd;
    // The request's head until it ends; then unused.
    std::string request;
    bool answering = false;
    // The rest of a HEAD reply's head, sent `bytes_` at a time; nothing more after it.
    std::string head_left;
    bool head_only = false;
  };

  void serve() {
    for (;;) {
      std::vector<pollfd> fds{{listener_.wake_fd(), POLLIN, 0}, {listener_.fd(), POLLIN, 0}};
      for (const Connection& c : connections_) fds.push_back({c.fd, POLLIN, 0});
      const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(pause_.count()));
      if (ready < 0) continue;
      if (fds[0].revents != 0) return;
      if (fds[1].revents & POLLIN) {
        const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) connections_.push_back(Connection{fd, {}, false, {}, false});
      }
      std::vector<int> closed;
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          closed.push_back(fds[i].fd);
          continue;
        }
        for (Connection& c : connections_) {
          if (c.fd == fds[i].fd && !c.answering) received(c, std::string_view(buffer, n));
        }
      }
      // One step of every answer each round; a round that a read ended early sends too, which
      // only makes the peer a little faster.
      for (Connection& c : connections_) {
        if (c.answering && !send_step(c)) closed.push_back(c.fd);
      }
      for (int fd : closed) {
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
          if (it->fd != fd) continue;
          ::close(fd);
          connections_.erase(it);
          break;
        }
      }
    }
  }

  void received(Connection& c, std::string_view data) {
    c.request.append(data);
    if (c.request.find("\r\n\r\n") == std::string::npos) return;
    c.answering = true;
    c.head_only = c.request.starts_with("HEAD ");
    if (c.head_only) {
      c.head_left = std::string(kHead);
    } else {
      (void)!::send(c.fd, kHead.data(), kHead.size(), MSG_NOSIGNAL);
    }
    c.request.clear();
    std::lock_guard lock(mutex_);
    ++answered_;
  }

  // False once the client has gone.
  bool send_step(Connection& c) {
    std::string chunk;
    if (c.head_only) {
      chunk = c.head_left.substr(0, bytes_);
      c.head_left.erase(0, chunk.size());
      if (chunk.empty()) return true;
    } else {
      chunk.assign(bytes_, 'x');
    }
    const ssize_t sent = ::send(c.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    return sent >= 0 || errno == EAGAIN;
  }

  std::chrono::milliseconds pause_;
  std::size_t bytes_;
  LoopbackListener listener_;
  std::thread thread_;
  // Touched by the peer's thread alone.
  std::vector<Connection> connections_;
  mutable std::mutex mutex_;
  std::size_t answered_ = 0;
};

}  // namespace vrel::testing
