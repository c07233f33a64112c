// Crash safety of the built agent: killed at random points of its pulls, and
// with each file-system call of one pull failing once (strace's syscall
// tampering), a save never holds anything but one complete version that
// existed, the backups hold what was replaced, no temporary file survives the
// next start, nothing is uploaded that was never a complete save, and the
// next run recovers.
//
// Both run here in a short form. The long form is scripts/crash-soak.sh,
// which sets VAULTMERE_CRASH_KILLS and VAULTMERE_CRASH_SEED; a failure prints
// the seed and the round, and the same seed replays the same kill delays.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.hpp"
#include "client.hpp"
#include "crypto.hpp"
#include "devserver.hpp"
#include "http.hpp"
#include "stub_commands.hpp"
#include "test_util.hpp"

namespace vaultmere {
namespace {

using testing::AgentProcess;

constexpr const char* kSave = "Hero.d2s";

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

bool isTempName(const std::string& name) {
  return name.starts_with(".vaultmere-") || name.ends_with(".tmp") || name.starts_with(".tmp-") ||
         name.starts_with(".config-");
}

// One agent's folders, the stand-in service and a stand-in osascript that
// confirms pulls.
class CrashRig {
 public:
  explicit CrashRig(const std::string& poll = "2") {
    home_ = tmp_.file("home");
    saves_ = tmp_.file("saves");
    bin_ = tmp_.file("bin");
    config_dir_ = home_ + "/.config/vaultmere-agent";
    for (const auto& dir : {home_, saves_, bin_, config_dir_}) {
      std::filesystem::create_directories(dir);
    }
    // Only the pull's confirmation is answered: a start-up question (asked
    // when the configuration could not be read) is cancelled, as a player
    // who finds it unexpected would, so no answer becomes a setting.
    testing::writeScript(bin_ + "/osascript",
                         "case \"$2\" in *'Server has newer saves'*) echo Pull ;; *) exit 1 ;; esac");
    testing::writeChildrenOnlyPgrep(bin_ + "/pgrep");
    devserver::Options options;
    options.data_dir = tmp_.file("service");
    options.token = "tok";
    server_ = std::make_unique<devserver::Server>(options);
    if (!server_->start()) throw std::runtime_error(server_->lastError());
    url_ = server_->baseUrl();
    testing::writeFile(config_dir_ + "/config.json",
                       "{\"url\": \"" + url_ + "\", \"token\": \"tok\", \"saves_dir\": \"" +
                           saves_ + "\", \"poll_interval\": " + poll + ", \"sync_mode\": \"two_way\"}");
  }
  ~CrashRig() { server_->stop(); }

  [[nodiscard]] std::vector<std::string> env() const {
    return {"HOME=" + home_, "PATH=" + bin_ + ":/usr/local/bin:/usr/bin:/bin",
            "VAULTMERE_UPDATE_URL=" + url_ + "/updates/manifest.json"};
  }
  [[nodiscard]] std::string local() const { return testing::readFileOrEmpty(saves_ + "/" + kSave); }
  [[nodiscard]] std::optional<std::string> backup() const {
    const std::string path = config_dir_ + "/backups/" + kSave;
    if (!testing::fileExists(path)) return std::nullopt;
    return testing::readFileOrEmpty(path);
  }
  [[nodiscard]] std::string log() const {
    return testing::readFileOrEmpty(config_dir_ + "/agent.log");
  }

  // Another machine makes `bytes` the service's current copy.
  void serviceHolds(const std::string& bytes) {
    Client other(url_, "tok", std::make_shared<HttpClient>(HttpOptions{std::chrono::seconds(15)}));
    auto sent = other.uploadSnapshot(kSave, bytes, sha256Hex(bytes), std::nullopt, "pc2");
    if (!sent || !sent->Error.empty()) throw std::runtime_error("upload as another machine failed");
  }
  // This machine holds `bytes`, last synced as such, written long ago so that
  // the game guard takes no session for running.
  void localSynced(const std::string& bytes) {
    testing::writeFile(saves_ + "/" + kSave, bytes);
    testing::setMtime(saves_ + "/" + kSave, 1'600'000'000);
    testing::writeFile(config_dir_ + "/sync_state.json",
                       "{\n  \"" + std::string(kSave) + "\": \"" + sha256Hex(bytes) + "\"\n}");
  }

  // A pulled save is new on disk, and the game guard refuses to write over a
  // save changed in the last minutes as a session in progress: no game runs
  // here, so the save is dated back before each start.
  void settle() const {
    if (testing::fileExists(saves_ + "/" + kSave)) {
      testing::setMtime(saves_ + "/" + kSave, 1'600'000'000);
    }
  }

  // Temporary files in the folders the agent writes.
  [[nodiscard]] std::vector<std::string> tempFiles() const {
    std::vector<std::string> found;
    for (const auto& dir : {saves_, config_dir_, config_dir_ + "/backups"}) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (isTempName(name)) found.push_back(e.path().string());
      }
    }
    return found;
  }

