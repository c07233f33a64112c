// The pull side: the periodic count of newer saves, and the pull run with its
// confirmation, conflict choices, verified downloads and backed-up writes.
#include <fcntl.h>

#include "config.hpp"
#include "crypto.hpp"
#include "files.hpp"
#include "log.hpp"
#include "os.hpp"
#include "sync.hpp"
#include "text.hpp"
#include "watcher.hpp"

namespace vaultmere {

namespace {

// The client's download cap: a local file beyond it cannot be one the
// service handed out, and is not read whole to find out.
constexpr std::uint64_t kMaxLocalBytes = 32ull << 20;

constexpr const char* kManifestKey = "__manifest__";
constexpr const char* kPullKey = "__pull__";
constexpr const char* kSidecarPrefix = "__sidecar__";

// The service's own words from a 503, wherever a caller wrapped them.
std::string pullDisabledMessage(const Error& err) {
  const Error* e = &err;
  while (e != nullptr && e->kind() != ErrorKind::pull_disabled) e = e->cause();
  return displayText(e != nullptr ? e->message() : err.message(), 1000);
}

// At most the first 7 characters of a digest, as a log line shows it.
std::string shortSHA(const std::string& sha) { return displayText(sha.substr(0, 7)); }

// The scan's format check for the kind the name says.
Status checkComplete(const std::string& name, std::string_view bytes) {
  const auto dot = name.rfind('.');
  const std::string_view ext = std::string_view(name).substr(dot == std::string::npos ? 0 : dot);
  if (equalFoldAscii(ext, ".d2s")) {
    if (validCharacter(bytes)) return {};
    return fail("not a complete character save");
  }
  if (equalFoldAscii(ext, ".d2i") && validStash(bytes)) return {};
  return fail("not a complete shared stash");
}

}  // namespace

std::string Watcher::savePath(const std::string& name) const { return joinPath(SavesDir(), name); }

std::optional<std::string> Watcher::localSHA(const std::string& name) const {
  auto bytes = readFile(savePath(name), kMaxLocalBytes);
  if (!bytes) return std::nullopt;
  return sha256Hex(*bytes);
}

Result<std::string> Watcher::backupsDir() {
  auto dir = ConfigDir();
  if (!dir) return fail(dir.error());
  return joinPath(*dir, "backups");
}

Result<Evaluation> Watcher::evaluate() {
  auto manifest = client_->FetchManifest();
  if (!manifest) return fail(manifest.error());
  const bool map_sync = MapSyncEnabled();
  const std::string dir = SavesDir();

  LocalView view;
  view.sha = [this](const std::string& name) { return localSHA(name); };
  // When the folder cannot say, it is taken to ignore case, as a Mac's
  // volumes do by default: that only leaves letter-case twins alone.
  auto ignores = folderIgnoresCase(dir);
  view.ignores_case = !ignores || *ignores;
  if (view.ignores_case) {
    if (auto folder = Folder::open(dir)) {
      if (auto names = folder->names()) view.names = std::move(*names);
    }
  }

  Evaluation ev = evaluateManifest(*manifest, view, loop_.syncState.files(), map_sync);
  for (const PullNotice& n : ev.notices) logOnce(n.key, n.line);
  for (const auto& [name, sha] : ev.adopted) recordSync(name, sha);
  return ev;
}

void Watcher::periodicSyncCheck() {
  if (Paused() || !twoWay()) return;
  auto ev = evaluate();
  if (!twoWay()) return;
  if (!ev) {
    if (ev.error().is(ErrorKind::pull_disabled)) {
      logOnce(kPullKey, "Server pull is disabled: " + pullDisabledMessage(ev.error()));
      clearErr(kManifestKey);
      setNewer(0);
      return;
    }
    logOnce(kPullKey, "Could not check the server for newer saves: " + errText(ev.error()));
    setErr(kManifestKey, "Cannot reach server for pull");
    return;
  }
  clearErr(kManifestKey);
  const int n = newerCount(ev->candidates);
  setNewer(n);
  if (n >= 1) {
    status(StateNormal, std::to_string(n) + " newer save(s) on server \u2014 use Pull latest now");
  }
}

void Watcher::refreshNewer() {
  auto ev = evaluate();
  if (ev && twoWay()) setNewer(newerCount(ev->candidates));
}

void Watcher::reportPullError(const Error& err) {
  if (err.is(ErrorKind::pull_disabled)) {
    logOnce(kPullKey, "Server pull is disabled: " + pullDisabledMessage(err));
    clearErr(kManifestKey);
    status(StateNormal, "Server pull disabled");
    setNewer(0);
    return;
  }
  logOnce(kPullKey, "Could not reach the server for pull: " + errText(err));
  setErr(kManifestKey, "Cannot reach server for pull");
}

void Watcher::pruneFileErrs(const std::set<std::string>& listed) {
  clearErrsFunc([&listed](const std::string& key) {
    if (key == kManifestKey) return false;
    std::string_view name = key;
    if (name.starts_with(kSidecarPrefix))
      name.remove_prefix(std::string_view(kSidecarPrefix).size());
    return !listed.contains(std::string(name));
  });
}

void Watcher::runPull() {
  if (!twoWay()) return;
  const TransferSection section(board_);

  auto ev = evaluate();
  // The user may switch to push while the manifest is on its way: the run
  // then ends without a word, so its report never overrides the switch's.
  if (!twoWay()) return;
  if (!ev) {
    reportPullError(ev.error());
    return;
  }
  clearErr(kManifestKey);
  pruneFileErrs(ev->listed);

  std::vector<candidate> pulls, conflicts, sidecars_only;
  for (candidate& c : ev->candidates) {
    switch (c.decision) {
      case DecisionConflict:
        conflicts.push_back(std::move(c));
        break;
      case DecisionSidecarsOnly:
        sidecars_only.push_back(std::move(c));
        break;
      default:
        pulls.push_back(std::move(c));
        break;
    }
  }
  if (pulls.empty() && conflicts.empty() && sidecars_only.empty()) {
    setNewer(0);
    status(StateNormal, "Up to date with server");
    return;
  }

  const TimePoint start = seams_.now();
  if (!pulls.empty()) {
    const std::string names = candidateNames(pulls);
    auto yes = seams_.confirmPull("Server has newer saves for: " + names +
                                  ".\n\nMake sure Diablo II: Resurrected is fully closed, then "
                                  "pull now?");
    if (!yes) {
      logLine("Pull confirmation dialog failed: " + errText(yes.error()));
    } else if (*yes) {
      for (const candidate& c : pulls) applyCandidate(start, c);
    } else {
      logOnce(kPullKey, "Pull skipped by user for: " + displayText(names, 1000));
    }
  }

  for (const candidate& c : conflicts) {
    auto choice = seams_.resolveConflict(c.filename);
    if (!choice) {
      logLine("Conflict dialog failed for " + displayText(c.filename) + ": " +
              errText(choice.error()));
    } else if (*choice == ConflictKeepLocal) {
      pushLocalNow(c);
    } else if (*choice == ConflictUseServer) {
      useServer(start, c);
    } else {
      logOnce(c.filename, displayText(c.filename) + ": conflict skipped by user");
    }
  }

  for (const candidate& c : sidecars_only) applySidecars(start, c);

  refreshNewer();
}

bool Watcher::unchangedSince(const std::string& name, const std::optional<std::string>& seen,
                             const std::optional<std::string>& now) {
  if (now == seen) return true;
  // The game or the player wrote it after the evaluation: replacing it now
  // would throw away a change nobody was asked about. The next run sees it
  // as the conflict it is.
  logOnce(name, displayText(name) + ": changed on disk during the pull; left for the next run");
  return false;
}

void Watcher::applyCandidate(TimePoint start, const candidate& c) {
  const std::string& n = c.filename;
  const std::string shown = displayText(n);
  if (!guardAllowsWrite(start)) return;
  noteTransfer();
  auto download = client_->Download(c.entry.DownloadPath);
  if (!download) {
    logOnce(n, shown + ": download failed \u2014 " + errText(download.error()));
    setErr(n, shown + ": download failed");
    return;
  }
  if (!unchangedSince(n, c.local_sha, localSHA(n))) return;

  auto backups = backupsDir();
  Status written = backups ? pullWrite(SavesDir(), *backups, n, download->bytes, c.entry.SHA256,
                                       download->sha256_header)
                           : wrapErr("backup of " + n + " failed", backups.error());
  if (!written) {
    logOnce(n, shown + ": pull aborted \u2014 " + errText(written.error()));
    setErr(n, shown + ": pull aborted");
    return;
  }
  // Only now, with the new content flushed and in place, does anything record it.
  recordPulled(n, sha256Hex(download->bytes), c.entry.SHA256);
  clearErr(n);
  logOnce(n, shown + ": pulled from server (" + shortSHA(c.entry.SHA256) + ")");
  status(StateNormal, "Pulled " + shown);
  applySidecars(start, c);
}

void Watcher::useServer(TimePoint start, const candidate& c) {
  const std::string& n = c.filename;
  const std::string shown = displayText(n);
  if (!guardAllowsWrite(start)) return;
  auto bytes = readFile(savePath(n), kMaxLocalBytes);
  if (!bytes) {
    logOnce(n, shown + ": cannot read local file to back up \u2014 " + errText(bytes.error()));
    setErr(n, shown + ": conflict aborted");
    return;
  }
  const std::string sha = sha256Hex(*bytes);
  // The copy kept on the service must be the one the user chose to replace.
  if (!unchangedSince(n, c.local_sha, sha)) return;
  noteTransfer();
  auto reply = client_->uploadSnapshot(n, *bytes, sha, false, Machine());
  if (!reply) {
    logOnce(n, shown + ": backup upload failed \u2014 " + errText(reply.error()));
    setErr(n, shown + ": conflict aborted");
    return;
  }
  if (!reply->Error.empty()) {
    logOnce(n, shown + ": backup upload rejected \u2014 " + displayText(reply->Error));
    setErr(n, shown + ": conflict aborted");
    return;
  }
  logOnce(n, shown + ": local backed up to server, pulling server copy");
  applyCandidate(start, c);
}

void Watcher::pushLocalNow(const candidate& c) {
  const std::string& n = c.filename;
  const std::string path = savePath(n);
  // The upload makes this copy the current save on every machine, so a file
  // the game is halfway through writing must never go.
  auto bytes = readFile(path, kMaxLocalBytes);
  Status complete = bytes ? checkComplete(n, *bytes) : fail(bytes.error());
  if (!complete) {
    logOnce(
        n, displayText(n) + ": cannot read local file to push \u2014 " + errText(complete.error()));
    setErr(n, displayText(n) + ": push aborted");
    return;
  }
  const std::string sha = sha256Hex(*bytes);
  upload(n, path, *bytes, sha);
  if (auto it = loop_.Uploaded.find(path); it != loop_.Uploaded.end() && it->second == sha) {
    clearErr(n);
  }
}

void Watcher::recordPulled(const std::string& name, const std::string& written_sha,
                           const std::string& service_sha) {
  const std::string path = savePath(name);
  if (auto info = fileStatusAt(AT_FDCWD, path)) {
    loop_.Pending[path] = FileStat{info->mtime_ns, info->size};
  }
  // The scan compares with its own lower-case hash of the file: the
  // service's spelling of the digest here would send the file straight back.
  loop_.Uploaded[path] = written_sha;
  recordSync(name, service_sha);
}

}  // namespace vaultmere
