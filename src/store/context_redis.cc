// The context store in Redis: the JSON text under one key. Reads are one
// GET; writes are optimistic transactions (WATCH, GET, MULTI ... EXEC) that
// start again when another writer changed the key meanwhile, so a member
// update never drops what another writer stored.
#include <hiredis/hiredis.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "common/json_text.h"
#include "store/context_backend.h"

namespace orvane::store {
namespace {

struct RedisUrl {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string user, password;
  int db = 0;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "p%40ss" into "p@ss": 4 * 16 + 0 = 64, the code of '@'. A '%' without two hex digits after
// it, as in "%zz" or a trailing "%4", is copied unchanged.
std::string PercentDecode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

[[noreturn]] void BadUrl(const std::string& why) {
  throw ValueError(std::string(kContextUrlVariable) + " is not a usable redis:// URL: " + why);
}

// Nine digits at most keep std::stoi in range, since 999999999 fits an int. A sign, a space or an
// empty text is rejected before the conversion.
int ParseNumber(const std::string& s, const char* what, int max) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) BadUrl(what);
  int n = std::stoi(s);
  if (n > max) BadUrl(what);
  return n;
}

RedisUrl ParseRedisUrl(const std::string& url) {
  RedisUrl out;
  std::string rest = url.substr(std::string("redis://").size());
  std::size_t q = rest.find_first_of("?#");
  if (q != std::string::npos) rest.resize(q);
  std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos && slash + 1 < rest.size())
    out.db = ParseNumber(rest.substr(slash + 1), "the database must be a number", 1'000'000);
  // The last '@' ends the login part, so an unescaped '@' inside the password stays with the
  // password.
  std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    std::string info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t colon = info.find(':');
    if (colon == std::string::npos) {
      out.password = PercentDecode(info);  // redis://secret@host: the password alone
    } else {
      out.user = PercentDecode(info.substr(0, colon));
      out.password = PercentDecode(info.substr(colon + 1));
    }
  }
  std::string host = authority;
  // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:6380" has its ']' at
  // index 4, which gives host "::1" and leaves ":6380".
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.find(']');
    if (close == std::string::npos) BadUrl("unclosed [ in the host");
    out.host = host.substr(1, close - 1);
    std::string after = host.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') BadUrl("text after the host");
      out.port = ParseNumber(after.substr(1), "the port must be a number up to 65535", 65535);
    }
  } else {
    std::size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
      out.port = ParseNumber(host.substr(colon + 1), "the port must be a number up to 65535", 65535);
      host.resize(colon);
    }
    if (!host.empty()) out.host = host;
  }
  return out;
}

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;
struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};

class RedisBackend : public TransactionalContextBackend {
 public:
  RedisBackend(const std::string& url, std::string key) : url_(ParseRedisUrl(url)), key_(std::move(key)) {}

  std::string Describe() const override {
    return "redis://" + url_.host + ":" + std::to_string(url_.port) + "/" + std::to_string(url_.db) + " key " +
           key_;
  }

  ContextFile Read() override {
    Connect();
    Reply r = Command({"GET", key_});
    // A default ContextFile has source kMissing, so an absent key reads as an empty store and not
    // as an error.
    if (r->type == REDIS_REPLY_NIL) return {};
    return ParseContextText(Text(r.get()));
  }

