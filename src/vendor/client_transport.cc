/*
 * Sends one request through a net::HttpClient built for that call, translating the caller's limits
 * into client settings, the client's time-out and connection errors into HttpTransportError, and
 * its response into an HttpReply.
 */
#include "vendor/client_transport.h"

#include <string>

#include "common/console.h"
#include "net/http_client.h"

namespace orvane::vendor {
namespace {

// Keeps fractions: 1500 ms becomes 1.5.
double Seconds(std::chrono::milliseconds ms) { return static_cast<double>(ms.count()) / 1000.0; }

net::HttpClientSettings ClientSettings(const HttpLimits& limits) {
  net::HttpClientSettings s;
  s.connect_timeout_seconds = Seconds(limits.connect_timeout);
  s.timeout_seconds = Seconds(limits.total_timeout);
  s.max_retries = 0;
  s.retry_transport_errors = false;
  s.max_redirects = limits.max_redirects;
  s.max_response_bytes = limits.max_reply_bytes;
  s.verify_tls = true;
  s.user_agent.clear();
  s.accept_compressed = false;
  return s;
}

}  // namespace

HttpReply ClientTransport::Send(const HttpRequest& request, const HttpLimits& limits) {
  // Refused before a client is made; the comparison is case-sensitive, so "get" is rejected.
  if (request.method != "GET" && request.method != "POST")
    throw ValueError("unsupported HTTP method: " + request.method);
  net::HttpRequest out;
  out.method = request.method;
  out.url = request.url;
  out.headers = request.headers;
  out.body = request.body;
  out.follow_redirects = request.follow_redirects;

  net::HttpResponse response;
  try {
    response = net::HttpClient(ClientSettings(limits)).Send(out);
  } catch (const TimeoutError& e) {
    // The flag tells a time-out (true) from another connection failure (false). Exceptions of
    // unrelated types pass through unchanged.
    throw HttpTransportError(request.method + " " + request.url + " failed: " + e.what(), true);
  } catch (const ConnectionError& e) {
    throw HttpTransportError(request.method + " " + request.url + " failed: " + e.what(), false);
  }

  HttpReply reply;
  reply.status = response.status;
  reply.reason = std::move(response.reason);
  reply.body = std::move(response.body);
  // Reached only when a response came back. The line ends in "200 OK" within quotes, or just "200"
  // without a reason; it reads reply.reason because response.reason was moved from.
  if (LogIsEnabled(kLoggerName, LogLevel::kInfo)) {
    std::string line = "HTTP Request: " + request.method + " " + request.url + " \"" +
                       std::to_string(reply.status);
    if (!reply.reason.empty()) line += " " + reply.reason;
    line += "\"";
    Log(kLoggerName, LogLevel::kInfo, line);
  }
  return reply;
}

}  // namespace orvane::vendor
