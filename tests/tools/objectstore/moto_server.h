// A moto S3 server on a loopback port for tests, started with the first python3 on PATH that
// imports moto; available() is false (with a reason) when none does. The server is stopped and
// reaped when the object goes away. Header-only; one per test fixture.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vrel::testing {

class MotoServer {
 public:
  MotoServer() {
    auto python = find_python();
    if (!python) {
      reason_ = "no python3 on PATH imports moto; S3 tests against moto are skipped";
      return;
    }
    port_ = free_port();
    const std::string port_text = std::to_string(port_);
    std::vector<std::string> args = {*python,     "-m", "moto.server", "-H",
                                     "127.0.0.1", "-p", port_text};
    pid_ = spawn_quiet(args);
    if (pid_ <= 0) {
      reason_ = "could not start moto's server";
      return;
    }
    // A generous watchdog: the server answers within a few seconds on a loaded machine.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      if (accepts(port_)) return;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        reason_ = "moto's server exited at start-up";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reason_ = "moto's server did not start listening";
  }

  ~MotoServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  bool available() const { return reason_.empty(); }
  const std::string& reason() const { return reason_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static pid_t spawn_quiet(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
  }

  static std::optional<std::string> find_python() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      if (dir.empty()) continue;
      const std::string candidate = dir + "/python3";
      if (access(candidate.c_str(), X_OK) != 0) continue;
      const pid_t pid = spawn_quiet({candidate, "-c", "import moto.server"});
      if (pid <= 0) continue;
      int status = 0;
      waitpid(pid, &status, 0);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return candidate;
    }
    return std::nullopt;
  }

  static int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
  }

  static bool accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

  std::string reason_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace vrel::testing
