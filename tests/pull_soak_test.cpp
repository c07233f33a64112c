// A randomised soak of two-way sync against the stand-in service: every round
// mixes the player's edits, another machine's uploads, the user's answers and
// injected faults, and then checks that no save content was lost and that no
// save in the folder is partial.
//
// VAULTMERE_SOAK_ROUNDS and VAULTMERE_SOAK_SEED replace the CI-sized default;
// a failure names the seed and round, so any run can be replayed.
#include <signal.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "crypto.hpp"
#include "saves.hpp"
#include "store.hpp"
#include "watcher_fixture.hpp"

namespace vaultmere::testing {
namespace {

constexpr int kDefaultRounds = 300;
constexpr unsigned kDefaultSeed = 20240609;

long envNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  return (*end == '\0' && n > 0) ? n : fallback;
}

const std::vector<std::string> kNames = {"Hero.d2s", "Mage.d2s", "Shared.d2i"};

// Limits the size of any file this process writes, as a full disk would; the
// stand-in service runs in this process too, so its store fills up as well.
class DiskFull {
 public:
  explicit DiskFull(rlim_t limit) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lowered = old_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~DiskFull() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  DiskFull(const DiskFull&) = delete;
  DiskFull& operator=(const DiskFull&) = delete;
  // Lifts the limit for the scope: the player's own writes are never cut short.
  class Lift {
   public:
    explicit Lift(const DiskFull* d) : d_(d) {
      if (d_ != nullptr) {
        ::getrlimit(RLIMIT_FSIZE, &held_);
        ::setrlimit(RLIMIT_FSIZE, &d_->old_);
      }
    }
    ~Lift() {
      if (d_ != nullptr) ::setrlimit(RLIMIT_FSIZE, &held_);
    }
    Lift(const Lift&) = delete;
    Lift& operator=(const Lift&) = delete;

   private:
    const DiskFull* d_;
    rlimit held_{};
  };

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
};

struct Figures {
  int rounds = 0;
  int faults = 0;
  long checked = 0;
  int lost = 0;
  int partial = 0;
  int pulled = 0;
  int overwritten_by_player = 0;
  std::map<std::string, int> by_kind;
};

class PullSoak : public WatcherFixture {
 protected:
  void SetUp() override {
    WatcherFixture::SetUp();
    config_->SyncMode = "two_way";
    // Short, so that a delayed reply is a timeout without making the run long.
    client_ = std::make_shared<Client>(
        config_->URL, config_->Token,
        std::make_shared<HttpClient>(HttpOptions{std::chrono::milliseconds(400)}));
    other_ = std::make_shared<Client>(
        config_->URL, config_->Token,
        std::make_shared<HttpClient>(HttpOptions{std::chrono::seconds(15)}));
    seams_.confirmPull = [this](const std::string&) -> Result<bool> {
      midPullEdit();
      int pick = dice(10);
      if (pick == 0) return fail("dialog canceled or failed", ErrorKind::cancelled);
      note(pick >= 3 ? "confirm: yes" : "confirm: no");
      return pick >= 3;
    };
    seams_.resolveConflict = [this](const std::string& name) -> Result<ConflictChoice> {
      midPullEdit();
      int pick = dice(8);
      if (pick == 0) return fail("dialog canceled or failed", ErrorKind::cancelled);
      note("conflict " + name + ": " + std::to_string(pick % 3));
      return static_cast<ConflictChoice>(pick % 3);
    };
    // Asked right before each write: the latest moment the game can save.
    seams_.gameRunning = [this](const std::string&, std::chrono::system_clock::time_point) {
      midPullEdit();
      bool running = game_chance_ > 0 && dice(game_chance_) == 0;
      if (running) fault("game running");
      return std::pair<bool, std::string>{running, "a test says so"};
    };
  }

