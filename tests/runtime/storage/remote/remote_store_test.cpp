// RemoteObjectStore over both clients (moto's S3 server and the loopback GCS fake): keys below
// a prefix, suspension records, readiness flags, the lock protocol under contention and its
// conditioned takeover; then the GCS-only failure paths and create_remote_store's checks.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "base/crypto/digest.h"
#include "base/http/client.h"
#include "base/http/endpoints.h"
#include "base/log.h"
#include "base/objectstore/gcs/gcs_client.h"
#include "base/objectstore/s3/s3_client.h"
#include "runtime/storage/remote/create_remote_store.h"
#include "support/eventually.h"
#include "support/heap_peak.h"
#include "support/log_capture.h"
#include "support/peers.h"
#include "support/scoped_env.h"
#include "support/silent_peer.h"
#include "support/temp_dir.h"
#include "tools/objectstore/fake_gcs_server.h"
#include "tools/objectstore/moto_server.h"

namespace vrel::runtime::storage::remote {
namespace {
namespace VREL_UNITY_ID {

namespace objectstore = base::objectstore;
using serve::suspended::SuspendedInfo;

// The back-end's warnings since the last call, as "message name=value ...".
std::vector<std::string> take_warnings() {
  std::vector<std::string> lines;
  for (const auto& e : vrel::testing::LogCapture::installed().take()) {
    lines.push_back(e.message_with_fields());
  }
  return lines;
}

const objectstore::s3::AwsCredentials kKeys{"testing-key-id", "testing-secret", ""};

void create_s3_bucket(const std::string& endpoint, const std::string& bucket) {
  namespace s3 = objectstore::s3;
  const std::string host = endpoint.substr(endpoint.find("://") + 3);
  const s3::SigningScope scope{s3::amz_date(base::system_clock().now()), "us-east-1", "s3"};
  const std::string empty_hash = base::crypto::sha256_hex("");
  s3::RequestToSign to_sign{
      "PUT",
      "/" + bucket,
      {},
      {{"Host", host}, {"x-amz-content-sha256", empty_hash}, {"x-amz-date", scope.amz_date}},
      empty_hash};
  base::http::Request request{base::http::Method::kPut, endpoint + "/" + bucket, to_sign.headers,
                              ""};
  request.header("Authorization", s3::authorization_header(kKeys, scope, to_sign));
  ASSERT_TRUE(base::http::send(request).ok());
}

enum class Backend { kS3, kGcs };

// One server for the whole program; stopped when the program exits.
testing::MotoServer& moto() {
  static testing::MotoServer server;
  return server;
}

class RemoteStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    static int counter = 0;
    const std::string bucket = "store-" + std::to_string(++counter);
    if (GetParam() == Backend::kS3) {
      VREL_REQUIRE_PEER(moto().reason());
      create_s3_bucket(moto().url(), bucket);
      client_ = *objectstore::s3::S3Client::build({kKeys, "us-east-1", moto().url(), bucket, 2});
    } else {
      fake_ = std::make_unique<testing::FakeGcsServer>(bucket);
      fake_->set_page_size(2);
      gcs_url_.emplace(base::http::Service::kGcs, fake_->url());
      oauth_url_.emplace(base::http::Service::kGoogleOAuth, fake_->url());
      testing::write_file(dir_ / "adc.json",
                          R"({"type":"authorized_user","client_id":"c","client_secret":"s",)"
                          R"("refresh_token":"r"})");
      client_ = *objectstore::gcs::GcsClient::build({bucket, dir_ / "adc.json"});
    }
  }

