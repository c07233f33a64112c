// The self-update end to end: a copy of the built agent, started as a user
// would, finds an update on the stand-in service (a manifest and a zip built
// here), installs it over itself and relaunches, with stand-in `osascript`
// (answering "Update" to every question; the Linux build asks through it
// too when one is on PATH) and `open` first on PATH. The manifest lists an archive for each platform; the agent takes its
// own: on macOS an app bundle, on Linux the install tree of this machine's
// architecture, whose program replaces the bare executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent_process.hpp"
#include "crypto.hpp"
#include "devserver.hpp"
#include "process.hpp"
#include "stub_commands.hpp"
#include "test_util.hpp"
#include "zip_builder.hpp"

namespace vaultmere {
namespace {

using testing::AgentProcess;
using testing::readFileOrEmpty;
using testing::shellQuote;
using testing::writeFile;
using testing::writeScript;

constexpr const char* kNewVersion = "v0.6.0";

// An archive of this platform's kind holding `exe_data` as the program.
std::string platformZip(const std::string& exe_data) {
#if defined(__APPLE__)
  return testing::buildBundleZip("Vaultmere Agent.app", "vaultmere-agent", exe_data);
#else
  return testing::buildLinuxZip("vaultmere-agent-0.6.0", exe_data);
#endif
}

#if !defined(__APPLE__)
// This machine's architecture as Debian names it, and another one.
std::pair<std::string, std::string> archNames() {
  struct utsname names {};
  ::uname(&names);
  const std::string machine = names.machine;
  if (machine == "x86_64") return {"amd64", "arm64"};
  if (machine == "aarch64") return {"arm64", "amd64"};
  return {machine, "amd64"};
}
#endif

class UpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& dir : {home_, saves_, bin_, updates_, apps_}) {
      std::filesystem::create_directories(dir);
    }
    writeScript(bin_ + "/osascript", "printf '%s\\0' \"$2\" >> " + shellQuote(dialogs_) +
                                         "\necho Update");
    // The stand-in `open` notes its arguments and its session and process
    // group, then waits for the agent named in agent.pid to be gone (and for
    // the test to end that agent's process group, as launchd ends a login
    // job's) before it says that it outlived it.
    writeScript(bin_ + "/open",
                "printf '%s\\0' \"$*\" >> " + shellQuote(opened_) + "\n" +
                    "ids=$(ps -o sid=,pgid= -p $$ | tr -s ' ' | sed 's/^ //')\n"
                    "agent=$(cat " + shellQuote(agent_pid_) + " 2>/dev/null)\n"
                    "while [ -n \"$agent\" ] && kill -0 \"$agent\" 2>/dev/null; do sleep 0.05; done\n"
                    "sleep 0.5\n"
                    "echo \"$ids outlived\" > " + shellQuote(open_ids_ + ".tmp") + " && mv " +
                    shellQuote(open_ids_ + ".tmp") + " " + shellQuote(open_ids_) + "\n");
    // The real pgrep, but blind to everything outside the session of this
    // test's own game process: other tests may run a "game" of their own.
    writeScript(bin_ + "/pgrep", "[ -s " + shellQuote(game_sid_) + " ] || exit 1\n"
                                 "exec /usr/bin/pgrep -s \"$(cat " + shellQuote(game_sid_) +
                                 ")\" \"$@\"");

    devserver::Options options;
    options.data_dir = tmp_.file("service");
    options.token = "tok";
    options.update_dir = updates_;
    server_ = std::make_unique<devserver::Server>(options);
    ASSERT_TRUE(server_->start()) << server_->lastError();

    const std::string config_dir = home_ + "/.config/vaultmere-agent";
    std::filesystem::create_directories(config_dir);
    writeFile(config_dir + "/config.json",
              "{\n  \"url\": \"" + server_->baseUrl() + "\",\n  \"token\": \"tok\",\n"
              "  \"saves_dir\": \"" + saves_ + "\",\n  \"poll_interval\": 2,\n"
              "  \"sync_mode\": \"push\"\n}\n");
    log_path_ = config_dir + "/agent.log";
  }

  void TearDown() override {
    agent_.reset();
    server_->stop();
  }

  // A copy of the built agent at `path`.
  void installAgentAt(const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(testing::agentBinary(), path,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
  }

  // Publishes `version` with `archive` for this platform, listing `digest`
  // (the true one when empty), after archives for the others.
  void publish(const std::string& version, const std::string& archive, std::string digest = "") {
    if (digest.empty()) digest = sha256Hex(archive);
    writeFile(updates_ + "/agent.zip", archive);
    const std::string ours = R"("name":"agent.zip","url":")" + server_->baseUrl() +
                             R"(/updates/agent.zip","sha256":")" + digest + "\"}";
#if defined(__APPLE__)
    const std::string files = R"({"os":"linux","arch":"amd64","url":"https://example.invalid/x.zip"},)"
                              R"({"os":"darwin","arch":"arm64",)" + ours;
#else
    const auto [arch, other_arch] = archNames();
    const std::string files =
        R"({"os":"darwin","arch":")" + arch + R"(","url":"https://example.invalid/d.zip"},)"
        R"({"os":"linux","arch":")" + other_arch + R"(","url":"https://example.invalid/l.zip"},)"
        R"({"os":"linux","arch":")" + arch + "\"," + ours;