  int dice(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // What the test did, placed among the agent's log lines, for the report of a loss.
  void note(const std::string& what) { notes_.emplace_back(log_.lines().size(), what); }
  std::string story(int from_round) const {
    const auto lines = log_.lines();
    std::string out;
    size_t next = 0;
    bool on = false;
    for (size_t i = 0; i <= lines.size(); ++i) {
      for (; next < notes_.size() && notes_[next].first == i; ++next) {
        const std::string& what = notes_[next].second;
        if (what.starts_with("round ") && std::stoi(what.substr(6)) >= from_round) on = true;
        if (on) out += "  test: " + what + "\n";
      }
      if (on && i < lines.size()) out += "  log:  " + lines[i] + "\n";
    }
    return out;
  }

  void fault(const std::string& kind) {
    note("fault " + kind);
    ++figures_.faults;
    ++figures_.by_kind[kind];
  }

  // A complete save of the name's kind, unique to `id`.
  static std::string content(const std::string& name, int id) {
    const std::string tag = "#" + std::to_string(id) + "#";
    if (name.ends_with(".d2i")) {
      std::string s = makeStash({static_cast<std::uint16_t>(64 + id % 40), 80});
      s.replace(20, tag.size(), tag);
      return s;
    }
    std::string s = makeCharacter(100 + id % 60, 'a' + static_cast<char>(id % 26));
    s.replace(16, tag.size(), tag);
    return s;
  }

  // Every content a save has had that must survive, by name, with where it
  // came from (for the report of a loss).
  void track(const std::string& name, const std::string& bytes, const std::string& origin) {
    tracked_[name].emplace(sha256Hex(bytes), origin + " in round " + std::to_string(round_));
  }

  std::set<std::string> serviceDigests(const std::string& name) const {
    std::set<std::string> out;
    auto store = devserver::Store::open(tmp_.file("server-data"));
    if (!store) {
      ADD_FAILURE() << "cannot read the service's store: " << store.error().message();
      return out;
    }
    for (const auto& r : (*store)->currentSaves())
      if (r.filename == name) out.insert(r.sha256);
    for (const auto& r : (*store)->backups())
      if (r.filename == name) out.insert(r.sha256);
    return out;
  }
  std::string backupsFolder() const { return home_ + "/.config/vaultmere-agent/backups"; }
  std::optional<std::string> digestAt(const std::string& path) const {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    return sha256Hex(readFileOrEmpty(path));
  }
  // While the backups folder is blocked its content waits beside it.
  std::optional<std::string> backupDigest(const std::string& name) const {
    return digestAt(backupsFolder() + (backups_blocked_ ? ".aside/" : "/") + name);
  }
  bool safeElsewhere(const std::string& name, const std::string& sha) const {
    return backupDigest(name) == sha || serviceDigests(name).contains(sha);
  }

  // The player (or the game) saves. What the file held is the player's to
  // overwrite unless the agent has already kept it somewhere.
  void playerWrites(const std::string& name) {
    DiskFull::Lift lift(disk_full_);
    const std::string path = save(name);
    if (auto old = digestAt(path); old && !safeElsewhere(name, *old)) {
      if (tracked_[name].erase(*old) > 0) ++figures_.overwritten_by_player;
    }
    const std::string bytes = content(name, ++next_id_);
    writeFile(path, bytes);
    note("player writes " + name + " " + sha256Hex(bytes).substr(0, 12));
    track(name, bytes, "local edit");
  }

  // Another machine makes a new content the service's current save.
  void otherMachineUploads(const std::string& name) {
    const std::string bytes = content(name, ++next_id_);
    auto reply = other_->uploadSnapshot(name, bytes, sha256Hex(bytes), std::nullopt, "other-pc");
    if (reply && reply->Error.empty()) track(name, bytes, "other machine");
    note("other machine uploads " + name + " " + sha256Hex(bytes).substr(0, 12) +
         (reply && reply->Error.empty() ? "" : " (failed)"));
  }

  // The game saves, or another machine uploads, while a pull is under way.
  void midPullEdit() {
    if (mid_pull_chance_ > 0 && dice(mid_pull_chance_) == 0) {
      playerWrites(kNames[dice(static_cast<int>(kNames.size()))]);
      ++figures_.by_kind["edit during pull"];
    }
    if (mid_pull_chance_ > 0 && dice(2 * mid_pull_chance_) == 0) {
      DiskFull::Lift lift(disk_full_);
      otherMachineUploads(kNames[dice(static_cast<int>(kNames.size()))]);
      ++figures_.by_kind["upload during pull"];
    }
  }

  void injectServiceFault() {
    static const char* const routes[][2] = {
        {"GET", "/api/v1/sync"}, {"GET", "/api/v1/saves/"}, {"POST", "/api/v1/snapshots"}};
    const auto& route = routes[dice(3)];
    devserver::Fault f;
    f.method = route[0];
    f.path_prefix = route[1];
    f.times = dice(2) == 0 ? 1 : -1;
    const std::string where = std::string(route[0]) + " " + route[1];
    const bool post = route[0] == std::string("POST");
    switch (dice(5)) {
      case 0:
        f.status = std::vector<int>{500, 502, 404, 401, 413}[dice(5)];
        f.body = R"({"error":"injected"})";
        fault("status " + where);
        break;
      case 1:
        // A reply that never comes in time; the status is never seen.
        f.delay = std::chrono::milliseconds(900);
        f.status = 504;
        fault("timeout " + where);
        break;
      case 2:
        // The real reply, broken off part-way.
        f.delay_only = true;
        f.truncate_after = dice(120);
        fault("truncated " + where);
        break;
      case 3:
        // A 200 with the wrong body: a different save, half a save, bad JSON,
        // an empty manifest. Never a false "stored" to an upload: the agent
        // has to take the service at its word there, so a lie would lose the
        // save by the service's fault, not the agent's.
        f.status = 200;
        f.content_type = "application/octet-stream";
        f.body = std::vector<std::string>{
            content("Hero.d2s", 999999), content("Hero.d2s", 999998).substr(0, 50),
            "{\"characters\":[{\"filename\":", R"({"status":"stored"})"}[dice(post ? 3 : 4)];
        fault("wrong body " + where);
        break;
      default:
        // Slow but in time, or a hair too slow: the same call either way.
        if (post) {
          f.status = 503;
          f.body = R"({"error":"pull disabled"})";
          fault("status " + where);
        } else {
          f.delay_only = true;
          f.delay = std::chrono::milliseconds(dice(2) == 0 ? 50 : 700);
          fault("delay " + where);
        }
        break;
    }
    server_->addFault(f);
  }

  void injectFaults() {
    if (dice(3) == 0) injectServiceFault();
    if (dice(8) == 0) {
      server_->setPullDisabled(true, "maintenance");
      fault("pull disabled");
    }
    if (dice(6) == 0) {
      server_->setDownloadSha256(
          kNames[dice(3)], dice(2) == 0 ? std::optional<std::string>() : std::string(64, 'e'));
      fault("X-Sha256");
    }
    if (dice(10) == 0) {
      // The backups folder cannot be made: every replacing write must stop.
      // What it held is set aside and counts as kept.
      std::filesystem::create_directories(backupsFolder());
      std::filesystem::rename(backupsFolder(), backupsFolder() + ".aside");
      writeFile(backupsFolder(), "in the way");
      backups_blocked_ = true;
      fault("backups folder blocked");
    }
  }

  void clearFaults() {
    server_->clearFaults();
    server_->setPullDisabled(false);
    server_->clearDownloadSha256();
    if (backups_blocked_) {
      std::filesystem::remove(backupsFolder());
      std::filesystem::rename(backupsFolder() + ".aside", backupsFolder());
      backups_blocked_ = false;
    }
  }

  // Every tracked content is on disk, in the backups folder or on the
  // service; every save in the folder is complete; no temporary file is left.
  void checkRound() {
    for (auto& [name, contents] : tracked_) {
      const auto on_disk = digestAt(save(name));
      const auto backed_up = backupDigest(name);
      const auto on_service = serviceDigests(name);
      for (auto it = contents.begin(); it != contents.end();) {
        ++figures_.checked;
        const std::string& sha = it->first;
        if (on_disk == sha || backed_up == sha || on_service.contains(sha)) {
          ++it;
          continue;
        }
        ++figures_.lost;
        ADD_FAILURE() << "lost content " << sha.substr(0, 12) << " of " << name << " ("
                      << it->second << "), noticed after round " << round_ << ", seed " << seed_
                      << "\n"
                      << story(std::stoi(it->second.substr(it->second.rfind(' ') + 1)));
        it = contents.erase(it);  // reported once
      }
    }
    for (const auto& entry : std::filesystem::directory_iterator(saves_)) {
      const std::string file = entry.path().filename().string();
      const std::string bytes = readFileOrEmpty(entry.path().string());
      bool partial = file.starts_with(".vaultmere-") ||
                     (file.ends_with(".d2s") && !validCharacter(bytes)) ||
                     (file.ends_with(".d2i") && !validStash(bytes));
      if (partial) {
        ++figures_.partial;
        ADD_FAILURE() << "partial or stray file " << file << " after round " << round_ << ", seed "
                      << seed_;
        std::filesystem::remove(entry.path());
      }
    }
  }

  void runRound(Workers& w) {
    note("round " + std::to_string(round_));
    for (const auto& name : kNames)
      if (dice(3) == 0) otherMachineUploads(name);
    for (const auto& name : kNames)
      if (dice(3) == 0) playerWrites(name);
    game_chance_ = dice(5) == 0 ? 2 : 0;
    mid_pull_chance_ = dice(4) == 0 ? 2 : 0;
    injectFaults();

    // Two scans: the first sees an edit, the second finds it stable and sends it.
    scan(w);
    scan(w);
    if (dice(4) == 0) w.puller.periodicSyncCheck();
    {
      std::optional<DiskFull> full;
      if (dice(10) == 0) {
        full.emplace(static_cast<rlim_t>(60 + dice(200)));
        disk_full_ = &*full;
        fault("disk full");
      }
      w.puller.runPull();
      disk_full_ = nullptr;
    }
    clearFaults();
    checkRound();
  }

  std::shared_ptr<Client> other_;
  std::mt19937 rng_;
  unsigned seed_ = 0;
  int round_ = 0;
  int next_id_ = 0;
  int game_chance_ = 0;
  int mid_pull_chance_ = 0;
  bool backups_blocked_ = false;
  DiskFull* disk_full_ = nullptr;
  std::map<std::string, std::map<std::string, std::string>> tracked_;
  std::vector<std::pair<size_t, std::string>> notes_;
  Figures figures_;
};

TEST_F(PullSoak, NoSaveContentIsEverLostOrLeftPartial) {
  const int rounds = static_cast<int>(envNumber("VAULTMERE_SOAK_ROUNDS", kDefaultRounds));
  seed_ = static_cast<unsigned>(envNumber("VAULTMERE_SOAK_SEED", kDefaultSeed));
  rng_.seed(seed_);
  // Both sides start with something: a synced hero, a stash only here, a mage
  // only on the service.
  {
    const std::string hero = content("Hero.d2s", ++next_id_);
    writeFile(save("Hero.d2s"), hero);
    track("Hero.d2s", hero, "start");
    playerWrites("Shared.d2i");
    otherMachineUploads("Mage.d2s");
  }
  Workers& w = workers();
  for (round_ = 1; round_ <= rounds && figures_.lost == 0 && figures_.partial == 0; ++round_) {
    runRound(w);
    ++figures_.rounds;
  }

  int pulled = 0;
  for (const auto& line : log_.lines())
    pulled += line.find(": pulled from server (") != std::string::npos;
  figures_.pulled = pulled;
  std::cout << "[ soak     ] seed " << seed_ << ": rounds " << figures_.rounds
            << ", faults injected " << figures_.faults << ", contents checked " << figures_.checked
            << ", contents lost " << figures_.lost << ", partial files " << figures_.partial
            << ", saves pulled " << figures_.pulled << ", unsynced edits overwritten by the player "
            << figures_.overwritten_by_player << "\n";
  for (const auto& [kind, n] : figures_.by_kind)
    std::cout << "[ soak     ]   " << kind << ": " << n << "\n";
  RecordProperty("rounds", figures_.rounds);
  RecordProperty("faults_injected", figures_.faults);
  RecordProperty("contents_checked", static_cast<int>(figures_.checked));
  RecordProperty("contents_lost", figures_.lost);
  EXPECT_EQ(figures_.lost, 0);
  EXPECT_EQ(figures_.partial, 0);
  // The soak only proves something if the pull did real work among the faults.
  EXPECT_GT(figures_.pulled, 0);
}

}  // namespace
}  // namespace vaultmere::testing
