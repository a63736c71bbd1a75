// The small HTTP interface the vendor client needs: one request in, one
// reply or one failure out. It is internal to src/vendor/; the client talks
// only to HttpTransport, so another HTTP implementation (or a test fake) can
// take the place of the libcurl one without touching the client.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"

namespace orvane::vendor {

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  // Headers the caller adds itself, in order; the transport adds only what
  // the protocol needs (Host, Content-Length).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool follow_redirects = false;
};

struct HttpReply {
  long status = 0;
  std::string reason;  // reason phrase of the status line, may be empty
  std::string body;
};

// Limits of one request; see VendorSettings for where they come from.
struct HttpLimits {
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds total_timeout{30'000};
  long max_redirects = 5;
  std::size_t max_reply_bytes = 16u << 20;
};

// The request did not produce a reply: refused or broken connection, name
// not resolved, time-out, TLS or protocol failure, oversized reply. The
// message names the failure and may name the URL; it never holds a request
// body or a header value.
class HttpTransportError : public ConnectionError {
 public:
  HttpTransportError(const std::string& message, bool timed_out)
      : ConnectionError(message), timed_out_(timed_out) {}
  bool timed_out() const { return timed_out_; }

 private:
  bool timed_out_;
};

// The caller's interrupt check asked to stop (Ctrl-C in the host). Not an
// HTTP failure: the client lets it through instead of reporting it.
class HttpCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "request cancelled"; }
};

// Called from time to time while a request waits; returns true to abandon
// the request. May be empty.
using InterruptCheck = std::function<bool()>;

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends one request and waits for the whole reply. Any status is a reply.
  // Throws HttpTransportError when there is no reply and HttpCancelled when
  // `interrupted` returned true. Each call uses its own connection.
  virtual HttpReply Send(const HttpRequest& request, const HttpLimits& limits,
                         const InterruptCheck& interrupted) = 0;
};

}  // namespace orvane::vendor
