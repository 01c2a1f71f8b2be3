// The HTTP layer against loopback servers: methods, bodies, headers, error statuses, the reply
// cap, deadlines, stalls, cancellation and refused requests.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/http/client.h"
#include "loopback_server.h"
#include "support/trickling_peer.h"

namespace vrel::base::http {
namespace {
namespace VREL_UNITY_ID {

using std::chrono::milliseconds;

// Every case gets the same fixed reply (201, X-Reply and a body), so each case differs only in
// what the server recorded.
void echo(const httplib::Request&, httplib::Response& res) {
  res.status = 201;
  res.set_header("X-Reply", "yes");
  res.set_content("reply body", "text/plain");
}

TEST(HttpClientTest, SendsMethodsBodiesAndHeaders) {
  LoopbackServer server(echo);
  struct Case {
    const char* name;
    Request request;
    const char* method;
    std::string body;
    const char* content_type;
  };
  // In the form case, a space becomes +, + becomes %2B, / becomes %2F, ~ becomes %7E and é becomes
  // its UTF-8 bytes %C3%A9. The colons in grant_type become %3A. The NUL case builds the string
  // with an explicit length of 3 so the body keeps its middle byte. In the content-type case, a
  // header the caller set (even in lower case) is kept instead of the JSON default.
  const Case cases[] = {
      {"get with header", Request::get(server.url("/a?x=1")).header("X-Custom", "v"), "GET", "",
       ""},
      {"json", Request::post(server.url("/j")).json_body("{\n  \"a\": 1\n}"), "POST",
       "{\n  \"a\": 1\n}", "application/json; charset=utf-8"},
      {"form",
       Request::post(server.url("/token"))
           .form_body({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                       {"assertion", "a b+c/~é"}}),
       "POST",
       "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=a+b%2Bc%2F%7E%"
       "C3%A9",
       "application/x-www-form-urlencoded"},
      {"raw with NUL",
       Request{Method::kPut, server.url("/o"), {}, {}}.raw_body(std::string("b\0y", 3),
                                                                "application/octet-stream"),
       "PUT", std::string("b\0y", 3), "application/octet-stream"},
      {"raw without type", Request{Method::kPatch, server.url("/p"), {}, {}}.raw_body("x", ""),
       "PATCH", "x", ""},
      {"caller's content type wins",
       Request::post(server.url("/c")).header("content-type", "text/plain").json_body("[]"), "POST",
       "[]", "text/plain"},
      {"put without body", Request{Method::kPut, server.url("/e"), {}, {}}, "PUT", "", ""},
      {"delete", Request{Method::kDelete, server.url("/d"), {}, {}}, "DELETE", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counting the requests first lets each case check that exactly one new request arrived.
    const size_t before = server.seen().size();
    auto response = send(c.request);
    ASSERT_TRUE(response.ok()) << response.error().to_string();
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "reply body");
    EXPECT_EQ(response->header("x-reply"), "yes");
    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), before + 1);
    const SeenRequest& got = seen.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.header("Content-Type"), c.content_type);
    // An empty expected content type means the request must carry no Content-Type header at all,
    // not an empty one.
    EXPECT_EQ(got.headers.count("Content-Type"), *c.content_type ? 1u : 0u);
    EXPECT_EQ(got.headers.count("Expect"), 0u);
    for (const auto& h : c.request.headers) EXPECT_EQ(got.header(h.name), h.value);
  }
}

TEST(HttpClientTest, HeadReturnsStatusAndHeadersWithoutBody) {
  LoopbackServer server(echo);
  auto response = send(Request{Method::kHead, server.url("/h"), {}, {}});
  ASSERT_TRUE(response.ok()) << response.error().to_string();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->header("X-Reply"), "yes");
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(server.seen().at(0).method, "HEAD");
}

TEST(HttpClientTest, ErrorStatusesFailWithTheStatusAlone) {
  // The handler reads status by reference, so changing it between sends changes the reply.
  int status = 0;
  LoopbackServer server([&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content("secret service detail", "text/plain");
  });
  for (int code : {400, 401, 404, 500, 599}) {
    SCOPED_TRACE(code);
    status = code;
    auto response = send(Request::get(server.url()));
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind, HttpErrorKind::kStatus);
    EXPECT_EQ(response.error().status, code);
    // The error text carries only the status. The body shows up only when error_status_fails is
    // off, as the next send proves.
    EXPECT_EQ(response.error().to_string(), "http status: " + std::to_string(code));

    SendOptions keep;
    keep.error_status_fails = false;
    auto kept = send(Request::get(server.url()), keep);
    ASSERT_TRUE(kept.ok()) << kept.error().to_string();
    EXPECT_EQ(kept->status, code);
    EXPECT_EQ(kept->body, "secret service detail");
  }
  // Statuses below 400 succeed and come back as they are, including 302.
  for (int code : {204, 302, 399}) {
    SCOPED_TRACE(code);
    status = code;
    auto response = send(Request::get(server.url()));
    ASSERT_TRUE(response.ok()) << response.error().to_string();
    EXPECT_EQ(response->status, code);
  }
}

