// HttpTransport over the core's one HTTP client (net/http_client.h): the
// vendor's limits become that client's settings, so time-outs, the reply
// size cap, TLS verification (always on) and the http/https-only rule are
// enforced in one place. The vendor asks for no retries and sends no headers
// of its own beyond what the caller gives. Thread-safe: every Send uses its
// own client and connection.
#pragma once

#include "vendor/http_transport.h"

namespace orvane::vendor {

class ClientTransport : public HttpTransport {
 public:
  // Logger of the per-request information line ("HTTP Request: ...").
  static constexpr const char* kLoggerName = "orvaneai.vendor.http";

  HttpReply Send(const HttpRequest& request, const HttpLimits& limits) override;
};

}  // namespace orvane::vendor
