/*
 * Decides where the context map is stored and holds what the shared stores have in common.
 * OpenContextBackend passes the environment's settings to OpenContextBackendAt, which maps the
 * URL's scheme to a backend. The file backend keeps only a path and forwards to the context store
 * functions, which do their own locking. Redis and PostgreSQL inherit Write and Update, which both
 * become a callback run inside Transact.
 */
#include "store/context_backend.h"

#include <cstdlib>
#include <ctime>

#include <unistd.h>

#include "common/errors.h"

namespace orvane::store {
namespace {

class FileBackend : public ContextBackend {
 public:
  explicit FileBackend(std::string path) : path_(std::move(path)) {}
  ContextFile Read() override { return ReadContextFile(path_); }
  void Write(const Map& values) override { WriteContextFile(path_, values); }
  Map Update(const std::string& key, const Value& value, const Map& fallback) override {
    return UpdateContextFile(path_, key, value, fallback);
  }
  std::string Describe() const override { return path_; }

 private:
  std::string path_;
};

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// never scanned.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

std::unique_ptr<ContextBackend> OpenContextBackendAt(const std::string& url, const std::string& file_path,
                                                     const std::string& key) {
  if (url.empty()) return std::make_unique<FileBackend>(file_path);
  if (StartsWith(url, "redis://")) return MakeRedisContextBackend(url, key);
  if (StartsWith(url, "postgresql://") || StartsWith(url, "postgres://")) return MakePostgresContextBackend(url, key);
  // Only the scheme is named: the rest may hold a password.
  std::size_t sep = url.find("://");
  std::string which = sep == std::string::npos ? "" : ", not a " + url.substr(0, sep) + ":// one";
  throw ValueError(std::string(kContextUrlVariable) + " must be a redis:// or postgresql:// URL" + which);
}

std::unique_ptr<ContextBackend> OpenContextBackend(const std::string& file_path) {
  const char* url = std::getenv(kContextUrlVariable);
  const char* key = std::getenv(kContextKeyVariable);
  // A null pointer must not reach std::string, so an unset URL becomes an empty one, which selects
  // the file.
  return OpenContextBackendAt(url ? url : "", file_path, key && *key ? key : kDefaultContextKey);
}

void TransactionalContextBackend::Write(const Map& values) {
  Transact([&](ContextFile&) { return values; });
}

Map TransactionalContextBackend::Update(const std::string& key, const Value& value, const Map& fallback) {
  return Transact([&](ContextFile& current) {
    // Transact may run this again after a lost race, so fallback is copied, not changed; source is
    // left alone because Transact still reads it afterwards.
    Map values = current.source == ContextFile::Source::kFile ? std::move(current.values) : fallback;
    values.Set(key, value);
    return values;
  });
}

std::string TransactionalContextBackend::AsideName(const std::string& key) {
  return key + ":malformed-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(getpid());
}

}  // namespace orvane::store