#endif
    writeFile(updates_ + "/manifest.json",
              R"({"version":")" + version + R"(","files":[)" + files + "]}");
  }

  AgentProcess& start(const std::string& binary, const std::vector<std::string>& args = {},
                      bool own_process_group = false) {
    std::vector<std::string> env = {
        "HOME=" + home_,
        "PATH=" + bin_ + ":/usr/local/bin:/usr/bin:/bin",
        "VAULTMERE_UPDATE_URL=" + server_->baseUrl() + "/updates/manifest.json",
    };
    for (const char* name : {"TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    agent_ = std::make_unique<AgentProcess>(binary, args, env, own_process_group);
    return *agent_;
  }

  std::string log() const { return readFileOrEmpty(log_path_); }
  bool waitLog(const std::string& part, std::chrono::milliseconds limit = testing::kAgentWait) {
    return agent_->waitUntil([&] { return log().find(part) != std::string::npos; }, limit);
  }

  // Clicks the item until `done` holds: a click reaches the menu only while
  // the dispatcher waits, so one sent too early is repeated.
  bool clickUntil(const std::string& title, const std::function<bool()>& done) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      agent_->send("click " + title);
      if (agent_->waitUntil(done, std::chrono::seconds(1))) return true;
    }
    return false;
  }

  // Chooses the offered update once the menu shows it; whether the agent went
  // on to download it (not when it deferred the update, or never reacted).
  bool chooseUpdate() {
    const std::string title = std::string("Update to ") + kNewVersion + "\u2026";
    EXPECT_TRUE(agent_->waitUntil(
        [&] { return agent_->menuBlock().find("- " + title + "\n") != std::string::npos; }));
    EXPECT_TRUE(clickUntil(title, [&] {
      return log().find("Downloading update") != std::string::npos ||
             log().find("Update deferred") != std::string::npos;
    }));
    const std::string text = log();
    return text.find("Downloading update") != std::string::npos &&
           text.find("Update deferred") == std::string::npos;
  }

  std::string dialogs() const { return readFileOrEmpty(dialogs_); }

  testing::TempDir tmp_;
  const std::string home_ = tmp_.file("home");
  const std::string saves_ = tmp_.file("saves");
  const std::string bin_ = tmp_.file("bin");
  const std::string updates_ = tmp_.file("updates");
  const std::string apps_ = tmp_.file("Applications");
  const std::string dialogs_ = tmp_.file("dialogs.log");
  const std::string opened_ = tmp_.file("open.log");
  const std::string agent_pid_ = tmp_.file("agent.pid");
  const std::string open_ids_ = tmp_.file("open.ids");
  const std::string game_sid_ = tmp_.file("game.sid");
  const std::string bundle_ = apps_ + "/Vaultmere Agent.app";
  const std::string bundle_exe_ = bundle_ + "/Contents/MacOS/vaultmere-agent";
  // Where a player's copy lies: in the app bundle on macOS; on Linux a
  // user-level install's program.
#if defined(__APPLE__)
  const std::string installed_ = bundle_exe_;
  const std::string install_dir_ = apps_;
#else
  const std::string install_dir_ = home_ + "/.local/bin";
  const std::string installed_ = install_dir_ + "/vaultmere-agent";
#endif
  std::string log_path_;
  std::unique_ptr<devserver::Server> server_;
  std::unique_ptr<AgentProcess> agent_;
};

