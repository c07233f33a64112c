// The pull run, the periodic check and the map-sidecar pull against the
// stand-in service over real HTTP, with a real saves folder and the dialogs
// and game test replaced by answers the test gives.
#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>

#include "crypto.hpp"
#include "platform_darwin.hpp"
#include "stub_commands.hpp"
#include "sync_state.hpp"
#include "text.hpp"
#include "watcher_fixture.hpp"

namespace vaultmere::testing {
namespace {

void pull(Workers& w) { w.puller.runPull(); }
void check(Workers& w) { w.puller.periodicSyncCheck(); }

const std::string kOld = makeCharacter(100, 'o');
const std::string kNew = makeCharacter(100, 'n');
const std::string kMine = makeCharacter(100, 'm');

class PullRunTest : public WatcherFixture {
 protected:
  void SetUp() override {
    WatcherFixture::SetUp();
    config_->SyncMode = "two_way";
    seams_.confirmPull = [this](const std::string& text) -> Result<bool> {
      confirmations_.push_back(text);
      if (on_confirm_) on_confirm_();
      if (confirm_answer_ < 0) return fail("dialog canceled or failed", ErrorKind::cancelled);
      return confirm_answer_ == 1;
    };
    seams_.resolveConflict = [this](const std::string& name) -> Result<ConflictChoice> {
      conflicts_asked_.push_back(name);
      if (conflict_answer_ < 0) return fail("dialog canceled or failed", ErrorKind::cancelled);
      return static_cast<ConflictChoice>(conflict_answer_);
    };
    seams_.gameRunning = [this](const std::string&, std::chrono::system_clock::time_point) {
      ++guard_asks_;
      if (on_guard_) on_guard_();
      const bool started = game_starts_at_ask_ > 0 && guard_asks_ >= game_starts_at_ask_;
      return std::pair<bool, std::string>{game_running_ || started, "a test says so"};
    };
  }

  // Hero.d2s last synced as kOld, now kNew on the service.
  void heroNewer() {
    writeFile(save("Hero.d2s"), kOld);
    recorded({{"Hero.d2s", sha256Hex(kOld)}});
    serverHas("Hero.d2s", kNew);
  }
  // And Clash.d2s changed on both sides without a record.
  void heroNewerAndClash() {
    heroNewer();
    clash();
  }
  void clash() {
    writeFile(save("Clash.d2s"), kMine);
    serverHas("Clash.d2s", makeCharacter(100, 'c'));
  }
  // Hero0.d2s, Hero1.d2s, ... last synced as kOld, each kNew on the service;
  // their names in the manifest's order.
  std::vector<std::string> manyNewer(int count) {
    std::vector<std::string> names;
    std::map<std::string, std::string> synced;
    for (int i = 0; i < count; ++i) {
      names.push_back("Hero" + std::to_string(i) + ".d2s");
      writeFile(save(names.back()), kOld);
      synced[names.back()] = sha256Hex(kOld);
      serverHas(names.back(), kNew);
    }
    recorded(synced);
    return names;
  }

  // The service's manifest is replaced by one with these lists' members.
  void serveManifest(const std::string& characters, const std::string& stashes) {
    server_->addFault(
        {.method = "GET",
         .path_prefix = "/api/v1/sync",
         .status = 200,
         .body = R"({"characters":[)" + characters + R"(],"shared_stashes":[)" + stashes + "]}"});
  }
  static std::string heroEntry(const std::string& sha) {
    return R"({"filename":"Hero.d2s","sha256":")" + sha +
           R"(","download_path":"/api/v1/saves/Hero.d2s/download"})";
  }

  // A new service, saves folder and sync state for the next case of a table;
  // the home folder stays the fixture's.
  void freshCase(const std::string& tag) {
    workers_.reset();
    server_->stop();
    devserver::Options opts;
    opts.data_dir = tmp_.file("server-" + tag);
    opts.token = "test-token";
    server_ = std::make_unique<devserver::Server>(opts);
    ASSERT_TRUE(server_->start());
    config_->URL = server_->baseUrl();
    client_ = std::make_shared<Client>(
        config_->URL, config_->Token,
        std::make_shared<HttpClient>(HttpOptions{std::chrono::seconds(15)}));
    saves_ = tmp_.file("saves-" + tag);
    config_->SavesDir = saves_;
    std::filesystem::create_directories(saves_);
    std::filesystem::remove_all(home_ + "/.config/vaultmere-agent");
    confirmations_.clear();
    conflicts_asked_.clear();
    reports_.clear();
  }

  // Another machine makes `bytes` the service's current copy of `name`.
  void serverHas(const std::string& name, const std::string& bytes) {
    auto reply = client_->uploadSnapshot(name, bytes, sha256Hex(bytes), std::nullopt, "other-pc");
    ASSERT_TRUE(reply && reply->Error.empty());
  }
  void serverSidecars(const std::string& character,
                      const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<SidecarFile> sent;
    for (const auto& [name, bytes] : files) {
      sent.push_back({name, sha256Hex(bytes), base64Encode(bytes)});
    }
    auto reply = client_->UploadSidecars(character, sent, "other-pc");
    ASSERT_TRUE(reply && reply->Error.empty());
  }
  // The service's current copy of a save, and of a character's map file.
  std::string serverCopy(const std::string& name) const {
    auto dl = client_->Download("/api/v1/saves/" + name + "/download");
    return dl ? dl->bytes : "(download failed: " + dl.error().message() + ")";
  }
  std::string serverMap(const std::string& character, const std::string& name) const {
    auto reply = client_->DownloadSidecars("/api/v1/characters/" + character + "/sidecars");
    if (!reply) return "(download failed: " + reply.error().message() + ")";
    for (const SidecarFile& f : reply->Files) {
      if (f.Filename == name) return base64Decode(f.RawBase64).value_or("(not base64)");
    }
    return "(not listed)";
  }
  // What the sync state file says now.
  void recorded(const std::map<std::string, std::string>& files) {
    const std::string dir = home_ + "/.config/vaultmere-agent";
    std::filesystem::create_directories(dir);
    writeFile(dir + "/sync_state.json", encodeSyncState(files));
  }
  std::map<std::string, std::string> state() const {
    return LoadSyncState(home_ + "/.config/vaultmere-agent/sync_state.json").files();
  }
  std::string backup(const std::string& name) const {
    return readFileOrEmpty(home_ + "/.config/vaultmere-agent/backups/" + name);
  }
  std::string local(const std::string& name) const { return readFileOrEmpty(save(name)); }
  int requestsTo(const std::string& prefix) const {
    int n = 0;
    for (const auto& r : server_->requests()) n += r.path.starts_with(prefix);
    return n;
  }

  // The snapshots this machine sent, in order, as "Hero.d2s mine" with the
  // test's name for the content, and " (not current)" for a copy sent with
  // "set_current": false.
  std::vector<std::string> sentHere(const std::map<std::string, std::string>& names) const {
    std::vector<std::string> out;
    for (const auto& r : uploads()) {
      const auto body = nlohmann::json::parse(r.body, nullptr, /*allow_exceptions=*/false);
      if (!body.is_object() || body.value("source_machine", "") != "test-machine") continue;
      std::string line = body.value("filename", "?") + " ";
      const auto named = names.find(body.value("sha256", ""));
      line += named == names.end() ? "(unnamed content)" : named->second;
      if (body.contains("set_current"))
        line += body["set_current"] == false ? " (not current)" : " (current)";
      out.push_back(line);
    }
    return out;
  }
  std::string serviceCopy(const std::string& name) const {
    auto dl = client_->Download("/api/v1/saves/" + name + "/download");
    return dl ? dl->bytes : "(download failed)";
  }

  // The last status or newer report; activity comes and goes around every run.
  std::string lastReport() const {
    auto all = reports_.all();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (!it->starts_with("activity")) return *it;
    }
    return "";
  }

  std::vector<std::string> confirmations_;
  std::vector<std::string> conflicts_asked_;
  int confirm_answer_ = 1;   // 1 yes, 0 no, -1 the dialog fails
  int conflict_answer_ = 0;  // a ConflictChoice, or -1 for a failing dialog
  bool game_running_ = false;
  // The game starts before this ask of the game test (1 the first; 0 never).
  int game_starts_at_ask_ = 0;
  int guard_asks_ = 0;
  std::function<void()> on_confirm_;
  // Called at each ask of the game test, after `guard_asks_` is counted.
  std::function<void()> on_guard_;
};

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