  // The digests of every snapshot the service was sent.
  [[nodiscard]] std::vector<std::string> uploadedDigests() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) {
      if (r.method != "POST" || r.path != "/api/v1/snapshots") continue;
      out.push_back(testing::jsonStringMember(r.body, "sha256").value_or("(unreadable)"));
    }
    return out;
  }

  [[nodiscard]] bool pulled(const std::string& bytes) const {
    return log().find(std::string(kSave) + ": pulled from server (" +
                      sha256Hex(bytes).substr(0, 7) + ")") != std::string::npos;
  }

  // Runs the agent until the service's copy `current` is in place (or the
  // wait ends), then quits it.
  bool runToCompletion(const std::string& current) {
    settle();
    AgentProcess agent({}, env());
    const bool done = agent.waitUntil([&] { return local() == current && pulled(current); });
    agent.send("quit");
    if (!agent.wait()) return false;
    return done || local() == current;
  }

  testing::TempDir tmp_;
  std::string home_, saves_, bin_, config_dir_, url_;
  std::unique_ptr<devserver::Server> server_;
};

// A distinct complete save per number.
std::string version(int n) {
  return testing::makeCharacter(200 + static_cast<std::size_t>(n % 40) * 8,
                                static_cast<char>('A' + n % 26));
}

TEST(CrashSafety, KilledAtRandomPointsOfItsPullsNoSaveIsLostOrPartial) {
  const std::uint64_t seed = envNumber("VAULTMERE_CRASH_SEED", 20261216);
  const std::uint64_t kills = envNumber("VAULTMERE_CRASH_KILLS", 25);
  std::mt19937_64 rng(seed);
  CrashRig rig;

  // Every content that ever was a complete save here or on the service.
  std::set<std::string> existed;
  int next = 0;
  std::string current = version(next++);
  existed.insert(current);
  rig.serviceHolds(current);
  rig.localSynced(current);

  // How long a start with one pull takes here, to spread the kills over it.
  std::string newer = version(next++);
  existed.insert(newer);
  rig.serviceHolds(newer);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.runToCompletion(newer)) << rig.log();
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - t0);
  current = newer;

  std::uniform_int_distribution<int> delay_ms(0, static_cast<int>(span.count() * 13 / 10));
  std::uint64_t versions_checked = 0, pulls_completed = 0, temps_left = 0;
  for (std::uint64_t round = 1; round <= kills; ++round) {
    const int delay = delay_ms(rng);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) +
                 ", kill after " + std::to_string(delay) + " ms");
    const std::string before = rig.local();
    const std::optional<std::string> backup_before = rig.backup();
    newer = version(next++);
    existed.insert(newer);
    rig.serviceHolds(newer);
    rig.settle();
    {
      AgentProcess agent({}, rig.env());
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      ::kill(agent.pid(), SIGKILL);
      ASSERT_TRUE(agent.wait());
    }
    // Right after the kill: one complete version, the old or the new.
    const std::string after = rig.local();
    ASSERT_TRUE(after == before || after == newer) << "partial or mixed save after the kill";
    const auto backup = rig.backup();
    if (backup) {
      ASSERT_TRUE(existed.contains(*backup)) << "backup holds no version that existed";
    }
    if (after == newer) {
      ++pulls_completed;
      ASSERT_EQ(backup, std::optional<std::string>(before)) << "the replaced save is not backed up";
    } else {
      ASSERT_TRUE(backup == backup_before || backup == std::optional<std::string>(before));
    }
    temps_left += rig.tempFiles().size();
    versions_checked += 2;

    // The next start recovers: the newer copy in place, the replaced one
    // backed up, and no temporary file left anywhere.
    ASSERT_TRUE(rig.runToCompletion(newer)) << rig.log();
    ASSERT_EQ(rig.local(), newer);
    if (before != newer) {
      const auto kept = rig.backup();
      ASSERT_TRUE(kept == std::optional<std::string>(before)) << "backup after recovery";
    }
    const auto temps = rig.tempFiles();
    ASSERT_TRUE(temps.empty()) << "temporary file survived the next start: " << temps.front();
    versions_checked += 2;
  }
  const std::set<std::string> digests = [&] {
    std::set<std::string> d;
    for (const auto& v : existed) d.insert(sha256Hex(v));
    return d;
  }();
  const auto uploaded = rig.uploadedDigests();
  for (const auto& sha : uploaded) {
    EXPECT_TRUE(digests.contains(sha)) << "uploaded a content that was never a complete save";
  }
  versions_checked += uploaded.size();
  std::printf(
      "[ crash    ] seed %llu: kills %llu, versions checked %llu, losses 0, pulls completed "
      "before the kill %llu, temporary files left by kills %llu (all gone after the next start), "
      "uploads checked %zu, kill window %lld ms\n",
      static_cast<unsigned long long>(seed), static_cast<unsigned long long>(kills),
      static_cast<unsigned long long>(versions_checked),
      static_cast<unsigned long long>(pulls_completed), static_cast<unsigned long long>(temps_left),
      uploaded.size(), static_cast<long long>(span.count() * 13 / 10));
}

