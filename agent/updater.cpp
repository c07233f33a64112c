/*
 * Drives updates on the loop's context. checkUpdate tests the running version, fetches the
 * manifest from a checked address, chooses the archive and compares versions, then records or
 * clears the offer on the status board. The scheduled check drops its result, the manual check
 * turns it into a notice or a confirmation, and runUpdate confirms the board's current offer.
 * confirmAndApply leads to applyOfferedUpdate, which reads the offer again, defers for
 * translocation or a running game, downloads and verifies, checks the game once more and hands
 * over to the installer.
 */
#include "updater.hpp"

#include "http.hpp"
#include "log.hpp"
#include "loop_state.hpp"
#include "seams.hpp"
#include "settings.hpp"
#include "startatlogin.hpp"
#include "status_board.hpp"
#include "text.hpp"
#include "update.hpp"

namespace vaultmere {

namespace {

// Every logOnce message in this file is passed this one key.
constexpr const char* kUpdateLogKey = "__update__";

}  // namespace

Updater::UpdateCheckResult Updater::checkUpdate() {
  const Seams& seams = ctx_.seams;
  const std::string& running = seams.currentVersion;
  // A running version parseSemver rejects ends the check with nothing to report, before any
  // network use.
  if (!parseSemver(running)) {
    ctx_.loop.logOnce(kUpdateLogKey, "Update check disabled (dev build)");
    return {};
  }
  const std::string& url = seams.updateURL;
  auto manifest = [&]() -> Result<UpdateManifest> {
    // The scheme check comes before any fetch; a rejected address is reported like a failed fetch.
    if (auto st = checkManifestURL(url); !st) return fail(st.error());
    return fetchUpdateManifest(url, *seams.updateHTTP);
  }();
  if (!manifest) {
    ctx_.loop.logOnce(kUpdateLogKey, "Update check failed: " + errText(manifest.error()));
    return {};
  }
  auto file = chooseArtifact(*manifest, seams.updatePlatform);
  // With no archive for this platform nothing is offered, even when the manifest is newer.
  if (!file) {
    ctx_.loop.logOnce(kUpdateLogKey, "Update manifest lists no artifact for this platform");
    return {};
  }
  const std::string& latest = manifest->Version;
  // Only a newer manifest version is offered; equal, older or uncomparable versions take the
  // up-to-date branch below.
  const VersionOrder order = compareSemver(latest, running);
  if (order.comparable && order.sign > 0) {
    logLine("Update check: found " + displayText(latest) + " (running " + running +
            ") \u2014 offering in the menu");
    // Stores the version with the chosen archive; runUpdate and applyOfferedUpdate read it back
    // from the board.
    ctx_.board.setUpdateOffer(latest, *file);
    return {UpdateCheck::offered, latest};
  }
  logLine("Update check: running " + running + ", latest is " + displayText(latest) +
          " \u2014 up to date");
  // Withdraws any offer an earlier check left on the board.
  ctx_.board.clearUpdateOffer();
  return {UpdateCheck::upToDate, latest};
}

void Updater::checkForUpdate() { (void)checkUpdate(); }

void Updater::runUpdate() {
  auto offer = ctx_.board.currentUpdateOffer();
  // Without an offer on the board the click does nothing.
  if (!offer) return;
  const std::string version = offer->version;
  confirmAndApply(version, [&] { return ctx_.seams.confirmUpdate(version); });
}

void Updater::runManualCheck() {
  const UpdateCheckResult check = checkUpdate();
  switch (check.outcome) {
    case UpdateCheck::upToDate:
      notify(ctx_.seams, "You're on the latest version (" + displayText(check.latest) + ").");
      return;
    case UpdateCheck::offered:
      // The manual check's dialog names both the found and the running version.
      confirmAndApply(check.latest, [&] {
        return ctx_.seams.confirmUpdateFound(check.latest, ctx_.seams.currentVersion);
      });
      return;
    // Covers a development build, a failed fetch and a missing archive alike; details are only in
    // the log.
    case UpdateCheck::nothing:
      notify(ctx_.seams, "Could not check for updates \u2014 see log.");
      return;
  }
}

void Updater::confirmAndApply(const std::string& version,
                              const std::function<Result<bool>()>& ask) {
  auto yes = ask();
  // A failed dialog is logged and nothing is installed.
  if (!yes) {
    logLine("Update confirmation dialog failed: " + yes.error().message());
    return;
  }
  if (*yes) {
    applyOfferedUpdate();
    return;
  }
  // A "no" leaves the offer on the board, so the menu entry still offers it.
  ctx_.loop.logOnce(kUpdateLogKey, "Update to " + displayText(version) + " postponed by user");
}

void Updater::applyOfferedUpdate() {
  const Seams& seams = ctx_.seams;
  StatusBoard& board = ctx_.board;
  LoopState& loop = ctx_.loop;
  // The offer is read again here, so what gets installed is whatever the board holds now.
  auto offer = board.currentUpdateOffer();
  if (!offer) return;
  const std::string version = displayText(offer->version);
  const UpdateFile& file = offer->file;

  // Each failure below ends the run: going on would install an archive
  // nobody vouched for.
  auto exec_path = seams.execPath();
  if (!exec_path) {
    loop.logOnce(kUpdateLogKey,
                 "Update aborted: cannot resolve executable path: " + errText(exec_path.error()));
    board.markUpdateFailed();
    return;
  }
  // Translocation defers without marking the update failed.
  if (isTranslocated(*exec_path)) {
    deferUpdateForTranslocation();
    return;
  }
  const std::string saves_dir = ctx_.settings.savesDir();
  // A running game defers before any download; the offer stays so the user can retry.
  if (auto [running, reason] = seams.gameRunning(saves_dir, seams.now()); running) {
    deferUpdateForGame(reason);
    return;
  }

  logLine("Downloading update " + version + " (" + displayText(file.Name) + ")\u2026");
  auto archive = [&]() -> Result<std::string> {
    // The archive address must be no weaker than the manifest's before anything is fetched.
    if (auto st = checkArtifactURL(file.URL, seams.updateURL); !st) return fail(st.error());
    return downloadArtifact(file.URL, *seams.updateHTTP);
  }();
  if (!archive) {
    loop.logOnce(kUpdateLogKey, "Update download failed: " + errText(archive.error()));
    board.markUpdateFailed();
    return;
  }
  // The digest comes from the manifest; a mismatch stops before the installer sees the bytes.
  if (auto st = checkSHA256(*archive, file.SHA256); !st) {
    loop.logOnce(kUpdateLogKey,
                 "Update checksum mismatch for " + version + ": " + errText(st.error()));
    board.markUpdateFailed();
    return;
  }
  // The download may have taken minutes.
  if (auto [running, reason] = seams.gameRunning(saves_dir, seams.now()); running) {
    deferUpdateForGame(reason);
    return;
  }

  logLine("Applying update " + version + "\u2026");
  // On success the installer starts the new copy and ends the process.
  if (auto st = seams.applyUpdate(*exec_path, file, *archive); !st) {
    loop.logOnce(kUpdateLogKey, "Update apply failed: " + errText(st.error()));
    // Reached only when the installer returns an error; success never comes back here.
    board.markUpdateFailed();
  }
}

// Deferrals only log and notify; the board and its offer are untouched.
void Updater::deferUpdateForGame(const std::string& reason) {
  logLine("Update deferred: " + reason + ".");
  notify(ctx_.seams,
         "Vaultmere can't update while Diablo II: Resurrected is running.\n\n"
         "Close the game, then choose Update again.");
}

void Updater::deferUpdateForTranslocation() {
  logLine(
      "Update deferred: the app is running from a translocated read-only location; move it to "
      "Applications and retry.");
  notify(ctx_.seams,
         "macOS is running this app from a temporary read-only location.\n\n"
         "Move Vaultmere Agent to your Applications folder with Finder, reopen it, and try the "
         "update again.");
}

}  // namespace vaultmere