TEST_F(PullRunTest, NewerSavesComeDownAfterOneConfirmationVerifiedAndBackedUp) {
  heroNewerAndClash();
  const std::string stash = makeStash({64, 100});
  serverHas("Shared.d2i", stash);

  Workers& w = workers();
  pull(w);
  EXPECT_EQ(confirmations_, std::vector<std::string>{
                                "Server has newer saves for: Hero.d2s, Shared.d2i.\n\nMake sure "
                                "Diablo II: Resurrected is fully closed, then pull now?"});
  EXPECT_EQ(conflicts_asked_, std::vector<std::string>{"Clash.d2s"});
  EXPECT_EQ(local("Hero.d2s"), kNew);
  EXPECT_EQ(backup("Hero.d2s"), kOld);
  EXPECT_EQ(local("Shared.d2i"), stash);
  EXPECT_FALSE(fileExists(home_ + "/.config/vaultmere-agent/backups/Shared.d2i"));
  EXPECT_EQ(local("Clash.d2s"), kMine);
  EXPECT_EQ(state(), (std::map<std::string, std::string>{{"Hero.d2s", sha256Hex(kNew)},
                                                         {"Shared.d2i", sha256Hex(stash)}}));
  EXPECT_TRUE(log_.contains("Hero.d2s: pulled from server (" + sha256Hex(kNew).substr(0, 7) + ")"));
  EXPECT_EQ(log_.count("Clash.d2s: conflict skipped by user"), 1);
  // The conflict is still newer after the run, and the status says so.
  EXPECT_EQ(reports_.count("newer 1"), 1);
  EXPECT_EQ(lastReport(), "status 0 1 newer save(s) on server \u2014 use Pull latest now");

  // Nothing pulled is sent back.
  server_->clearRequests();
  scan(w);
  scan(w);
  // Only the conflicting local save, kept on the service without becoming
  // current until a pull settles the conflict.
  EXPECT_EQ(sentHere({{sha256Hex(kMine), "mine"}}),
            std::vector<std::string>{"Clash.d2s mine (not current)"});
}

TEST_F(PullRunTest, RefusedOrFailedConfirmationWritesNothingAndStillAsksConflicts) {
  for (int answer : {0, -1}) {
    SCOPED_TRACE(answer);
    freshCase(std::to_string(answer));
    heroNewerAndClash();
    confirm_answer_ = answer;
    pull(workers());
    EXPECT_EQ(confirmations_.size(), 1u);
    EXPECT_EQ(conflicts_asked_, std::vector<std::string>{"Clash.d2s"});
    EXPECT_EQ(local("Hero.d2s"), kOld);
    EXPECT_FALSE(fileExists(home_ + "/.config/vaultmere-agent/backups/Hero.d2s"));
  }
  EXPECT_EQ(log_.count("Pull skipped by user for: Hero.d2s"), 1);
  EXPECT_EQ(log_.count("Pull confirmation dialog failed: dialog canceled or failed"), 1);
}

