// A small blocking HTTP client over libcurl, shared by every part of the core
// that talks to a web service (chat models, the vendor service, renderers).
//
// One HttpClient may be used from many threads at once; it keeps a pool of
// idle connections so that consecutive calls to the same host reuse them.
// TLS peers are verified unless a caller turns that off explicitly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel.h"
#include "common/errors.h"

namespace orvane::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Finds a header by name, ignoring case; nullptr when absent.
const std::string* FindHeader(const Headers& headers, std::string_view name);

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "PUT", "DELETE", ...
  std::string url;
  Headers headers;
  std::string body;
  // Whole-call limit for this request (connect, send, wait, read); unset
  // means the client's timeout_seconds.
  std::optional<double> timeout_seconds;
  // Unset means the client's max_retries.
  std::optional<int> max_retries;
  // Follow redirects (to http and https URLs only, at most the client's
  // max_redirects); off: a 3xx is the reply.
  bool follow_redirects = false;
};

struct HttpResponse {
  long status = 0;
  std::string reason;  // the status line's reason phrase; may be empty
  Headers headers;     // names as the server wrote them, in order
  std::string body;
  // Attempts made for this response beyond the first.
  int retries = 0;

  const std::string* Header(std::string_view name) const { return FindHeader(headers, name); }
};

// Every limit of the client. The defaults are what users of the common
// service SDKs expect: 600 s per call, 5 s to connect, two retries with
// exponential back-off from 0.5 s up to 8 s, a server's Retry-After honoured
// up to 120 s (a longer one is not waited for and the reply is returned).
struct HttpClientSettings {
  double timeout_seconds = 600.0;
  double connect_timeout_seconds = 5.0;
  int max_retries = 2;
  double initial_retry_delay_seconds = 0.5;
  double max_retry_delay_seconds = 8.0;
  double max_retry_after_seconds = 120.0;
  // Retries also cover failed connections and timed-out attempts.
  bool retry_transport_errors = true;
  // A reply body beyond this size ends the transfer (ConnectionError).
  std::size_t max_response_bytes = 100u << 20;
  bool verify_tls = true;
  std::string ca_bundle_path;  // empty: the system's trust store
  long max_redirects = 5;  // for requests that follow redirects
  // Sent as User-Agent; empty: no such header.
  std::string user_agent = "orvaneai/0.1";
  // Ask for compressed replies (Accept-Encoding); they are decoded.
  bool accept_compressed = true;
  // Called before every wait between attempts with the delay in seconds;
  // tests replace the sleep. Unset: the thread sleeps.
  std::function<void(double seconds)> sleep;
};

// Whether a reply with this status is worth another attempt: 408, 409, 429
// and 5xx, unless the server's "x-should-retry" header says otherwise.
bool IsRetryableResponse(const HttpResponse& response);

// The delay a reply asks for in "retry-after-ms" or "Retry-After" (seconds
// or an HTTP date), or nullopt when it names none.
std::optional<double> RetryAfterSeconds(const Headers& headers);

// Percent-encodes a text for a URL path segment or query value.
std::string UrlEncode(std::string_view text);

class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request, retrying per the settings, and returns the last
  // reply whatever its status (callers decide what a 4xx means to them).
  // Throws orvane::TimeoutError when the last attempt ran past its time-out
  // and orvane::ConnectionError when the peer could not be reached or broke
  // the connection; the messages name the host, never headers or bodies.
  // Throws Cancelled when the thread's cancel token asks to stop (tested
  // during transfers and the pauses between retries).
  // Blocks the calling thread; thread-safe.
  HttpResponse Send(const HttpRequest& request) const;

  const HttpClientSettings& settings() const { return settings_; }

 private:
  struct Pool;
  HttpResponse SendOnce(const HttpRequest& request) const;

  HttpClientSettings settings_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace orvane::net