// One line of strace's output: the thread, the call, and the whole text.
struct TracedCall {
  std::string thread, name, text;
};

std::vector<TracedCall> readTrace(const std::string& path) {
  std::vector<TracedCall> calls;
  std::istringstream in(testing::readFileOrEmpty(path));
  for (std::string line; std::getline(in, line);) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::size_t start = line.find_first_not_of(' ', space);
    const std::size_t paren = line.find('(', start);
    // "<... openat resumed>" finishes a call already counted.
    if (start == std::string::npos || paren == std::string::npos || line[start] == '<') continue;
    calls.push_back({line.substr(0, space), line.substr(start, paren - start), line});
  }
  return calls;
}

constexpr const char* kFsCalls =
    "write,pwrite64,fsync,fdatasync,close,rename,renameat,renameat2,openat,mkdir,mkdirat,unlink,"
    "unlinkat,fchmod,fchmodat,chmod";

TEST(CrashSafety, EachFileSystemCallOfOnePullFailingOnceLosesNothing) {
  if (!testing::fileExists("/usr/bin/strace")) {
    GTEST_SKIP() << "strace is not installed (scripts/deps.sh installs it)";
  }
  // Scans a minute apart: a run whose pull a fault stopped would otherwise,
  // two scans later, send the old save up as the service's current copy,
  // the known fault of DISABLED_AStoppedPullDoesNotSendTheOldSaveBackAsCurrent,
  // and every later run would find nothing newer to pull.
  CrashRig rig("60");
  const std::string old_save = version(0), new_save = version(1);
  rig.serviceHolds(new_save);
  auto reset = [&] {
    std::filesystem::remove_all(rig.config_dir_ + "/backups");
    std::filesystem::remove(rig.config_dir_ + "/agent.log");
    rig.localSynced(old_save);
  };
  auto ours = [&](const std::string& text) {
    return text.find(rig.saves_) != std::string::npos ||
           text.find(rig.config_dir_) != std::string::npos;
  };
  auto traced = [&](const std::vector<std::string>& strace_args) {
    std::vector<std::string> args = {"-f", "-qq", "-y"};
    args.insert(args.end(), strace_args.begin(), strace_args.end());
    args.push_back("--");
    args.push_back(VAULTMERE_AGENT_BIN);
    return std::make_unique<AgentProcess>("/usr/bin/strace", args, rig.env());
  };
  // A run ends at its pull's outcome, or when `limit` passes: a pull stopped
  // by a fault may say nothing the wait could see, and the sweep's runs are
  // many. The traced run that finds the calls waits longer, for a loaded
  // machine: it must see the whole pull.
  auto finishRun = [&](AgentProcess& agent,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(1500)) {
    agent.waitUntil(
        [&] {
          const std::string log = rig.log();
          return agent.exited() || rig.pulled(new_save) ||
                 log.find("pull aborted") != std::string::npos ||
                 log.find("download failed") != std::string::npos;
        },
        limit);
    agent.send("quit");
    if (agent.waitUntil([&] { return agent.exited(); }, std::chrono::seconds(5))) {
      (void)agent.wait();
      return;
    }
    // strace killed leaves its tracee running: the agent goes first.
    std::istringstream children(testing::readFileOrEmpty(
        "/proc/" + std::to_string(agent.pid()) + "/task/" + std::to_string(agent.pid()) +
        "/children"));
    for (pid_t child = 0; children >> child;) ::kill(child, SIGKILL);
    ::kill(agent.pid(), SIGKILL);
  };

  // One pull traced whole: each call on the agent's files, numbered per
  // thread as strace numbers the calls it tampers with.
  reset();
  const std::string trace = rig.tmp_.file("trace.txt");
  {
    auto agent = traced({"-o", trace, "-e", std::string("trace=") + kFsCalls});
    finishRun(*agent, std::chrono::seconds(30));
  }
  ASSERT_TRUE(rig.pulled(new_save)) << rig.log();
  std::set<std::pair<std::string, int>> points;
  std::map<std::string, std::map<std::string, int>> seen;  // thread -> call -> count
  for (const TracedCall& c : readTrace(trace)) {
    const int n = ++seen[c.thread][c.name];
    if (ours(c.text)) points.insert({c.name, n});
  }
  ASSERT_FALSE(points.empty());

  // The short form fails each call once, with EIO or ENOSPC in turn;
  // VAULTMERE_FAULT_BOTH_ERRORS=1 fails each with both.
  const std::uint64_t both = envNumber("VAULTMERE_FAULT_BOTH_ERRORS", 0);
  std::map<std::string, int> covered;  // call -> faults that hit one of our files
  int runs = 0, clear_lines = 0, pulls_stopped = 0;
  for (const auto& [name, n] : points) {
    for (const char* err : {"EIO", "ENOSPC"}) {
      if (both == 0 && (n % 2 == 0) != (std::string(err) == "EIO")) continue;
      SCOPED_TRACE(name + " call " + std::to_string(n) + " failing with " + err);
      reset();
      const std::string injected = rig.tmp_.file("injected.txt");
      {
        auto agent = traced({"-o", injected, "-e", "trace=" + name, "-e",
                             "inject=" + name + ":error=" + err + ":when=" + std::to_string(n)});
        finishRun(*agent);
      }
      ++runs;
      std::string hit;
      for (const TracedCall& c : readTrace(injected)) {
        if (c.text.find("(INJECTED)") != std::string::npos && ours(c.text)) hit = c.text;
      }
      if (!hit.empty()) ++covered[name];
      const std::string after = rig.local();
      ASSERT_TRUE(after == old_save || after == new_save) << "partial save; " << hit;
      const auto kept = rig.backup();
      ASSERT_TRUE(!kept || *kept == old_save) << "backup holds something else; " << hit;
      if (after == old_save) {
        ++pulls_stopped;
        const std::string log = rig.log();
        const bool said = log.find("Input/output error") != std::string::npos ||
                          log.find("No space left on device") != std::string::npos;
        clear_lines += said;
      }
      // The next run, without the fault, recovers and leaves nothing behind.
      rig.settle();
      ASSERT_TRUE(rig.runToCompletion(new_save)) << hit << "\n" << rig.log();
      ASSERT_EQ(rig.backup(), std::optional<std::string>(old_save)) << hit;
      const auto temps = rig.tempFiles();
      ASSERT_TRUE(temps.empty()) << "temporary file after the next start: " << temps.front();
    }
  }
  std::string calls;
  for (const auto& [name, count] : covered) {
    calls += " " + name + "=" + std::to_string(count);
  }
  std::printf(
      "[ faults   ] %zu calls on the agent's files in one pull, %d runs, losses 0, pulls stopped "
      "%d (%d with the error in the log), faults that hit the agent's files by call:%s\n",
      points.size(), runs, pulls_stopped, clear_lines, calls.c_str());
}