TEST_F(PullRunTest, ConflictAnswers) {
  const std::string theirs = makeCharacter(100, 't');
  struct Case {
    const char* name;
    int answer;
    std::string mine;
    std::optional<devserver::Fault> fault;
    // Afterwards: the local file, the service's current copy, a report made.
    std::string local_after, server_after, report;
    std::string log_line;
  };
  const std::string truncated = kMine.substr(0, 60);
  const Case cases[] = {
      {"skip", 0, kMine, {}, kMine, theirs, "newer 1", "Clash.d2s: conflict skipped by user"},
      {"unknown answer is skip",
       7,
       kMine,
       {},
       kMine,
       theirs,
       "newer 1",
       "Clash.d2s: conflict skipped by user"},
      {"keep local",
       1,
       kMine,
       {},
       kMine,
       kMine,
       "status 0 Synced Clash.d2s",
       "Clash.d2s: stored (Clash lvl 109)"},
      {"keep local refuses an incomplete save",
       1,
       truncated,
       {},
       truncated,
       theirs,
       "status 2 Clash.d2s: push aborted",
       "Clash.d2s: cannot read local file to push \u2014 not a complete character save"},
      {"use server",
       2,
       kMine,
       {},
       theirs,
       theirs,
       "status 0 Pulled Clash.d2s",
       "Clash.d2s: local backed up to server, pulling server copy"},
      {"use server, backup refused", 2, kMine,
       devserver::Fault{.method = "POST",
                        .path_prefix = "/api/v1/snapshots",
                        .status = 413,
                        .body = R"({"error":"too big"})"},
       kMine, theirs, "status 2 Clash.d2s: conflict aborted",
       "Clash.d2s: backup upload rejected \u2014 HTTP 413 - too big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase(c.name);
    writeFile(save("Clash.d2s"), c.mine);
    serverHas("Clash.d2s", theirs);
    conflict_answer_ = c.answer;
    if (c.fault) server_->addFault(*c.fault);
    pull(workers());
    server_->clearFaults();
    EXPECT_EQ(confirmations_.size(), 0u);
    EXPECT_EQ(local("Clash.d2s"), c.local_after);
    auto dl = client_->Download("/api/v1/saves/Clash.d2s/download");
    ASSERT_TRUE(dl);
    EXPECT_EQ(dl->bytes, c.server_after);
    EXPECT_EQ(reports_.count(c.report), 1) << ::testing::PrintToString(reports_.all());
    EXPECT_TRUE(log_.contains(c.log_line)) << c.log_line;
  }
}

TEST_F(PullRunTest, BytesThatDoNotMatchADigestNeverReplaceTheSave) {
  struct Case {
    const char* name;
    std::string manifest_sha;  // "" for the service's own manifest
    std::optional<std::string> header;
  };
  const Case cases[] = {
      {"wrong header", "", std::string(64, '0')},
      {"wrong manifest digest", std::string(64, 'f'), std::nullopt},
      {"no manifest digest, no header", "-", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase(c.name);
    heroNewer();
    server_->setDownloadSha256("Hero.d2s", c.header);
    if (!c.manifest_sha.empty()) {
      const std::string sha = c.manifest_sha == "-" ? "" : c.manifest_sha;
      serveManifest(heroEntry(sha), "");
    }
    pull(workers());
    EXPECT_EQ(local("Hero.d2s"), kOld);
    EXPECT_FALSE(fileExists(home_ + "/.config/vaultmere-agent/backups/Hero.d2s"));
    EXPECT_EQ(reports_.count("status 2 Hero.d2s: pull aborted"), 1);
    EXPECT_EQ(state().at("Hero.d2s"), sha256Hex(kOld));
  }
}

TEST_F(PullRunTest, AnUpperCaseManifestDigestIsNotSentBackOrPulledAgain) {
  heroNewer();
  std::string upper = sha256Hex(kNew);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  serveManifest(heroEntry(upper), "");
  Workers& w = workers();
  pull(w);
  ASSERT_EQ(local("Hero.d2s"), kNew);
  EXPECT_EQ(state().at("Hero.d2s"), upper);
  server_->clearRequests();
  scan(w);
  scan(w);
  pull(w);
  EXPECT_TRUE(uploads().empty());
  EXPECT_EQ(requestsTo("/api/v1/saves/"), 0);
  EXPECT_EQ(backup("Hero.d2s"), kOld);
}

TEST_F(PullRunTest, ASaveChangedDuringThePullIsLeftForTheNextRun) {
  heroNewer();
  // The game saves while the confirmation waits.
  on_confirm_ = [&] { writeFile(save("Hero.d2s"), kMine); };
  pull(workers());
  EXPECT_EQ(local("Hero.d2s"), kMine);
  EXPECT_EQ(log_.count("Hero.d2s: changed on disk during the pull; left for the next run"), 1);
  EXPECT_EQ(state().at("Hero.d2s"), sha256Hex(kOld));
  on_confirm_ = nullptr;
  pull(workers());
  EXPECT_EQ(conflicts_asked_, std::vector<std::string>{"Hero.d2s"});
}

// A machine whose pull did not replace its old save must not make that save
// current again: the service's newer copy (another machine's progress) would
// be offered to every machine as older than the old one. Each case runs the
// stopped pull and two scans, then restarts (nothing uploaded in memory any
// more) and scans twice again.
TEST_F(PullRunTest, ASaveThePullDidNotReplaceIsNotSentBackAsCurrent) {
  const std::map<std::string, std::string> names = {{sha256Hex(kOld), "old"},
                                                    {sha256Hex(kNew), "new"}};
  struct Case {
    const char* name;
    std::function<void()> stop;  // what keeps the pull from replacing the old save
    std::vector<std::string> sent;
    std::string service_after;
    const char* mode = "two_way";
    bool service_lists = true;
  };
  const Case cases[] = {
      {"confirmation refused", [&] { confirm_answer_ = 0; }, {}, kNew},
      {"the game is running", [&] { game_running_ = true; }, {}, kNew},
      {"download digest does not match",
       [&] { server_->setDownloadSha256("Hero.d2s", std::string(64, '0')); },
       {},
       kNew},
      {"pull switched off", [&] { server_->setPullDisabled(true, "maintenance"); }, {}, kNew},
      // Push mode pulls nothing and sends every save after each start, as always.
      {"push mode", [] {}, {"Hero.d2s old", "Hero.d2s old"}, kOld, "push"},
      // Nothing there to undo: a save the service does not list goes up,
      // once the service was asked.
      {"the service does not list it", [] {}, {"Hero.d2s old"}, kOld, "two_way", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase(c.name);
    config_->SyncMode = c.mode;
    writeFile(save("Hero.d2s"), kOld);
    recorded({{"Hero.d2s", sha256Hex(kOld)}});
    if (c.service_lists) serverHas("Hero.d2s", kNew);
    c.stop();
    Workers& w = workers();
    pull(w);
    scan(w);
    scan(w);
    workers_.reset();
    Workers& again = workers();
    scan(again);
    scan(again);
    EXPECT_EQ(sentHere(names), c.sent);
    EXPECT_EQ(local("Hero.d2s"), kOld);
    server_->setPullDisabled(false);
    server_->clearDownloadSha256();
    EXPECT_EQ(serviceCopy("Hero.d2s"), c.service_after);
    confirm_answer_ = 1;
    game_running_ = false;
  }
}

// The player changes a save after the evaluation found the service's copy
// newer: the change goes up, once per content, as a copy that does not become
// current, until a pull settles which copy wins; after that the scan sends
// changes as current again.
TEST_F(PullRunTest, ALocalChangeWhileTheServiceIsNewerGoesUpOnlyAsACopyThatIsNotCurrent) {
  const std::string mine2 = makeCharacter(100, 'M');
  const std::string later = makeCharacter(100, 'L');
  const std::map<std::string, std::string> names = {
      {sha256Hex(kMine), "mine"}, {sha256Hex(mine2), "mine2"}, {sha256Hex(later), "later"}};
  auto backedUp = [](const std::string& bytes) {
    return "Hero.d2s: local copy backed up to server, not made current (" +
           sha256Hex(bytes).substr(0, 7) + ") \u2014 the server has a newer copy; pull to choose";
  };
  struct Case {
    const char* name;
    ConflictChoice answer;
    std::string local_after, service_after;
  };
  const Case cases[] = {
      {"keep local", ConflictKeepLocal, mine2, mine2},
      {"use server", ConflictUseServer, kNew, kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase(c.name);
    const int logged_mine = log_.count(backedUp(kMine));
    const int logged_mine2 = log_.count(backedUp(mine2));
    heroNewer();
    confirm_answer_ = 0;
    Workers& w = workers();
    pull(w);
    writeFile(save("Hero.d2s"), kMine);
    scan(w);
    scan(w);
    scan(w);
    EXPECT_EQ(sentHere(names), std::vector<std::string>{"Hero.d2s mine (not current)"});
    EXPECT_EQ(serviceCopy("Hero.d2s"), kNew);
    EXPECT_EQ(log_.count(backedUp(kMine)), logged_mine + 1);
    EXPECT_EQ(lastReport(), "status 0 Backed up Hero.d2s \u2014 the server has a newer copy");
    EXPECT_EQ(state().at("Hero.d2s"), sha256Hex(kOld));

    // Another change, after a restart, with the service's copy refused again
    // (now a conflict).
    writeFile(save("Hero.d2s"), mine2);
    workers_.reset();
    Workers& again = workers();
    scan(again);
    conflict_answer_ = ConflictSkip;
    pull(again);
    scan(again);
    scan(again);
    EXPECT_EQ(sentHere(names), (std::vector<std::string>{"Hero.d2s mine (not current)",
                                                         "Hero.d2s mine2 (not current)"}));
    EXPECT_EQ(log_.count(backedUp(mine2)), logged_mine2 + 1);
    EXPECT_EQ(serviceCopy("Hero.d2s"), kNew);

    // The pull settles it.
    conflict_answer_ = c.answer;
    pull(again);
    EXPECT_EQ(local("Hero.d2s"), c.local_after);
    EXPECT_EQ(serviceCopy("Hero.d2s"), c.service_after);
    EXPECT_EQ(state().at("Hero.d2s"), sha256Hex(c.local_after));

    // From now on a change here is the newest copy.
    server_->clearRequests();
    writeFile(save("Hero.d2s"), later);
    scan(again);
    scan(again);
    EXPECT_EQ(sentHere(names), std::vector<std::string>{"Hero.d2s later"});
    EXPECT_EQ(serviceCopy("Hero.d2s"), later);
    confirm_answer_ = 1;
    conflict_answer_ = 0;
  }
}

TEST_F(PullRunTest, GameRunningRefusesEveryWrite) {
  heroNewerAndClash();
  game_running_ = true;
  conflict_answer_ = ConflictUseServer;
  Workers& w = workers();
  check(w);
  EXPECT_EQ(lastReport(), "status 0 2 newer save(s) on server \u2014 use Pull latest now");
  pull(w);
  EXPECT_EQ(local("Hero.d2s"), kOld);
  EXPECT_EQ(local("Clash.d2s"), kMine);
  EXPECT_EQ(log_.count("Refusing to write: a test says so. Close Diablo II: Resurrected and try "
                       "again."),
            2);
  EXPECT_EQ(reports_.count("newer 2"), 1);  // reported once, unchanged after the run
  EXPECT_EQ(requestsTo("/api/v1/saves/"), 0);
  EXPECT_EQ(uploads().size(), 2u);  // only the test's own two
}

TEST_F(PullRunTest, AGameStartedDuringTheDownloadKeepsItsFiles) {
  const std::string refused =
      "Refusing to write: a test says so. Close Diablo II: Resurrected and try again.";
  struct Case {
    const char* name;
    bool map;  // a map file on its own, else a save
  };
  for (const Case& c : {Case{"save", false}, Case{"map file", true}}) {
    SCOPED_TRACE(c.name);
    freshCase(c.name);
    const int refusals = log_.count(refused);
    config_->SyncMapFiles = c.map;
    if (c.map) {
      writeFile(save("Sync.d2s"), kOld);
      writeFile(save("Sync.map"), "mine");
      recorded({{"Sync.d2s", sha256Hex(kOld)}});
      serverHas("Sync.d2s", kOld);
      serverSidecars("Sync", {{"Sync.map", "theirs"}});
    } else {
      heroNewer();
    }
    // The first ask, before the download, finds no game; the next one does.
    guard_asks_ = 0;
    game_starts_at_ask_ = 2;
    pull(workers());
    game_starts_at_ask_ = 0;
    EXPECT_EQ(guard_asks_, 2);
    const std::string file = c.map ? "Sync.map" : "Hero.d2s";
    EXPECT_EQ(requestsTo(c.map ? "/api/v1/characters/" : "/api/v1/saves/"), c.map ? 2 : 1);
    EXPECT_EQ(local(file), c.map ? "mine" : kOld);
    EXPECT_FALSE(fileExists(home_ + "/.config/vaultmere-agent/backups/" + file));
    if (c.map) {
      EXPECT_FALSE(state().contains(file));
    } else {
      EXPECT_EQ(state().at(file), sha256Hex(kOld));
    }
    EXPECT_EQ(log_.count(refused), refusals + 1);
    EXPECT_EQ(reports_.count("status 2 Game open \u2014 write refused"), 1)
        << ::testing::PrintToString(reports_.all());
  }
}

TEST_F(PullRunTest, AFolderFlushFailingAfterTheRenameStillRecordsThePull) {
  config_->SyncMapFiles = true;
  heroNewer();
  writeFile(save("Hero.map"), "old map");
  serverSidecars("Hero", {{"Hero.map", "new map"}});
  // Every flush of the saves folder fails; files and the backups folder flush.
  const std::string folder = cleanPath(saves_);
  seams_.files.sync = [folder](int fd, const std::string& name) -> Status {
    if (cleanPath(name) == folder) return fail(Error::fromErrno("sync " + name, EIO));
    return systemFileOps().sync(fd, name);
  };
  Workers& w = workers();
  pull(w);
  EXPECT_EQ(local("Hero.d2s"), kNew);
  EXPECT_EQ(local("Hero.map"), "new map");
  EXPECT_EQ(backup("Hero.d2s"), kOld);
  EXPECT_EQ(state().at("Hero.d2s"), sha256Hex(kNew));
  EXPECT_EQ(state().at("Hero.map"), sha256Hex("new map"));
  const std::string flush =
      ": the new content is in place, but the saves folder could not be "
      "flushed, so a power cut may still bring back the old one \u2014 "
      "sync " +
      folder + ": Input/output error";
  EXPECT_EQ(log_.count("Hero.d2s" + flush), 1);
  EXPECT_EQ(log_.count("Hero.map" + flush), 1);
  EXPECT_TRUE(log_.contains("Hero.d2s: pulled from server (" + sha256Hex(kNew).substr(0, 7) + ")"));
  EXPECT_EQ(reports_.count("status 2 Hero.d2s: pull aborted"), 0);
  EXPECT_EQ(reports_.count("status 0 Pulled Hero.d2s"), 1);

  // Recorded as pulled: nothing is offered again or sent back.
  server_->clearRequests();
  scan(w);
  pull(w);
  EXPECT_TRUE(uploads().empty());
  EXPECT_EQ(requestsTo("/api/v1/saves/"), 0);
  EXPECT_EQ(confirmations_.size(), 1u);
}

TEST_F(PullRunTest, ANewBackupsFolderIsFlushedIntoTheAgentsFolder) {
  heroNewer();
  std::vector<std::string> flushed;
  seams_.files.sync = [&flushed](int fd, const std::string& name) -> Status {
    flushed.push_back(cleanPath(name));
    return systemFileOps().sync(fd, name);
  };
  Workers& w = workers();
  pull(w);
  ASSERT_EQ(backup("Hero.d2s"), kOld);
  const std::string agent_dir = cleanPath(home_ + "/.config/vaultmere-agent");
  const auto at = std::ranges::find(flushed, agent_dir);
  ASSERT_NE(at, flushed.end()) << ::testing::PrintToString(flushed);
  // Before the backup is written into it.
  EXPECT_GT(std::ranges::find(flushed, agent_dir + "/backups") - at, 0);

  // An existing folder is not flushed again.
  flushed.clear();
  serverHas("Hero.d2s", kMine);
  pull(w);
  ASSERT_EQ(backup("Hero.d2s"), kNew);
  EXPECT_EQ(std::ranges::count(flushed, agent_dir), 0);
}

#ifdef __linux__
TEST_F(PullRunTest, AMapFileListedThousandsOfTimesIsReadOnce) {
  config_->SyncMapFiles = true;
  writeFile(save("Sync.d2s"), kOld);
  recorded({{"Sync.d2s", sha256Hex(kOld)}});
  serverHas("Sync.d2s", kOld);
  serverSidecars("Sync", {{"Sync.map", "theirs"}});
  std::string listing;
  for (int i = 0; i < 3000; ++i) {
    listing += std::string(i == 0 ? "" : ",") + R"({"filename":"Sync.map","sha256":")" +
               sha256Hex("theirs") + R"("})";
  }
  serveManifest(R"({"filename":"Sync.d2s","sha256":")" + sha256Hex(kOld) +
                    R"(","download_path":"/api/v1/saves/Sync.d2s/download","sidecars":[)" +
                    listing + R"(],"sidecars_download_path":"/api/v1/characters/Sync/sidecars"})",
                "");
  // Opens of the map file, as the kernel reports them. Closes are watched
  // too: the kernel merges an event into an identical one still unread.
  auto opens = [&](const std::function<void()>& run) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_GE(::inotify_add_watch(fd, saves_.c_str(), IN_OPEN | IN_CLOSE), 0);
    run();
    int n = 0;
    alignas(inotify_event) char buf[1 << 16];
    for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        n += (ev->mask & IN_OPEN) != 0 && ev->len > 0 && std::string(ev->name) == "Sync.map";
        p += sizeof(inotify_event) + ev->len;
      }
    }
    ::close(fd);
    return n;
  };
  Workers& w = workers();
  struct Case {
    const char* name;
    std::string local;  // the map file's content before the run
    bool pull;          // a pull run, else the periodic check
  };
  // The pull first: the check that finds the same map adopts the service's
  // digest, after which "mine" would be a change made here, kept.
  const Case cases[] = {{"other map, pulled", "mine", true},
                        {"same map, checked", "theirs", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(save("Sync.map"), c.local);
    const int n = opens([&] { c.pull ? pull(w) : check(w); });
    EXPECT_EQ(local("Sync.map"), "theirs");
    // A pull's two evaluations (before and after), the map pull's
    // comparison, its last look before the write and the backup: a few, never
    // once per listing.
    EXPECT_LE(n, 5);
  }
}
#endif

