// HttpTransport over libcurl. TLS peer and host name verification are
// always on; only http and https URLs are accepted, also as redirect
// targets. Thread-safe: every Send uses its own easy handle.
#pragma once

#include "vendor/http_transport.h"

namespace orvane::vendor {

class CurlTransport : public HttpTransport {
 public:
  // Logger of the per-request information line ("HTTP Request: ...").
  static constexpr const char* kLoggerName = "orvaneai.vendor.http";

  HttpReply Send(const HttpRequest& request, const HttpLimits& limits) override;
};

}  // namespace orvane::vendor
