// A loopback stand-in for the Cloud Storage JSON API and Google's token endpoint, for tests:
// objects with generations, conditional uploads and deletes, 404s, paged listings with a
// delimiter, bearer-token checks and injectable failure statuses. Handlers run on the server's
// threads; every public call is thread-safe. Header-only.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/loopback_http.h"

namespace vrel::testing {

class FakeGcsServer {
 public:
  // The faults are tried in insertion order and the first match answers with its status. They run
  // after the token check and path resolution but before any object operation. A bucket listing
  // resolves no object name, so a fault with a non-empty name never hits a listing. The query is
  // matched as a substring of the target from its '?' on.
  struct Fault {
    std::string method;  // "GET", "POST", "DELETE" or "" for any
    std::string name;    // the object name it hits ("" for any)
    int status;
    std::string query = {};  // a text the request's query must hold ("" for any)
  };
  // What the token endpoint saw, for tests that check the grants.
  struct TokenRequest {
    std::map<std::string, std::string> fields;
  };

  explicit FakeGcsServer(std::string bucket)
      : bucket_(std::move(bucket)),
        server_([this](const httplib::Request& req, httplib::Response& res) { handle(req, res); }) {
  }
  FakeGcsServer(const FakeGcsServer&) = delete;
  FakeGcsServer& operator=(const FakeGcsServer&) = delete;

  std::string url() const { return server_.url(); }

