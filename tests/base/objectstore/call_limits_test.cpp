// Bucket calls against a peer that accepts connections and never answers, or trickles its
// answers: every call of both clients ends within the injected limits, and a stop request ends one
// at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/http/endpoints.h"
#include "base/objectstore/gcs/gcs_client.h"
#include "base/objectstore/s3/s3_client.h"
#include "base/unique_fd.h"
#include "support/temp_dir.h"
#include "support/trickling_peer.h"
#include "tools/objectstore/fake_gcs_server.h"

namespace vrel::base::objectstore {
namespace {
namespace VREL_UNITY_ID {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Listens on a loopback port and never accepts: the kernel completes each handshake from the
// backlog, so a client connects and then waits for a reply that never comes.
class StalledPeer {
 public:
  StalledPeer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_.get(), 64) != 0 ||
        ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Blocks until a connection waits in the backlog (generous watchdog).
  bool wait_for_connection() const {
    pollfd wait{fd_.get(), POLLIN, 0};
    return ::poll(&wait, 1, 60'000) == 1;
  }

 private:
  UniqueFd fd_;
  int port_ = 0;
};

// The production limits, shortened one at a time. libcurl averages the speed over a few
// seconds, so a request that has sent a body is judged stalled a few seconds late; the request
// limit holds for every call alike.
const CallLimits kShortRequest{seconds(30), milliseconds(1500)};
const CallLimits kShortStall{seconds(1), seconds(30)};
const CallLimits kLong{seconds(60), seconds(120)};

template <class T>
ObjectResult<void> drop(ObjectResult<T> result) {
  if (!result.ok()) return Err{std::move(result).error()};
  return {};
}

std::shared_ptr<ObjectClient> s3_client(const std::string& endpoint, CallLimits limits) {
  s3::S3Settings settings{
      s3::AwsCredentials{"id", "secret", ""}, "us-east-1", endpoint, "bucket", 0, limits};
  auto built = s3::S3Client::build(settings);
  EXPECT_TRUE(built.ok());
  return built.ok() ? *built : nullptr;
}

std::shared_ptr<ObjectClient> gcs_client(const testing::TempDir& dir, CallLimits limits) {
  testing::write_file(dir / "adc.json",
                      R"({"type":"authorized_user","client_id":"c","client_secret":"s",)"
                      R"("refresh_token":"r"})");
  auto built = gcs::GcsClient::build({"bucket", dir / "adc.json", limits});
  EXPECT_TRUE(built.ok());
  return built.ok() ? *built : nullptr;
}

// Every operation, each on its own thread so the whole table takes one limit's time; each must
// fail with a message holding `why`.
void expect_every_call_fails(ObjectClient& client, const std::string& why) {
  const std::vector<std::pair<std::string, std::function<ObjectResult<void>()>>> calls = {
      {"get", [&] { return drop(client.get("locks/a.lock")); }},
      {"put", [&] { return client.put("readiness/a.json", "true"); }},
      {"create", [&] { return drop(client.create("locks/a.lock", "{}")); }},
      {"replace", [&] { return drop(client.replace("locks/a.lock", "{}", "7")); }},
      {"head", [&] { return drop(client.head("suspended/a.json")); }},
      {"remove", [&] { return client.remove("locks/a.lock", std::nullopt); }},
      {"list", [&] { return drop(client.list("readiness/")); }},
  };
  std::vector<ObjectResult<void>> outcomes(calls.size());
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < calls.size(); ++i) {
      threads.emplace_back([&, i] { outcomes[i] = calls[i].second(); });
    }
  }
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].first);
    ASSERT_FALSE(outcomes[i].ok());
    EXPECT_EQ(outcomes[i].error().kind, ObjectErrorKind::kOther);
    EXPECT_NE(outcomes[i].error().to_string().find(why), std::string::npos)
        << outcomes[i].error().to_string();
  }
}