TEST_F(PullRunTest, ServiceFailuresAreReportedAndLoggedOnce) {
  Workers& w = workers();
  server_->addFault({.method = "GET", .path_prefix = "/api/v1/sync", .status = 500, .body = "{}"});
  pull(w);
  pull(w);
  check(w);
  EXPECT_EQ(lastReport(), "status 2 Cannot reach server for pull");
  int lines = 0;
  for (const auto& l : log_.lines())
    lines += l.starts_with("Could not reach the server for pull: ");
  EXPECT_EQ(lines, 1);

  server_->clearFaults();
  server_->setPullDisabled(true, "maintenance");
  pull(w);
  // The earlier error is gone, so the text is shown as it is.
  EXPECT_EQ(lastReport(), "status 0 Server pull disabled");
  EXPECT_EQ(log_.count("Server pull is disabled: maintenance"), 1);

  server_->setPullDisabled(false);
  pull(w);
  EXPECT_EQ(lastReport(), "status 0 Up to date with server");
}

TEST_F(PullRunTest, PeriodicCheckCountsAndOnlyPullPrunes) {
  heroNewerAndClash();
  serverHas("New.d2s", kNew);
  Workers& w = workers();
  w.board.setErr("Gone.d2s", "Gone.d2s: pull aborted");
  check(w);
  EXPECT_EQ(reports_.count("newer 3"), 1);
  // The registered error takes the count's place in the status.
  EXPECT_EQ(lastReport(), "status 2 Gone.d2s: pull aborted");

  confirm_answer_ = 0;
  pull(w);
  EXPECT_EQ(reports_.count("status 0 Watching for changes"), 1);

  // Paused or push: no request at all.
  server_->clearRequests();
  w.board.setPaused(true);
  check(w);
  w.board.setPaused(false);
  w.settings.setSyncMode("push");
  check(w);
  pull(w);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(PullRunTest, MapSidecarsComeDownWithTheirCharacterAndOnTheirOwn) {
  config_->SyncMapFiles = true;
  writeFile(save("Hero.d2s"), kOld);
  writeFile(save("Hero.map"), "old map");
  writeFile(save("Sync.d2s"), kOld);
  recorded({{"Hero.d2s", sha256Hex(kOld)}, {"Sync.d2s", sha256Hex(kOld)}});
  serverHas("Hero.d2s", kNew);
  serverHas("Sync.d2s", kOld);
  serverSidecars("Hero", {{"Hero.map", "new map"}, {"Hero.ma0", "ma0"}});
  serverSidecars("Sync", {{"Sync.map", "sync map"}});

  Workers& w = workers();
  check(w);
  EXPECT_EQ(lastReport(), "status 0 1 newer save(s) on server \u2014 use Pull latest now");
  pull(w);
  EXPECT_EQ(local("Hero.d2s"), kNew);
  EXPECT_EQ(local("Hero.map"), "new map");
  EXPECT_EQ(backup("Hero.map"), "old map");
  EXPECT_EQ(local("Hero.ma0"), "ma0");
  EXPECT_EQ(local("Sync.map"), "sync map");
  EXPECT_EQ(state().at("Sync.map"), sha256Hex("sync map"));
  EXPECT_TRUE(log_.contains("Sync.map: map sidecar pulled from server (" +
                            sha256Hex("sync map").substr(0, 7) + ")"));

  // Nothing pulled goes back up, and nothing differs any more.
  server_->clearRequests();
  scan(w);
  scan(w);
  pull(w);
  // (Sync.d2s, unchanged since it was last synced, is not sent either.)
  for (const auto& r : server_->requests()) {
    EXPECT_NE(r.method, "PUT") << r.path;
    EXPECT_EQ(r.body.find("Hero"), std::string::npos) << r.path;
  }
  EXPECT_EQ(lastReport(), "status 0 Up to date with server");
}

TEST_F(PullRunTest, AMapFileChangedHereIsNotPulledAndGoesUpWithTheNextPush) {
  struct Case {
    const char* name;
    bool restart;          // the agent restarts between the failed push and the pull
    bool service_changed;  // another machine sends its own map file meanwhile
  };
  const Case cases[] = {{"the push still queued", false, false},
                        {"the queue lost in a restart", true, false},
                        {"changed on the service too", true, true}};
  const std::string kept =
      "Hero.map: map sidecar changed locally \u2014 not pulled, queued for upload";
  const devserver::Fault push_fails{
      .method = "PUT", .path_prefix = "/api/v1/characters/", .status = 500, .body = "{}"};
  int tag = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase("map-" + std::to_string(tag++));
    config_->SyncMapFiles = true;
    writeFile(save("Hero.d2s"), kOld);
    writeFile(save("Hero.map"), "map 1");
    serverHas("Hero.d2s", kOld);
    serverSidecars("Hero", {{"Hero.map", "map 1"}});
    recorded({{"Hero.d2s", sha256Hex(kOld)}, {"Hero.map", sha256Hex("map 1")}});
    Workers* w = &workers();

    // A session here: the save goes up, its map file's push is refused.
    writeFile(save("Hero.d2s"), kMine);
    writeFile(save("Hero.map"), "map 2");
    server_->addFault(push_fails);
    scan(*w);
    scan(*w);
    ASSERT_EQ(serverCopy("Hero.d2s"), kMine);
    ASSERT_TRUE(log_.contains("Hero: map sidecar upload rejected"));
    if (c.service_changed) {
      server_->clearFaults();
      serverSidecars("Hero", {{"Hero.map", "their map"}});
      server_->addFault(push_fails);
    }
    if (c.restart) {
      workers_.reset();
      w = &workers();
    }

    const int logged = log_.count(kept);
    server_->clearRequests();
    pull(*w);
    pull(*w);
    EXPECT_EQ(local("Hero.map"), "map 2");
    EXPECT_EQ(backup("Hero.map"), "");
    EXPECT_EQ(state().at("Hero.map"), sha256Hex("map 1"));
    EXPECT_EQ(log_.count(kept), logged + 1);
    EXPECT_EQ(requestsTo("/api/v1/characters/"), 0) << "nothing downloaded or sent";

    // The next scan sends it, whatever happened to the save meanwhile.
    server_->clearFaults();
    scan(*w);
    EXPECT_EQ(serverMap("Hero", "Hero.map"), "map 2");
    EXPECT_EQ(state().at("Hero.map"), sha256Hex("map 2"));
    pull(*w);
    EXPECT_EQ(lastReport(), "status 0 Up to date with server");
  }
}

