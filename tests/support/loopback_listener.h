// LoopbackListener: a listening TCP socket on 127.0.0.1 and a wake pipe, for the loopback peers
// that serve on a thread of their own (SilentPeer, TricklingPeer). Owns both; not thread-safe.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace vrel::testing {

class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
          ::listen(fd_, 128) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
          ::pipe2(wake_, O_CLOEXEC) == 0;
    if (ok_) port_ = ntohs(address.sin_port);
  }
  ~LoopbackListener() {
    for (int fd : {fd_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // False when the socket or the pipe could not be made; nothing listens then.
  bool ok() const { return ok_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The listening socket, to accept on.
  int fd() const { return fd_; }
  // Readable once wake() was called: the serving thread's cue to return.
  int wake_fd() const { return wake_[0]; }
  void wake() const { (void)!::write(wake_[1], "x", 1); }

 private:
  bool ok_ = false;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
};

}  // namespace vrel::testing
