/*
 * Persists the context map in a JSON file and, separately, holds the process's current texts in
 * memory. Write and update both take WriterLock, inspect the present file, set an unusable one
 * aside and replace it through a temporary file. Readers take no lock, because the rename swaps
 * whole files. The current texts have their own mutex, and nothing here copies between them and
 * the file.
 */
#include "store/context_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/errors.h"
#include "common/json_text.h"

namespace orvane::store {
namespace {

std::mutex& TextsMutex() {
  static std::mutex mu;
  return mu;
}

// Callers hold TextsMutex while they use the reference. The object is never deleted, so it stays
// valid while other statics are destroyed at exit.
ContextTexts& Texts() {
  static ContextTexts* texts = new ContextTexts();
  return *texts;
}

std::string OsError(const std::string& what, const std::string& path, int err = errno) {
  return what + " '" + path + "': " + std::strerror(err);
}

// Writers of this process take the mutex first (flock would serialise
// threads too, as each opens its own description, but the mutex keeps the
// lock file's descriptors to one at a time); the flock then orders them
// against other processes. Released when the guard goes out of scope.
class WriterLock {
 public:
  explicit WriterLock(const std::string& path) : guard_(Mutex()) {
    std::string lock_path = path + ".lock";
    fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw Error(OsError("cannot lock", lock_path));
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // The reason is saved first because close may change errno. A constructor that throws gets
      // no destructor call, so the descriptor is closed by hand; guard_ is already built and
      // releases the mutex itself.
      int err = errno;
      close(fd_);
      throw Error(OsError("cannot lock", lock_path, err));
    }
  }
  ~WriterLock() { close(fd_); }  // closing the descriptor releases the flock
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  static std::mutex& Mutex() {
    static std::mutex mu;
    return mu;
  }
  // The destructor's body runs before members are destroyed, so the flock is released first and
  // the mutex after it.
  std::lock_guard<std::mutex> guard_;
  int fd_ = -1;
};

// The pid separates processes and the counter separates calls: the third call in process 42 gives
// "<path>.tmp.42.3".
std::string TemporaryName(const std::string& path) {
  static std::atomic<unsigned long> counter{0};
  return path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(++counter);
}

// Moves a file that is present but unusable out of the way, so the write
// that follows does not destroy what it held.
void KeepAside(const std::string& path) {
  std::string aside = path + ".malformed-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(getpid());
  if (rename(path.c_str(), aside.c_str()) != 0) throw Error(OsError("cannot move aside", path));
}

void KeepAsideIfUnusable(const std::string& path) {
  ContextFile current = ReadContextFile(path);
  if (current.source == ContextFile::Source::kUnusable) KeepAside(path);
}

// The caller must hold the WriterLock. Up to the final rename only the temporary file is touched,
// so a failure before it leaves the old file in place.
void WriteLocked(const std::string& path, const Map& values) {
  std::string text = DumpJsonPythonStyle(Value(values));
  std::string tmp = TemporaryName(path);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw Error(OsError("cannot write", tmp));
  auto fail = [&](const std::string& what, const std::string& name) {
    // The message is built before close and unlink, which may change errno.
    std::string msg = OsError(what, name);
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    throw Error(msg);
  };
  std::size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text: if 4096 of 10000 bytes go out, the next round starts
    // at offset 4096 and asks for the other 5904.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", tmp);
    }
    done += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so that the final name does not come to stand for contents that
  // have yet to reach the disk.
  if (fsync(fd) != 0) fail("cannot write", tmp);
  int closed = close(fd);
  fd = -1;  // closed (or failed to close): never closed twice
  if (closed != 0) fail("cannot write", tmp);
  if (rename(tmp.c_str(), path.c_str()) != 0) fail("cannot replace", path);
}

}  // namespace

ContextFile ParseContextText(std::string_view text) {
  ContextFile out;
  try {
    Value parsed = ParseJson(text);
    if (!parsed.is_map()) throw ValueError("the file does not hold a JSON object");
    // Only these two members are checked; others pass through and are kept. The map is moved out
    // after the checks, so an unusable result carries no values.
    for (const char* key : {kContextPromptKey, kCustomInstructionsKey}) {
      const Value* v = parsed.AsMap().Find(key);
      if (!v || !v->is_string())
        throw ValueError(std::string("the member \"") + key + "\" is missing or not a string");
    }
    out.source = ContextFile::Source::kFile;
    out.values = std::move(parsed.AsMap());
  } catch (const Error& e) {
    out.source = ContextFile::Source::kUnusable;
    out.problem = e.what();
  }
  return out;
}

ContextFile ReadContextFile(const std::string& path) {
  ContextFile out;
  if (access(path.c_str(), F_OK) != 0) return out;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    out.source = ContextFile::Source::kUnusable;
    out.problem = OsError("cannot read", path);
    return out;
  }
  std::stringstream buf;
  buf << in.rdbuf();
  return ParseContextText(buf.str());
}

void WriteContextFile(const std::string& path, const Map& values) {
  WriterLock lock(path);
  KeepAsideIfUnusable(path);
  WriteLocked(path, values);
}

Map UpdateContextFile(const std::string& path, const std::string& key, const Value& value,
                      const Map& fallback) {
  // Taken before the read, so no other writer that uses this lock can store a member between the
  // read and the replacement.
  WriterLock lock(path);
  ContextFile current = ReadContextFile(path);
  if (current.source == ContextFile::Source::kUnusable) KeepAside(path);
  Map values = current.source == ContextFile::Source::kFile ? std::move(current.values) : fallback;
  values.Set(key, value);
  WriteLocked(path, values);
  return values;
}

// Returns a copy, so the caller can go on using the texts after the mutex is released.
ContextTexts CurrentContext() {
  std::lock_guard lock(TextsMutex());
  return Texts();
}

void SetCurrentContext(ContextTexts texts) {
  std::lock_guard lock(TextsMutex());
  Texts() = std::move(texts);
}

}  // namespace orvane::store