 private:
  // Each pass reads the value afresh and calls change again, so change has to be repeatable. A
  // lost race is followed by a pause of 100 to 1000 microseconds: attempt 0 waits 100, attempt 9
  // waits 1000, attempt 10 starts at 100 again.
  Map Transact(const Change& change) override {
    Connect();
    for (int attempt = 0; attempt < kRedisUpdateAttempts; ++attempt) {
      // WATCH has to come before GET; a change made between the two in the other order would go
      // unnoticed and be overwritten.
      Command({"WATCH", key_});
      Reply got = Command({"GET", key_});
      ContextFile current;
      std::string old_text;
      if (got->type != REDIS_REPLY_NIL) {
        old_text = Text(got.get());
        current = ParseContextText(old_text);
      }
      Map values = change(current);
      std::string text = DumpJsonPythonStyle(Value(values));
      Command({"MULTI"});
      // The rename is queued in the same transaction as the SET and ahead of it, so the unusable
      // text has left the key before the new text is stored there.
      if (current.source == ContextFile::Source::kUnusable) {
        std::string aside = AsideName(key_);
        Command({"RENAME", key_, aside});
      }
      Command({"SET", key_, text});
      Reply done = Command({"EXEC"});
      // EXEC answers with an array when the transaction ran and with nil when the watched key had
      // changed. Errors of single queued commands sit inside the array, where Command's own check
      // does not see them, hence the loop.
      if (done->type == REDIS_REPLY_ARRAY) {
        for (std::size_t k = 0; k < done->elements; ++k)
          if (done->element[k]->type == REDIS_REPLY_ERROR) Fail("the write failed: " + Text(done->element[k]));
        return values;
      }
      // Another writer changed the key after WATCH: read and apply again.
      std::this_thread::sleep_for(std::chrono::microseconds(100 * (attempt % 10 + 1)));
    }
    Fail("gave up after " + std::to_string(kRedisUpdateAttempts) + " attempts against concurrent writers");
  }

  [[noreturn]] void Fail(const std::string& why) const {
    throw ConnectionError("context store " + Describe() + ": " + why);
  }

  // Uses the reply's length and not a terminator, so text with NUL bytes keeps its full size; a
  // reply without a string gives an empty one.
  static std::string Text(const redisReply* r) { return std::string(r->str ? r->str : "", r->str ? r->len : 0); }

  void Connect() {
    if (ctx_) return;
    timeval timeout{kContextConnectTimeoutSeconds, 0};
    ctx_.reset(redisConnectWithTimeout(url_.host.c_str(), url_.port, timeout));
    if (!ctx_) Fail("out of memory");
    if (ctx_->err) Fail(std::string("cannot connect: ") + ctx_->errstr);
    // The connect timeout covers only the connection itself; this sets the same limit for the
    // commands that follow.
    redisSetTimeout(ctx_.get(), timeout);
    // Authentication comes before SELECT, since a server that demands a login refuses other
    // commands until then. Without a user name the one-argument form of AUTH is sent.
    if (!url_.password.empty()) {
      if (url_.user.empty()) Command({"AUTH", url_.password});
      else Command({"AUTH", url_.user, url_.password});
    }
    if (url_.db != 0) Command({"SELECT", std::to_string(url_.db)});
  }

  // Sends one command (arguments as binary-safe strings) and returns its
  // reply; a transport failure or an error reply throws. Inside MULTI a
  // queued command answers QUEUED.
  Reply Command(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    void* raw = redisCommandArgv(ctx_.get(), static_cast<int>(args.size()), argv.data(), lens.data());
    if (!raw) {
      // The message belongs to the context, so it is copied before the reset. With ctx_ null
      // again, the next Connect opens a new connection and does not reuse the broken one.
      std::string why = ctx_->errstr;
      ctx_.reset();
      Fail("connection lost: " + why);
    }
    Reply r(static_cast<redisReply*>(raw));
    if (r->type == REDIS_REPLY_ERROR) {
      // The server's text never holds the password it was sent.
      std::string why = Text(r.get());
      if (args[0] == "AUTH") why = "authentication failed: " + why;
      Fail(why);
    }
    return r;
  }

  RedisUrl url_;
  std::string key_;
  // Null until the first Connect and again after a lost connection.
  std::unique_ptr<redisContext, ContextFree> ctx_;
};

}  // namespace

std::unique_ptr<ContextBackend> MakeRedisContextBackend(const std::string& url, const std::string& key) {
  return std::make_unique<RedisBackend>(url, key);
}

}  // namespace orvane::store
