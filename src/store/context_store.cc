#include "store/context_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

ContextTexts& Texts() {
  static ContextTexts* texts = new ContextTexts();
  return *texts;
}

std::string OsError(const std::string& what, const std::string& path) {
  return what + " '" + path + "': " + std::strerror(errno);
}

}  // namespace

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
  try {
    Value parsed = ParseJson(buf.str());
    if (!parsed.is_map()) throw ValueError("the file does not hold a JSON object");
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

void WriteContextFile(const std::string& path, const Map& values) {
  std::string text = DumpJsonPythonStyle(Value(values));
  std::string tmp = path + ".tmp." + std::to_string(getpid());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw Error(OsError("cannot write", tmp));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string msg = OsError("cannot write", tmp);
      close(fd);
      unlink(tmp.c_str());
      throw Error(msg);
    }
    done += static_cast<std::size_t>(n);
  }
  if (fsync(fd) != 0 || close(fd) != 0) {
    std::string msg = OsError("cannot write", tmp);
    unlink(tmp.c_str());
    throw Error(msg);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    std::string msg = OsError("cannot replace", path);
    unlink(tmp.c_str());
    throw Error(msg);
  }
}

ContextTexts CurrentContext() {
  std::lock_guard lock(TextsMutex());
  return Texts();
}

void SetCurrentContext(ContextTexts texts) {
  std::lock_guard lock(TextsMutex());
  Texts() = std::move(texts);
}

}  // namespace orvane::store
