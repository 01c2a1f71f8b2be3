// LoopbackHttpServer: the one way tests run a fake HTTP peer. A cpp-httplib server on a loopback
// address and an ephemeral port, every method routed to one handler that runs on the server's
// threads. Start-up checks the bind and waits for the accept loop under a watchdog, throwing
// (so the test fails at once) instead of hanging; the destructor stops and joins on every path.
// Header-only, since only the tests that link cpp-httplib use it.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace vrel::testing {

class LoopbackHttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit LoopbackHttpServer(Handler handler, const std::string& host = "127.0.0.1")
      : state_(std::make_shared<State>()), host_(host) {
    httplib::Server& server = state_->server;
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);
    // Listening starts here, so requests queue even before the accept loop runs.
    port_ = server.bind_to_any_port(host);
    if (port_ <= 0) throw std::runtime_error("loopback HTTP server: cannot bind to " + host);
    thread_ = std::thread([state = state_] {
      state->server.listen_after_bind();
      state->ended = true;
    });
    // stop() does nothing until the accept loop runs, so a server stopped earlier would never
    // end: wait for the loop, with a watchdog far beyond any start-up on a loaded machine.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!server.is_running()) {
      if (state_->ended) {
        thread_.join();
        throw std::runtime_error("loopback HTTP server: the accept loop ended at start-up");
      }
      if (std::chrono::steady_clock::now() > give_up) {
        // The thread keeps its own reference to the server, so letting it go is safe.
        thread_.detach();
        throw std::runtime_error("loopback HTTP server: the accept loop did not start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  ~LoopbackHttpServer() {
    state_->server.stop();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "") const {
    return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
  }

 private:
  struct State {
    httplib::Server server;
    std::atomic<bool> ended{false};
  };
  std::shared_ptr<State> state_;
  std::string host_;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace vrel::testing