TEST(HttpClientTest, ReplyBodiesAreCapped) {
  size_t size = 0;
  LoopbackServer server([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(size, 'x'), "application/json");
  });
  struct Case {
    size_t size;
    std::optional<size_t> cap;
    bool fits;
  };
  // A body of exactly kMaxReplyBody bytes fits and one byte more fails. A cap of 10 refuses 11
  // bytes. A nullopt cap lifts the limit, so kMaxReplyBody + 1 bytes are accepted.
  const Case cases[] = {
      {kMaxReplyBody, kMaxReplyBody, true},
      {kMaxReplyBody + 1, kMaxReplyBody, false},
      {11, 10, false},
      {kMaxReplyBody + 1, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    size = c.size;
    SendOptions options;
    options.max_body = c.cap;
    auto response = send(Request::get(server.url()), options);
    if (c.fits) {
      ASSERT_TRUE(response.ok()) << response.error().to_string();
      EXPECT_EQ(response->body.size(), c.size);
    } else {
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(response.error().kind, HttpErrorKind::kBodyTooLarge);
      EXPECT_EQ(response.error().to_string(),
                "response body is longer than " + std::to_string(*c.cap) + " bytes");
    }
  }
}

TEST(HttpClientTest, DeadlineEndsAStalledExchange) {
  // The handler reaches hold() through self, which can only be set once server exists. The 100 ms
  // bound has to end the exchange while the handler sits in hold().
  LoopbackServer* self = nullptr;
  LoopbackServer server([&](const httplib::Request&, httplib::Response& res) {
    self->hold();
    res.set_content("late", "text/plain");
  });
  self = &server;
  SendOptions options;
  options.bound = Bound{}.within(milliseconds(100));
  auto response = send(Request::get(server.url()), options);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, HttpErrorKind::kTimeout);
}

// A peer that trickles its answer, a few bytes a second, ends the exchange at the stall limit, as
// one that sends nothing does, with or without a deadline (a warehouse call has none; here it is
// only the watchdog).
TEST(HttpClientTest, ATricklingPeerEndsTheExchangeAtTheStallLimit) {
  testing::TricklingPeer peer(milliseconds(200));
  ASSERT_TRUE(peer.ok());
  SendOptions options;
  // The stall limit of one second is far below the one-minute bound, so the timeout can only come
  // from the stall watchdog, and its text says "too slow".
  options.stall = std::chrono::seconds(1);
  options.bound = Bound{}.within(std::chrono::minutes(1));
  auto response = send(Request::get(peer.url()), options);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, HttpErrorKind::kTimeout);
  EXPECT_NE(response.error().to_string().find("too slow"), std::string::npos)
      << response.error().to_string();
}

TEST(HttpClientTest, StopRequestCancelsAnExchangeInFlight) {
  LoopbackServer* self = nullptr;
  LoopbackServer server([&](const httplib::Request&, httplib::Response& res) {
    self->hold();
    res.set_content("late", "text/plain");
  });
  self = &server;
  std::stop_source stop;
  // The stop is requested only once the server has the request, so this tests cancelling
  // mid-exchange rather than refusing before sending.
  std::jthread requester([&] {
    EXPECT_TRUE(server.wait_for_request());
    stop.request_stop();
  });
  SendOptions options;
  options.bound.stop = stop.get_token();
  auto response = send(Request::get(server.url()), options);
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, HttpErrorKind::kCancelled);
  EXPECT_EQ(response.error().to_string(), "request cancelled");
}

TEST(HttpClientTest, RefusesBeforeSending) {
  LoopbackServer server(echo);
  std::stop_source stopped;
  stopped.request_stop();
  ManualClock clock;
  struct Case {
    const char* name;
    Request request;
    SendOptions options;
    HttpErrorKind kind;
  };
  SendOptions cancelled;
  cancelled.bound.stop = stopped.get_token();
  // Far past the system's monotonic reading, so that only the bound's own clock says it passed.
  clock.advance(std::chrono::hours(24 * 365 * 100));
  SendOptions expired;
  // The deadline is exactly the manual clock's current reading, and that already counts as passed.
  expired.bound = Bound{{}, clock.monotonic(), &clock};
  const Case cases[] = {
      {"header injection",
       Request::get(server.url()).header("X-Token", "abc\r\nX-Injected: 1"),
       {},
       HttpErrorKind::kInvalidRequest},
      {"header name with colon",
       Request::get(server.url()).header("Bad:Name", "v"),
       {},
       HttpErrorKind::kInvalidRequest},
      {"not http", Request::get("file:///etc/passwd"), {}, HttpErrorKind::kTransport},
      {"already cancelled", Request::get(server.url()), cancelled, HttpErrorKind::kCancelled},
      {"deadline passed", Request::get(server.url()), expired, HttpErrorKind::kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = send(c.request, c.options);
    ASSERT_FALSE(response.ok());
    EXPECT_EQ(response.error().kind, c.kind);
    // Every case also checks that the error text never repeats the rejected header's value or
    // name.
    EXPECT_EQ(response.error().to_string().find("abc"), std::string::npos);
    EXPECT_EQ(response.error().to_string().find("Injected"), std::string::npos);
  }
  // No case reached the server, so every refusal happened before sending.
  EXPECT_TRUE(server.seen().empty());
}

TEST(HttpClientTest, ConnectionFailureIsATransportError) {
  // A port that was just free: bound without listening, then closed.
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding port 0 lets the kernel pick a free port, and getsockname reads back which one it
  // chose.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(sock);
  // Once the socket is closed nothing listens on that port, so the connect attempt fails.
  const int port = ntohs(addr.sin_port);
  auto response = send(Request::get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind, HttpErrorKind::kTransport);
  EXPECT_FALSE(response.error().to_string().empty());
}

TEST(HttpClientTest, ManyThreadsSendAtOnce) {
  LoopbackServer server(echo);
  std::atomic<int> ok{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      // 6 threads each send 5 requests, so 30 replies with status 201 are expected. The jthreads
      // join when the vector leaves the inner scope, which is before ok is read.
      threads.emplace_back([&] {
        for (int i = 0; i < 5; ++i) {
          if (auto r = send(Request::get(server.url())); r.ok() && r->status == 201) ++ok;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), 30);
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::http
