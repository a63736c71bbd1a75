// Deployment settings of the vendor web service client: where the service
// is and how long a request may wait. Read from the process environment:
//
//   ORVANE_MAIN_URL                base URL, scheme and host (and optionally
//                                  port and path prefix), no trailing slash;
//                                  default kDefaultMainUrl
//   ORVANE_VENDOR_CONNECT_TIMEOUT  seconds to establish a connection;
//                                  default kDefaultConnectTimeoutSeconds
//   ORVANE_VENDOR_TIMEOUT          seconds for a whole request, reply
//                                  included; default kDefaultTimeoutSeconds
//
// An empty variable counts as unset.
#pragma once

#include <string>
#include <string_view>

#include "vendor/http_transport.h"

namespace orvane::vendor {

inline constexpr std::string_view kMainUrlVariable = "ORVANE_MAIN_URL";
inline constexpr std::string_view kConnectTimeoutVariable = "ORVANE_VENDOR_CONNECT_TIMEOUT";
inline constexpr std::string_view kTimeoutVariable = "ORVANE_VENDOR_TIMEOUT";

inline constexpr std::string_view kDefaultMainUrl = "http://127.0.0.1:8000";
inline constexpr double kDefaultConnectTimeoutSeconds = 10;
inline constexpr double kDefaultTimeoutSeconds = 30;
// Redirects a GET may follow; a POST follows none, so its body (which holds
// the user's key) only ever goes to the configured service.
inline constexpr long kMaxGetRedirects = 5;
// Replies above this size are refused rather than held in memory.
inline constexpr std::size_t kMaxReplyBytes = 16u << 20;

struct VendorSettings {
  std::string main_url{kDefaultMainUrl};
  HttpLimits limits;

  // Reads the variables above. Throws ValueError naming the variable when a
  // value is unusable (see CheckMainUrl; time-outs must be positive numbers).
  static VendorSettings FromEnvironment();
};

// Returns the base URL when it is usable: http or https, a host, no user
// name or password, no query or fragment, no trailing slash. Otherwise
// throws ValueError saying what is wrong with it (the message shows the URL
// only when it holds no user information).
std::string CheckMainUrl(std::string_view url, std::string_view what = kMainUrlVariable);

// Parses a time-out in seconds ("2.5"); ValueError naming `what` otherwise.
std::chrono::milliseconds ParseTimeoutSeconds(std::string_view text, std::string_view what);

}  // namespace orvane::vendor
