#pragma once

#include <string>

namespace orvane::analysis::sandbox {

// The private folder an analysis worker gets (its HOME and TMPDIR, where
// runs keep their temporary folders), made in the host's TMPDIR.
//
// The folder is removed when its worker is shut down. A host that is killed
// cannot do that, so each folder holds a lock file, locked for as long as
// the host that made it lives (the lock goes with the process, however it
// ends). The first folder a process makes also removes the folders of that
// kind whose lock nobody holds any more: abandoned by hosts that are gone.
struct WorkerHome {
  std::string path;
  int lock_fd = -1;  // held while the folder is in use; close after removing it
};

// Throws orvane::Error when no folder can be made.
WorkerHome MakeWorkerHome();

// Removes the abandoned worker folders in `base` (those with a lock file
// that can be locked), owned by this user. Folders without a lock file are
// left alone. Returns how many were removed.
int RemoveAbandonedWorkerHomes(const std::string& base);

}  // namespace orvane::analysis::sandbox
