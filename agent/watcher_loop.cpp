// The watch loop's own jobs: the start, the scan gate and the folder change.
#include <sys/stat.h>

#include <cerrno>

#include "files.hpp"
#include "http.hpp"
#include "log.hpp"
#include "text.hpp"
#include "watcher.hpp"

namespace vaultmere {

// Builds a fresh loop over this watcher's queues, with itself as the jobs, and blocks in run()
// until the queues are stopped.
void Watcher::Start() {
  WatchLoop loop(queues_, *this, seams_.periods);
  loop.run();
}

void Watcher::announce() {
  const double poll = PollInterval();
  const std::string dir = SavesDir();
  const std::string mode = SyncMode();
  // The log may be read by others: a password in the URL never reaches it.
  logLine("Watching directory: " + dir + " -> " + redactURL(URL()) + " (poll interval: " + formatFixed1(poll) +
          "s, mode: " + mode + ")");
  status(StateNormal, "Watching for changes");
}

// A paused watcher still lets the loop pass and serve requests; only the scan is skipped.
void Watcher::scanIfActive() {
  if (!Paused()) pusher_.scan();
}

// Returns false without logging for a blank path or one that cleans to the current folder, so
// repeating a request changes nothing.
bool Watcher::applyDirChange(const std::string& path) {
  const std::string trimmed(trimSpace(path));
  if (trimmed.empty()) return false;
  const std::string old_dir = SavesDir();
  if (cleanPath(trimmed) == cleanPath(old_dir)) return false;

  struct stat st {};
  // stat follows links, so a link to a directory is accepted; an unreachable path logs its errno
  // text and keeps the old folder.
  if (::stat(trimmed.c_str(), &st) != 0) {
    const Error err = Error::fromErrno("stat " + trimmed, errno);
    logLine("Ignoring saves folder change: " + quote(trimmed) +
            " is not an accessible directory: " + err.message());
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    logLine("Ignoring saves folder change: " + quote(trimmed) +
            " is not an accessible directory: <nil>");
    return false;
  }
  // Errors and the newer count describe the old folder, so both are reset once the switch is
  // stored and saved.
  settings_.setSavesDir(trimmed);
  loop_.changeFolder(trimmed);
  clearErrs();
  logLine("Saves folder changed: " + old_dir + " -> " + trimmed);
  persistConfig();
  setNewer(0);
  status(StateNormal, "Saves folder changed");
  return true;
}

}  // namespace vaultmere
