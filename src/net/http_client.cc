/*
 * Sends HTTP requests through libcurl, with retries, timeouts, a reply size limit and
 * cancellation. Send loops over SendOnce, which borrows a handle pair from the pool, sets its
 * options, lets Perform drive the transfer and turns a failure into an exception. The callbacks
 * fill the response through a Transfer on SendOnce's stack. After a retryable reply or transport
 * error, Send waits for the time the server asked for or a growing, jittered delay. Handles return
 * to the pool only after a successful transfer, whatever the HTTP status.
 */
#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "common/errors.h"

namespace orvane::net {
namespace {

// libcurl's global setup should run once before other use of the library; call_once makes clients
// constructed at the same time wait for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts matter because tolower is undefined for negative char values other than EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The host part of a URL, for error messages (never the query: it may
// carry parameters a caller would rather not see echoed).
std::string HostOf(const std::string& url) {
  // A URL without a scheme is read from its first character. A port stays part of the result.
  auto start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Shared by the two callbacks through libcurl's user pointer, so it and the response must outlive
// the transfer.
struct Transfer {
  HttpResponse* response;
  std::size_t max_bytes;
  bool too_large = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // Tested before appending, so the body never grows past the limit; a body of exactly max_bytes
  // is accepted. If libcurl decompresses the reply, the decoded bytes are what count.
  if (t->response->body.size() + size * n > t->max_bytes) {
    t->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  t->response->body.append(data, size * n);
  return size * n;
}

size_t WriteHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after a redirect or a 100 Continue) starts over.
    t->response->headers.clear();
    t->response->reason.clear();
    // The reason is what follows the second space: "HTTP/1.1 404 Not Found" gives "Not Found".
    // Without a second space it stays empty.
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) t->response->reason = std::string(Trim(line.substr(second + 1)));
    return size * n;
  }
  // Splitting at the first colon keeps later colons in the value. The blank line that ends the
  // headers has no colon and is skipped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response->headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                      std::string(Trim(line.substr(colon + 1))));
  }
  return size * n;
}

// Tests the thread's cancel token at most every kCancelPollMillis.
struct CancelPoll {
  CancelToken* token = CurrentCancelToken();
  std::chrono::steady_clock::time_point next{};
  bool cancelled = false;
  bool Poll() {
    // Once seen, a cancel is remembered and the token is not asked again. A thread without a token
    // is never cancelled here.
    if (!token || cancelled) return cancelled;
    auto now = std::chrono::steady_clock::now();
    if (now < next) return false;
    next = now + std::chrono::milliseconds(kCancelPollMillis);
    cancelled = token->IsCancelled();
    return cancelled;
  }
};

// Runs one transfer on its own multi handle, waking at least every
// kCancelPollMillis to test the cancel token (libcurl's own progress
// callback can be a second apart while a peer is silent). Returns the
// transfer's result, or sets *cancelled and returns CURLE_ABORTED_BY_CALLBACK.
CURLcode Perform(CURLM* multi, CURL* easy, CancelPoll& poll, bool* cancelled) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    // Completion is tested before the cancel token, so a transfer that has just finished keeps its
    // result. That result comes from the message queue, as curl_multi_perform reports only the
    // state of the multi handle.
    if (!running) {
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) rc = msg->data.result;
      }
      break;
    }
    if (poll.Poll()) {
      *cancelled = true;
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Returns early on socket activity; otherwise the timeout bounds how long a cancel can go
    // unnoticed.
    if (curl_multi_poll(multi, nullptr, 0, kCancelPollMillis, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
  }
  // Each exit from the loop passes here, so the easy handle is detached before it is pooled or
  // freed.
  curl_multi_remove_handle(multi, easy);
  return rc;
}

// The delay doubles per retry and is capped before the jitter, which only shortens it. With an
// initial 0.5 s and a maximum of 8 s, index 0 gives 0.375 to 0.5 s, index 2 gives 1.5 to 2 s, and
// index 4 onwards 6 to 8 s.
double JitteredBackoff(const HttpClientSettings& s, int retry_index) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  double delay = std::min(s.initial_retry_delay_seconds * std::pow(2.0, retry_index),
                          s.max_retry_delay_seconds);
  std::uniform_real_distribution<double> jitter(0.75, 1.0);
  return std::max(0.0, delay * jitter(rng));
}

}  // namespace

