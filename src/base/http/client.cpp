/*
 * Runs one HTTP exchange through libcurl's multi interface so that a stop request can wake the
 * wait. send checks the request headers and the caller's bound, then sets up a fresh easy handle.
 * The header and body callbacks fill a shared Exchange record, and the body callback can abort the
 * transfer early. The loop drives the transfer until it ends or is cancelled. The recorded flags
 * and libcurl's result code are then turned into one Response or one HttpError.
 */
#include "base/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"

namespace vrel::base::http {
namespace {

HttpError error(HttpErrorKind kind, std::string message) {
  return HttpError{kind, 0, std::move(message)};
}

// curl_global_init runs once per process no matter how many threads call send; a failed start is
// remembered and every later call gets the same false.
bool global_init_ok() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

// The explicit length 3 keeps the NUL in the set; a plain "\r\n" literal would stop before it.
bool clean_header_text(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Spaces, tabs and colons are refused in names because libcurl builds the line as "name: value"
// and would split it elsewhere.
bool valid_header(const Header& h) {
  return !h.name.empty() && clean_header_text(h.name) && clean_header_text(h.value) &&
         h.name.find_first_of(": \t") == std::string::npos;
}

// State shared by on_body and on_header through the user pointer. It lives on send's stack for the
// whole transfer.
struct Exchange {
  CURL* handle = nullptr;
  std::optional<size_t> max_body;
  bool error_status_fails = true;
  bool status_checked = false;
  bool refused_status = false;
  bool too_large = false;
  Response response;
};

bool error_status(long status) { return status >= 400 && status <= 599; }

// Returning 0 instead of total makes libcurl abort with a write error. send reads refused_status
// and too_large before that error, so the caller sees the real reason.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t total = size * count;
  if (ex.error_status_fails && !ex.status_checked) {
    ex.status_checked = true;
    long status = 0;
    curl_easy_getinfo(ex.handle, CURLINFO_RESPONSE_CODE, &status);
    // The body of a refused reply is never read; stop the transfer here.
    if (error_status(status)) {
      ex.refused_status = true;
      return 0;
    }
  }
  // With max_body 100, a body holding 90 bytes and a 20-byte chunk gives 110 > 100, and the
  // transfer stops; exactly 100 bytes still passes.
  if (ex.max_body && ex.response.body.size() + total > *ex.max_body) {
    ex.too_large = true;
    return 0;
  }
  ex.response.body.append(data, total);
  return total;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// libcurl hands over one header line per call, the status line included. Lines starting with a
// space or tab continue the previous header's value, and lines with no colon (such as the blank
// end line) are ignored.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t total = size * count;
  const std::string_view line(data, total);
  if (line.starts_with("HTTP/")) {
    // Clearing at each status line is why only the last reply's headers remain after interim
    // 100-class replies.
    ex.response.headers.clear();  // a new (final or interim) reply starts
  } else if ((line.front() == ' ' || line.front() == '\t') && !ex.response.headers.empty()) {
    auto& value = ex.response.headers.back().value;
    value += ' ';
    value += trim(line);
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    ex.response.headers.push_back(Header{std::string(trim(line.substr(0, colon))),
                                         std::string(trim(line.substr(colon + 1)))});
  }
  return total;
}

using EasyHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using MultiHandle = std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Appends one header line; false when memory ran out.
bool add_header(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return false;
  // curl_slist_append returns the head of the same list when it was not empty, so the old pointer
  // is released before reset; otherwise reset would free the list that grown still heads.
  list.release();
  list.reset(grown);
  return true;
}

}  // namespace

// Linear search, so with repeated headers the first one received wins.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals_ascii(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Result<Response, HttpError> send(const Request& request, const SendOptions& options) {
  for (const auto& h : request.headers) {
    // The text names neither the header nor its value: either may hold a credential.
    if (!valid_header(h)) {
      return Err{error(HttpErrorKind::kInvalidRequest,
                       "invalid request header (empty name, or a line break or NUL inside)")};
    }
  }
  if (!global_init_ok()) return Err{error(HttpErrorKind::kTransport, "libcurl failed to start")};
  const Bound& bound = options.bound;
  // A bound that has already passed returns before any handle is created, so nothing goes on the
  // wire.
  const Bound::Passed passed = bound.passed();
  if (passed.by_stop) return Err{error(HttpErrorKind::kCancelled, "request cancelled")};
  if (passed.by_deadline) {
    return Err{error(HttpErrorKind::kTimeout, "deadline passed before the request was sent")};
  }

  long timeout_ms = 0;
  if (const auto left = bound.left()) {
    // libcurl's timer counts whole milliseconds on its own clock and can end the transfer up to
    // one millisecond before the time it was given. One more makes sure the deadline has passed
    // on the caller's clock when the request times out, so the caller can tell its own deadline
    // from a failure of the peer.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count() + 1;
    // Clamped so a far deadline cannot overflow the long that libcurl takes.
    timeout_ms = static_cast<long>(std::min<decltype(ms)>(ms, LONG_MAX));
  }

