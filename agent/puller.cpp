// The pull side: the periodic count of newer saves, and the pull run with its
// confirmation and conflict choices, verified downloads and backed-up writes.
#include "puller.hpp"

#include <functional>
#include <map>
#include <memory>

#include "client.hpp"
#include "config.hpp"
#include "crypto.hpp"
#include "files.hpp"
#include "game_guard.hpp"
#include "log.hpp"
#include "loop_state.hpp"
#include "os.hpp"
#include "pusher.hpp"
#include "saves.hpp"
#include "seams.hpp"
#include "settings.hpp"
#include "status_board.hpp"
#include "sync.hpp"
#include "text.hpp"

namespace vaultmere {

namespace {

// The client's download cap: a local file beyond it cannot be one the
// service handed out, and is not read whole to find out.
constexpr std::uint64_t kMaxLocalBytes = 32ull << 20;

// The service's own words from a 503, wherever a caller wrapped them.
std::string pullDisabledMessage(const Error& err) {
  const Error* e = &err;
  while (e != nullptr && e->kind() != ErrorKind::pull_disabled) e = e->cause();
  return displayText(e != nullptr ? e->message() : err.message(), 1000);
}

// At most the first 7 characters of a digest, as a log line shows it.
std::string shortSHA(const std::string& sha) { return displayText(sha.substr(0, 7)); }

const std::string kManifest(kManifestKey);
const std::string kPull(kPullKey);

// The periodic check's words; a run that leaves newer saves says it alike.
std::string newerStatus(int n) {
  return std::to_string(n) + " newer save(s) on server \u2014 use Pull latest now";
}

// Between two saves, whether a pull run may go on. Each save's exchanges run
// to their end, and every one may take a whole request timeout: a service
// that lists many saves and drips each one would otherwise hold the loop (no
// scan, no upload of the player's progress) for as many timeouts, and a
// switch to push or a stop would wait for all of them.
class RunGate {
 public:
  enum class Halt { none, stopping, push_mode, time };

  RunGate(const std::atomic<bool>& stopping, const Settings& settings,
          std::chrono::nanoseconds limit)
      : stopping_(stopping), settings_(settings), limit_(limit) {}

  // Whether the run stops here (and from now on).
  bool halted() {
    if (halt_ == Halt::none) {
      if (stopping_) {
        halt_ = Halt::stopping;
      } else if (!settings_.twoWay()) {
        halt_ = Halt::push_mode;
      } else if (held_ >= limit_) {
        halt_ = Halt::time;
      }
    }
    return halt_ != Halt::none;
  }
  // Whether the run goes on with `c`; once it stops, `c` and every later
  // candidate are left for the next run.
  bool reach(const candidate& c) {
    if (!halted()) return true;
    left_.push_back(c);
    return false;
  }
  // Runs one save's exchanges and counts their time. Dialogs are not run
  // through here: the user may take as long as they like.
  void timed(const std::function<void()>& exchanges) {
    const auto began = std::chrono::steady_clock::now();
    exchanges();
    held_ += std::chrono::steady_clock::now() - began;
  }

  [[nodiscard]] Halt halt() const { return halt_; }
  [[nodiscard]] const std::vector<candidate>& left() const { return left_; }
  // The limit as the log and the status show it: "60s".
  [[nodiscard]] std::string limitText() const {
    return formatG(std::chrono::duration<double>(limit_).count()) + "s";
  }
  // Why the run stopped, for the log.
  [[nodiscard]] std::string why() const {
    switch (halt_) {
      case Halt::stopping:
        return "as the agent stops";
      case Halt::push_mode:
        return "as sync mode was set to push-only";
      case Halt::time:
        return "after " + limitText() + " of transfers";
      case Halt::none:
        break;
    }
    return {};
  }

