// Where the context store lives. By default it is the JSON file beside the
// process (context_store.h); ORVANE_CONTEXT_URL names a shared store
// instead, so workers on several machines see one context:
//   redis://[[user]:password@]host[:port][/db]   one key holding the JSON text
//   postgresql://... (or postgres://...)         one row of a table
// Every backend offers the same operations with the same guarantees under
// concurrent writers from any number of threads and processes: a reader
// sees a whole stored map or none, a member update keeps every member other
// writers stored, and an unusable stored value is kept aside (renamed),
// never overwritten.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "store/context_store.h"

namespace orvane::store {

inline constexpr const char* kContextUrlVariable = "ORVANE_CONTEXT_URL";
// The store's name in a shared store: the Redis key, or the row of the
// PostgreSQL table, that holds it; ORVANE_CONTEXT_KEY overrides it, so
// several deployments can share one server. A value kept aside is stored
// under "<name>:malformed-<time>-<pid>".
inline constexpr const char* kContextKeyVariable = "ORVANE_CONTEXT_KEY";
inline constexpr const char* kDefaultContextKey = "orvaneai:context";
inline constexpr const char* kPostgresContextTable = "orvaneai_context";
// Attempts of one optimistic Redis update before it gives up (another
// writer changed the key between the read and the write every time).
inline constexpr int kRedisUpdateAttempts = 1000;
// Seconds to wait for a shared store's server to accept a connection.
inline constexpr int kContextConnectTimeoutSeconds = 10;

class ContextBackend {
 public:
  virtual ~ContextBackend() = default;
  // kMissing when nothing is stored, kUnusable with the reason for stored
  // text that is not a usable map.
  virtual ContextFile Read() = 0;
  // Replaces the stored map.
  virtual void Write(const Map& values) = 0;
  // Sets one member of the stored map (or of `fallback` when nothing usable
  // is stored); returns the map stored.
  virtual Map Update(const std::string& key, const Value& value, const Map& fallback) = 0;
  // Names the store for messages; never holds a password.
  virtual std::string Describe() const = 0;
};

// A shared store whose writes read, change and store the map as one atomic
// step (Transact: a transaction or an optimistic retry); Write and Update
// are both that step.
class TransactionalContextBackend : public ContextBackend {
 public:
  void Write(const Map& values) override;
  Map Update(const std::string& key, const Value& value, const Map& fallback) override;

 protected:
  using Change = std::function<Map(ContextFile& current)>;
  // Reads the stored map, stores change(current) (keeping an unusable
  // stored value aside under AsideName), returns what it stored.
  virtual Map Transact(const Change& change) = 0;
  // The name a malformed stored value is kept under.
  static std::string AsideName(const std::string& key);
};

// The backend ORVANE_CONTEXT_URL names (under ORVANE_CONTEXT_KEY), or the
// file at file_path when it is unset or empty. Throws ValueError for a URL
// of another scheme. Shared stores connect on first use, once per backend.
std::unique_ptr<ContextBackend> OpenContextBackend(const std::string& file_path);
std::unique_ptr<ContextBackend> OpenContextBackendAt(const std::string& url, const std::string& file_path,
                                                     const std::string& key = kDefaultContextKey);

// Internal constructors, one per backend file.
std::unique_ptr<ContextBackend> MakeRedisContextBackend(const std::string& url, const std::string& key);
std::unique_ptr<ContextBackend> MakePostgresContextBackend(const std::string& url, const std::string& key);

}  // namespace orvane::store
