// A moto S3 server on a loopback port for tests. moto is not packaged for Debian, so the server
// is started with the first Python 3 that imports moto 5 or later, looked for in every python3
// on PATH, then in pyenv's versions, then in Debian's and /usr/local's interpreters; the one
// used is named on standard error. available() is false, with a reason, when none has it (see
// VREL_REQUIRE_PEER: that skips outside CI and fails under it). The server is stopped and reaped
// when the object goes away. Header-only; one per test program or fixture.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process/child.h"

extern char** environ;

namespace vrel::testing {

class MotoServer {
 public:
  MotoServer() {
    std::vector<std::string> looked_at;
    auto python = find_python(looked_at);
    if (!python) {
      std::string list;
      for (const auto& p : looked_at) list += (list.empty() ? "" : ", ") + p;
      reason_ = "no Python 3 with moto 5 or later found (looked at: " + list +
                "); the README says how to install it";
      return;
    }
    port_ = free_port();
    const std::string port_text = std::to_string(port_);
    // moto_serial.py: moto's server answering one request at a time, as atomic as S3 itself.
    std::vector<std::string> args = {
        *python, VREL_TOOLS_DIR "/objectstore/moto_serial.py", "-H", "127.0.0.1", "-p", port_text};
    pid_ = spawn_quiet(args);
    if (pid_ <= 0) {
      reason_ = "could not start moto's server with " + *python;
      return;
    }
    // A generous watchdog: the server answers within a few seconds on a loaded machine.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < give_up) {
      if (accepts(port_)) return;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        reason_ = "moto's server exited at start-up (" + *python + ")";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    reason_ = "moto's server did not start listening (" + *python + ")";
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
  // Empty when available.
  const std::string& reason() const { return reason_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The interpreters to try, in order, each once.
  static std::vector<std::string> candidates() {
    namespace fs = std::filesystem;
    std::vector<std::string> found;
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (!dir.empty()) found.push_back(dir + "/python3");
    }
    // The tests run with a temporary HOME: pyenv's root comes from PYENV_ROOT or the account.
    std::vector<fs::path> pyenv_roots;
    if (const char* root = std::getenv("PYENV_ROOT"); root && *root) pyenv_roots.emplace_back(root);
    if (const passwd* account = getpwuid(getuid()); account && account->pw_dir) {
      pyenv_roots.push_back(fs::path(account->pw_dir) / ".pyenv");
    }
    for (const fs::path& root : pyenv_roots) {
      std::vector<std::string> versions;
      std::error_code ec;
      for (fs::directory_iterator it(root / "versions", ec), end; !ec && it != end;
           it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("3.", 0) == 0) versions.push_back(name);
      }
      std::sort(versions.begin(), versions.end(), [](const auto& a, const auto& b) {
        return version_numbers(a) > version_numbers(b);
      });
      for (const auto& v : versions) found.push_back((root / "versions" / v / "bin/python3"));
    }
    found.push_back("/usr/bin/python3");
    found.push_back("/usr/local/bin/python3");

    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (const std::string& candidate : found) {
      if (access(candidate.c_str(), X_OK) != 0) continue;
      // One interpreter is one file name in one directory, links of the directory resolved (so
      // /bin/python3 is /usr/bin/python3). Not the file the name resolves to: a virtual
      // environment's python3 links to its base interpreter yet imports its own packages, and a
      // shim is a script of its own, so each counts apart from the interpreter it runs.
      const fs::path path(candidate);
      std::error_code ec;
      const fs::path dir = fs::canonical(path.parent_path(), ec);
      if (seen.insert(ec ? candidate : (dir / path.filename()).string()).second) {
        unique.push_back(candidate);
      }
    }
    return unique;
  }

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

  // "3.11.7" sorts after "3.9.18": the numbers, not the text.
  static std::vector<int> version_numbers(const std::string& text) {
    std::vector<int> numbers;
    std::stringstream parts(text);
    for (std::string part; std::getline(parts, part, '.');) {
      numbers.push_back(std::atoi(part.c_str()));
    }
    return numbers;
  }

  // The moto version an interpreter imports, when it is 5 or later.
  static std::optional<std::string> moto_version(const std::string& python) {
    base::process::Command probe;
    probe.program = python;
    probe.args = {"-c", "import moto.server, moto; print(moto.__version__)"};
    base::process::WaitOptions wait;
    wait.bound.deadline = base::system_clock().monotonic() + std::chrono::minutes(1);
    auto ran = base::process::run(probe, wait);
    if (!ran.ok() || !ran->status.success()) return std::nullopt;
    std::string version = ran->out;
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) {
      version.pop_back();
    }
    if (version_numbers(version).empty() || version_numbers(version)[0] < 5) return std::nullopt;
    return version;
  }

  static std::optional<std::string> find_python(std::vector<std::string>& looked_at) {
    for (const std::string& candidate : candidates()) {
      looked_at.push_back(candidate);
      if (auto version = moto_version(candidate)) {
        fprintf(stderr, "moto server: %s (moto %s)\n", candidate.c_str(), version->c_str());
        return candidate;
      }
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