  std::shared_ptr<RemoteObjectStore> store(std::optional<std::string> prefix,
                                           const base::Clock& clock = base::system_clock()) {
    return std::make_shared<RemoteObjectStore>(client_, std::move(prefix), clock);
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::FakeGcsServer> fake_;
  std::optional<base::http::ScopedBaseUrl> gcs_url_;
  std::optional<base::http::ScopedBaseUrl> oauth_url_;
  std::shared_ptr<objectstore::ObjectClient> client_;
};

TEST_P(RemoteStoreTest, SuspensionRecordsRoundTripBelowThePrefix) {
  auto remote = store("team-a");
  const SuspendedInfo info{"orders", "sync failed", "2024-01-02T03:04:05+00:00", "exec-1"};
  ASSERT_TRUE(remote->write(info).ok());
  EXPECT_EQ(client_->get("team-a/suspended/orders.json")->body,
            R"({"asset_name":"orders","reason":"sync failed",)"
            R"("suspended_at":"2024-01-02T03:04:05+00:00","execution_id":"exec-1"})");
  EXPECT_EQ(remote->read("orders")->value(), info);
  EXPECT_TRUE(*remote->exists("orders"));

  SuspendedInfo manual{"orders", "halted", "2024-01-03T00:00:00+00:00", std::nullopt};
  ASSERT_TRUE(remote->write(manual).ok());
  EXPECT_EQ(remote->read("orders")->value(), manual);

  ASSERT_TRUE(remote->remove("orders").ok());
  EXPECT_FALSE(*remote->exists("orders"));
  EXPECT_FALSE(remote->read("orders")->has_value());
  EXPECT_TRUE(remote->remove("orders").ok());
  // Without a prefix the same record is a different object.
  EXPECT_FALSE(*store(std::nullopt)->exists("orders"));
}

TEST_P(RemoteStoreTest, ReadinessFlagsRoundTripAndSkipWhatIsNotAFlag) {
  take_warnings();
  auto remote = store("team-a");
  ASSERT_TRUE(remote->write_all({{"a", true}, {"b", false}, {"c d", true}}).ok());
  EXPECT_EQ(client_->get("team-a/readiness/b.json")->body, "false");
  for (const auto& [key, body] :
       std::vector<std::pair<std::string, std::string>>{{"team-a/readiness/deep/x.json", "true"},
                                                        {"team-a/readiness/.json", "true"},
                                                        {"team-a/readiness/notes.txt", "true"},
                                                        {"team-a/readiness/y.json", "yes"},
                                                        {"team-a/readiness/z.JSON", "true"},
                                                        {"readiness/other.json", "true"}}) {
    ASSERT_TRUE(client_->put(key, body).ok());
  }
  auto flags = remote->read_all();
  ASSERT_TRUE(flags.ok()) << flags.error().to_string();
  EXPECT_EQ(*flags, (ReadinessMap{{"a", true}, {"b", false}, {"c d", true}}));
  EXPECT_EQ(*store(std::nullopt)->read_all(), (ReadinessMap{{"other", true}}));
  EXPECT_TRUE(store("nobody")->read_all()->empty());
  const std::vector<std::string> some{"b", "y", "missing", "other"};
  EXPECT_EQ(*remote->read_some(some), (ReadinessMap{{"b", false}}));

  // A bad name ends the call; the flags before it stay.
  auto bad = remote->write_all({{"a", false}, {"b/c", true}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "invalid filename: b/c");
  EXPECT_EQ(remote->read_all()->at("a"), false);
  EXPECT_TRUE(take_warnings().empty());
}

TEST_P(RemoteStoreTest, LockAdmitsOneAcquirerAndReleasesWhoeverHolds) {
  auto remote = store("team-a");
  constexpr int kAcquirers = 8;
  std::atomic<int> winners{0};
  auto acquire = [&](int i) {
    auto got = remote->acquire("orders", std::chrono::seconds(60), "exec-" + std::to_string(i));
    if (got.ok() && *got) ++winners;
  };
  if (GetParam() == Backend::kS3) {
    // moto looks for the object and then writes it in two steps, so two creates that arrive
    // together can both pass there (S3 itself decides them as one): one after another, each
    // still finds the first one's lock.
    for (int i = 0; i < kAcquirers; ++i) acquire(i);
  } else {
    std::vector<std::thread> threads;
    for (int i = 0; i < kAcquirers; ++i) threads.emplace_back(acquire, i);
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(client_->get("team-a/locks/orders.lock").ok());
  EXPECT_FALSE(*remote->acquire("orders", std::chrono::seconds(60), "late"));

  ASSERT_TRUE(remote->release("orders").ok());
  EXPECT_EQ(client_->get("team-a/locks/orders.lock").error().kind,
            objectstore::ObjectErrorKind::kNotFound);
  EXPECT_TRUE(remote->release("orders").ok());
  EXPECT_EQ(remote->acquire("..", std::chrono::seconds(1), "x").error().to_string(),
            "invalid filename: ..");
}

TEST_P(RemoteStoreTest, ExpiredAndUnreadableLocksAreTakenOver) {
  base::ManualClock clock;
  auto remote = store(std::nullopt, clock);
  ASSERT_TRUE(*remote->acquire("nightly", std::chrono::seconds(0), "first"));
  EXPECT_FALSE(*remote->acquire("nightly", std::chrono::seconds(0), "second"));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(*remote->acquire("nightly", std::chrono::milliseconds(1900), "second"));
  const std::string body = client_->get("locks/nightly.lock")->body;
  EXPECT_EQ(body.rfind(R"({"execution_id":"second","acquired_at_epoch_secs":)", 0), 0u) << body;
  EXPECT_NE(body.find(R"("ttl_secs":1})"), std::string::npos) << body;

  ASSERT_TRUE(client_->put("locks/broken.lock", "{}").ok());
  EXPECT_TRUE(*remote->acquire("broken", std::chrono::seconds(5), "third"));
  if (fake_) {
    // The takeover is an upload tied to the generation that was read, and deletes nothing.
    bool conditioned = false;
    for (const auto& seen : fake_->requests()) {
      EXPECT_NE(seen.rfind("DELETE ", 0), 0u) << seen;
      conditioned = conditioned || (seen.rfind("POST /upload/", 0) == 0 &&
                                    seen.find("ifGenerationMatch=") != std::string::npos &&
                                    seen.find("ifGenerationMatch=0") == std::string::npos);
    }
    EXPECT_TRUE(conditioned);
  }
}

TEST_P(RemoteStoreTest, HolderCheckedReleaseLeavesATakenOverLock) {
  base::ManualClock clock;
  auto remote = store("team-a", clock);
  ASSERT_TRUE(*remote->acquire("orders", std::chrono::seconds(0), "slow"));
  EXPECT_TRUE(*remote->release_if_held("orders", "slow"));
  EXPECT_EQ(client_->get("team-a/locks/orders.lock").error().kind,
            objectstore::ObjectErrorKind::kNotFound);
  EXPECT_TRUE(*remote->release_if_held("orders", "slow"));  // already gone

  ASSERT_TRUE(*remote->acquire("orders", std::chrono::seconds(0), "slow"));
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(*remote->acquire("orders", std::chrono::seconds(60), "next"));
  EXPECT_FALSE(*remote->release_if_held("orders", "slow"));
  const std::string body = client_->get("team-a/locks/orders.lock")->body;
  EXPECT_EQ(body.rfind(R"({"execution_id":"next",)", 0), 0u) << body;
  if (fake_) {
    // The release's delete is tied to the generation that was read; the takeover deletes nothing.
    std::size_t conditioned = 0;
    for (const auto& seen : fake_->requests()) {
      if (seen.rfind("DELETE ", 0) == 0 && seen.find("ifGenerationMatch=") != std::string::npos) {
        ++conditioned;
      }
    }
    EXPECT_EQ(conditioned, 1u);
  }
}

// Against the real peers: the renewal overwrites the holder's own record only while it has the
// version that was read (S3 If-Match, GCS ifGenerationMatch).
TEST_P(RemoteStoreTest, RenewalRewritesOnlyTheHoldersOwnRecord) {
  base::ManualClock clock;
  auto remote = store("team-a", clock);
  EXPECT_FALSE(*remote->renew("orders", std::chrono::seconds(3), "slow"));
  EXPECT_EQ(client_->get("team-a/locks/orders.lock").error().kind,
            objectstore::ObjectErrorKind::kNotFound);

  ASSERT_TRUE(*remote->acquire("orders", std::chrono::seconds(3), "slow"));
  clock.advance(std::chrono::seconds(2));
  EXPECT_TRUE(*remote->renew("orders", std::chrono::seconds(3), "slow"));
  const std::string renewed = client_->get("team-a/locks/orders.lock")->body;
  const std::uint64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  EXPECT_EQ(renewed, R"({"execution_id":"slow","acquired_at_epoch_secs":)" + std::to_string(now) +
                         R"(,"ttl_secs":3})");
  clock.advance(std::chrono::seconds(2));
  EXPECT_FALSE(*remote->acquire("orders", std::chrono::seconds(60), "next"));

  clock.advance(std::chrono::seconds(2));
  ASSERT_TRUE(*remote->acquire("orders", std::chrono::seconds(60), "next"));
  const std::string taken = client_->get("team-a/locks/orders.lock")->body;
  EXPECT_FALSE(*remote->renew("orders", std::chrono::seconds(3), "slow"));
  EXPECT_EQ(client_->get("team-a/locks/orders.lock")->body, taken);

  // The condition itself: an overwrite naming a version the object no longer has is refused.
  const auto stale = client_->get("team-a/locks/orders.lock")->version;
  ASSERT_TRUE(client_->put("team-a/locks/orders.lock", "changed").ok());
  EXPECT_EQ(client_->replace("team-a/locks/orders.lock", "mine", stale).error().kind,
            objectstore::ObjectErrorKind::kVersionMismatch);
  EXPECT_EQ(client_->get("team-a/locks/orders.lock")->body, "changed");
}

// A write gives the version that a read of what it wrote then gives (S3 ETag, GCS generation),
// so a holder's renewal can name the version its own last write made.
TEST_P(RemoteStoreTest, AWriteGivesTheVersionAReadThenGives) {
  const std::string key = "team-a/locks/orders.lock";
  auto created = client_->create(key, "first");
  ASSERT_TRUE(created.ok()) << created.error().to_string();
  EXPECT_FALSE(created->empty());
  EXPECT_EQ(*created, client_->get(key)->version);
  auto replaced = client_->replace(key, "second", *created);
  ASSERT_TRUE(replaced.ok()) << replaced.error().to_string();
  EXPECT_NE(*replaced, *created);
  EXPECT_EQ(*replaced, client_->get(key)->version);
}

// The client, with a pause after its first read that stands for an acquirer stopped (SIGSTOP, a
// GC or VM pause) or answered late between its read of a lock and what it does next.
class PausingClient : public objectstore::ObjectClient {
 public:
  PausingClient(std::shared_ptr<objectstore::ObjectClient> client, std::function<void()> pause)
      : client_(std::move(client)), pause_(std::move(pause)) {}

  objectstore::ObjectResult<objectstore::ObjectData> get(std::string_view key,
                                                         const base::Bound& bound = {}) override {
    auto got = client_->get(key, bound);
    if (pause_) std::exchange(pause_, nullptr)();
    return got;
  }
  objectstore::ObjectResult<void> put(std::string_view key, std::string_view body,
                                      const base::Bound& bound = {}) override {
    return client_->put(key, body, bound);
  }
  objectstore::ObjectResult<std::string> create(std::string_view key, std::string_view body,
                                                const base::Bound& bound = {}) override {
    return client_->create(key, body, bound);
  }
  objectstore::ObjectResult<std::string> replace(std::string_view key, std::string_view body,
                                                 const std::string& version,
                                                 const base::Bound& bound = {}) override {
    return client_->replace(key, body, version, bound);
  }
  objectstore::ObjectResult<objectstore::ObjectMeta> head(std::string_view key,
                                                          const base::Bound& bound = {}) override {
    return client_->head(key, bound);
  }
  objectstore::ObjectResult<void> remove(std::string_view key,
                                         const std::optional<std::string>& if_version,
                                         const base::Bound& bound = {}) override {
    return client_->remove(key, if_version, bound);
  }
  objectstore::ObjectResult<objectstore::Listing> list(std::string_view prefix,
                                                       const base::Bound& bound = {}) override {
    return client_->list(prefix, bound);
  }

 private:
  std::shared_ptr<objectstore::ObjectClient> client_;
  std::function<void()> pause_;
};

// A holder renews while a second acquirer, paused after its read, finds by its own clock that
// the record it read has expired: the takeover names the version it read, the store refuses it,
// and the renewed record stays the holder's.
TEST_P(RemoteStoreTest, ARenewalWhileAnAcquirerPausesKeepsTheLock) {
  base::ManualClock holder_clock;
  auto holder = store("team-a", holder_clock);
  ASSERT_TRUE(*holder->acquire("orders", std::chrono::seconds(10), "holder"));
  holder_clock.advance(std::chrono::seconds(5));
  std::optional<StorageResult<bool>> renewed;
  auto paused = std::make_shared<PausingClient>(
      client_, [&] { renewed = holder->renew("orders", std::chrono::seconds(10), "holder"); });
  // Past the first record's expiry, within the renewed one's.
  base::ManualClock late(holder_clock.now() + std::chrono::seconds(6));
  RemoteObjectStore acquirer(paused, "team-a", late);

  EXPECT_FALSE(*acquirer.acquire("orders", std::chrono::seconds(60), "late"));
  ASSERT_TRUE(renewed.has_value());
  ASSERT_TRUE(renewed->ok()) << renewed->error().to_string();
  EXPECT_TRUE(**renewed);
  const std::uint64_t at =
      std::chrono::duration_cast<std::chrono::seconds>(holder_clock.now().time_since_epoch())
          .count();
  EXPECT_EQ(client_->get("team-a/locks/orders.lock")->body,
            R"({"execution_id":"holder","acquired_at_epoch_secs":)" + std::to_string(at) +
                R"(,"ttl_secs":10})");
}

INSTANTIATE_TEST_SUITE_P(Backends, RemoteStoreTest, ::testing::Values(Backend::kS3, Backend::kGcs),
                         [](const auto& info) {
                           return info.param == Backend::kS3 ? std::string("S3")
                                                             : std::string("Gcs");
                         });

class GcsFailureTest : public ::testing::Test {
 protected:
  GcsFailureTest()
      : gcs_url_(base::http::Service::kGcs, fake_.url()),
        oauth_url_(base::http::Service::kGoogleOAuth, fake_.url()) {
    testing::write_file(dir_ / "adc.json",
                        R"({"type":"authorized_user","client_id":"c","client_secret":"s",)"
                        R"("refresh_token":"r"})");
    remote_ = std::make_shared<RemoteObjectStore>(
        *objectstore::gcs::GcsClient::build({"bkt", dir_ / "adc.json"}), "p");
  }

  testing::FakeGcsServer fake_{"bkt"};
  base::http::ScopedBaseUrl gcs_url_;
  base::http::ScopedBaseUrl oauth_url_;
  testing::TempDir dir_;
  std::shared_ptr<RemoteObjectStore> remote_;
};

TEST_F(GcsFailureTest, ClientFailuresBecomeIoErrors) {
  fake_.store("p/suspended/bad.json", "{not json");
  fake_.inject({"", "p/suspended/denied.json", 403});
  fake_.inject({"POST", "p/readiness/x.json", 500});
  struct Case {
    const char* name;
    StorageError error;
    const char* message;
  };
  const Case cases[] = {
      {"exists denied", remote_->exists("denied").error(),
       "I/O error: GCS metadata GET of 'p/suspended/denied.json' failed: http status: 403"},
      {"read denied", remote_->read("denied").error(),
       "I/O error: GCS GET of 'p/suspended/denied.json' failed: http status: 403"},
      {"remove denied", remote_->remove("denied").error(),
       "I/O error: GCS DELETE of 'p/suspended/denied.json' failed: http status: 403"},
      {"write denied",
       remote_->write({"denied", "r", "2024-01-01T00:00:00+00:00", std::nullopt}).error(),
       "I/O error: GCS upload of 'p/suspended/denied.json' failed: http status: 403"},
      {"write_all", remote_->write_all({{"x", true}}).error(),
       "I/O error: GCS upload of 'p/readiness/x.json' failed: http status: 500"},
      {"bad record", remote_->read("bad").error(),
       "failed to serialize/deserialize: p/suspended/bad.json: expected value at line 1 column "
       "3"},
      {"bad name", remote_->exists("a/b").error(), "invalid filename: a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.to_string(), c.message);
    EXPECT_FALSE(c.error.by_stop());
  }
  // The key of a record that does not read is a found text, cut like any other.
  const std::string name(250, 'n');
  fake_.store("p/suspended/" + name + ".json", "{not json");
  EXPECT_EQ(remote_->read(name).error().to_string(),
            "failed to serialize/deserialize: p/suspended/" + name.substr(0, 244) +
                "...: expected value at line 1 column 3");
}

// Entries are read with the depth-limited reader: a hostile one is skipped like any entry that is
// not a boolean, without building megabytes of nested values.
TEST_F(GcsFailureTest, ReadinessSkipsAHostileFlag) {
  fake_.store("p/readiness/a.json", std::string(4 << 20, '['));
  fake_.store("p/readiness/b.json", std::string(200, '[') + "true" + std::string(200, ']'));
  fake_.store("p/readiness/c.json", "true");
  auto flags = remote_->read_all();
  ASSERT_TRUE(flags.ok());
  EXPECT_EQ(*flags, (ReadinessMap{{"c", true}}));
}

// serve reads the flags of its own assets one by one at start-up: the same reader, the same
// bound. A megabyte of `[` costs a few copies of its text, not a nested value per byte.
TEST_F(GcsFailureTest, ReadinessOfSomeAssetsSkipsAHostileFlag) {
  constexpr std::size_t kHostile = 1 << 20;
  fake_.store("p/readiness/a.json", std::string(kHostile, '['));
  fake_.store("p/readiness/b.json", std::string(200, '[') + "true" + std::string(200, ']'));
  fake_.store("p/readiness/c.json", "false");
  const std::vector<std::string> names = {"a", "b", "c"};
  StorageResult<ReadinessMap> flags = ReadinessMap();
  const std::size_t peak = testing::peak_heap_bytes([&] { flags = remote_->read_some(names); });
  ASSERT_TRUE(flags.ok());
  EXPECT_EQ(*flags, (ReadinessMap{{"c", false}}));
  EXPECT_LT(peak, 16 * kHostile);
}

TEST_F(GcsFailureTest, ReadinessSkipsAFlagThatCannotBeFetched) {
  take_warnings();
  fake_.store("p/readiness/a.json", "true");
  fake_.store("p/readiness/b.json", "false");
  fake_.inject({"GET", "p/readiness/a.json", 500});
  auto flags = remote_->read_all();
  ASSERT_TRUE(flags.ok());
  EXPECT_EQ(*flags, (ReadinessMap{{"b", false}}));
  EXPECT_EQ(take_warnings(),
            std::vector<std::string>{"failed to read readiness entry error=GCS GET of "
                                     "'p/readiness/a.json' failed: http status: 500"});

  fake_.inject({"GET", "", 503});
  EXPECT_EQ(remote_->read_all().error().to_string(),
            "I/O error: GCS LIST of 'p/readiness/' failed: http status: 503");
}

// The client, with its caller's stop requested as a get of one key begins, as a signal that comes
// while that request is on its way.
class StopsAtGet : public PausingClient {
 public:
  StopsAtGet(std::shared_ptr<objectstore::ObjectClient> client, std::string key,
             std::stop_source& stop)
      : PausingClient(std::move(client), nullptr), key_(std::move(key)), stop_(stop) {}

  objectstore::ObjectResult<objectstore::ObjectData> get(std::string_view key,
                                                         const base::Bound& bound = {}) override {
    if (key == key_) stop_.request_stop();
    return PausingClient::get(key, bound);
  }

 private:
  const std::string key_;
  std::stop_source& stop_;
};

// A flag whose read the caller's stop cut short ends the read of the flags as the stop's doing,
// with no word of an entry that could not be read (one that the store failed is skipped with a
// warning, above).
TEST_F(GcsFailureTest, AReadOfTheFlagsCutByTheStopEndsWithoutAWarning) {
  fake_.store("p/readiness/a.json", "true");
  fake_.store("p/readiness/b.json", "false");
  std::stop_source stop;
  auto client = objectstore::gcs::GcsClient::build({"bkt", dir_ / "adc.json"});
  ASSERT_TRUE(client.ok());
  RemoteObjectStore store(std::make_shared<StopsAtGet>(*client, "p/readiness/a.json", stop), "p");
  take_warnings();
  auto flags = store.read_all(base::Bound{stop.get_token()});
  ASSERT_FALSE(flags.ok());
  EXPECT_TRUE(flags.error().by_stop());
  EXPECT_EQ(flags.error().to_string(),
            "I/O error: GCS GET of 'p/readiness/a.json' failed: request cancelled");
  EXPECT_TRUE(take_warnings().empty());
}

// A store that refuses the conditional write falls back to a delete and a create.
TEST_F(GcsFailureTest, FailedTakeoverDeleteIsLoggedAndTheCreateDecides) {
  take_warnings();
  const std::string generation = std::to_string(fake_.store("p/locks/l.lock", "garbage"));
  fake_.inject({"POST", "p/locks/l.lock", 501, "ifGenerationMatch=" + generation});
  fake_.inject({"DELETE", "p/locks/l.lock", 500});
  EXPECT_FALSE(*remote_->acquire("l", std::chrono::seconds(5), "me"));
  EXPECT_EQ(take_warnings(),
            std::vector<std::string>{"failed to delete lock before re-creation error=I/O error: "
                                     "GCS DELETE of 'p/locks/l.lock' failed: http status: 500"});
}

// A store that takes every request and never answers, with request limits far off: each lock
// call that a caller bounds (a stop, as serve's shutdown gives, or a deadline) ends within that
// bound with an I/O error, whichever request of the protocol it is waiting on.
TEST(BucketLockBoundTest, ALockCallEndsWithinItsBoundWhenTheStoreNeverAnswers) {
  auto peer = std::make_unique<testing::SilentPeer>();
  ASSERT_TRUE(peer->ok());
  objectstore::s3::S3Settings settings;
  settings.credentials = kKeys;
  settings.region = "us-east-1";
  settings.endpoint = peer->url();
  settings.bucket = "bkt";
  settings.limits = {std::chrono::hours(1), std::chrono::hours(2)};
  auto client = objectstore::s3::S3Client::build(settings);
  ASSERT_TRUE(client.ok()) << client.error();
  RemoteObjectStore store(*client, std::nullopt);

  using Call = std::function<std::optional<StorageError>(const base::Bound&)>;
  auto error_of = [](const auto& result) {
    return result.ok() ? std::nullopt : std::optional<StorageError>(result.error());
  };
  struct Case {
    const char* what;
    Call call;
    bool by_stop;
  };
  const Case cases[] = {
      {"acquire, stopped",
       [&](const base::Bound& b) {
         return error_of(store.acquire("orders", std::chrono::hours(1), "me", b));
       },
       true},
      {"acquire, deadline",
       [&](const base::Bound& b) {
         return error_of(store.acquire("orders", std::chrono::hours(1), "me", b));
       },
       false},
      {"release_if_held, stopped",
       [&](const base::Bound& b) { return error_of(store.release_if_held("orders", "me", b)); },
       true},
      {"release, deadline",
       [&](const base::Bound& b) { return error_of(store.release("orders", b)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::stop_source stop;
    base::Bound bound;
    if (c.by_stop) {
      bound.stop = stop.get_token();
    } else {
      bound.deadline = base::system_clock().monotonic() + std::chrono::milliseconds(200);
    }
    const std::size_t requests_before = peer->requests();
    std::optional<std::optional<StorageError>> result;
    std::atomic<bool> done{false};
    std::thread thread([&] {
      result.emplace(c.call(bound));
      done = true;
    });
    if (c.by_stop) {
      // Stopped while its request is in flight.
      EXPECT_TRUE(testing::eventually([&] { return peer->requests() > requests_before; }));
      stop.request_stop();
    }
    const bool ended = testing::eventually([&] { return done.load(); });
    // A call still waiting is freed by closing its connection, so the test ends either way.
    if (!ended) peer.reset();
    thread.join();
    ASSERT_TRUE(ended) << "the call waited for the silent store";
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ((*result)->kind, StorageError::Kind::kIo);
    // Only the stop's end is the stop's doing.
    EXPECT_EQ((*result)->by_stop(), c.by_stop);
  }
}

TEST(CreateRemoteStoreTest, ChecksInOrderAndMakesNoRequest) {
  std::vector<testing::ScopedEnv> cleared;
  for (const char* name : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION",
                           "AWS_DEFAULT_REGION", "AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3"}) {
    cleared.emplace_back(name, std::nullopt);
  }
  struct Case {
    const char* name;
    config::BackendConfig backend;
    const char* error;  // null: built
  };
  const Case cases[] = {
      {"s3 without bucket or region",
       {"s3", std::nullopt, std::nullopt, std::nullopt},
       "I/O error: backend.bucket is required for remote backends"},
      {"gcs without bucket",
       {"gcs", std::nullopt, std::nullopt, "r"},
       "I/O error: backend.bucket is required for remote backends"},
      {"s3 without region",
       {"s3", std::nullopt, "b", std::nullopt},
       "I/O error: backend.region is required for s3 backend"},
      {"s3 without credentials",
       {"s3", std::nullopt, "b", "us-east-1"},
       "I/O error: no AWS credentials found: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"},
      {"local",
       {"local", std::nullopt, "b", std::nullopt},
       "I/O error: unknown backend type: local"},
      {"capitals",
       {"GCS", std::nullopt, "b", std::nullopt},
       "I/O error: unknown backend type: GCS"},
      {"gcs without region", {"gcs", "team-a", "b", std::nullopt}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = create_remote_store(c.backend);
    if (c.error == nullptr) {
      ASSERT_TRUE(built.ok()) << built.error().to_string();
      EXPECT_EQ((*built)->fmt(), R"(RemoteObjectStore { prefix: "team-a" })");
    } else {
      ASSERT_FALSE(built.ok());
      EXPECT_EQ(built.error().to_string(), c.error);
    }
  }

  testing::ScopedEnv id("AWS_ACCESS_KEY_ID", "id");
  testing::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "secret");
  testing::ScopedEnv region("AWS_REGION", "eu-west-1");
  auto s3 = create_remote_store({"s3", std::nullopt, "b", "us-east-1"});
  ASSERT_TRUE(s3.ok());
  EXPECT_EQ((*s3)->fmt(), "RemoteObjectStore { prefix: none }");
}

TEST(CreateRemoteStoreTest, KeysSitBelowTheOptionalPrefix) {
  RemoteObjectStore with(nullptr, "team-a");
  RemoteObjectStore without(nullptr, std::nullopt);
  EXPECT_EQ(*with.lock_path("orders"), "team-a/locks/orders.lock");
  EXPECT_EQ(*without.lock_path("orders"), "locks/orders.lock");
  EXPECT_EQ(*with.suspended_path("a..b"), "team-a/suspended/a..b.json");
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(with.lock_path(bad).error().kind, StorageError::Kind::kInvalidFilename);
    EXPECT_EQ(without.suspended_path(bad).error().kind, StorageError::Kind::kInvalidFilename);
  }
}

}  // namespace VREL_UNITY_ID
}  // namespace
}  // namespace vrel::runtime::storage::remote