// The first match wins. The pointer refers into headers and is valid only while they are alive and
// unchanged.
const std::string* FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return &v;
  }
  return nullptr;
}

bool IsRetryableResponse(const HttpResponse& response) {
  // An exact "true" or "false" from the server overrides the status; other values fall through to
  // it.
  if (const auto* should = response.Header("x-should-retry")) {
    if (*should == "true") return true;
    if (*should == "false") return false;
  }
  long s = response.status;
  return s == 408 || s == 409 || s == 429 || s >= 500;
}

// The millisecond header goes first: 1500 gives 1.5. The other header may hold seconds or an HTTP
// date, and a date in the past gives a negative result, which Send treats like no header.
std::optional<double> RetryAfterSeconds(const Headers& headers) {
  if (const auto* ms = FindHeader(headers, "retry-after-ms")) {
    char* end = nullptr;
    double v = std::strtod(ms->c_str(), &end);
    if (end != ms->c_str() && std::isfinite(v)) return v / 1000.0;
  }
  const auto* ra = FindHeader(headers, "retry-after");
  if (!ra) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(ra->c_str(), &end);
  // The number must fill the whole value, so a date that starts with digits is not taken for
  // seconds.
  if (end != ra->c_str() && *end == '\0' && std::isfinite(v)) return v;
  time_t when = curl_getdate(ra->c_str(), nullptr);
  if (when < 0) return std::nullopt;
  return std::difftime(when, std::time(nullptr));
}

std::string UrlEncode(std::string_view text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. A slash, 0x2F,
  // becomes "%2F" from its high and low four bits; unsigned char keeps the shifted index from
  // being negative.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Idle easy handles; each keeps its connection cache, so a handle taken
// again talks to a host it already knows without a new handshake.
// Idle transfer handles. Each easy handle runs on a multi handle of its
// own, which keeps the connection cache: a handle taken again talks to a
// host it already knows without a new handshake.
struct HttpClient::Pool {
  struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };
  std::mutex mu;
  std::vector<Handle> idle;
  // Limits the idle handles kept, not the number of transfers running at once.
  static constexpr std::size_t kMaxIdle = 16;

  static void Free(Handle h) {
    if (h.easy) curl_easy_cleanup(h.easy);
    if (h.multi) curl_multi_cleanup(h.multi);
  }
  Handle Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        Handle h = idle.back();
        idle.pop_back();
        // Clears the options of the last request, including pointers to its header list, body and
        // response, which no longer exist. Live connections survive the reset.
        curl_easy_reset(h.easy);
        return h;
      }
    }
    Handle h{curl_multi_init(), curl_easy_init()};
    if (!h.multi || !h.easy) {
      // One of the two may have been created; Free releases it, and the empty handle tells
      // SendOnce to give up.
      Free(h);
      return {};
    }
    return h;
  }
  void Give(Handle h) {
    std::lock_guard lock(mu);
    if (idle.size() < kMaxIdle) {
      idle.push_back(h);
    } else {
      Free(h);
    }
  }
  ~Pool() {
    for (Handle h : idle) Free(h);
  }
};

HttpClient::HttpClient(HttpClientSettings settings)
    : settings_(std::move(settings)), pool_(std::make_unique<Pool>()) {
  GlobalInit();
  if (settings_.max_retries < 0) throw ValueError("max_retries must not be negative");
  // The negated comparison also rejects NaN, which a plain test for <= 0 would let through.
  if (!(settings_.timeout_seconds > 0)) throw ValueError("timeout must be a positive number of seconds");
}

HttpClient::~HttpClient() = default;