// A record, a listing page or a token is the answer of one short request: the whole exchange
// ends within a minute however the store answers. An upload gets its body's time on top.
TEST(BucketCallLimitsTest, ProductionLimitsAreSet) {
  EXPECT_GT(kBucketCallLimits.stall.count(), 0);
  EXPECT_LE(kBucketCallLimits.request, std::chrono::minutes(1));
  ManualClock clock;
  const struct {
    const char* name;
    std::size_t body_bytes;
    std::chrono::milliseconds limit;
  } cases[] = {
      {"no body", 0, kBucketCallLimits.request},
      {"a record", 4, kBucketCallLimits.request},
      {"a large file", 100 * kBucketCallLimits.upload_bytes_per_second,
       kBucketCallLimits.request + seconds(100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(request_limit(kBucketCallLimits, c.body_bytes), c.limit);
    auto options = bucket_send_options(kBucketCallLimits, clock, {}, c.body_bytes);
    EXPECT_EQ(options.bound.deadline, clock.monotonic() + c.limit);
    EXPECT_EQ(options.stall, kBucketCallLimits.stall);
  }
}

TEST(BucketCallLimitsTest, TheCallersDeadlineWinsWhenItComesFirst) {
  ManualClock clock;
  const auto now = clock.monotonic();
  const struct {
    const char* name;
    std::optional<Clock::MonoTime> given;
    Clock::MonoTime expected;
  } cases[] = {
      {"none", std::nullopt, now + kBucketCallLimits.request},
      {"sooner", now + seconds(5), now + seconds(5)},
      {"later", now + kBucketCallLimits.request + seconds(5), now + kBucketCallLimits.request},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = bucket_send_options(kBucketCallLimits, clock, Bound{{}, c.given, &clock});
    EXPECT_EQ(options.bound.deadline, c.expected);
  }
}

// Whichever request stalls: S3's, the GCS token's or the GCS object's.
enum class Stalls { kS3, kGcsToken, kGcsObject };
constexpr std::pair<const char*, Stalls> kStalledRequests[] = {
    {"s3", Stalls::kS3}, {"gcs token", Stalls::kGcsToken}, {"gcs object", Stalls::kGcsObject}};

// Ends as its caller's deadline came, never as the stop's doing.
TEST(BucketCallLimitsTest, TheCallersDeadlineEndsAStalledCall) {
  testing::TempDir dir;
  testing::FakeGcsServer tokens("bucket");
  for (const auto& [name, stalls] : kStalledRequests) {
    SCOPED_TRACE(name);
    StalledPeer peer;
    http::ScopedBaseUrl oauth(http::Service::kGoogleOAuth,
                              stalls == Stalls::kGcsToken ? peer.url() : tokens.url());
    http::ScopedBaseUrl gcs(http::Service::kGcs, peer.url());
    auto client = stalls == Stalls::kS3 ? s3_client(peer.url(), kLong) : gcs_client(dir, kLong);
    auto got = client->get("locks/a.lock", Bound{{}, system_clock().monotonic() + seconds(1)});
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().to_string().find("timed out"), std::string::npos)
        << got.error().to_string();
    EXPECT_FALSE(got.error().by_stop);
  }
}

TEST(BucketCallLimitsTest, StalledPeerEndsEveryCall) {
  StalledPeer peer;
  testing::FakeGcsServer tokens("bucket");
  testing::TempDir dir;
  http::ScopedBaseUrl gcs(http::Service::kGcs, peer.url());
  expect_every_call_fails(*s3_client(peer.url(), kShortRequest), "timed out");
  {
    http::ScopedBaseUrl oauth(http::Service::kGoogleOAuth, tokens.url());
    expect_every_call_fails(*gcs_client(dir, kShortRequest), "timed out");
  }
  // A stalled token service is bound by the same limits.
  http::ScopedBaseUrl oauth(http::Service::kGoogleOAuth, peer.url());
  auto token = gcs_client(dir, kShortRequest)->get("locks/a.lock");
  ASSERT_FALSE(token.ok());
  EXPECT_NE(token.error().to_string().find("cannot get an access token"), std::string::npos);
  EXPECT_NE(token.error().to_string().find("timed out"), std::string::npos)
      << token.error().to_string();
}

// A peer that sends nothing is judged stalled long before the total limit.
TEST(BucketCallLimitsTest, LowSpeedLimitEndsAStalledCall) {
  StalledPeer peer;
  testing::FakeGcsServer tokens("bucket");
  testing::TempDir dir;
  http::ScopedBaseUrl gcs(http::Service::kGcs, peer.url());
  http::ScopedBaseUrl oauth(http::Service::kGoogleOAuth, tokens.url());
  auto s3 = s3_client(peer.url(), kShortStall);
  auto google = gcs_client(dir, kShortStall);
  std::optional<ObjectResult<ObjectData>> from_s3, from_gcs;
  {
    std::jthread first([&] { from_s3 = s3->get("locks/a.lock"); });
    std::jthread second([&] { from_gcs = google->get("locks/a.lock"); });
  }
  for (const auto& got : {*from_s3, *from_gcs}) {
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().to_string().find("too slow"), std::string::npos)
        << got.error().to_string();
  }
}

// A store that trickles its answers, a few bytes a second, is as stalled as one that sends
// nothing: every call ends at the stall limit, long before its request limit.
TEST(BucketCallLimitsTest, ATricklingPeerIsStalled) {
  testing::TricklingPeer peer(milliseconds(200));
  ASSERT_TRUE(peer.ok());
  testing::FakeGcsServer tokens("bucket");
  testing::TempDir dir;
  http::ScopedBaseUrl gcs(http::Service::kGcs, peer.url());
  http::ScopedBaseUrl oauth(http::Service::kGoogleOAuth, tokens.url());
  {
    SCOPED_TRACE("s3");
    expect_every_call_fails(*s3_client(peer.url(), kShortStall), "too slow");
  }
  SCOPED_TRACE("gcs");
  expect_every_call_fails(*gcs_client(dir, kShortStall), "too slow");
}

// A store that sends fast enough never to stall, and never ends its answer: the request limit
// ends the call.
TEST(BucketCallLimitsTest, TheRequestLimitEndsAnAnswerWithoutEnd) {
  testing::TricklingPeer peer(milliseconds(10), 4096);
  ASSERT_TRUE(peer.ok());
  auto got = s3_client(peer.url(), kShortRequest)->get("readiness/a.json");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().to_string().find("timed out"), std::string::npos)
      << got.error().to_string();
}

// Ends at once at its caller's stop, as the stop's doing.
TEST(BucketCallLimitsTest, StopRequestEndsAStalledCall) {
  testing::TempDir dir;
  testing::FakeGcsServer tokens("bucket");
  for (const auto& [name, stalls] : kStalledRequests) {
    SCOPED_TRACE(name);
    StalledPeer peer;
    http::ScopedBaseUrl oauth(http::Service::kGoogleOAuth,
                              stalls == Stalls::kGcsToken ? peer.url() : tokens.url());
    http::ScopedBaseUrl gcs(http::Service::kGcs, peer.url());
    auto client = stalls == Stalls::kS3 ? s3_client(peer.url(), kLong) : gcs_client(dir, kLong);
    std::stop_source stop;
    std::jthread stopper([&] {
      peer.wait_for_connection();
      stop.request_stop();
    });
    auto got = client->get("locks/a.lock", {stop.get_token()});
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().to_string().find("request cancelled"), std::string::npos)
        << got.error().to_string();
    EXPECT_TRUE(got.error().by_stop);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::base::objectstore