 private:
  const std::atomic<bool>& stopping_;
  const Settings& settings_;
  const std::chrono::nanoseconds limit_;
  std::chrono::steady_clock::duration held_{};
  Halt halt_ = Halt::none;
  std::vector<candidate> left_;
};

}  // namespace

Result<std::string> Puller::backupsDir() {
  auto dir = ConfigDir();
  if (!dir) return fail(dir.error());
  return joinPath(*dir, "backups");
}

bool Puller::twoWay() const { return ctx_.settings.twoWay(); }

std::optional<std::string> Puller::localSHA(const std::string& name) const {
  auto bytes = readFile(ctx_.loop.path(name), kMaxLocalBytes);
  if (!bytes) {
    // A file not there is the usual case. One that is there but cannot be
    // read stops what the run would do with it, and the log must say why.
    if (!bytes.error().is(ErrorKind::not_found)) {
      ctx_.loop.logOnce(
          std::string(kReadKeyPrefix) + name,
          displayText(name) + ": cannot read local file \u2014 " + errText(bytes.error()));
    }
    return std::nullopt;
  }
  return sha256Hex(*bytes);
}

bool Puller::guardAllowsWrite(TimePoint reference) {
  return GameGuard(ctx_.seams.gameRunning, ctx_.board).allowsWrite(ctx_.loop.folder(), reference);
}

LocalView Puller::localView() const {
  const std::string& dir = ctx_.loop.folder();
  LocalView view;
  // Each name is read and hashed once per view, however often the manifest
  // lists it: a reply that repeats one map file thousands of times would
  // otherwise hold the loop for as many reads.
  auto digests = std::make_shared<std::map<std::string, std::optional<std::string>>>();
  view.sha = [this, digests](const std::string& name) {
    auto [at, added] = digests->try_emplace(name);
    if (added) at->second = localSHA(name);
    return at->second;
  };
  // When the folder cannot say, it is taken to ignore case, as a Mac's
  // volumes do by default: that only leaves letter-case twins alone.
  auto ignores = folderIgnoresCase(dir);
  view.ignores_case = !ignores || *ignores;
  if (view.ignores_case) {
    if (auto folder = Folder::open(dir)) {
      if (auto names = folder->names()) view.names = std::move(*names);
    }
  }
  return view;
}

Result<Evaluation> Puller::evaluate() {
  auto manifest = ctx_.client.FetchManifest();
  if (!manifest) return fail(manifest.error());
  const bool map_sync = ctx_.settings.mapSyncEnabled();

  Evaluation ev = evaluateManifest(*manifest, localView(), ctx_.loop.synced(), map_sync);
  for (const PullNotice& n : ev.notices) ctx_.loop.logOnce(n.key, n.line);
  for (const auto& [name, sha] : ev.adopted) ctx_.loop.recordSynced(name, sha);
  std::set<std::string> newer;
  for (const candidate& c : ev.candidates) {
    if (c.decision != DecisionSidecarsOnly) newer.insert(c.filename);
  }
  ctx_.loop.noteEvaluated(ev.listed, std::move(newer));
  return ev;
}

void Puller::periodicSyncCheck() {
  StatusBoard& board = ctx_.board;
  if (board.paused() || !twoWay()) return;
  auto ev = evaluate();
  if (!twoWay()) return;
  if (!ev) {
    if (ev.error().is(ErrorKind::pull_disabled)) {
      ctx_.loop.logOnce(kPull, "Server pull is disabled: " + pullDisabledMessage(ev.error()));
      board.clearErr(kManifest);
      board.setNewer(0);
      return;
    }
    ctx_.loop.logOnce(kPull, "Could not check the server for newer saves: " + errText(ev.error()));
    board.setErr(kManifest, "Cannot reach server for pull");
    return;
  }
  board.clearErr(kManifest);
  const int n = newerCount(ev->candidates);
  board.setNewer(n);
  if (n >= 1) board.status(StateNormal, newerStatus(n));
}

std::optional<int> Puller::refreshNewer() {
  auto ev = evaluate();
  if (!ev || !twoWay()) return std::nullopt;
  const int n = newerCount(ev->candidates);
  ctx_.board.setNewer(n);
  return n;
}

void Puller::reportPullError(const Error& err) {
  StatusBoard& board = ctx_.board;
  if (err.is(ErrorKind::pull_disabled)) {
    ctx_.loop.logOnce(kPull, "Server pull is disabled: " + pullDisabledMessage(err));
    board.clearErr(kManifest);
    board.status(StateNormal, "Server pull disabled");
    board.setNewer(0);
    return;
  }
  ctx_.loop.logOnce(kPull, "Could not reach the server for pull: " + errText(err));
  board.setErr(kManifest, "Cannot reach server for pull");
}

void Puller::pruneFileErrs(const std::set<std::string>& listed) {
  ctx_.board.clearErrsFunc([&listed](const std::string& key) {
    if (key == kManifestKey) return false;
    std::string_view name = key;
    if (name.starts_with(kSidecarKeyPrefix)) name.remove_prefix(kSidecarKeyPrefix.size());
    return !listed.contains(std::string(name));
  });
}

void Puller::runPull() {
  if (!twoWay() || stopping_) return;
  StatusBoard& board = ctx_.board;
  const TransferSection section(board);

  auto ev = evaluate();
  // The user may switch to push while the manifest is on its way: the run
  // then ends without a word, so its report never overrides the switch's.
  if (!twoWay() || stopping_) return;
  if (!ev) {
    reportPullError(ev.error());
    return;
  }
  board.clearErr(kManifest);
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
    board.setNewer(0);
    if (ev->left_alone.empty()) {
      board.status(StateNormal, "Up to date with server");
    } else {
      // The log says which and why; the status must not claim they match.
      board.status(StateNormal, std::to_string(ev->left_alone.size()) +
                                    " save(s) on server left alone \u2014 see the log");
    }
    return;
  }