TEST_F(PullRunTest, MapSidecarFailuresLeaveTheLocalFiles) {
  config_->SyncMapFiles = true;
  writeFile(save("Sync.d2s"), kOld);
  writeFile(save("Sync.map"), "mine");
  recorded({{"Sync.d2s", sha256Hex(kOld)}});
  serverHas("Sync.d2s", kOld);
  serverSidecars("Sync", {{"Sync.map", "theirs"}});
  Workers& w = workers();

  game_running_ = true;
  pull(w);
  EXPECT_EQ(local("Sync.map"), "mine");
  EXPECT_EQ(requestsTo("/api/v1/characters/"), 1);  // the test's own upload

  game_running_ = false;
  server_->addFault(
      {.method = "GET", .path_prefix = "/api/v1/characters/", .status = 500, .body = "{}"});
  pull(w);
  EXPECT_EQ(local("Sync.map"), "mine");
  EXPECT_EQ(lastReport(), "status 2 Sync.d2s: map sidecar download failed");
  EXPECT_TRUE(log_.contains("Sync.d2s: sidecar download failed \u2014 "));
  server_->clearFaults();

  // A body whose digest is not the listed one.
  server_->addFault({.method = "GET",
                     .path_prefix = "/api/v1/characters/",
                     .status = 200,
                     .body = R"({"files":[{"filename":"Sync.map","sha256":"","raw_base64":")" +
                             base64Encode("forged") + R"("}]})"});
  pull(w);
  EXPECT_EQ(local("Sync.map"), "mine");
  EXPECT_TRUE(log_.contains("Sync.map: sha mismatch for Sync.map: got " + sha256Hex("forged")));
  // Single files only log; the character's error goes at the end.
  EXPECT_EQ(lastReport(), "status 0 Watching for changes");
}