  // Each listing page holds at most this many items; prefixes are not counted against it.
  void set_page_size(std::size_t n) {
    std::lock_guard lock(mutex_);
    page_size_ = n;
  }
  void inject(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
  }
  void clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
  }
  // Every later API request (not the token endpoint) is answered 200 with this body as it is.
  void answer_raw(std::string body) {
    std::lock_guard lock(mutex_);
    raw_reply_ = std::move(body);
  }
  // Puts an object behind the API's back (a new generation).
  std::int64_t store(const std::string& name, const std::string& body) {
    std::lock_guard lock(mutex_);
    objects_[name] = {body, ++generation_};
    return generation_;
  }
  std::optional<std::string> body(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(name);
    if (it == objects_.end()) return std::nullopt;
    return it->second.body;
  }
  // Sorted, since the objects live in a std::map.
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, object] : objects_) out.push_back(name);
    return out;
  }
  std::vector<TokenRequest> token_requests() const {
    std::lock_guard lock(mutex_);
    return token_requests_;
  }
  // Every "METHOD target" seen, the raw request target with its query.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  struct Object {
    std::string body;
    std::int64_t generation;
  };

  // Generation and size are written as decimal strings rather than JSON numbers.
  static nlohmann::json resource(const std::string& name, const Object& object) {
    return {{"kind", "storage#object"},
            {"name", name},
            {"generation", std::to_string(object.generation)},
            {"size", std::to_string(object.body.size())}};
  }

  static void reply_json(httplib::Response& res, int status, const nlohmann::json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }
  static void error(httplib::Response& res, int status) {
    reply_json(res, status, {{"error", {{"code", status}, {"message", "fake failure"}}}});
  }

  // The whole request is handled under one lock, so requests are served one at a time. Every
  // request is recorded before dispatch, the token endpoint's included. Then come, in order: the
  // token check, the raw reply, name resolution, the faults, and finally the operation.
  void handle(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    requests_.push_back(req.method + " " + req.target);
    if (req.path == "/token") return token(req, res);

    auto auth = req.get_header_value("Authorization");
    // Any token with the tok- prefix passes; it is not compared with the tokens handed out.
    if (auth.rfind("Bearer tok-", 0) != 0) return error(res, 401);
    if (raw_reply_) {
      res.status = 200;
      res.set_content(*raw_reply_, "application/json");
      return;
    }

    // An upload names its object in the name query parameter; other object requests name it in the
    // path after "/o/". The bare "/o" path is the listing and leaves the name empty.
    const std::string object_prefix = "/storage/v1/b/" + bucket_ + "/o";
    const std::string upload_path = "/upload/storage/v1/b/" + bucket_ + "/o";
    std::string name;
    if (req.path == upload_path) {
      name = req.get_param_value("name");
    } else if (req.path.rfind(object_prefix + "/", 0) == 0) {
      name = req.path.substr(object_prefix.size() + 1);
    } else if (req.path != object_prefix) {
      return error(res, 404);
    }
    for (const auto& fault : faults_) {
      const std::size_t query_at = req.target.find('?');
      const std::string_view query = query_at == std::string::npos
                                         ? std::string_view()
                                         : std::string_view(req.target).substr(query_at);
      if ((fault.method.empty() || fault.method == req.method) &&
          (fault.name.empty() || fault.name == name) &&
          (fault.query.empty() || query.find(fault.query) != std::string_view::npos)) {
        return error(res, fault.status);
      }
    }

    if (req.method == "POST" && req.path == upload_path) {
      if (req.get_param_value("uploadType") != "media") return error(res, 400);
      auto existing = objects_.find(name);
      // A missing object counts as generation 0. So ifGenerationMatch=0 means "only if absent":
      // against an existing generation 1001 it gets 412, and on a new name it succeeds.
      if (req.has_param("ifGenerationMatch")) {
        const auto want = std::stoll(req.get_param_value("ifGenerationMatch"));
        const std::int64_t have = existing == objects_.end() ? 0 : existing->second.generation;
        if (want != have) return error(res, 412);
      }
      // Every successful upload gets a fresh generation, even when it rewrites the same body.
      objects_[name] = {req.body, ++generation_};
      return reply_json(res, 200, resource(name, objects_[name]));
    }
    // Only a GET on the bare listing path lists. Other methods there look up the empty name and
    // normally get 404.
    if (req.method == "GET" && req.path == object_prefix) return list(req, res);

    auto it = objects_.find(name);
    if (it == objects_.end()) return error(res, 404);
    if (req.method == "GET") {
      // alt=media returns the bytes with their generation in a header; without it the reply is the
      // metadata resource.
      if (req.get_param_value("alt") == "media") {
        res.status = 200;
        res.set_header("x-goog-generation", std::to_string(it->second.generation));
        res.set_content(it->second.body, "application/octet-stream");
        return;
      }
      return reply_json(res, 200, resource(name, it->second));
    }
    if (req.method == "DELETE") {
      // Without the condition the delete is unconditional. With it, the stored generation must
      // match exactly or the reply is 412 and the object stays.
      if (req.has_param("ifGenerationMatch") &&
          std::stoll(req.get_param_value("ifGenerationMatch")) != it->second.generation) {
        return error(res, 412);
      }
      objects_.erase(it);
      res.status = 204;
      return;
    }
    // Reached by methods other than GET and DELETE on an existing object, such as a POST to its
    // object path.
    error(res, 405);
  }

  // Take objects "a/b/c", "a/b/d" and "a/e" with prefix "a/" and delimiter "/". Here "a/e" becomes
  // an item and the other two collapse into the single prefix "a/b/". Names sharing a prefix are
  // adjacent in the map's sorted order, so comparing with the last prefix is enough to drop
  // repeats.
  void list(const httplib::Request& req, httplib::Response& res) {
    const std::string prefix = req.get_param_value("prefix");
    const std::string delimiter = req.get_param_value("delimiter");
    std::vector<std::string> items;
    std::vector<std::string> prefixes;
    for (const auto& [name, object] : objects_) {
      if (name.rfind(prefix, 0) != 0) continue;
      const std::string rest = name.substr(prefix.size());
      const std::size_t cut = delimiter.empty() ? std::string::npos : rest.find(delimiter);
      if (cut == std::string::npos) {
        items.push_back(name);
      } else {
        const std::string common = prefix + rest.substr(0, cut + delimiter.size());
        if (prefixes.empty() || prefixes.back() != common) prefixes.push_back(common);
      }
    }
    // The page token is the decimal index of the next item. With a page size of 2 and 5 items, the
    // pages are items 0–1 with token "2", items 2–3 with token "4", then item 4 with no token.
    std::size_t start =
        req.has_param("pageToken") ? std::stoul(req.get_param_value("pageToken")) : 0;
    nlohmann::json page = {{"kind", "storage#objects"}};
    nlohmann::json page_items = nlohmann::json::array();
    std::size_t i = start;
    for (; i < items.size() && i < start + page_size_; ++i) {
      page_items.push_back(resource(items[i], objects_[items[i]]));
    }
    if (!page_items.empty()) page["items"] = page_items;
    // Prefixes appear only on the first page, all of them at once.
    if (start == 0 && !prefixes.empty()) page["prefixes"] = prefixes;
    if (i < items.size()) page["nextPageToken"] = std::to_string(i);
    reply_json(res, 200, page);
  }

  // Every grant is recorded before it is checked, rejected ones included. Token numbers therefore
  // follow the count of requests: the third request, if accepted, receives "tok-3".
  void token(const httplib::Request& req, httplib::Response& res) {
    TokenRequest seen;
    for (const auto& [key, value] : req.params) seen.fields[key] = value;
    token_requests_.push_back(seen);
    const std::string grant = req.get_param_value("grant_type");
    if (grant != "refresh_token" && grant != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      return error(res, 400);
    }
    reply_json(res, 200,
               {{"access_token", "tok-" + std::to_string(token_requests_.size())},
                {"expires_in", 3600},
                {"token_type", "Bearer"}});
  }

  std::string bucket_;
  mutable std::mutex mutex_;
  std::map<std::string, Object> objects_;
  // Generations are handed out by pre-increment from here, so none is ever 0. That keeps 0 meaning
  // "absent" for conditional uploads.
  std::int64_t generation_ = 1000;
  std::size_t page_size_ = 1000;
  std::vector<Fault> faults_;
  std::optional<std::string> raw_reply_;
  std::vector<TokenRequest> token_requests_;
  // Both API and token-endpoint requests are recorded here, in arrival order.
  std::vector<std::string> requests_;
  // Last: it stops before the members its handler uses go away.
  LoopbackHttpServer server_;
};

}  // namespace vrel::testing