#if defined(__APPLE__)
TEST_F(UpdateE2E, SwapsTheAppBundleAndRelaunchesIt) {
  installAgentAt(bundle_exe_);
  publish(kNewVersion,
          testing::buildBundleZip("Vaultmere Agent.app", "vaultmere-agent", "#!/bin/sh\n"));
  // As a login item: its own process group, which launchd ends with the job.
  start(bundle_exe_, {}, true);
  const pid_t agent = agent_->pid();
  const pid_t agent_sid = ::getsid(agent);
  writeFile(agent_pid_, std::to_string(agent));
  ASSERT_TRUE(chooseUpdate()) << log();
  ASSERT_EQ(agent_->wait(), 0) << log();
  ::kill(-agent, SIGKILL);
  EXPECT_EQ(readFileOrEmpty(bundle_exe_), "#!/bin/sh\n");
  EXPECT_TRUE(testing::fileExists(bundle_ + ".vm-backup/Contents/MacOS/vaultmere-agent"));
  // `open` is started, not waited for: the old copy may end before it has run.
  ASSERT_TRUE(agent_->waitUntil([&] { return !readFileOrEmpty(opened_).empty(); }));
  EXPECT_EQ(readFileOrEmpty(opened_), "-n " + bundle_ + std::string(1, '\0'));
  EXPECT_NE(log().find("Update applied; relaunching " + bundle_), std::string::npos);
  // It ran in a session and process group of its own and outlived the agent
  // and the end of the agent's process group.
  ASSERT_TRUE(agent_->waitUntil([&] { return testing::fileExists(open_ids_); }));
  int sid = 0, pgid = 0;
  char word[16] = {};
  ASSERT_EQ(std::sscanf(readFileOrEmpty(open_ids_).c_str(), "%d %d %15s", &sid, &pgid, word), 3)
      << readFileOrEmpty(open_ids_);
  EXPECT_NE(sid, agent_sid);
  EXPECT_NE(pgid, agent);
  EXPECT_EQ(sid, pgid);
  EXPECT_STREQ(word, "outlived");
}
#endif

TEST_F(UpdateE2E, ReplacesABareExecutableAndRestartsItWithItsArguments) {
  const std::string exe = tmp_.file("opt/vaultmere-agent");
  const std::string seen = tmp_.file("relaunched");
  installAgentAt(exe);
  // The new version reports how it was started: its arguments, and whether
  // it leads a session of its own.
  const std::string script = "#!/bin/sh\nsid=$(ps -o sid= -p $$ | tr -d ' ')\n"
                             "{ printf '%s|' \"$@\"; [ \"$sid\" = \"$$\" ] && echo own-session; } > " +
                             shellQuote(seen + ".tmp") + " && mv " + shellQuote(seen + ".tmp") +
                             " " + shellQuote(seen) + "\n";
  publish(kNewVersion, platformZip(script));
  start(exe, {"-poll", "5", "-url", server_->baseUrl()});
  ASSERT_TRUE(chooseUpdate()) << log();
  ASSERT_EQ(agent_->wait(), 0) << log();
  ASSERT_TRUE(agent_->waitUntil([&] { return testing::fileExists(seen); }));
  EXPECT_EQ(readFileOrEmpty(seen), "-poll|5|-url|" + server_->baseUrl() + "|own-session\n");
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(UpdateE2E, ABadArchiveLeavesTheInstallAndMarksTheUpdateFailed) {
  const std::string good = platformZip("new-binary");
  struct Case {
    const char* name;
    std::string archive;
    std::string digest;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"checksum mismatch", good, std::string(64, 'a'),
       "Update checksum mismatch for v0.6.0: sha256 mismatch: got "},
#if defined(__APPLE__)
      {"unsafe entry",
       testing::buildZip({{"Vaultmere Agent.app/x", "1"}, {"../../evil", "2"}}), "",
       "Update apply failed: unsafe path in archive: ../../evil"},
#else
      // The Mac's archive, listed as Linux's: no program to take.
      {"no program",
       testing::buildBundleZip("Vaultmere Agent.app", "vaultmere-agent", "new-binary"), "",
       "Update apply failed: no bin/vaultmere-agent found in update archive"},
#endif
      {"truncated archive", good.substr(0, good.size() - 40), "", "Update apply failed: "},
  };
  installAgentAt(installed_);
  const std::string before = readFileOrEmpty(installed_);
  // What the install folder holds before and after.
#if defined(__APPLE__)
  const std::string only_entry = "Vaultmere Agent.app";
#else
  const std::string only_entry = std::filesystem::path(installed_).filename().string();
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(kNewVersion, c.archive, c.digest);
    start(installed_);
    ASSERT_TRUE(chooseUpdate()) << log();
    EXPECT_TRUE(waitLog(c.line)) << log();
    EXPECT_TRUE(agent_->waitUntil([&] {
      return agent_->menuBlock().find("- Update failed \u2014 see log\n") != std::string::npos;
    }));
    EXPECT_FALSE(agent_->exited());
    EXPECT_EQ(readFileOrEmpty(installed_), before);
    EXPECT_FALSE(testing::fileExists(tmp_.file("evil")));
    for (const auto& e : std::filesystem::directory_iterator(install_dir_)) {
      EXPECT_EQ(e.path().filename(), only_entry);
    }
    agent_->send("quit");
    EXPECT_EQ(agent_->wait(), 0);
  }
}

