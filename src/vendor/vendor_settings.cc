#include "vendor/vendor_settings.h"

#include <cmath>
#include <cstdlib>
#include <string>

namespace orvane::vendor {
namespace {

std::string Env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

std::chrono::milliseconds FromSeconds(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

}  // namespace

std::string CheckMainUrl(std::string_view url, std::string_view what) {
  std::string name(what);
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    throw ValueError(name + " must start with http:// or https://");
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) {
    throw ValueError(name + " must not hold a user name or password");
  }
  std::string shown = name + " (" + std::string(url) + ")";
  if (authority.empty() || authority.starts_with(':')) {
    throw ValueError(shown + " has no host");
  }
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
      throw ValueError(name + " must not contain blanks or control characters");
    }
  }
  if (url.find_first_of("?#") != std::string_view::npos) {
    throw ValueError(shown + " must not have a query or fragment");
  }
  if (url.ends_with('/')) {
    throw ValueError(shown + " must not end with '/'");
  }
  return std::string(url);
}

std::chrono::milliseconds ParseTimeoutSeconds(std::string_view text, std::string_view what) {
  std::string s(text);
  char* end = nullptr;
  double seconds = std::strtod(s.c_str(), &end);
  if (s.empty() || end != s.c_str() + s.size() || !std::isfinite(seconds) || seconds <= 0 ||
      seconds > 86400) {
    throw ValueError(std::string(what) + " must be a number of seconds above 0 and at most 86400, got '" + s +
                     "'");
  }
  auto ms = FromSeconds(seconds);
  if (ms.count() < 1) ms = std::chrono::milliseconds(1);
  return ms;
}

VendorSettings VendorSettings::FromEnvironment() {
  VendorSettings s;
  std::string url = Env(kMainUrlVariable);
  s.main_url = CheckMainUrl(url.empty() ? kDefaultMainUrl : std::string_view(url));
  std::string connect = Env(kConnectTimeoutVariable);
  s.limits.connect_timeout = connect.empty() ? FromSeconds(kDefaultConnectTimeoutSeconds)
                                             : ParseTimeoutSeconds(connect, kConnectTimeoutVariable);
  std::string total = Env(kTimeoutVariable);
  s.limits.total_timeout =
      total.empty() ? FromSeconds(kDefaultTimeoutSeconds) : ParseTimeoutSeconds(total, kTimeoutVariable);
  s.limits.max_redirects = kMaxGetRedirects;
  s.limits.max_reply_bytes = kMaxReplyBytes;
  return s;
}

}  // namespace orvane::vendor
