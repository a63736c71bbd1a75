// The small HTTP interface the vendor client needs: one request in, one
// reply or one failure out. It is internal to src/vendor/; the client talks
// only to HttpTransport, so another HTTP implementation (or a test fake) can
// take the place of the real one (client_transport.h) without touching the
// client.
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

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // Sends one request and waits for the whole reply. Any status is a reply.
  // Throws HttpTransportError when there is no reply and orvane::Cancelled
  // when the thread's cancel token asks to stop (common/cancel.h).
  virtual HttpReply Send(const HttpRequest& request, const HttpLimits& limits) = 0;
};

}  // namespace orvane::vendor