// Two-way mode: a start-up pull stopped by a failing disk (the saves folder
// cannot be opened once) leaves the old save here. The next scans must not
// upload it as the service's current copy: the newer save of the other
// machine would no longer be current and would be replaced by the old one
// there at its next pull.
TEST(CrashSafety, AStoppedPullDoesNotSendTheOldSaveBackAsCurrent) {
  if (!testing::fileExists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  CrashRig rig;
  const std::string old_save = version(0), new_save = version(1);
  rig.serviceHolds(old_save);
  rig.serviceHolds(new_save);
  rig.localSynced(old_save);
  {
    AgentProcess agent("/usr/bin/strace",
                       {"-f", "-qq", "-o", "/dev/null", "-e", "trace=openat", "-e",
                        "inject=openat:error=EIO:when=2", "--", VAULTMERE_AGENT_BIN},
                       rig.env());
    // Two scans and an upload later.
    agent.waitUntil([] { return false; }, std::chrono::seconds(7));
    agent.send("quit");
    (void)agent.wait();
  }
  Client other(rig.url_, "tok", std::make_shared<HttpClient>(HttpOptions{std::chrono::seconds(15)}));
  auto manifest = other.FetchManifest();
  ASSERT_TRUE(manifest);
  for (const auto& e : manifest->Characters) {
    if (e.Filename == kSave) {
      EXPECT_EQ(e.SHA256, sha256Hex(new_save)) << rig.log();
    }
  }
}

}  // namespace
}  // namespace vaultmere