TEST_F(UpdateE2E, DefersWhileTheGameRuns) {
  installAgentAt(installed_);
  publish(kNewVersion, platformZip("new-binary"));
  // A process whose command line holds D2R.exe, as the game's under
  // CrossOver does, leading a session of its own (its id is its pid).
  ASSERT_TRUE(startCommand("/bin/sh",
                           {"-c", "echo $$ > " + shellQuote(game_sid_ + ".tmp") + "; mv " +
                                      shellQuote(game_sid_ + ".tmp") + " " +
                                      shellQuote(game_sid_) + "; sleep 300; :",
                            "D2R.exe"},
                           Session::own));
  struct StopGame {
    const std::string& sid_file;
    ~StopGame() {
      const std::string pid = readFileOrEmpty(sid_file);
      if (!pid.empty()) ::kill(-std::stoi(pid), SIGTERM);
    }
  } stop_game{game_sid_};
  start(installed_);
  ASSERT_TRUE(agent_->waitUntil([&] { return !readFileOrEmpty(game_sid_).empty(); }));
  const std::string title = std::string("Update to ") + kNewVersion + "\u2026";
  ASSERT_TRUE(agent_->waitUntil(
      [&] { return agent_->menuBlock().find("- " + title + "\n") != std::string::npos; }));
  EXPECT_TRUE(clickUntil(title, [&] {
    return dialogs().find("Vaultmere can't update while Diablo II: Resurrected is running.") !=
           std::string::npos;
  }));
  EXPECT_NE(log().find("Update deferred: "), std::string::npos);
  EXPECT_EQ(log().find("Downloading update"), std::string::npos);
  EXPECT_EQ(readFileOrEmpty(installed_), readFileOrEmpty(testing::agentBinary()));
  // The offer stands.
  EXPECT_NE(agent_->menuBlock().find("- " + title + "\n"), std::string::npos);
}

TEST_F(UpdateE2E, CheckForUpdatesTellsWhatItFound) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* notice;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"no newer version", [&] { publish("v0.5.2", "zip"); }, "You're on the latest version (v0.5.2).",
       "Update check: running v0.5.2, latest is v0.5.2 \u2014 up to date"},
      {"not JSON", [&] { writeFile(updates_ + "/manifest.json", "<html>"); },
       "Could not check for updates \u2014 see log.", "Update check failed: "},
      {"too large",
       [&] {
         writeFile(updates_ + "/manifest.json",
                   R"({"version":"v0.6.0","pad":")" + std::string(1 << 20, 'x') + "\"}");
       },
       "Could not check for updates \u2014 see log.", "Update check failed: "},
  };
  installAgentAt(installed_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    std::filesystem::remove(dialogs_);
    start(installed_);
    ASSERT_TRUE(waitLog("Watching directory: "));
    EXPECT_TRUE(clickUntil("Check for updates\u2026", [&] {
      return dialogs().find(c.notice) != std::string::npos;
    })) << dialogs();
    EXPECT_NE(log().find(c.line), std::string::npos) << log();
    EXPECT_NE(agent_->menuBlock().find("- Update (hidden)\n"), std::string::npos);
    agent_->send("quit");
    EXPECT_EQ(agent_->wait(), 0);
  }
}

TEST_F(UpdateE2E, ASlowManifestEndsAtItsDeadline) {
  installAgentAt(installed_);
  publish(kNewVersion, "zip");
  devserver::Fault slow;
  slow.path_prefix = "/updates/manifest.json";
  slow.delay = std::chrono::seconds(60);
  slow.delay_only = true;
  server_->addFault(slow);
  start(installed_);
  // The start-up check gives up after its 20-second deadline.
  EXPECT_TRUE(waitLog("Update check failed: ", std::chrono::seconds(45))) << log();
  EXPECT_EQ(log().find("offering in the menu"), std::string::npos);
}

TEST_F(UpdateE2E, TheNextStartRemovesWhatAnInterruptedUpdateLeft) {
  installAgentAt(installed_);
  std::filesystem::create_directories(install_dir_ + "/.vm-update-123/Vaultmere Agent.app/Contents");
  writeFile(install_dir_ + "/.vm-update-456", "partial");
  writeFile(install_dir_ + "/.vm-updater", "not ours");
#if defined(__APPLE__)
  std::filesystem::create_directories(bundle_ + ".vm-backup/Contents/MacOS");
  const std::string kept = "Vaultmere Agent.app";
#else
  const std::string kept = "vaultmere-agent";
#endif
  start(installed_);
  ASSERT_TRUE(waitLog("Watching directory: "));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(install_dir_)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".vm-updater", kept}));
}

}  // namespace
}  // namespace vaultmere
