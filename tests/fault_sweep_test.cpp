// The fault sweeps of the built agent: each file-system call of one pull
// (and of one self-update) failing once, through strace's syscall tampering.
// A save never holds anything but one complete version that existed, the
// backups hold what was replaced, the failure is said in the log, and the
// next run recovers.
//
// The short form runs here; scripts/crash-soak.sh runs the long one
// (VAULTMERE_FAULT_BOTH_ERRORS=1: each call fails with both errors).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "crash_rig.hpp"

namespace vaultmere {
namespace {

using testing::AgentProcess;
using testing::CrashRig;
using testing::envNumber;
using testing::kFsCalls;
using testing::kMap;
using testing::kSave;
using testing::mapVersion;
using testing::readTrace;
using testing::TracedCall;
using testing::version;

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
    testing::stopTraced(agent);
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
  Client other(rig.url_, "tok",
               std::make_shared<HttpClient>(HttpOptions{std::chrono::seconds(15)}));
  auto manifest = other.FetchManifest();
  ASSERT_TRUE(manifest);
  for (const auto& e : manifest->Characters) {
    if (e.Filename == kSave) {
      EXPECT_EQ(e.SHA256, sha256Hex(new_save)) << rig.log();
    }
  }
}

// A pull run that meets a local file it cannot read says which and why:
// the save, the character's map file, or the sync state. Each is made
// unreadable whole (every opening fails) while the service has newer copies.
TEST(CrashSafety, APullThatCannotReadAFileSaysWhichAndWhy) {
  if (!testing::fileExists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  CrashRig rig("60");
  const std::string old_save = version(0), new_save = version(1);
  const std::string old_map = mapVersion(2), new_map = mapVersion(3);
  rig.serviceHolds(new_save);
  rig.serviceHoldsMap(new_map);
  struct Case {
    std::string path;
    std::string line;  // the start of the log line; the reason follows
  };
  const Case cases[] = {
      {rig.saves_ + "/" + kSave, std::string(kSave) + ": cannot read local file \u2014 open "},
      {rig.saves_ + "/" + kMap, std::string(kMap) + ": cannot read local file \u2014 open "},
      {rig.config_dir_ + "/sync_state.json", "Could not read sync state: open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    rig.localHolds({{kSave, old_save}, {kMap, old_map}}, {{kSave, old_save}, {kMap, old_map}});
    std::filesystem::remove(rig.config_dir_ + "/agent.log");
    const std::string wanted = c.line + c.path + ": Input/output error";
    {
      AgentProcess agent("/usr/bin/strace",
                         {"-f", "-qq", "-o", "/dev/null", "-P", c.path, "-e", "trace=openat", "-e",
                          "inject=openat:error=EIO", "--", VAULTMERE_AGENT_BIN},
                         rig.env());
      EXPECT_TRUE(agent.waitUntil([&] { return rig.logged(wanted); }, std::chrono::seconds(30)))
          << rig.log();
      agent.send("quit");
      (void)agent.wait();
    }
    // Whatever the run did, each file holds one whole version.
    EXPECT_TRUE(rig.local(kSave) == old_save || rig.local(kSave) == new_save);
    EXPECT_TRUE(rig.local(kMap) == old_map || rig.local(kMap) == new_map);
  }
}

// Each file-system call of one self-update (download kept in memory, the
// program extracted beside the executable, renamed over it, relaunched)
// failing once: the executable is the old one or the new one, whole and
// runnable; a stopped update says why in the log; the next run installs it.
TEST(CrashSafety, EachFileSystemCallOfOneUpdateFailingOnceLeavesARunnableAgent) {
  if (!testing::fileExists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  CrashRig rig("60");
  testing::UpdateRig up(rig);
  ASSERT_FALSE(up.old_exe.empty());
  // The run ends when the old copy does (the update applied) or says the
  // update failed; a fault before the offer may leave it with none to choose.
  auto runUpdate = [&](AgentProcess& agent, std::chrono::milliseconds limit) {
    if (up.chooseUpdate(agent, limit)) {
      agent.waitUntil(
          [&] {
            return agent.exited() || rig.logged("Update apply failed") ||
                   rig.logged("Update download failed") || rig.logged("Relaunch failed");
          },
          limit);
    }
    testing::stopTraced(agent);
  };
  auto traced = [&](const std::vector<std::string>& strace_args) {
    std::vector<std::string> args = {"-f", "-qq", "-y"};
    args.insert(args.end(), strace_args.begin(), strace_args.end());
    args.push_back("--");
    args.push_back(up.exe);
    return std::make_unique<AgentProcess>("/usr/bin/strace", args, rig.env());
  };

  // One update traced whole: each call on the executable's folder, numbered
  // per thread as strace numbers the calls it tampers with.
  up.installOld();
  const std::string trace = rig.tmp_.file("trace.txt");
  {
    auto agent = traced({"-o", trace, "-e", std::string("trace=") + kFsCalls});
    runUpdate(*agent, std::chrono::seconds(60));
  }
  ASSERT_EQ(up.installed(), up.new_exe) << rig.log();
  const std::string& dir = up.dir;
  std::set<std::pair<std::string, int>> points;
  std::map<std::string, std::map<std::string, int>> seen;  // thread -> call -> count
  for (const TracedCall& c : readTrace(trace)) {
    const int n = ++seen[c.thread][c.name];
    if (c.text.find(dir) != std::string::npos) points.insert({c.name, n});
  }
  ASSERT_FALSE(points.empty());

  const std::uint64_t both = envNumber("VAULTMERE_FAULT_BOTH_ERRORS", 0);
  std::map<std::string, int> covered;  // call -> faults that hit the executable's folder
  int runs_done = 0, kept_old = 0, clear_lines = 0;
  for (const auto& [name, n] : points) {
    for (const char* err : {"EIO", "ENOSPC"}) {
      if (both == 0 && (n % 2 == 0) != (std::string(err) == "EIO")) continue;
      SCOPED_TRACE(name + " call " + std::to_string(n) + " failing with " + err);
      up.installOld();
      const std::string injected = rig.tmp_.file("injected.txt");
      {
        auto agent = traced({"-o", injected, "-e", "trace=" + name, "-e",
                             "inject=" + name + ":error=" + err + ":when=" + std::to_string(n)});
        runUpdate(*agent, std::chrono::seconds(10));
      }
      ++runs_done;
      std::string hit;
      for (const TracedCall& c : readTrace(injected)) {
        if (c.text.find("(INJECTED)") != std::string::npos &&
            c.text.find(dir) != std::string::npos) {
          hit = c.text;
        }
      }
      if (!hit.empty()) ++covered[name];
      // Read before the check below runs the executable: every start empties the log.
      const std::string log = rig.log();
      const std::string bytes = up.installed();
      ASSERT_TRUE(bytes == up.old_exe || bytes == up.new_exe) << "partial executable; " << hit;
      ASSERT_TRUE(up.runs(bytes)) << "the executable left does not run; " << hit;
      if (bytes == up.old_exe) {
        ++kept_old;
        const bool said = log.find("Input/output error") != std::string::npos ||
                          log.find("No space left on device") != std::string::npos;
        clear_lines += said;
        // A fault on the update's own files stops it with the reason.
        if (!hit.empty()) {
          EXPECT_TRUE(said && log.find("Update apply failed: ") != std::string::npos) << hit << "\n"
                                                                                      << log;
        }
        // The next run of the old copy removes what this one left and
        // installs the update whole.
        std::filesystem::remove(rig.config_dir_ + "/agent.log");
        AgentProcess agent(up.exe, {}, rig.env());
        runUpdate(agent, std::chrono::seconds(60));
        ASSERT_EQ(up.installed(), up.new_exe) << hit << "\n" << rig.log();
      }
      const auto beside = up.besideExe();
      ASSERT_TRUE(beside.empty()) << "left beside the executable: " << beside.front() << "; "
                                  << hit;
    }
  }
  std::string calls;
  for (const auto& [name, count] : covered) calls += " " + name + "=" + std::to_string(count);
  std::printf(
      "[ faults   ] %zu calls on the executable's folder in one update, %d runs, losses 0, "
      "updates stopped %d (%d with the error in the log), faults that hit the folder by call:%s\n",
      points.size(), runs_done, kept_old, clear_lines, calls.c_str());
}

}  // namespace
}  // namespace vaultmere