  const Seams& seams = ctx_.seams;
  const TimePoint start = seams.now();
  const std::uint64_t errors_shown = board.errorReportCount();
  RunGate gate(stopping_, ctx_.settings, seams.periods.pull_hold);

  if (gate.halted()) {
    // Nothing is asked once the run stops: an answer it could not act on
    // would be lost.
    for (const candidate& c : pulls) (void)gate.reach(c);
  } else if (!pulls.empty()) {
    const std::string names = candidateNames(pulls);
    auto yes = seams.confirmPull("Server has newer saves for: " + confirmationNames(pulls) +
                                 ".\n\nMake sure Diablo II: Resurrected is fully closed, then "
                                 "pull now?");
    if (!yes) {
      logLine("Pull confirmation dialog failed: " + errText(yes.error()));
    } else if (*yes) {
      for (const candidate& c : pulls) {
        if (gate.reach(c)) gate.timed([&] { applyCandidate(start, c); });
      }
    } else {
      ctx_.loop.logOnce(kPull, "Pull skipped by user for: " + displayText(names, 1000));
    }
  }

  for (const candidate& c : conflicts) {
    if (!gate.reach(c)) continue;
    auto choice = seams.resolveConflict(c.filename);
    if (!choice) {
      logLine("Conflict dialog failed for " + displayText(c.filename) + ": " +
              errText(choice.error()));
    } else if (*choice == ConflictKeepLocal) {
      gate.timed([&] { pushLocalNow(c); });
    } else if (*choice == ConflictUseServer) {
      gate.timed([&] { useServer(start, c); });
    } else {
      ctx_.loop.logOnce(c.filename, displayText(c.filename) + ": conflict skipped by user");
    }
  }

  for (const candidate& c : sidecars_only) {
    if (gate.reach(c)) gate.timed([&] { applySidecars(start, c); });
  }

  const RunGate::Halt halt = gate.halt();
  if (halt != RunGate::Halt::none) {
    ctx_.loop.logOnce(kPull, "Pull run stopped " + gate.why() + "; left for the next run: " +
                                 displayText(candidateNames(gate.left()), 1000));
  }
  // After a stop or a switch to push the run ends without another word: the
  // switch's report stands, and a stopping agent has nobody to tell.
  if (halt == RunGate::Halt::stopping || halt == RunGate::Halt::push_mode) return;

  const std::optional<int> newer = refreshNewer();
  if (!twoWay() || stopping_) return;
  if (halt == RunGate::Halt::time) {
    board.status(StateNormal, "Pull stopped after " + gate.limitText() + " \u2014 " +
                                  std::to_string(gate.left().size()) +
                                  " save(s) left for the next run");
  } else if (newer && *newer >= 1 && board.errorReportCount() == errors_shown) {
    // Whatever an earlier run left in the tooltip ("Up to date with server")
    // would contradict the count in the menu. A refusal or failure this run
    // showed stays in view instead: it says why the saves are still newer.
    board.status(StateNormal, newerStatus(*newer));
  }
}

bool Puller::unchangedSince(const std::string& name, const std::optional<std::string>& seen,
                            const std::optional<std::string>& now) {
  if (now == seen) return true;
  // The game or the player wrote it after the evaluation: replacing it now
  // would throw away a change nobody was asked about. The next run sees it
  // as the conflict it is.
  ctx_.loop.logOnce(name,
                    displayText(name) + ": changed on disk during the pull; left for the next run");
  return false;
}