HttpResponse HttpClient::SendOnce(const HttpRequest& request) const {
  Pool::Handle handle = pool_->Take();
  if (!handle.easy) throw ConnectionError("could not start an HTTP transfer");
  CURL* h = handle.easy;
  HttpResponse response;
  Transfer transfer{&response, settings_.max_response_bytes};
  // libcurl keeps a pointer to this list without copying it, so it is freed only after Perform.
  // The strings appended to it are copied.
  curl_slist* header_list = nullptr;
  for (const auto& [k, v] : request.headers) {
    header_list = curl_slist_append(header_list, (k + ": " + v).c_str());
  }
  // A POST of more than 1 KiB would otherwise wait for "100 Continue".
  header_list = curl_slist_append(header_list, "Expect:");

  double timeout = request.timeout_seconds.value_or(settings_.timeout_seconds);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
  if (!settings_.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, settings_.user_agent.c_str());
  // Rounding up matters because libcurl takes 0 as no limit: 0.0004 s becomes 1 ms, not 0.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::ceil(timeout * 1000.0)));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::ceil(std::min(timeout, settings_.connect_timeout_seconds) * 1000.0)));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, settings_.verify_tls ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, settings_.verify_tls ? 2L : 0L);
  if (!settings_.ca_bundle_path.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_bundle_path.c_str());
  // Other schemes libcurl may support, such as file, are refused; redirects get the same
  // restriction below.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (settings_.accept_compressed) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (request.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, settings_.max_redirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  CancelPoll poll;
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // Changes only the method name; the POST options below still make libcurl send the body, for
    // example for PUT.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The body is not copied, so request must stay alive until Perform returns. The explicit size
    // allows zero bytes in it.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  bool cancelled = false;
  CURLcode rc = Perform(handle.multi, h, poll, &cancelled);
  curl_slist_free_all(header_list);
  if (rc != CURLE_OK) {
    // The handles may hold a broken connection: do not pool them.
    Pool::Free(handle);
    std::string host = HostOf(request.url);
    // A cancel and an oversized reply are tested before the result code, since libcurl's own text
    // for them would hide the real cause.
    if (cancelled) ThrowCancelled();
    if (transfer.too_large) {
      throw ConnectionError("HTTP reply from " + host + " exceeds max_response_bytes (" +
                            std::to_string(settings_.max_response_bytes) + ")");
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      std::ostringstream seconds;
      seconds << timeout;
      throw TimeoutError("HTTP request to " + host + " timed out after " + seconds.str() + " s");
    }
    throw ConnectionError("HTTP request to " + host + " failed: " + curl_easy_strerror(rc));
  }
  // Must come before Give, after which another thread may take the handle and reset it.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  pool_->Give(handle);
  return response;
}

// max_retries counts the repeats, so 2 allows three attempts. The timeout applies to each attempt
// separately, and the waits come on top. When retries run out, a bad reply is returned, whereas a
// transport error is thrown.
HttpResponse HttpClient::Send(const HttpRequest& request) const {
  int max_retries = request.max_retries.value_or(settings_.max_retries);
  for (int attempt = 0;; ++attempt) {
    double delay = 0;
    try {
      HttpResponse response = SendOnce(request);
      response.retries = attempt;
      if (attempt >= max_retries || !IsRetryableResponse(response)) return response;
      auto after = RetryAfterSeconds(response.headers);
      if (after && std::isfinite(*after) && *after > settings_.max_retry_after_seconds) {
        return response;  // the server asks for longer than we are willing to wait
      }
      delay = after && *after > 0 ? *after : JitteredBackoff(settings_, attempt);
    } catch (const TimeoutError&) {
      if (!settings_.retry_transport_errors || attempt >= max_retries) throw;
      delay = JitteredBackoff(settings_, attempt);
    } catch (const ConnectionError&) {
      if (!settings_.retry_transport_errors || attempt >= max_retries) throw;
      delay = JitteredBackoff(settings_, attempt);
    }
    // A sleep function from the settings replaces the whole wait, so the cancel token is not
    // polled here meanwhile.
    if (settings_.sleep) {
      settings_.sleep(delay);
    } else {
      // Sleep in slices so that a cancel request is seen promptly.
      auto until = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(delay));
      CancelPoll poll;
      while (std::chrono::steady_clock::now() < until) {
        if (poll.Poll()) ThrowCancelled();
        std::chrono::steady_clock::duration left = until - std::chrono::steady_clock::now();
        // A wait of 120 ms is slept as about 50, 50 and 20 ms. If the deadline passes after the
        // loop test, left is negative and the sleep returns at once.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
      }
    }
  }
}

}  // namespace orvane::net