TEST_F(PullRunTest, ANameListedTwiceIsNeverWritten) {
  heroNewer();
  serveManifest(heroEntry(sha256Hex(kNew)), heroEntry(sha256Hex(kNew)));
  Workers& w = workers();
  check(w);
  pull(w);
  EXPECT_EQ(local("Hero.d2s"), kOld);
  EXPECT_TRUE(confirmations_.empty());
  EXPECT_EQ(log_.count("Ignoring Hero.d2s: the server lists it more than once"), 1);
  // Not "Up to date with server": the save was never compared.
  EXPECT_EQ(lastReport(), "status 0 1 save(s) on server left alone \u2014 see the log");
}

TEST_F(PullRunTest, ARunThatLeavesNewerSavesSaysSoUnlessItShowedWhy) {
  struct Case {
    const char* name;
    int confirm;  // as confirm_answer_
    bool game_running;
    std::string status;  // the last one after the run
  };
  const std::string newer = "status 0 1 newer save(s) on server \u2014 use Pull latest now";
  const Case cases[] = {
      {"refused confirmation", 0, false, newer},
      {"failed confirmation", -1, false, newer},
      // The refusal says why the save is still newer: it stays in view.
      {"game running", 1, true, "status 2 Game open \u2014 write refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase(c.name);
    // An earlier run found everything in step.
    writeFile(save("Hero.d2s"), kOld);
    serverHas("Hero.d2s", kOld);
    Workers& w = workers();
    pull(w);
    ASSERT_EQ(lastReport(), "status 0 Up to date with server");
    serverHas("Hero.d2s", kNew);
    confirm_answer_ = c.confirm;
    game_running_ = c.game_running;
    pull(w);
    game_running_ = false;
    EXPECT_EQ(local("Hero.d2s"), kOld);
    EXPECT_EQ(reports_.count("newer 1"), 1);
    const auto all = reports_.all();
    const auto last_status = std::find_if(all.rbegin(), all.rend(),
                                          [](const auto& r) { return r.starts_with("status"); });
    ASSERT_NE(last_status, all.rend());
    EXPECT_EQ(*last_status, c.status) << ::testing::PrintToString(all);
  }
}

// Every download may take a whole request timeout: a run stops between two
// saves once its transfers have held the loop for its limit, and leaves the
// rest for the next run.
TEST_F(PullRunTest, ARunThatHoldsTheLoopTooLongLeavesTheRestForTheNextRun) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds delay;    // before each download's reply
    milliseconds timeout;  // of every request
    bool pulled;           // whether the saves reached come down, else each times out
    milliseconds hold;     // the run's limit
    std::string shown;     // as the log and the status show it
  };
  const Case cases[] = {
      {"slow downloads", milliseconds(250), milliseconds(15000), true, milliseconds(600), "0.6s"},
      {"downloads that never finish before their timeout", milliseconds(10000), milliseconds(250),
       false, milliseconds(700), "0.7s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase(c.name);
    client_ = std::make_shared<Client>(config_->URL, config_->Token,
                                       std::make_shared<HttpClient>(HttpOptions{c.timeout}));
    seams_.periods.pull_hold = c.hold;
    const std::vector<std::string> names = manyNewer(10);
    server_->addFault(
        {.method = "GET",
         .path_prefix = "/api/v1/saves/",
         .body = "",
         .delay = c.delay,
         .delay_only = true});
    pull(workers());

    const int reached = requestsTo("/api/v1/saves/");
    EXPECT_GE(reached, 1);
    EXPECT_LT(reached, 10);
    std::vector<std::string> left;
    for (int i = 0; i < 10; ++i) {
      EXPECT_EQ(local(names[i]), i < reached && c.pulled ? kNew : kOld) << names[i];
      if (i >= reached) left.push_back(names[i]);
    }
    EXPECT_EQ(log_.count("Pull run stopped after " + c.shown +
                         " of transfers; left for the next run: " + joined(left)),
              1);
    const int still_newer = c.pulled ? 10 - reached : 10;
    EXPECT_EQ(reports_.count("newer " + std::to_string(still_newer)), 1);
    if (c.pulled) {
      EXPECT_EQ(lastReport(), "status 0 Pull stopped after " + c.shown + " \u2014 " +
                                  std::to_string(left.size()) + " save(s) left for the next run");
    } else {
      // The failed downloads are registered, and the registry has the word.
      EXPECT_TRUE(lastReport().starts_with("status 2 ")) << lastReport();
    }

    // The next run, with a service that answers at once, takes up the rest.
    server_->clearFaults();
    pull(workers());
    for (const std::string& name : names) EXPECT_EQ(local(name), kNew) << name;
  }
}