void Puller::applyCandidate(TimePoint start, const candidate& c) {
  LoopState& loop = ctx_.loop;
  StatusBoard& board = ctx_.board;
  const std::string& n = c.filename;
  const std::string shown = displayText(n);
  auto aborted = [&](const Error& err) {
    loop.logOnce(n, shown + ": pull aborted \u2014 " + errText(err));
    board.setErr(n, shown + ": pull aborted");
  };

  if (!guardAllowsWrite(start)) return;
  board.noteTransfer();
  auto download = ctx_.client.Download(c.entry.DownloadPath);
  if (!download) {
    loop.logOnce(n, shown + ": download failed \u2014 " + errText(download.error()));
    board.setErr(n, shown + ": download failed");
    return;
  }
  auto verified =
      verifyPull(NameRule::save(), n, download->bytes, c.entry.SHA256, download->sha256_header);
  if (!verified) return aborted(verified.error());
  // The game may have started while the bytes were on their way. Asked
  // before the last look at the file, so that a save it wrote meanwhile is
  // seen there.
  if (!guardAllowsWrite(start)) return;
  if (!unchangedSince(n, c.local_sha, localSHA(n))) return;

  if (auto written = writePulled(n, *verified); !written) return aborted(written.error());
  // Only now, with the new content flushed and in place, does anything record it.
  loop.recordPulled(n, verified->sha, c.entry.SHA256);
  board.clearErr(n);
  loop.logOnce(n, shown + ": pulled from server (" + shortSHA(c.entry.SHA256) + ")");
  board.status(StateNormal, "Pulled " + shown);
  applySidecars(start, c);
}

Status Puller::writePulled(const std::string& key, const VerifiedPull& pulled) {
  auto backups = backupsDir();
  if (!backups) return wrapErr("backup of " + pulled.name + " failed", backups.error());
  WriteStep step = WriteStep::create;
  Status written = pullWrite(ctx_.loop.folder(), *backups, pulled, ctx_.seams.files, &step);
  if (written || step != WriteStep::sync_folder) return written;
  // Recorded as pulled: the file holds the new content, and recording the old
  // digest would offer it again or send it back as a local change.
  const Error& why =
      written.error().cause() != nullptr ? *written.error().cause() : written.error();
  ctx_.loop.logOnce(key, displayText(pulled.name) +
                             ": the new content is in place, but the saves folder could not be "
                             "flushed, so a power cut may still bring back the old one \u2014 " +
                             errText(why));
  return {};
}

void Puller::useServer(TimePoint start, const candidate& c) {
  LoopState& loop = ctx_.loop;
  StatusBoard& board = ctx_.board;
  const std::string& n = c.filename;
  const std::string shown = displayText(n);
  if (!guardAllowsWrite(start)) return;
  auto bytes = readFile(loop.path(n), kMaxLocalBytes);
  if (!bytes) {
    loop.logOnce(n, shown + ": cannot read local file to back up \u2014 " + errText(bytes.error()));
    board.setErr(n, shown + ": conflict aborted");
    return;
  }
  const std::string sha = sha256Hex(*bytes);
  // The copy kept on the service must be the one the user chose to replace.
  if (!unchangedSince(n, c.local_sha, sha)) return;
  board.noteTransfer();
  auto reply = ctx_.client.uploadSnapshot(n, *bytes, sha, false, ctx_.machine);
  if (!reply) {
    loop.logOnce(n, shown + ": backup upload failed \u2014 " + errText(reply.error()));
    board.setErr(n, shown + ": conflict aborted");
    return;
  }
  if (!reply->Error.empty()) {
    loop.logOnce(n, shown + ": backup upload rejected \u2014 " + displayText(reply->Error));
    board.setErr(n, shown + ": conflict aborted");
    return;
  }
  loop.logOnce(n, shown + ": local backed up to server, pulling server copy");
  applyCandidate(start, c);
}

void Puller::pushLocalNow(const candidate& c) {
  const std::string& n = c.filename;
  // The upload makes this copy the current save on every machine, so a file
  // the game is halfway through writing must never go.
  auto bytes = readFile(ctx_.loop.path(n), kMaxLocalBytes);
  Status complete = bytes ? checkComplete(n, *bytes) : fail(bytes.error());
  if (!complete) {
    ctx_.loop.logOnce(
        n, displayText(n) + ": cannot read local file to push \u2014 " + errText(complete.error()));
    ctx_.board.setErr(n, displayText(n) + ": push aborted");
    return;
  }
  if (pusher_.upload(n, *bytes, sha256Hex(*bytes))) ctx_.board.clearErr(n);
}

}  // namespace vaultmere
