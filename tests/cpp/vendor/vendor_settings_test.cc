#include "vendor/vendor_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/errors.h"

namespace orvane::vendor {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(CheckMainUrl, AcceptsSchemeHostPortAndPrefix) {
  for (const char* url : {"https://vendor.example", "http://127.0.0.1:8000", "https://vendor.example/api/v2"}) {
    EXPECT_EQ(CheckMainUrl(url), url);
  }
}

TEST(CheckMainUrl, RejectsWithReason) {
  struct Case {
    const char* url;
    const char* reason;
  } cases[] = {
      {"", "must start with http:// or https://"},
      {"file:///etc/passwd", "must start with http:// or https://"},
      {"https://", "has no host"},
      {"https://:443", "has no host"},
      {"https://vendor.example/", "must not end with '/'"},
      {"https://vendor.example/#x", "must not have a query or fragment"},
      {"https://vendor.example/a b", "must not contain blanks"},
      {"https://me:pw-4711@vendor.example", "must not hold a user name or password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      CheckMainUrl(c.url);
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& e) {
      EXPECT_THAT(e.what(), HasSubstr("ORVANE_MAIN_URL"));
      EXPECT_THAT(e.what(), HasSubstr(c.reason));
      EXPECT_THAT(e.what(), Not(HasSubstr("pw-4711")));
    }
  }
}

TEST(ParseTimeoutSeconds, NumbersAboveZero) {
  EXPECT_EQ(ParseTimeoutSeconds("2.5", "T").count(), 2500);
  EXPECT_EQ(ParseTimeoutSeconds("30", "T").count(), 30000);
  for (const char* bad : {"", "0", "-1", "abc", "1s", "nan", "inf", "100000"}) {
    EXPECT_THROW(ParseTimeoutSeconds(bad, "T"), ValueError) << bad;
  }
}

TEST(VendorSettings, FromEnvironmentDefaultsAndOverrides) {
  unsetenv("ORVANE_MAIN_URL");
  unsetenv("ORVANE_VENDOR_CONNECT_TIMEOUT");
  unsetenv("ORVANE_VENDOR_TIMEOUT");
  VendorSettings d = VendorSettings::FromEnvironment();
  EXPECT_EQ(d.main_url, kDefaultMainUrl);
  EXPECT_EQ(d.limits.connect_timeout.count(), 10000);
  EXPECT_EQ(d.limits.total_timeout.count(), 30000);
  EXPECT_EQ(d.limits.max_redirects, kMaxGetRedirects);

  setenv("ORVANE_MAIN_URL", "https://vendor.example", 1);
  setenv("ORVANE_VENDOR_CONNECT_TIMEOUT", "1.5", 1);
  setenv("ORVANE_VENDOR_TIMEOUT", "4", 1);
  VendorSettings s = VendorSettings::FromEnvironment();
  EXPECT_EQ(s.main_url, "https://vendor.example");
  EXPECT_EQ(s.limits.connect_timeout.count(), 1500);
  EXPECT_EQ(s.limits.total_timeout.count(), 4000);

  setenv("ORVANE_VENDOR_TIMEOUT", "never", 1);
  EXPECT_THROW(VendorSettings::FromEnvironment(), ValueError);
  unsetenv("ORVANE_MAIN_URL");
  unsetenv("ORVANE_VENDOR_CONNECT_TIMEOUT");
  unsetenv("ORVANE_VENDOR_TIMEOUT");
}

}  // namespace
}  // namespace orvane::vendor
