/*
 * Checks the HTTP client's retry rules, URL encoding, timeouts, cancellation and redirects. The
 * pure helpers are tested on plain values, while Send() runs against real loopback sockets: a port
 * that never answers, or a ScriptedPeer serving canned replies from its own thread. Failures of
 * the connection surface as exceptions, but a reply such as a 302 comes back as an ordinary
 * HttpResponse.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "common/errors.h"

namespace orvane::net {
namespace {

TEST(HttpClient, RetryableStatuses) {
  struct Case {
    long status;
    const char* should_retry;  // x-should-retry header, or nullptr
    bool expected;
  } cases[] = {{429, nullptr, true}, {500, nullptr, true}, {503, nullptr, true}, {408, nullptr, true},
               {409, nullptr, true}, {400, nullptr, false}, {401, nullptr, false}, {404, nullptr, false},
               {200, nullptr, false}, {400, "true", true}, {500, "false", false}};
  for (const auto& c : cases) {
    HttpResponse r;
    r.status = c.status;
    if (c.should_retry) r.headers.emplace_back("X-Should-Retry", c.should_retry);
    EXPECT_EQ(IsRetryableResponse(r), c.expected) << c.status;
  }
}

TEST(HttpClient, RetryAfterForms) {
  EXPECT_DOUBLE_EQ(*RetryAfterSeconds({{"Retry-After", "2"}}), 2.0);
  EXPECT_DOUBLE_EQ(*RetryAfterSeconds({{"retry-after", "0.5"}}), 0.5);
  // The millisecond header wins over Retry-After: 250 / 1000 = 0.25, not 9.
  EXPECT_DOUBLE_EQ(*RetryAfterSeconds({{"retry-after-ms", "250"}, {"Retry-After", "9"}}), 0.25);
  EXPECT_FALSE(RetryAfterSeconds({{"Retry-After", "soon"}}).has_value());
  EXPECT_FALSE(RetryAfterSeconds({}).has_value());
  auto date = RetryAfterSeconds({{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}});
  ASSERT_TRUE(date.has_value());
  EXPECT_LT(*date, 0);  // in the past: no wait beyond the back-off
}

TEST(HttpClient, UrlEncode) {
  EXPECT_EQ(UrlEncode("gpt 4/x?y=1&z"), "gpt%204%2Fx%3Fy%3D1%26z");
  EXPECT_EQ(UrlEncode("2024-06-01.preview_~"), "2024-06-01.preview_~");
}

TEST(HttpClient, UnreachablePeerIsConnectionErrorAfterRetries) {
  HttpClientSettings s;
  s.max_retries = 2;
  int sleeps = 0;
  // The hook replaces real sleeping, so the test is quick and can count and bound the waits.
  s.sleep = [&](double seconds) {
    EXPECT_GE(seconds, 0.0);
    EXPECT_LE(seconds, 8.0);
    ++sleeps;
  };
  HttpClient client(s);
  HttpRequest req;
  req.url = "http://127.0.0.1:1/x?secret=1";
  try {
    client.Send(req);
    ADD_FAILURE();
  } catch (const ConnectionError& e) {
    // The message names the host and port but leaves out the query, which may hold a secret.
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:1"), std::string::npos) << e.what();
  }
  // Two retries mean three attempts with a wait between each pair, and none after the last.
  EXPECT_EQ(sleeps, 2);
}

// A listening socket on a free loopback port; the port goes to *port.
int ListenOnLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing leaves the port at 0, which lets the system pick a free one; getsockname then reads
  // back which it was. The caller owns the returned descriptor.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 8);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A port that accepts connections (in the backlog) and never answers.
class SilentPort {
 public:
  SilentPort() : fd_(ListenOnLoopback(&port_)) {}
  ~SilentPort() { close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  // Set through the pointer while fd_ is initialized. An initializer here would run after that and
  // wipe the port.
  int port_;
};

TEST(HttpClient, StalledPeerTimesOutAndCancelStopsTheWait) {
  SilentPort port;
  HttpClientSettings s;
  s.max_retries = 0;
  HttpClient client(s);
  HttpRequest req;
  req.url = port.Url();
  req.timeout_seconds = 0.3;
  EXPECT_THROW(client.Send(req), TimeoutError);

  // Far longer than the test may take, so only the token can end this second wait.
  req.timeout_seconds = 30;
  auto start = std::chrono::steady_clock::now();
  CancelToken token([&](CancelToken& t) {
    if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(200)) t.Cancel();
  });
  CancelScope scope(&token);
  EXPECT_THROW(client.Send(req), Cancelled);
  // Seen within a poll interval or so, though the silent peer gives libcurl
  // no reason to call back.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

// Answers each connection with the reply scripted for the request's path
// ("GET /a ..." -> replies["/a"]), then closes it.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::map<std::string, std::string> replies)
      : replies_(std::move(replies)), fd_(ListenOnLoopback(&port_)) {
    // Started in the body, once every member that Serve() uses has been constructed.
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedPeer() {
    // Shutting the socket down makes a blocked accept() fail, which ends Serve(); only then can
    // the join return.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int served() const { return served_; }

 private:
  void Serve() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      // A request may arrive in pieces, so reading goes on to the blank line that ends the
      // headers. A peer that closes early ends the loop too.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // For "GET /a HTTP/1.1" start is 4 and the next space is at 6, which leaves the two
      // characters "/a".
      auto start = request.find(' ') + 1;
      std::string path = request.substr(start, request.find(' ', start) - start);
      auto it = replies_.find(path);
      std::string reply = it != replies_.end() ? it->second : "HTTP/1.1 500 No Script\r\nContent-Length: 0\r\n\r\n";
      ++served_;
      (void)!write(c, reply.data(), reply.size());
      close(c);
    }
  }

  std::map<std::string, std::string> replies_;
  int fd_;
  int port_;
  // Atomic because the serving thread counts while the test's thread may read.
  std::atomic<int> served_{0};
  std::thread thread_;
};

// Each line in headers must bring its own "\r\n", since Content-Length follows directly. It is
// computed from the body, so the client knows where the reply ends.
std::string Reply(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(HttpClient, ReasonPhraseAndRedirectsOnlyWhenAsked) {
  ScriptedPeer peer({{"/moved", Reply("302 Found", "Location: /here\r\n", "")},
                     {"/here", Reply("200 All Good", "", "arrived")},
                     {"/elsewhere", Reply("302 Found", "Location: file:///etc/passwd\r\n", "")}});
  HttpClientSettings s;
  s.max_retries = 0;
  HttpClient client(s);
  HttpRequest req;
  req.url = peer.Url("/moved");
  HttpResponse r = client.Send(req);
  EXPECT_EQ(r.status, 302);  // not followed by default
  EXPECT_EQ(r.reason, "Found");

  req.follow_redirects = true;
  r = client.Send(req);
  // One Send() now covers both requests, and status and reason are those of the final reply.
  EXPECT_EQ((std::pair{r.status, r.reason}), (std::pair{200L, std::string("All Good")}));
  EXPECT_EQ(r.body, "arrived");
  ASSERT_NE(r.Header("Content-Length"), nullptr);  // headers of the last reply only
  EXPECT_EQ(r.Header("Location"), nullptr);

  // A redirect to anything but http or https is refused.
  req.url = peer.Url("/elsewhere");
  EXPECT_THROW(client.Send(req), ConnectionError);
}

TEST(HttpClient, RejectsBadSettings) {
  HttpClientSettings s;
  s.max_retries = -1;
  EXPECT_THROW(HttpClient{s}, ValueError);
  // Made valid again, so that the zero timeout is the only reason left to refuse.
  s.max_retries = 0;
  s.timeout_seconds = 0;
  EXPECT_THROW(HttpClient{s}, ValueError);
}

}  // namespace
}  // namespace orvane::net