  EasyHandle easy(curl_easy_init(), &curl_easy_cleanup);
  MultiHandle multi(curl_multi_init(), &curl_multi_cleanup);
  if (!easy || !multi) return Err{error(HttpErrorKind::kTransport, "libcurl handle not created")};
  CURL* h = easy.get();

  Exchange ex;
  ex.handle = h;
  ex.max_body = options.max_body;
  ex.error_status_fails = options.error_status_fails;
  // libcurl writes a detailed message here on failure; zero-filled so an empty buffer can be told
  // apart from one holding a message.
  char errbuf[CURL_ERROR_SIZE] = {};

  HeaderList headers(nullptr, &curl_slist_free_all);
  bool headers_ok = true;
  for (const auto& hd : request.headers) {
    // "Name;" is libcurl's spelling of a header sent with an empty value.
    headers_ok = headers_ok &&
                 add_header(headers, hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  // A timeout of 0 is left unset because libcurl treats 0 as no limit.
  if (timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
  curl_easy_setopt(
      h, CURLOPT_LOW_SPEED_TIME,
      static_cast<long>(std::clamp<std::chrono::seconds::rep>(options.stall.count(), 1, LONG_MAX)));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);

  // A body given with any method counts, so a GET or DELETE with a body still sends it.
  const bool sends_body = request.body.has_value() || request.method == Method::kPost ||
                          request.method == Method::kPut || request.method == Method::kPatch;
  // libcurl would otherwise label a raw body as a form, and wait for 100-continue on large ones.
  if (sends_body && !request.has_header("Content-Type")) {
    headers_ok = headers_ok && add_header(headers, "Content-Type:");
  }
  // An empty "Expect:" line tells libcurl to leave out its automatic Expect header.
  headers_ok = headers_ok && add_header(headers, "Expect:");
  if (!headers_ok) return Err{error(HttpErrorKind::kTransport, "out of memory")};
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Static, so the pointer given to CURLOPT_POSTFIELDS stays valid for the whole transfer even
  // without a body.
  static const std::string kEmpty;
  const std::string& body = request.body ? *request.body : kEmpty;
  if (request.method == Method::kHead) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // The size is set before the data so that libcurl does not measure the body with strlen;
    // bodies holding NUL bytes go out whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }
  // POSTFIELDS makes libcurl send POST, so every other method that sends a body is named
  // explicitly. Example: GET with a body gives "GET", and DELETE without one gives "DELETE", but a
  // plain GET needs nothing.
  if (request.method != Method::kPost && request.method != Method::kHead &&
      (sends_body || request.method != Method::kGet)) {
    const std::string_view name = method_name(request.method);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, name.data());
  }

  // The multi interface lets a stop request wake the wait at once instead of at the next
  // progress tick.
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    return Err{error(HttpErrorKind::kTransport, "libcurl handle not added")};
  }
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
  if (bound.stop.stop_possible()) {
    CURLM* m = multi.get();
    // Runs on the thread that requests the stop and only wakes curl_multi_poll; the loop then sees
    // stop_requested.
    on_stop.emplace(bound.stop, std::function<void()>([m] { curl_multi_wakeup(m); }));
  }
  bool cancelled = false;
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), h);
      return Err{error(HttpErrorKind::kTransport, curl_multi_strerror(mc))};
    }
    if (running == 0) break;
    // Checked after each perform, so a stop that arrives while data flows ends the transfer within
    // one iteration.
    if (bound.stop.stop_requested()) {
      cancelled = true;
      break;
    }
    // The 1000 ms cap bounds the wait even if no socket activity or wakeup arrives.
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  // Unregistered before the handle is removed, so a later stop request no longer calls into this
  // multi handle.
  on_stop.reset();

  CURLcode code = CURLE_OK;
  if (!cancelled) {
    int left = 0;
    // Reads every queued message; only the DONE message for this easy handle carries the
    // transfer's result.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) code = msg->data.result;
    }
  }
  curl_multi_remove_handle(multi.get(), h);
  if (cancelled) return Err{error(HttpErrorKind::kCancelled, "request cancelled")};

  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // This check comes before the result code because an aborted refused reply also leaves a write
  // error in code.
  if (options.error_status_fails && (ex.refused_status || error_status(status))) {
    return Err{HttpError{HttpErrorKind::kStatus, status, fmt::format("http status: {}", status)}};
  }
  if (ex.too_large) {
    return Err{error(HttpErrorKind::kBodyTooLarge,
                     fmt::format("response body is longer than {} bytes", *options.max_body))};
  }
  if (code != CURLE_OK) {
    std::string message = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
    const auto kind =
        code == CURLE_OPERATION_TIMEDOUT ? HttpErrorKind::kTimeout : HttpErrorKind::kTransport;
    return Err{error(kind, std::move(message))};
  }
  ex.response.status = status;
  return std::move(ex.response);
}

}  // namespace vrel::base::http
