// The update offer's life on the watch loop: the scheduled and manual checks,
// the confirmation, the deferrals, the download with its checks, and the hand
// over to the installer.
#include "http.hpp"
#include "log.hpp"
#include "text.hpp"
#include "update.hpp"
#include "version.hpp"
#include "watcher.hpp"

namespace vaultmere {

namespace {

// All update messages in this file pass this one key to logOnce.
constexpr const char* kUpdateLogKey = "__update__";

std::string manifestURL(const Seams& seams) {
  // An empty updateURL seam falls back to the default manifest. The same URL is used to fetch the
  // manifest and as the reference that checkArtifactURL checks each artifact URL against.
  return seams.updateURL.empty() ? kDefaultUpdateManifestURL : seams.updateURL;
}

std::shared_ptr<const HttpClient> updateClient(const Seams& seams) {
  // Without an updateHTTP seam, the shared update client is used.
  return seams.updateHTTP ? seams.updateHTTP : sharedUpdateClient();
}

}  // namespace

std::string Watcher::buildVersion() const {
  // An empty currentVersion seam means the compiled-in Version string.
  return seams_.currentVersion.empty() ? std::string(Version) : seams_.currentVersion;
}

// There are four outcomes: the running version is no semver, the manifest fails, there is no
// artifact for this platform, or the versions are compared. Only the last one changes the board,
// by setting or clearing the offer.
Watcher::UpdateCheckResult Watcher::checkUpdate() {
  const std::string running = buildVersion();
  // A running version that is not semver counts as a dev build, so no request goes out.
  if (!parseSemver(running)) {
    logOnce(kUpdateLogKey, "Update check disabled (dev build)");
    return {};
  }
  const std::string url = manifestURL(seams_);
  // The URL check and the fetch are folded into one Result, so a refused URL and a failed fetch
  // share the error branch below.
  auto manifest = [&]() -> Result<UpdateManifest> {
    if (auto st = checkManifestURL(url); !st) return fail(st.error());
    return fetchUpdateManifest(url, *updateClient(seams_));
  }();
  if (!manifest) {
    logOnce(kUpdateLogKey, "Update check failed: " + errText(manifest.error()));
    return {};
  }
  auto file = chooseArtifact(*manifest);
  if (!file) {
    logOnce(kUpdateLogKey, "Update manifest lists no artifact for this platform");
    return {};
  }
  const std::string& latest = manifest->Version;
  const VersionOrder order = compareSemver(latest, running);
  // An offer is made only when the manifest version is comparable and strictly newer. For example,
  // latest 1.4.0 against running 1.3.2 gives sign > 0 and an offer. An equal, older or
  // incomparable version clears any earlier offer.
  if (order.comparable && order.sign > 0) {
    logLine("Update check: found " + displayText(latest) + " (running " + running +
            ") \u2014 offering in the menu");
    board_.setUpdateOffer(latest, *file);
    return {UpdateCheck::offered, latest};
  }
  logLine("Update check: running " + running + ", latest is " + displayText(latest) +
          " \u2014 up to date");
  board_.clearUpdateOffer();
  return {UpdateCheck::upToDate, latest};
}

// The scheduled check only needs the board update, so its result is dropped.
void Watcher::checkForUpdate() { (void)checkUpdate(); }

void Watcher::runUpdate() {
  // Nothing happens when the board holds no offer, for example after a later check found the agent
  // up to date.
  auto offer = board_.currentUpdateOffer();
  if (!offer) return;
  const std::string version = offer->version;
  confirmAndApply(version, [&] { return seams_.confirmUpdate(version); });
}

// The user is told the outcome in each case. The outcomes nothing and upToDate only notify, while
// offered goes straight to the confirmation.
void Watcher::runManualCheck() {
  const UpdateCheckResult check = checkUpdate();
  switch (check.outcome) {
    case UpdateCheck::upToDate:
      notify("You're on the latest version (" + displayText(check.latest) + ").");
      return;
    case UpdateCheck::offered:
      confirmAndApply(check.latest,
                      [&] { return seams_.confirmUpdateFound(check.latest, buildVersion()); });
      return;
    case UpdateCheck::nothing:
      notify("Could not check for updates \u2014 see log.");
      return;
  }
}

// A failed dialog is logged and a no is logged as postponed. Neither clears the offer, so the user
// can choose Update again later.
void Watcher::confirmAndApply(const std::string& version,
                              const std::function<Result<bool>()>& ask) {
  auto yes = ask();
  if (!yes) {
    logLine("Update confirmation dialog failed: " + yes.error().message());
    return;
  }
  if (*yes) {
    // applyOfferedUpdate reads the offer from the board again, not from `version`.
    applyOfferedUpdate();
    return;
  }
  logOnce(kUpdateLogKey, "Update to " + displayText(version) + " postponed by user");
}

void Watcher::applyOfferedUpdate() {
  auto offer = board_.currentUpdateOffer();
  if (!offer) return;
  const std::string version = displayText(offer->version);
  const UpdateFile& file = offer->file;

  // Each failure below ends the run: going on would install an archive
  // nobody vouched for.
  auto exec_path = resolveExecPath();
  if (!exec_path) {
    logOnce(kUpdateLogKey,
            "Update aborted: cannot resolve executable path: " + errText(exec_path.error()));
    board_.markUpdateFailed();
    return;
  }
  // macOS runs a quarantined app from a path containing /AppTranslocation/. Deferring leaves the
  // offer in place and does not mark it failed.
  if (exec_path->find("/AppTranslocation/") != std::string::npos) {
    deferUpdateForTranslocation();
    return;
  }
  const std::string saves_dir = settings_.savesDir();
  // The game check comes before the download, so no bandwidth is spent while the game is running.
  if (auto [running, reason] = seams_.gameRunning(saves_dir, seams_.now()); running) {
    deferUpdateForGame(reason);
    return;
  }

  logLine("Downloading update " + version + " (" + displayText(file.Name) + ")\u2026");
  auto archive = [&]() -> Result<std::string> {
    // The artifact URL is checked against the manifest URL before any byte is fetched.
    if (auto st = checkArtifactURL(file.URL, manifestURL(seams_)); !st) return fail(st.error());
    return downloadArtifact(file.URL, *updateClient(seams_));
  }();
  if (!archive) {
    logOnce(kUpdateLogKey, "Update download failed: " + errText(archive.error()));
    board_.markUpdateFailed();
    return;
  }
  // The digest is checked against the manifest's SHA256 before the archive goes anywhere near the
  // installer.
  if (auto st = checkSHA256(*archive, file.SHA256); !st) {
    logOnce(kUpdateLogKey,
            "Update checksum mismatch for " + version + ": " + errText(st.error()));
    board_.markUpdateFailed();
    return;
  }
  // The download may have taken minutes.
  if (auto [running, reason] = seams_.gameRunning(saves_dir, seams_.now()); running) {
    deferUpdateForGame(reason);
    return;
  }

  logLine("Applying update " + version + "\u2026");
  // On success the installer starts the new copy and ends the process.
  if (auto st = seams_.applyUpdate(*exec_path, file, *archive); !st) {
    logOnce(kUpdateLogKey, "Update apply failed: " + errText(st.error()));
    board_.markUpdateFailed();
  }
}

// Both deferrals only log and notify. The board is left untouched, so the same offer can be
// applied once the game is closed.
void Watcher::deferUpdateForGame(const std::string& reason) {
  logLine("Update deferred: " + reason + ".");
  notify(
      "Vaultmere can't update while Diablo II: Resurrected is running.\n\n"
      "Close the game, then choose Update again.");
}

void Watcher::deferUpdateForTranslocation() {
  logLine(
      "Update deferred: the app is running from a translocated read-only location; move it to "
      "Applications and retry.");
  notify(
      "macOS is running this app from a temporary read-only location.\n\n"
      "Move Vaultmere Agent to your Applications folder with Finder, reopen it, and try the "
      "update again.");
}

}  // namespace vaultmere