TEST_F(PullRunTest, ASwitchToPushOrAStopEndsTheRunBeforeItsNextSave) {
  struct Case {
    const char* name;
    std::function<void(Workers&)> act;
    std::string why;
  };
  const Case cases[] = {
      {"switch to push", [](Workers& w) { w.settings.setSyncMode("push"); },
       "as sync mode was set to push-only"},
      {"stop", [](Workers& w) { w.puller.stop(); }, "as the agent stops"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase(c.name);
    const std::vector<std::string> names = manyNewer(3);
    clash();
    Workers& w = workers();
    // The user acts while the first save's exchanges are under way.
    guard_asks_ = 0;
    on_guard_ = [&] {
      if (guard_asks_ == 1) c.act(w);
    };
    pull(w);
    on_guard_ = nullptr;
    EXPECT_EQ(requestsTo("/api/v1/saves/"), 1);
    EXPECT_EQ(local(names[0]), kNew);  // the save under way is finished
    EXPECT_EQ(local(names[1]), kOld);
    EXPECT_EQ(local(names[2]), kOld);
    EXPECT_TRUE(conflicts_asked_.empty());
    EXPECT_EQ(log_.count("Pull run stopped " + c.why +
                         "; left for the next run: Hero1.d2s, Hero2.d2s, Clash.d2s"),
              1);
    EXPECT_EQ(requestsTo("/api/v1/sync"), 1) << "no recount";
  }
  // A stopped puller starts no run at all.
  server_->clearRequests();
  workers().settings.setSyncMode("two_way");
  pull(workers());
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(PullRunTest, StoppingTheWatcherEndsItsPullBeforeTheNextSave) {
  config_->PollInterval = 3600;
  const std::vector<std::string> names = manyNewer(3);
  Watcher& w = watcher();
  on_guard_ = [&] {
    if (guard_asks_ == 1) w.Stop();
  };
  // The start-up pull is the loop's first job; `Start` returns once stopped.
  auto loop = std::async(std::launch::async, [&] { w.Start(); });
  ASSERT_EQ(loop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(requestsTo("/api/v1/saves/"), 1);
  EXPECT_EQ(local(names[0]), kNew);
  EXPECT_EQ(local(names[1]), kOld);
  EXPECT_EQ(log_.count("Pull run stopped as the agent stops; left for the next run: Hero1.d2s, "
                       "Hero2.d2s"),
            1);
}

// The real dialog, run through a stand-in script runner.
TEST_F(PullRunTest, TwentyThousandNewerNamesAreAskedAboutInAScreenful) {
  const std::string bin = tmp_.file("bin");
  ::mkdir(bin.c_str(), 0755);
  const std::string script = tmp_.file("script");
  writeScript(bin + "/osascript", "printf '%s' \"$2\" > " + shellQuote(script) + "; echo Skip");
  seams_.confirmPull = ConfirmPull;
  std::string listing;
  std::string all_names;
  for (int i = 0; i < 20000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Hero%05d.d2s", i);
    listing += std::string(i == 0 ? "" : ",") + R"({"filename":")" + name + R"(","sha256":")" +
               sha256Hex(name) + R"(","download_path":"/api/v1/saves/)" + name + R"(/download"})";
    all_names += std::string(i == 0 ? "" : ", ") + name;
  }
  std::string shown;
  for (int i = 0; i < 20; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Hero%05d.d2s", i);
    shown += std::string(i == 0 ? "" : ", ") + name;
  }
  struct Case {
    const char* name;
    std::string path;  // PATH for the run
    bool asked;        // whether the stand-in runner was reached
    std::string log_line;
  };
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  const Case cases[] = {
      {"asked", bin + ":" + path, true,
       "Pull skipped by user for: " + displayText(all_names, 1000)},
      {"no script runner", tmp_.file("nothing-here"), false,
       "Pull confirmation dialog failed: failed to start osascript: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase(c.name);
    ::unlink(script.c_str());
    serveManifest(listing, "");
    {
      ScopedEnv env("PATH", c.path);
      pull(workers());
    }
    EXPECT_EQ(log_.count(c.log_line), 1);
    EXPECT_EQ(requestsTo("/api/v1/saves/"), 0);
    EXPECT_EQ(reports_.count("newer 20000"), 1);
    const std::string asked = readFileOrEmpty(script);
    if (c.asked) {
      EXPECT_NE(asked.find("display dialog \"Server has newer saves for: " + shown +
                           ", \u2026 and 19,980 more.\" & return & \"\" & return & \"Make "
                           "sure Diablo II: Resurrected is fully closed, then pull now?\""),
                std::string::npos)
          << asked.substr(0, 2000);
    } else {
      EXPECT_EQ(asked, "");
    }
  }
}

}  // namespace
}  // namespace vaultmere::testing
