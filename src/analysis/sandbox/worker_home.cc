#include "analysis/sandbox/worker_home.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "common/errors.h"

namespace orvane::analysis::sandbox {
namespace {

constexpr char kPrefix[] = "orvane-analysis-";
constexpr char kLockName[] = "owner.lock";

std::string Base() {
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

bool MakeIn(const std::string& base, std::string& path) {
  std::string pattern = base + "/" + kPrefix + "XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return false;
  path = buf.data();
  return true;
}

}  // namespace

int RemoveAbandonedWorkerHomes(const std::string& base) {
  DIR* dir = opendir(base.c_str());
  if (!dir) return 0;
  int removed = 0;
  const std::size_t prefix_len = std::strlen(kPrefix);
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, kPrefix, prefix_len) != 0) continue;
    std::string path = base + "/" + entry->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    int fd = open((path + "/" + kLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // Locked by a live host (this one included: a lock taken through
    // another open file conflicts too), or free because its host is gone.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
      if (!ec) ++removed;
    }
    close(fd);
  }
  closedir(dir);
  return removed;
}

WorkerHome MakeWorkerHome() {
  static std::once_flag swept;
  std::call_once(swept, [] { RemoveAbandonedWorkerHomes(Base()); });
  WorkerHome home;
  if (!MakeIn(Base(), home.path) && !MakeIn("/tmp", home.path))
    throw Error(std::string("cannot create the analysis worker's directory: ") + std::strerror(errno));
  home.lock_fd = open((home.path + "/" + kLockName).c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (home.lock_fd >= 0 && flock(home.lock_fd, LOCK_EX | LOCK_NB) != 0) {
    close(home.lock_fd);
    home.lock_fd = -1;
  }
  // Without its lock the folder is still usable; it is just not swept
  // should this host be killed.
  return home;
}

}  // namespace orvane::analysis::sandbox
