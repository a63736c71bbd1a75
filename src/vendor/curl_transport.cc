#include "vendor/curl_transport.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

#include "common/cancel.h"
#include "common/console.h"

namespace orvane::vendor {
namespace {

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Transfer {
  std::string body;
  std::string reason;
  std::size_t max_reply_bytes = 0;
  bool too_large = false;
  CancelToken* token = CurrentCancelToken();
  bool cancelled = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->body.size() + n > t->max_reply_bytes) {
    t->too_large = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  t->body.append(data, n);
  return n;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 404 Not
// Found"); a redirect or a 100 Continue starts a new one.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->reason.clear();
    size_t first = line.find(' ');
    size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) {
      std::string_view rest = line.substr(second + 1);
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      t->reason = std::string(rest);
    }
  }
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->token && t->token->IsCancelled()) {
    t->cancelled = true;
    return 1;  // aborts with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

template <class T>
void Set(CURL* h, CURLoption option, T value) {
  CURLcode rc = curl_easy_setopt(h, option, value);
  if (rc != CURLE_OK) {
    throw HttpTransportError(std::string("HTTP client set-up failed: ") + curl_easy_strerror(rc),
                             false);
  }
}

}  // namespace

HttpReply CurlTransport::Send(const HttpRequest& request, const HttpLimits& limits) {
  GlobalInitOnce();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) throw HttpTransportError("HTTP client set-up failed", false);
  CURL* h = easy.get();

  Transfer t;
  t.max_reply_bytes = limits.max_reply_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};

  Set(h, CURLOPT_URL, request.url.c_str());
  Set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  Set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  Set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  Set(h, CURLOPT_SSL_VERIFYHOST, 2L);
  Set(h, CURLOPT_NOSIGNAL, 1L);
  Set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  Set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total_timeout.count()));
  Set(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  Set(h, CURLOPT_MAXREDIRS, limits.max_redirects);
  Set(h, CURLOPT_ERRORBUFFER, errbuf);
  Set(h, CURLOPT_WRITEFUNCTION, &OnBody);
  Set(h, CURLOPT_WRITEDATA, &t);
  Set(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  Set(h, CURLOPT_HEADERDATA, &t);
  Set(h, CURLOPT_NOPROGRESS, 0L);
  Set(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  Set(h, CURLOPT_XFERINFODATA, &t);

  if (request.method == "POST") {
    Set(h, CURLOPT_POST, 1L);
    Set(h, CURLOPT_POSTFIELDS, request.body.data());
    Set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else if (request.method == "GET") {
    Set(h, CURLOPT_HTTPGET, 1L);
  } else {
    throw ValueError("unsupported HTTP method: " + request.method);
  }

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw HttpTransportError("HTTP client set-up failed", false);
    headers.release();
    headers.reset(next);
  }
  if (headers) Set(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (t.cancelled) ThrowCancelled();
    std::string why;
    if (t.too_large) {
      why = "reply larger than " + std::to_string(limits.max_reply_bytes) + " bytes";
    } else {
      why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    }
    throw HttpTransportError(request.method + " " + request.url + " failed: " + why,
                             rc == CURLE_OPERATION_TIMEDOUT);
  }

  HttpReply reply;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.reason = std::move(t.reason);
  reply.body = std::move(t.body);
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
