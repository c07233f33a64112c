// End-to-end tests: the built agent runs as a child process, as a user would
// start it, against the stand-in service on loopback, with stand-in `osascript`,
// `open` (`xdg-open` on Linux) and `launchctl` scripts first on PATH and a
// temporary home folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.hpp"
#include "client.hpp"
#include "crypto.hpp"
#include "devserver.hpp"
#include "http.hpp"
#include "startatlogin.hpp"
#include "login_item.hpp"
#include "store.hpp"
#include "stub_commands.hpp"
#include "test_util.hpp"

namespace vaultmere {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the machine is shared, and every wait ends as soon as its event comes.
constexpr std::chrono::milliseconds kWait = testing::kAgentWait;
// A click is sent again when nothing shows it arrived within this time. Every
// effect waited on comes within milliseconds of the click being taken, so a
// repeat never doubles a click that arrived.
constexpr std::chrono::milliseconds kClickWait = 1s;
constexpr int kClickAttempts = 10;
constexpr const char* kTooltipPrefix = "Vaultmere Agent v0.5.2 \u2014 ";

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::vector<std::string> splitOn(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(sep, start)) != std::string::npos; start = at + 1) {
    parts.push_back(text.substr(start, at - start));
  }
  if (start < text.size()) parts.push_back(text.substr(start));
  return parts;
}

using testing::AgentProcess;

// The fields of config.json as the agent writes them, numbers as their text.
struct ConfigFile {
  std::string url{};
  std::string token = "tok";
  std::string saves_dir{};
  std::string poll = "0.2";
  std::string mode = "push";
  std::string tail{};  // further members, each starting with ",\n"
};

std::string configText(const ConfigFile& c) {
  return "{\n  \"url\": \"" + c.url + "\",\n  \"token\": \"" + c.token +
         "\",\n  \"saves_dir\": \"" + c.saves_dir + "\",\n  \"poll_interval\": " + c.poll +
         ",\n  \"sync_mode\": \"" + c.mode + "\"" + c.tail + "\n}\n";
}

// What the menu block should show.
struct MenuView {
  std::string icon = "normal";
  std::string status = "Watching for changes";
  std::string toggle = "Pause sync";
  int poll = -1;  // index of the checked interval; -1 for none
  bool two_way = false;
  bool map = true;
  bool login = false;
};

std::string menuText(const MenuView& v) {
  auto box = [](bool on) { return std::string(on ? "[x] " : "[ ] "); };
  std::string s = "icon: " + v.icon + "\ntooltip: " + kTooltipPrefix + v.status + "\n";
  s += "- " + v.toggle + "\n- Poll interval\n";
  const char* labels[] = {"2 seconds", "5 seconds", "15 seconds", "1 minute"};
  for (int i = 0; i < 4; ++i) s += "  " + box(v.poll == i) + labels[i] + "\n";
  s += "- Sync mode\n  " + box(!v.two_way) + "Push only\n  " + box(v.two_way) + "Two-way\n";
  s += box(v.map) + "Sync map exploration\n" + box(v.login) + "Start with system\n";
  s += v.two_way ? "- Pull latest now\n" : "- Pull latest now (hidden)\n";
  s += "---\n- Saves folder\n  - Open folder\n  - Change folder\n- Open logs\n---\n"
       "- Reset token\n- About Vaultmere Agent\n- Check for updates\u2026\n- Update (hidden)\n"
       "---\n- Quit\nend\n";
  return s;
}

// The block without its tooltip line, for moments when the watch loop may
// report a status of its own at any time.
std::string withoutTooltip(const std::string& block) {
  std::size_t start = block.find("\ntooltip: ");
  if (start == std::string::npos) return block;
  std::size_t end = block.find('\n', start + 1);
  return block.substr(0, start) + block.substr(end);
}

std::string tokenPromptScript(const std::string& url) {
  return "text returned of (display dialog \"Please enter your Vaultmere API Token for: " + url +
         "\" default answer \"\" with title \"Vaultmere Agent Setup\" buttons {\"Cancel\", "
         "\"OK\"} default button \"OK\")";
}

std::string folderPickerScript(const std::string& start) {
  return "POSIX path of (choose folder with prompt \"Select Diablo II Resurrected Saved Games "
         "directory:\" default location POSIX file \"" +
         start + "\")";
}

class E2E : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.file("home");
    saves_ = tmp_.file("saves");
    bin_ = tmp_.file("bin");
    answers_ = tmp_.file("answers");
    scripts_log_ = tmp_.file("osascript.log");
    open_log_ = tmp_.file("open.log");
    config_dir_ = home_ + "/.config/vaultmere-agent";
    for (const auto& dir : {home_, saves_, bin_, answers_})
      std::filesystem::create_directories(dir);

    using testing::shellQuote;
    using testing::writeScript;
    // Records the script it was given (NUL-terminated), then answers with the
    // oldest queued answer file: its first line is the exit status, the rest
    // its output. With nothing queued it fails as a cancelled dialog does.
    writeScript(bin_ + "/osascript",
                "log=" + shellQuote(scripts_log_) + "\nq=" + shellQuote(answers_) +
                    "\n"
                    "if [ \"$#\" -ne 2 ] || [ \"$1\" != \"-e\" ]; then\n"
                    "  printf 'unexpected arguments:%s\\0' \" $*\" >> \"$log\"\n"
                    "else\n"
                    "  printf '%s\\0' \"$2\" >> \"$log\"\n"
                    "fi\n"
                    "next=$(ls \"$q\" | head -n 1)\n"
                    "[ -n \"$next\" ] || exit 1\n"
                    "code=$(head -n 1 \"$q/$next\")\n"
                    "tail -n +2 \"$q/$next\"\n"
                    "rm -f \"$q/$next\"\n"
                    "exit \"$code\"");
    writeScript(bin_ + "/" + testing::kOpenCommand,
                "printf '%s\\0' \"$*\" >> " + shellQuote(open_log_));
    writeScript(bin_ + "/launchctl",
                "printf '%s\\0' \"$*\" >> " + shellQuote(tmp_.file("launchctl.log")));
    testing::writeChildrenOnlyPgrep(bin_ + "/pgrep");

    devserver::Options options;
    options.data_dir = tmp_.file("service");
    options.token = "tok";
    server_ = std::make_unique<devserver::Server>(options);
    ASSERT_TRUE(server_->start()) << server_->lastError();
    url_ = server_->baseUrl();
  }

  void TearDown() override {
    agent_.reset();
    server_->stop();
  }

  std::string configPath() const { return config_dir_ + "/config.json"; }
  std::string logPath() const { return config_dir_ + "/agent.log"; }
  std::string readConfig() const { return testing::readFileOrEmpty(configPath()); }
  std::string readLog() const { return testing::readFileOrEmpty(logPath()); }
  ConfigFile config() const { return ConfigFile{.url = url_, .saves_dir = saves_}; }

  void writeConfig(const ConfigFile& c) {
    std::filesystem::create_directories(config_dir_);
    testing::writeFile(configPath(), configText(c));
  }

  // Queues the next answer of the stand-in osascript.
  void queueAnswer(int exit_status, const std::string& output) {
    const std::string staged = tmp_.file("answer.tmp");
    testing::writeFile(staged, std::to_string(exit_status) + "\n" + output);
    char name[16];
    std::snprintf(name, sizeof name, "%04d", next_answer_++);
    std::filesystem::rename(staged, answers_ + "/" + name);
  }

  // The scripts the stand-in osascript received, in order.
  std::vector<std::string> scripts() const {
    return splitOn(testing::readFileOrEmpty(scripts_log_), '\0');
  }
  std::vector<std::string> opened() const {
    return splitOn(testing::readFileOrEmpty(open_log_), '\0');
  }

  std::vector<std::string> env() const {
    std::vector<std::string> e = {
        "HOME=" + home_,
        "PATH=" + bin_ + ":/usr/local/bin:/usr/bin:/bin",
        // Never the real download host: the stand-in service has no updates to offer.
        "VAULTMERE_UPDATE_URL=" + url_ + "/updates/manifest.json",
    };
    for (const char* name :
         {"TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) e.push_back(std::string(name) + "=" + value);
    }
    return e;
  }

  AgentProcess& start(const std::vector<std::string>& args = {}) {
    return startWithEnv(args, env());
  }
  AgentProcess& startWithEnv(const std::vector<std::string>& args,
                             const std::vector<std::string>& environment) {
    agent_.reset();
    agent_ = std::make_unique<AgentProcess>(args, environment);
    return *agent_;
  }

  // Starts with the configuration and waits until the watch loop has reported.
  AgentProcess& startRunning(const ConfigFile& c) {
    writeConfig(c);
    start();
    waitForMenu([](const std::string& b) { return contains(b, "Watching for changes"); });
    return *agent_;
  }

  // Asks for the menu until `pred` holds; gives the last block seen.
  std::string waitForMenu(const std::function<bool(const std::string&)>& pred) {
    std::string block;
    agent_->waitUntil([&] {
      block = agent_->menuBlock();
      return pred(block);
    });
    return block;
  }
  std::string waitForMenu(const std::string& expected) {
    return waitForMenu([&](const std::string& b) { return b == expected; });
  }

  // A log line whose text after the "hh:mm:ss " prefix is exactly `message`.
  bool logHasLine(const std::string& message) const {
    for (const auto& line : splitOn(readLog(), '\n')) {
      if (isTimePrefixed(line) && line.substr(9) == message) return true;
    }
    return false;
  }
  static bool isTimePrefixed(const std::string& line) {
    if (line.size() < 9) return false;
    for (int i : {0, 1, 3, 4, 6, 7}) {
      if (line[i] < '0' || line[i] > '9') return false;
    }
    return line[2] == ':' && line[5] == ':' && line[8] == ' ';
  }
  bool waitForLogLine(const std::string& message) {
    return agent_->waitUntil([&] { return logHasLine(message); });
  }
  // How many log lines begin (after the time) with `prefix`.
  int logLinesStartingWith(const std::string& prefix) const {
    int n = 0;
    for (const auto& line : splitOn(readLog(), '\n')) {
      n += isTimePrefixed(line) && line.compare(9, prefix.size(), prefix) == 0;
    }
    return n;
  }

  // Clicks are dropped while nobody waits on the item, as the macOS menu bar
  // drops them, so a click sent just as the dispatcher gets round to waiting
  // can be lost. It is sent again until `handled` shows it arrived.
  bool click(const std::string& title, const std::function<bool()>& handled) {
    for (int attempt = 0; attempt < kClickAttempts; ++attempt) {
      agent_->send("click " + title);
      if (agent_->waitUntil(handled, kClickWait)) return true;
    }
    return false;
  }

  // Stops the agent with `how`, again while it keeps running: a quit sent just
  // as the dispatcher starts waiting can be dropped, and a repeat is harmless.
  std::optional<int> stopWith(const std::function<void(AgentProcess&)>& how) {
    for (int attempt = 0; attempt < kClickAttempts; ++attempt) {
      how(*agent_);
      if (agent_->waitUntil([&] { return agent_->exited(); }, kClickWait)) return agent_->wait();
    }
    return std::nullopt;
  }
  std::optional<int> quit() {
    return stopWith([](AgentProcess& a) { a.send("quit"); });
  }

  // The snapshot uploads the service saw, as "filename Authorization".
  std::vector<std::string> uploads() const {
    std::vector<std::string> seen;
    for (const auto& r : server_->requests()) {
      if (r.method != "POST" || r.path != "/api/v1/snapshots") continue;
      const std::string name =
          testing::jsonStringMember(r.body, "filename").value_or("(unreadable body)");
      seen.push_back(name + " " + r.header("Authorization"));
    }
    return seen;
  }
  bool waitForUpload(const std::string& expected) {
    return agent_->waitUntil([&] {
      for (const auto& u : uploads()) {
        if (u == expected) return true;
      }
      return false;
    });
  }

  void dropSave(const std::string& dir, const std::string& name) {
    testing::writeFile(dir + "/" + name, testing::makeCharacter(200));
  }

  testing::TempDir tmp_;
  std::string home_, saves_, bin_, answers_, scripts_log_, open_log_, config_dir_, url_;
  std::unique_ptr<devserver::Server> server_;
  std::unique_ptr<AgentProcess> agent_;
  int next_answer_ = 0;
};

// ---- Command line ----

using E2EFlags = E2E;

TEST_F(E2EFlags, EarlyExits) {
  const std::vector<std::string> help_texts = {
      "Print the agent version and exit",
      "Erase the local configuration/token and exit",
      "Re-trigger dialog inputs to update configuration",
      "Override target URL (defaults to https://",
      "Override Saves Directory path",
      "Override polling interval in seconds",
  };
  enum class After { absent, kept };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool config_before;
    int status;
    std::string out;
    bool usage;
    After config_after;
  };
  const std::string cleared = "Configuration and token cleared successfully.\n";
  const Case cases[] = {
      {"version", {"-version"}, false, 0, "vaultmere-agent v0.5.2\n", false, After::absent},
      {"version leaves config",
       {"-version"},
       true,
       0,
       "vaultmere-agent v0.5.2\n",
       false,
       After::kept},
      {"clear-token with config", {"-clear-token"}, true, 0, cleared, false, After::absent},
      {"clear-token without config", {"-clear-token"}, false, 0, cleared, false, After::absent},
      {"help", {"-h"}, true, 0, "", true, After::kept},
      {"unknown flag", {"-bogus"}, true, 2, "", true, After::kept},
      {"malformed poll", {"-poll", "abc"}, true, 2, "", true, After::kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config_dir_);
    std::filesystem::create_directories(config_dir_);
    // Every start empties the log, even one that ends at once.
    testing::writeFile(logPath(), "12:00:00 a line of an earlier run\n");
    if (c.config_before) writeConfig(config());

    AgentProcess& agent = start(c.args);
    EXPECT_EQ(agent.wait(), c.status);
    EXPECT_EQ(agent.out(), c.out);
    for (const auto& text : help_texts) {
      EXPECT_EQ(contains(agent.err(), text), c.usage) << text << "\nstderr: " << agent.err();
    }
    if (c.config_after == After::kept) {
      EXPECT_EQ(readConfig(), configText(config()));
    } else {
      EXPECT_FALSE(testing::fileExists(configPath()));
    }
    EXPECT_EQ(readLog(), "");
    EXPECT_TRUE(scripts().empty());
  }
}

// ---- First run and start-up failures ----

using E2EStartup = E2E;

TEST_F(E2EStartup, FirstRunAsksForTokenThenFolderAndSavesConfig) {
  queueAnswer(0, "tok\n");
  queueAnswer(0, saves_ + "\n");
  AgentProcess& agent = start({"-url", url_});

  ASSERT_TRUE(agent.waitForStdout("Configuration saved to " + configPath() + "\n"))
      << agent.out() << agent.err();
  EXPECT_EQ(waitForMenu(menuText({.poll = 0})), menuText({.poll = 0}));
  EXPECT_EQ(readConfig(), configText({.url = url_, .saves_dir = saves_, .poll = "2"}));
  struct stat st {};
  ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The suggested CrossOver folder does not exist here, so the picker starts at home.
  EXPECT_EQ(scripts(),
            (std::vector<std::string>{tokenPromptScript(url_), folderPickerScript(home_)}));
}

TEST_F(E2EStartup, FailedFirstRunQuestionsEndWithStatus1) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> answers;
    std::string line;  // the log line, after the time
    bool prefix_only;  // the end is the script runner's own error text
    std::size_t dialogs;
  };
  const Case cases[] = {
      {"token dialog cancelled",
       {},
       "Configuration error: failed to prompt for token: dialog canceled or failed: ",
       true,
       1},
      {"empty token", {{0, "   \n"}}, "Configuration error: token cannot be empty", false, 1},
      {"folder picker cancelled",
       {{0, "tok\n"}, {1, ""}},
       "Configuration error: failed to prompt for saves directory: folder picker canceled or "
       "failed: ",
       true,
       2},
      {"no folder chosen",
       {{0, "tok\n"}, {0, " \n"}},
       "Configuration error: saves directory cannot be empty",
       false,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(config_dir_);
    std::filesystem::remove(scripts_log_);
    std::filesystem::remove_all(answers_);
    std::filesystem::create_directories(answers_);
    for (const auto& [status, output] : c.answers) queueAnswer(status, output);

    AgentProcess& agent = start();
    EXPECT_EQ(agent.wait(), 1);
    std::vector<std::string> errors;
    for (const auto& line : splitOn(readLog(), '\n')) {
      if (contains(line, "Configuration error")) errors.push_back(line);
    }
    ASSERT_EQ(errors.size(), 1u) << readLog();
    ASSERT_TRUE(isTimePrefixed(errors[0])) << errors[0];
    const std::string message = errors[0].substr(9);
    if (c.prefix_only) {
      EXPECT_TRUE(message.starts_with(c.line)) << message;
      EXPECT_GT(message.size(), c.line.size()) << "no cause given: " << message;
    } else {
      EXPECT_EQ(message, c.line);
    }
    EXPECT_TRUE(contains(agent.err(), message)) << agent.err();
    EXPECT_FALSE(testing::fileExists(configPath()));
    EXPECT_EQ(scripts().size(), c.dialogs);
    EXPECT_EQ(agent.out(), "");
  }
}

TEST_F(E2EStartup, UnusableSavesFolderEndsWithStatus1WithoutAsking) {
  const std::string missing = tmp_.file("gone");
  const std::string file = tmp_.file("not-a-folder.d2s");
  testing::writeFile(file, "x");
  struct Case {
    const char* name;
    std::string dir;
    std::string prefix;
    std::string suffix;
  };
  const Case cases[] = {
      {"missing", missing, "Saves directory does not exist: " + missing + " (error: ", ")"},
      {"a file", file, "Saves directory path is not a directory: " + file, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigFile cfg = config();
    cfg.saves_dir = c.dir;
    writeConfig(cfg);

    AgentProcess& agent = start();
    EXPECT_EQ(agent.wait(), 1);
    std::vector<std::string> lines = splitOn(readLog(), '\n');
    bool found = false;
    for (const auto& line : lines) {
      if (!isTimePrefixed(line)) continue;
      const std::string message = line.substr(9);
      if (message.starts_with(c.prefix) && message.ends_with(c.suffix) &&
          message.size() >= c.prefix.size() + c.suffix.size()) {
        found = true;
      }
    }
    EXPECT_TRUE(found) << readLog();
    EXPECT_TRUE(scripts().empty()) << "a dialog was offered";
    EXPECT_EQ(readConfig(), configText(cfg));
  }
}

// A configuration that is there but cannot be read may be a good one: the
// start stops with the reason, asks nothing, and writes nothing over it
// (a missing or malformed file is a first run, as above). Root reads any
// file whatever its permissions, so strace makes the opening fail.
TEST_F(E2EStartup, UnreadableConfigurationStopsTheStartAndIsKept) {
  if (!testing::fileExists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
  struct Case {
    const char* error;
    const char* reason;
  };
  const Case cases[] = {{"EACCES", "Permission denied"}, {"EIO", "Input/output error"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    writeConfig(config());
    std::filesystem::remove(scripts_log_);
    agent_ = std::make_unique<AgentProcess>(
        "/usr/bin/strace",
        std::vector<std::string>{
            "-f", "-qq", "-o", "/dev/null", "-P", configPath(), "-e", "trace=openat", "-e",
            std::string("inject=openat:error=") + c.error, "--", testing::agentBinary()},
        env());
    EXPECT_EQ(agent_->wait(), 1);
    std::vector<std::string> errors;
    for (const auto& line : splitOn(readLog(), '\n')) {
      if (contains(line, "Configuration error")) errors.push_back(line);
    }
    ASSERT_EQ(errors.size(), 1u) << readLog();
    const std::string message = errors[0].substr(9);
    EXPECT_TRUE(message.starts_with("Configuration error: failed to read configuration: "))
        << message;
    EXPECT_TRUE(message.ends_with(c.reason)) << message;
    EXPECT_TRUE(contains(message, configPath())) << message;
    EXPECT_EQ(readConfig(), configText(config()));
    EXPECT_TRUE(scripts().empty()) << "a question was asked";
  }
}

TEST_F(E2EStartup, WithoutHomeFolderOnlyVersionWorks) {
  std::vector<std::string> no_home;
  for (const auto& e : env()) {
    if (!e.starts_with("HOME=")) no_home.push_back(e);
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_part;
  };
  const Case cases[] = {
      {"version", {"-version"}, 0, "vaultmere-agent v0.5.2\n", ""},
      {"normal start", {}, 1, "", " Configuration error: failed to get config path: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentProcess& agent = startWithEnv(c.args, no_home);
    EXPECT_EQ(agent.wait(), c.status);
    EXPECT_EQ(agent.out(), c.out);
    EXPECT_TRUE(contains(agent.err(), c.err_part)) << agent.err();
    EXPECT_TRUE(scripts().empty());
  }
}

// ---- The menu ----

using E2EMenu = E2E;

TEST_F(E2EMenu, InitialBlockFollowsConfiguration) {
  struct Case {
    const char* name;
    ConfigFile file;
    MenuView view;
  };
  ConfigFile push = config();
  push.poll = "2";
  ConfigFile two_way = config();
  two_way.poll = "15";
  two_way.mode = "two_way";
  two_way.tail = ",\n  \"sync_map_files\": false";
  ConfigFile odd = config();
  odd.poll = "10";
  odd.mode = "Two_Way";  // not exactly "two_way": push
  const Case cases[] = {
      {"push", push, {.poll = 0}},
      // Two-way mode pulls at start: with nothing newer on the service, the
      // run ends "Up to date with server".
      {"two-way without map sync", two_way,
       {.status = "Up to date with server", .poll = 2, .two_way = true, .map = false}},
      {"unlisted interval, mode in other case", odd, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.file);
    start();
    EXPECT_EQ(waitForMenu(menuText(c.view)), menuText(c.view));
    EXPECT_EQ(quit(), std::optional<int>(0));
  }
}

TEST_F(E2EMenu, PauseHoldsUploadsUntilResumed) {
  startRunning(config());
  ASSERT_TRUE(click("Pause sync", [&] { return contains(agent_->menuBlock(), "Resume sync"); }));
  const MenuView paused{.icon = "paused", .status = "Sync paused", .toggle = "Resume sync"};
  EXPECT_EQ(waitForMenu(menuText(paused)), menuText(paused));

  dropSave(saves_, "Hero.d2s");
  // Nothing to wait for when nothing should happen: five poll intervals pass.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(uploads().empty());
  // Pausing is not a setting: the file stays as it was.
  EXPECT_EQ(readConfig(), configText(config()));

  ASSERT_TRUE(click("Resume sync", [&] { return contains(agent_->menuBlock(), "- Pause sync"); }));
  EXPECT_TRUE(waitForUpload("Hero.d2s Bearer tok"));
  const MenuView synced{.status = "Synced Hero.d2s"};
  EXPECT_EQ(waitForMenu(menuText(synced)), menuText(synced));
}

TEST_F(E2EMenu, PollIntervalChoiceIsCheckedAndSaved) {
  ConfigFile file = config();
  file.poll = "2";
  startRunning(file);
  EXPECT_EQ(waitForMenu(menuText({.poll = 0})), menuText({.poll = 0}));

  ASSERT_TRUE(click("5 seconds", [&] { return logHasLine("Poll interval set to 5s"); }));
  EXPECT_EQ(waitForMenu(menuText({.poll = 1})), menuText({.poll = 1}));
  file.poll = "5";
  EXPECT_TRUE(agent_->waitUntil([&] { return readConfig() == configText(file); })) << readConfig();
}

TEST_F(E2EMenu, SyncModeAndMapSyncAreShownAndSaved) {
  ConfigFile file = config();
  file.poll = "2";
  startRunning(file);

  ASSERT_TRUE(click("Two-way", [&] { return logHasLine("Sync mode set to two-way"); }));
  // In two-way mode the loop may report a pull of its own at any moment.
  const std::string two_way = withoutTooltip(menuText({.poll = 0, .two_way = true}));
  EXPECT_EQ(withoutTooltip(
                waitForMenu([&](const std::string& b) { return withoutTooltip(b) == two_way; })),
            two_way);
  file.mode = "two_way";
  EXPECT_TRUE(agent_->waitUntil([&] { return readConfig() == configText(file); })) << readConfig();

  ASSERT_TRUE(click("Push only", [&] { return logHasLine("Sync mode set to push-only"); }));
  EXPECT_EQ(waitForMenu(menuText({.poll = 0})), menuText({.poll = 0}));
  file.mode = "push";
  EXPECT_TRUE(agent_->waitUntil([&] { return readConfig() == configText(file); })) << readConfig();

  ASSERT_TRUE(
      click("Sync map exploration", [&] { return logHasLine("Sync map exploration disabled"); }));
  EXPECT_EQ(waitForMenu(menuText({.poll = 0, .map = false})), menuText({.poll = 0, .map = false}));
  file.tail = ",\n  \"sync_map_files\": false";
  EXPECT_TRUE(agent_->waitUntil([&] { return readConfig() == configText(file); })) << readConfig();
}

TEST_F(E2EMenu, ResetTokenSavesItAndSendsItWithTheNextUpload) {
  startRunning(config());
  queueAnswer(0, "  newtok \n");
  ASSERT_TRUE(click("Reset token", [&] { return scripts().size() == 1; }));
  EXPECT_TRUE(waitForLogLine("Token updated via tray")) << readLog();
  const MenuView updated{.status = "Token updated"};
  EXPECT_EQ(waitForMenu(menuText(updated)), menuText(updated));
  EXPECT_EQ(scripts(), std::vector<std::string>{tokenPromptScript(url_)});
  ConfigFile file = config();
  file.token = "newtok";
  EXPECT_TRUE(agent_->waitUntil([&] { return readConfig() == configText(file); })) << readConfig();

  // The service still knows only the old token and refuses the upload; what
  // matters here is which token the agent sent.
  dropSave(saves_, "Hero.d2s");
  EXPECT_TRUE(waitForUpload("Hero.d2s Bearer newtok"));
  for (const auto& u : uploads()) EXPECT_EQ(u, "Hero.d2s Bearer newtok");
}

TEST_F(E2EMenu, CancelledTokenResetChangesNothing) {
  startRunning(config());
  ASSERT_TRUE(click("Reset token", [&] { return scripts().size() == 1; }));
  EXPECT_TRUE(agent_->waitUntil([&] {
    for (const auto& line : splitOn(readLog(), '\n')) {
      if (contains(line, " Token reset failed: dialog canceled or failed: ")) return true;
    }
    return false;
  })) << readLog();
  EXPECT_FALSE(logHasLine("Token updated via tray"));
  EXPECT_EQ(readConfig(), configText(config()));

  dropSave(saves_, "Hero.d2s");
  EXPECT_TRUE(waitForUpload("Hero.d2s Bearer tok"));
}

TEST_F(E2EMenu, ChangeFolderWatchesTheNewFolder) {
  const std::string other = tmp_.file("other saves");
  std::filesystem::create_directories(other);
  startRunning(config());
  queueAnswer(0, other + "\n");
  ASSERT_TRUE(click("Change folder", [&] { return scripts().size() == 1; }));
  EXPECT_TRUE(waitForLogLine("Saves folder changed: " + saves_ + " -> " + other)) << readLog();
  EXPECT_EQ(scripts(), std::vector<std::string>{folderPickerScript(saves_)});
  ConfigFile file = config();
  file.saves_dir = other;
  EXPECT_TRUE(agent_->waitUntil([&] { return readConfig() == configText(file); })) << readConfig();

  dropSave(other, "Hero.d2s");
  EXPECT_TRUE(waitForUpload("Hero.d2s Bearer tok"));
}

TEST_F(E2EMenu, AboutShowsVersionServerFolderAndMode) {
  startRunning(config());
  queueAnswer(0, "OK\n");
  ASSERT_TRUE(click("About Vaultmere Agent", [&] { return scripts().size() == 1; }));
  const std::string br = "\" & return & \"";
  const std::string text = "Vaultmere Agent v0.5.2" + br + "Server: " + url_ + br +
                           "Saves folder: " + saves_ + br + "Sync mode: Push only" + br +
                           "Config & logs: " + config_dir_ + br + br +
                           "Unofficial fan-made tool \u2014 not affiliated with Blizzard "
                           "Entertainment.";
  EXPECT_EQ(scripts(), std::vector<std::string>{"display dialog \"" + text +
                                                "\" with title \"Vaultmere Agent\" buttons "
                                                "{\"OK\"} default button \"OK\""});
}

TEST_F(E2EMenu, OpenFolderAndLogsHandThePathToOpen) {
  startRunning(config());
  struct Case {
    const char* title;
    std::string path;
  };
  const Case cases[] = {{"Open folder", saves_}, {"Open logs", logPath()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    const std::size_t before = opened().size();
    ASSERT_TRUE(click(c.title, [&] { return opened().size() == before + 1; }));
    EXPECT_EQ(opened().back(), c.path);
  }
}

// ---- Start at login ----

using E2ELogin = E2E;

TEST_F(E2ELogin, StartWithSystemWritesAndRemovesTheItem) {
  const std::string item = testing::loginItemPath(home_);
  const std::string calls = tmp_.file("launchctl.log");
  const std::string exec = std::filesystem::canonical(testing::agentBinary()).string();
  const std::string bootout = "bootout gui/" + std::to_string(::getuid()) + "/com.vaultmere.agent";
  ConfigFile on = config();
  on.poll = "2";
  on.tail = ",\n  \"start_at_login\": true";
  ConfigFile off = on;
  off.tail = "";
  struct Case {
    const char* name;
    std::string service_name;  // XPC_SERVICE_NAME, empty for none
    std::vector<std::string> launchctl_after_off;
  };
  const Case cases[] = {
      {"started by hand", "",
       testing::kLoginItemOffBootsOut ? std::vector<std::string>{bootout}
                                      : std::vector<std::string>{}},
      // Booting out its own job would end the agent before the click is done.
      {"started at login", "com.vaultmere.agent", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(calls);
    writeConfig(off);
    std::vector<std::string> environment = env();
    if (!c.service_name.empty()) environment.push_back("XPC_SERVICE_NAME=" + c.service_name);
    startWithEnv({}, environment);
    waitForMenu([](const std::string& b) { return contains(b, "Watching for changes"); });

    ASSERT_TRUE(click("Start with system", [&] { return testing::fileExists(item); }));
    EXPECT_TRUE(waitForLogLine("Start with system enabled \u2014 login item at " + item))
        << readLog();
    EXPECT_EQ(testing::readFileOrEmpty(item), testing::loginItemText(exec));
    EXPECT_EQ(waitForMenu(menuText({.poll = 0, .login = true})),
              menuText({.poll = 0, .login = true}));
    EXPECT_TRUE(agent_->waitUntil([&] { return readConfig() == configText(on); })) << readConfig();
    EXPECT_FALSE(testing::fileExists(calls)) << "enabling told launchd";

    ASSERT_TRUE(click("Start with system", [&] { return !testing::fileExists(item); }));
    EXPECT_TRUE(waitForLogLine("Start with system disabled \u2014 login item removed"))
        << readLog();
    EXPECT_EQ(waitForMenu(menuText({.poll = 0})), menuText({.poll = 0}));
    EXPECT_TRUE(agent_->waitUntil([&] { return readConfig() == configText(off); })) << readConfig();
    EXPECT_EQ(splitOn(testing::readFileOrEmpty(calls), '\0'), c.launchctl_after_off);
    EXPECT_EQ(quit(), std::optional<int>(0));
  }
}

TEST_F(E2ELogin, StartRepairsAnItemForAnotherExecutable) {
  const std::string item = testing::loginItemPath(home_);
  const std::string other =
      testing::loginItemText("/Applications/Old.app/Contents/MacOS/vaultmere-agent");
  // A copy run from where macOS puts an app it translocates.
  const std::string translocated = tmp_.file("private/AppTranslocation/1234/d/vaultmere-agent");
  std::filesystem::create_directories(std::filesystem::path(translocated).parent_path());
  std::filesystem::copy_file(testing::agentBinary(), translocated);
  const std::string exec = std::filesystem::canonical(testing::agentBinary()).string();
  struct Case {
    const char* name;
    bool item_before;
    std::string binary;
    std::string after;
    std::string line;
  };
  const Case cases[] = {
      {"another executable", true, testing::agentBinary(), testing::loginItemText(exec),
       "Start-at-login item refreshed to point at " + exec},
      {"no item", false, testing::agentBinary(), testing::loginItemText(exec),
       "Start-at-login item refreshed to point at " + exec},
      {"translocated copy", true, translocated, other,
       "Start-at-login self-heal skipped: running from a translocated read-only location (" +
           translocated + "); not overwriting the login item with an ephemeral path"},
  };
  ConfigFile file = config();
  file.tail = ",\n  \"start_at_login\": true";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(item);
    if (c.item_before) {
      std::filesystem::create_directories(std::filesystem::path(item).parent_path());
      testing::writeFile(item, other);
    }
    writeConfig(file);
    agent_.reset();
    agent_ = std::make_unique<AgentProcess>(c.binary, std::vector<std::string>{}, env());
    waitForMenu([](const std::string& b) { return contains(b, "Watching for changes"); });
    EXPECT_TRUE(logHasLine(c.line)) << readLog();
    EXPECT_EQ(testing::readFileOrEmpty(item), c.after);
    EXPECT_FALSE(testing::fileExists(tmp_.file("launchctl.log"))) << "the repair told launchd";
    EXPECT_EQ(readConfig(), configText(file));
    EXPECT_EQ(quit(), std::optional<int>(0));
  }
}

// ---- Sync ----

using E2ESync = E2E;

TEST_F(E2ESync, DroppedSaveIsUploaded) {
  startRunning(config());
  dropSave(saves_, "Hero.d2s");
  EXPECT_TRUE(waitForUpload("Hero.d2s Bearer tok"));
  const MenuView synced{.status = "Synced Hero.d2s"};
  EXPECT_EQ(waitForMenu(menuText(synced)), menuText(synced));
  // The stand-in service reads the level from byte 43 of the file ('x').
  EXPECT_TRUE(waitForLogLine("Hero.d2s: stored (Hero lvl 120)")) << readLog();
  EXPECT_EQ(uploads().size(), 1u);
}

// ---- Two-way ----

class E2ETwoWay : public E2E {
 protected:
  // Each case of a table starts from an empty saves folder, no settings, no
  // sync state and no queued answers; the service keeps what it holds.
  void freshCase() {
    agent_.reset();
    for (const auto& dir : {config_dir_, saves_, answers_}) std::filesystem::remove_all(dir);
    std::filesystem::remove(scripts_log_);
    std::filesystem::create_directories(saves_);
    std::filesystem::create_directories(answers_);
  }

  void startTwoWay(ConfigFile file) {
    file.mode = "two_way";
    writeConfig(file);
    start();
  }

  Client otherMachine() const {
    return Client(url_, "tok", std::make_shared<HttpClient>(HttpOptions{std::chrono::seconds(15)}));
  }
  // The service's current copy of a save.
  std::string serviceCopy(const std::string& name) const {
    auto dl = otherMachine().Download("/api/v1/saves/" + name + "/download");
    return dl ? dl->bytes : "(download failed: " + dl.error().message() + ")";
  }
  int requestsTo(const std::string& method, const std::string& prefix) const {
    int n = 0;
    for (const auto& r : server_->requests()) n += r.method == method && r.path.starts_with(prefix);
    return n;
  }
  std::string backup(const std::string& name) const {
    return testing::readFileOrEmpty(config_dir_ + "/backups/" + name);
  }
  std::string local(const std::string& name) const {
    return testing::readFileOrEmpty(saves_ + "/" + name);
  }

  // Another machine makes `bytes` the service's current copy of `name`.
  void serviceHolds(const std::string& name, const std::string& bytes) {
    auto sent = otherMachine().uploadSnapshot(name, bytes, sha256Hex(bytes), std::nullopt, "pc2");
    ASSERT_TRUE(sent && sent->Error.empty());
  }
  // A local file written long enough ago that the game guard does not take
  // it for a session in progress.
  void localHolds(const std::string& name, const std::string& bytes) {
    testing::writeFile(saves_ + "/" + name, bytes);
    testing::setMtime(saves_ + "/" + name, 1'600'000'000);
  }
  // The sync state as this machine left it: `name` last synced as `bytes`.
  void lastSynced(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(config_dir_);
    testing::writeFile(config_dir_ + "/sync_state.json",
                       "{\n  \"" + name + "\": \"" + sha256Hex(bytes) + "\"\n}");
  }
  // The fixture's folders become those of one of several machines: its own
  // home (so its own settings, sync state, log and backups) and saves folder.
  void useMachine(const std::string& tag) {
    agent_.reset();
    home_ = tmp_.file("home-" + tag);
    saves_ = tmp_.file("saves-" + tag);
    config_dir_ = home_ + "/.config/vaultmere-agent";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(saves_);
  }
  // Another machine made `newer` current on the service, while this machine
  // last synced `older` and still holds it.
  void serviceHasNewerCopy(const std::string& older, const std::string& newer) {
    serviceHolds("Hero.d2s", newer);
    localHolds("Hero.d2s", older);
    lastSynced("Hero.d2s", older);
  }
};

TEST_F(E2ETwoWay, NewerSaveIsPulledAfterOneConfirmationAndNotSentBack) {
  const std::string old_save = testing::makeCharacter(200, 'o');
  const std::string new_save = testing::makeCharacter(200, 'n');
  serviceHasNewerCopy(old_save, new_save);
  queueAnswer(0, "Pull\n");
  ConfigFile file = config();
  file.mode = "two_way";
  writeConfig(file);
  start();

  EXPECT_TRUE(
      waitForLogLine("Hero.d2s: pulled from server (" + sha256Hex(new_save).substr(0, 7) + ")"))
      << readLog();
  EXPECT_EQ(testing::readFileOrEmpty(saves_ + "/Hero.d2s"), new_save);
  EXPECT_EQ(testing::readFileOrEmpty(config_dir_ + "/backups/Hero.d2s"), old_save);
  const auto asked = scripts();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_TRUE(contains(asked[0], "Server has newer saves for: Hero.d2s.")) << asked[0];

  // A save dropped now is uploaded after two scans; the pulled one, stable
  // over the same scans, would have gone first had it been sent back.
  dropSave(saves_, "Other.d2s");
  EXPECT_TRUE(waitForUpload("Other.d2s Bearer tok"));
  const auto all = uploads();
  EXPECT_EQ(std::count(all.begin(), all.end(), "Hero.d2s Bearer tok"), 1)
      << "only the other machine's";
  EXPECT_EQ(quit(), std::optional<int>(0));
}

TEST_F(E2ETwoWay, RefusalAndDisabledPullWriteNothingAndMapsComeWithTheirCharacter) {
  const std::string old_save = testing::makeCharacter(200, 'o');
  const std::string new_save = testing::makeCharacter(200, 'n');
  struct Case {
    const char* name;
    const char* answer;  // to the one confirmation; none when no dialog may come
    bool pull_disabled;
    bool map_sync;
    // Afterwards: the save on disk, the map file on disk (or "" for none).
    std::string save_after, map_after;
    std::string log_line;   // written once the run is over
    std::string tooltip;    // "" when not checked
    std::string pull_item;  // the menu item, with the count the run left
    bool game_running = false;
  };
  const Case cases[] = {
      {"refused confirmation", "Skip\n", false, false, old_save, "",
       "Pull skipped by user for: Hero.d2s", "1 newer save(s) on server \u2014 use Pull latest now",
       "Pull latest now (1 newer)"},
      {"service answers 503", nullptr, true, false, old_save, "",
       "Server pull is disabled: maintenance", "Server pull disabled", "Pull latest now"},
      {"map files come with their character", "Pull\n", false, true, new_save, "new map",
       "Hero.map: map sidecar pulled from server (" + sha256Hex("new map").substr(0, 7) + ")", "",
       "Pull latest now"},
      {"the game is running", "Pull\n", false, false, old_save, "",
       "Refusing to write: a Diablo II: Resurrected process appears to be running. Close Diablo "
       "II: Resurrected and try again.",
       "", "Pull latest now (1 newer)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase();
    server_->setPullDisabled(c.pull_disabled, "maintenance");
    serviceHasNewerCopy(old_save, new_save);
    auto maps = otherMachine().UploadSidecars(
        "Hero", {{"Hero.map", sha256Hex("new map"), base64Encode("new map")}}, "pc2");
    ASSERT_TRUE(maps && maps->Error.empty());
    if (c.answer != nullptr) queueAnswer(0, c.answer);
    std::optional<testing::MarkedProcess> game;
    if (c.game_running) game.emplace("C:\\Games\\Diablo II Resurrected\\D2R.exe");
    ConfigFile file = config();
    if (c.map_sync) file.tail = ",\n  \"sync_map_files\": true";
    startTwoWay(file);

    EXPECT_TRUE(waitForLogLine(c.log_line)) << readLog();
    const std::string block = waitForMenu([&](const std::string& b) {
      return contains(b, c.tooltip) && contains(b, "- " + c.pull_item + "\n");
    });
    EXPECT_TRUE(contains(block, "- " + c.pull_item + "\n")) << block;
    if (!c.tooltip.empty()) {
      EXPECT_TRUE(contains(block, "tooltip: ") && contains(block, c.tooltip)) << block;
    }
    EXPECT_EQ(testing::readFileOrEmpty(saves_ + "/Hero.d2s"), c.save_after);
    EXPECT_EQ(testing::readFileOrEmpty(saves_ + "/Hero.map"), c.map_after);
    EXPECT_EQ(std::filesystem::exists(config_dir_ + "/backups/Hero.d2s"), c.save_after != old_save);
    EXPECT_EQ(quit(), std::optional<int>(0));
  }
  server_->setPullDisabled(false);
}

TEST_F(E2ETwoWay, ConflictAnswersDoWhatTheySay) {
  const std::string mine = testing::makeCharacter(200, 'm');
  struct Case {
    const char* name;
    const char* answer;  // the conflict dialog's button
    bool backup_refused;
    // Afterwards: whether the local file is the service's copy and whether
    // the service's current copy is this machine's.
    bool local_is_theirs, service_is_mine;
    std::string log_line, status, pull_item;
  };
  const Case cases[] = {
      {"skip", "Skip\n", false, false, false, "Clash.d2s: conflict skipped by user", "",
       "Pull latest now (1 newer)"},
      {"keep local", "Keep local\n", false, false, true, "Clash.d2s: stored (Clash lvl 109)",
       "Synced Clash.d2s", "Pull latest now"},
      {"use server", "Use server\n", false, true, false,
       "Clash.d2s: local backed up to server, pulling server copy", "", "Pull latest now"},
      {"use server with the backup upload refused", "Use server\n", true, false, false,
       "Clash.d2s: backup upload rejected \u2014 HTTP 413 - too big", "Clash.d2s: conflict aborted",
       "Pull latest now (1 newer)"},
  };
  char fill = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase();
    // Changed here and on another machine, with no sync between.
    const std::string theirs = testing::makeCharacter(200, fill++);
    serviceHolds("Clash.d2s", theirs);
    localHolds("Clash.d2s", mine);
    if (c.backup_refused) {
      server_->addFault({.method = "POST",
                         .path_prefix = "/api/v1/snapshots",
                         .status = 413,
                         .body = R"({"error":"too big"})"});
    }
    queueAnswer(0, c.answer);
    ConfigFile file = config();
    file.poll = "60";  // only the start-up scan, which uploads nothing
    startTwoWay(file);

    EXPECT_TRUE(waitForLogLine(c.log_line)) << readLog();
    if (c.local_is_theirs) {
      EXPECT_TRUE(
          waitForLogLine("Clash.d2s: pulled from server (" + sha256Hex(theirs).substr(0, 7) + ")"))
          << readLog();
    }
    const std::string block = waitForMenu([&](const std::string& b) {
      return contains(b, "- " + c.pull_item + "\n") && contains(b, c.status);
    });
    EXPECT_TRUE(contains(block, "- " + c.pull_item + "\n")) << block;
    EXPECT_TRUE(contains(block, "tooltip: " + std::string(kTooltipPrefix) + c.status)) << block;
    server_->clearFaults();
    EXPECT_EQ(local("Clash.d2s"), c.local_is_theirs ? theirs : mine);
    EXPECT_EQ(serviceCopy("Clash.d2s"), c.service_is_mine ? mine : theirs);
    // Replacing the local copy keeps it in the backups folder as well.
    EXPECT_EQ(backup("Clash.d2s"), c.local_is_theirs ? mine : "");
    const auto asked = scripts();
    ASSERT_EQ(asked.size(), 1u) << "no confirmation: nothing was simply newer";
    EXPECT_TRUE(contains(asked[0], "Clash.d2s\\\" changed on this machine and on the server"))
        << asked[0];
    EXPECT_TRUE(contains(asked[0], R"(buttons {"Skip", "Use server", "Keep local"})")) << asked[0];
    EXPECT_EQ(quit(), std::optional<int>(0));
  }
}

TEST_F(E2ETwoWay, ARefusedConfirmationStillAsksTheConflicts) {
  const std::string old_save = testing::makeCharacter(200, 'o');
  serviceHasNewerCopy(old_save, testing::makeCharacter(200, 'n'));
  const std::string mine = testing::makeCharacter(200, 'm');
  const std::string theirs = testing::makeCharacter(200, 'c');
  serviceHolds("Clash.d2s", theirs);
  localHolds("Clash.d2s", mine);
  queueAnswer(0, "Skip\n");
  queueAnswer(0, "Keep local\n");
  ConfigFile file = config();
  file.poll = "60";
  startTwoWay(file);

  EXPECT_TRUE(waitForLogLine("Clash.d2s: stored (Clash lvl 109)")) << readLog();
  EXPECT_TRUE(logHasLine("Pull skipped by user for: Hero.d2s")) << readLog();
  const auto asked = scripts();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_TRUE(contains(asked[0], "Server has newer saves for: Hero.d2s.")) << asked[0];
  EXPECT_TRUE(contains(asked[1], "Clash.d2s\\\" changed on this machine")) << asked[1];
  EXPECT_EQ(local("Hero.d2s"), old_save);
  EXPECT_FALSE(testing::fileExists(config_dir_ + "/backups"));
  EXPECT_EQ(serviceCopy("Clash.d2s"), mine);
  EXPECT_EQ(quit(), std::optional<int>(0));
}

TEST_F(E2ETwoWay, BytesThatDoNotMatchTheirDigestAreNeverWritten) {
  const std::string old_save = testing::makeCharacter(200, 'o');
  const std::string new_save = testing::makeCharacter(200, 'n');
  struct Case {
    const char* name;
    std::optional<std::string> header;    // the download's "X-Sha256"
    std::optional<std::string> manifest;  // the manifest served instead of the true one
  };
  const Case cases[] = {
      {"wrong X-Sha256 header", std::string(64, '0'), std::nullopt},
      {"wrong digest in the manifest", std::nullopt,
       R"({"characters":[{"filename":"Hero.d2s","sha256":")" + std::string(64, 'f') +
           R"(","download_path":"/api/v1/saves/Hero.d2s/download"}],"shared_stashes":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshCase();
    serviceHasNewerCopy(old_save, new_save);
    if (c.header) server_->setDownloadSha256("Hero.d2s", c.header);
    if (c.manifest) {
      server_->addFault(
          {.method = "GET", .path_prefix = "/api/v1/sync", .status = 200, .body = *c.manifest});
    }
    queueAnswer(0, "Pull\n");
    startTwoWay(config());

    ASSERT_TRUE(agent_->waitUntil([&] {
      return logLinesStartingWith("Hero.d2s: pull aborted \u2014 ") == 1;
    })) << readLog();
    const std::string block =
        waitForMenu([](const std::string& b) { return contains(b, "Hero.d2s: pull aborted\n"); });
    EXPECT_TRUE(contains(block, "Hero.d2s: pull aborted\n")) << block;
    server_->clearFaults();
    server_->clearDownloadSha256();
    EXPECT_EQ(local("Hero.d2s"), old_save);
    EXPECT_FALSE(testing::fileExists(config_dir_ + "/backups/Hero.d2s"));
    // The last sync is still the old copy, so the next run tries again.
    EXPECT_EQ(testing::readFileOrEmpty(config_dir_ + "/sync_state.json"),
              "{\n  \"Hero.d2s\": \"" + sha256Hex(old_save) + "\"\n}");
    EXPECT_EQ(quit(), std::optional<int>(0));
  }
}

TEST_F(E2ETwoWay, FailuresAreLoggedOnceAndADisabledPullClearsErrorAndCount) {
  serviceHasNewerCopy(testing::makeCharacter(200, 'o'), testing::makeCharacter(200, 'n'));
  const int port = server_->port();
  server_->stop();  // nothing listens: connections are refused
  ConfigFile file = config();
  file.poll = "60";  // no scan sends the local copy while the test looks
  startTwoWay(file);
  waitForMenu([](const std::string& b) { return contains(b, "Cannot reach server for pull\n"); });
  const std::string refused = "Could not reach the server for pull: HTTP request failed: ";
  EXPECT_EQ(logLinesStartingWith(refused), 1) << readLog();

  // The service is back: the newer save is counted (the pull was refused).
  devserver::Options options;
  options.data_dir = tmp_.file("service");
  options.token = "tok";
  options.port = port;
  server_ = std::make_unique<devserver::Server>(options);
  ASSERT_TRUE(server_->start()) << server_->lastError();
  queueAnswer(0, "Skip\n");
  ASSERT_TRUE(
      click("Pull latest now", [&] { return logHasLine("Pull skipped by user for: Hero.d2s"); }));
  std::string block = waitForMenu(
      [](const std::string& b) { return contains(b, "- Pull latest now (1 newer)\n"); });
  EXPECT_FALSE(contains(block, "Cannot reach server for pull")) << block;

  // Then only a gateway answers: a new outcome is logged once, however many
  // runs meet it, and the count stays.
  server_->clearRequests();
  server_->addFault({.method = "GET",
                     .path_prefix = "/api/v1/sync",
                     .status = 502,
                     .body = "<html>Bad gateway</html>",
                     .content_type = "text/html"});
  for (int run = 1; run <= 3; ++run) {
    ASSERT_TRUE(click("Pull latest now (1 newer)",
                      [&] { return requestsTo("GET", "/api/v1/sync") == run; }));
  }
  // The last run has ended once its status stands again.
  block = waitForMenu([](const std::string& b) {
    return contains(b, "Cannot reach server for pull\n") &&
           contains(b, "- Pull latest now (1 newer)\n");
  });
  const std::string gateway =
      "Could not reach the server for pull: manifest fetch failed: HTTP 502";
  EXPECT_EQ(logLinesStartingWith(gateway), 1) << readLog();
  EXPECT_EQ(logLinesStartingWith(refused), 1) << readLog();

  server_->clearFaults();
  server_->setPullDisabled(true, "maintenance");
  ASSERT_TRUE(click("Pull latest now (1 newer)",
                    [&] { return logHasLine("Server pull is disabled: maintenance"); }));
  block = waitForMenu([](const std::string& b) { return contains(b, "- Pull latest now\n"); });
  EXPECT_TRUE(contains(block, "tooltip: " + std::string(kTooltipPrefix) + "Server pull disabled\n"))
      << block;
  EXPECT_EQ(local("Hero.d2s"), testing::makeCharacter(200, 'o'));
  EXPECT_EQ(quit(), std::optional<int>(0));
  server_->setPullDisabled(false);
}

TEST_F(E2ETwoWay, MapFilesOfAnUnchangedCharacterComeDownOnTheirOwn) {
  const std::string save = testing::makeCharacter(200, 's');
  serviceHolds("Sync.d2s", save);
  auto maps = otherMachine().UploadSidecars(
      "Sync", {{"Sync.map", sha256Hex("their map"), base64Encode("their map")}}, "pc2");
  ASSERT_TRUE(maps && maps->Error.empty());
  localHolds("Sync.d2s", save);
  localHolds("Sync.map", "my map");
  lastSynced("Sync.d2s", save);
  ConfigFile file = config();
  file.tail = ",\n  \"sync_map_files\": true";
  startTwoWay(file);

  EXPECT_TRUE(waitForLogLine("Sync.map: map sidecar pulled from server (" +
                             sha256Hex("their map").substr(0, 7) + ")"))
      << readLog();
  EXPECT_EQ(local("Sync.map"), "their map");
  EXPECT_EQ(backup("Sync.map"), "my map");
  EXPECT_EQ(local("Sync.d2s"), save);
  EXPECT_TRUE(scripts().empty()) << "map files alone are brought without asking";

  // A save dropped now is uploaded after two scans; by then the pulled map
  // file would have gone back up had it been taken for a local change.
  dropSave(saves_, "Other.d2s");
  EXPECT_TRUE(waitForUpload("Other.d2s Bearer tok"));
  EXPECT_EQ(requestsTo("PUT", "/api/v1/characters/Sync/"), 1) << "only the other machine's";
  EXPECT_EQ(quit(), std::optional<int>(0));
}

TEST_F(E2ETwoWay, AMapChangedHereSurvivesAPullAfterAFailedPushAndReachesTheOtherMachine) {
  const std::string v1 = testing::makeCharacter(200, '1');
  const std::string v2 = testing::makeCharacter(200, '2');
  serviceHolds("Hero.d2s", v1);
  auto maps = otherMachine().UploadSidecars(
      "Hero", {{"Hero.map", sha256Hex("map 1"), base64Encode("map 1")}}, "pc2");
  ASSERT_TRUE(maps && maps->Error.empty());
  // Both machines hold what they last synced.
  for (const char* machine : {"b", "a"}) {
    useMachine(machine);
    localHolds("Hero.d2s", v1);
    localHolds("Hero.map", "map 1");
    std::filesystem::create_directories(config_dir_);
    testing::writeFile(config_dir_ + "/sync_state.json", "{\n  \"Hero.d2s\": \"" + sha256Hex(v1) +
                                                             "\",\n  \"Hero.map\": \"" +
                                                             sha256Hex("map 1") + "\"\n}");
  }
  auto mapSync = [this] {
    ConfigFile file = config();
    file.tail = ",\n  \"sync_map_files\": true";
    return file;
  };

  // Machine A plays; its save goes up, the service refuses the map file.
  startTwoWay(mapSync());
  waitForMenu([](const std::string& b) { return contains(b, "Up to date with server"); });
  server_->addFault(
      {.method = "PUT", .path_prefix = "/api/v1/characters/", .status = 500, .body = "{}"});
  // Old enough that the game guard would let a pull write over them.
  testing::writeFile(saves_ + "/Hero.map", "map 2");
  testing::setMtime(saves_ + "/Hero.map", 1'600'000'100);
  testing::writeFile(saves_ + "/Hero.d2s", v2);
  testing::setMtime(saves_ + "/Hero.d2s", 1'600'000'100);
  ASSERT_TRUE(agent_->waitUntil([&] {
    return logLinesStartingWith("Hero: map sidecar upload rejected \u2014 ") >= 1;
  })) << readLog();
  ASSERT_EQ(serviceCopy("Hero.d2s"), v2);

  // A restarts, which forgets the retry; its start-up pull keeps the map file.
  ASSERT_EQ(quit(), std::optional<int>(0));
  startTwoWay(mapSync());
  EXPECT_TRUE(
      waitForLogLine("Hero.map: map sidecar changed locally \u2014 not pulled, queued for upload"))
      << readLog();
  server_->clearFaults();
  EXPECT_TRUE(waitForLogLine("Hero: synced 1 map sidecar(s)")) << readLog();
  EXPECT_EQ(local("Hero.map"), "map 2");
  EXPECT_FALSE(testing::fileExists(config_dir_ + "/backups/Hero.map"));
  ASSERT_EQ(quit(), std::optional<int>(0));

  // Machine B pulls the save and, with it, A's map file.
  useMachine("b");
  queueAnswer(0, "Pull\n");
  startTwoWay(mapSync());
  EXPECT_TRUE(waitForLogLine("Hero.map: map sidecar pulled from server (" +
                             sha256Hex("map 2").substr(0, 7) + ")"))
      << readLog();
  EXPECT_EQ(local("Hero.d2s"), v2);
  EXPECT_EQ(local("Hero.map"), "map 2");
  EXPECT_EQ(backup("Hero.map"), "map 1");
  EXPECT_EQ(quit(), std::optional<int>(0));
}

// Two machines on one service. B stops; A saves v2. B starts again, its
// player refuses the pull and then plays on. B's old save must not become
// the service's current copy, before or after B's restart (A's next pull
// would take it for newer and replace v2 with it), and B's own change is kept
// on the service as a copy that is not current.
TEST_F(E2ETwoWay, AMachineThatDidNotPullNeverPutsTheServiceBackInTime) {
  struct Machine {
    std::string home, saves, bin, config_dir;
    std::vector<std::string> env;
  };
  auto machine = [&](const std::string& tag) {
    Machine m;
    m.home = tmp_.file(tag + "-home");
    m.saves = tmp_.file(tag + "-saves");
    m.bin = tmp_.file(tag + "-bin");
    m.config_dir = m.home + "/.config/vaultmere-agent";
    for (const auto& dir : {m.saves, m.bin, m.config_dir}) std::filesystem::create_directories(dir);
    // Every dialog gets the machine's current answer.
    testing::writeScript(m.bin + "/osascript", "cat " + testing::shellQuote(m.bin + "/answer"));
    testing::writeChildrenOnlyPgrep(m.bin + "/pgrep");
    ConfigFile file = config();
    file.saves_dir = m.saves;
    file.mode = "two_way";
    testing::writeFile(m.config_dir + "/config.json", configText(file));
    m.env = env();
    for (std::string& v : m.env) {
      if (v.starts_with("HOME=")) v = "HOME=" + m.home;
      if (v.starts_with("PATH=")) v = "PATH=" + m.bin + ":/usr/local/bin:/usr/bin:/bin";
    }
    return m;
  };
  const Machine a = machine("a"), b = machine("b");
  auto answer = [](const Machine& m, const std::string& button) {
    testing::writeFile(m.bin + "/answer", button + "\n");
  };
  // Dated long ago, so that the game guard takes no save for a session in progress.
  auto saves = [](const Machine& m, const std::string& bytes, std::int64_t at) {
    testing::writeFile(m.saves + "/Hero.d2s", bytes);
    testing::setMtime(m.saves + "/Hero.d2s", at);
  };
  auto hero = [](const Machine& m) { return testing::readFileOrEmpty(m.saves + "/Hero.d2s"); };
  auto logOf = [](const Machine& m) {
    return testing::readFileOrEmpty(m.config_dir + "/agent.log");
  };
  // Logged once the sync state holds it: an agent quit before that would find
  // its own upload changed on both sides at its next start.
  auto sentHere = [&](const Machine& m) { return contains(logOf(m), "Hero.d2s: stored ("); };
  auto pulledHere = [&](const Machine& m, const std::string& bytes) {
    return contains(logOf(m), "Hero.d2s: pulled from server (" + sha256Hex(bytes).substr(0, 7));
  };
  // Each run's log alone: what an earlier run wrote must not satisfy a wait.
  auto start = [&](const Machine& m) {
    std::filesystem::remove(m.config_dir + "/agent.log");
    return std::make_unique<AgentProcess>(std::vector<std::string>{}, m.env);
  };
  auto stop = [](AgentProcess& agent) -> std::optional<int> {
    for (int attempt = 0; attempt < kClickAttempts; ++attempt) {
      agent.send("quit");
      if (agent.waitUntil([&] { return agent.exited(); }, kClickWait)) return agent.wait();
    }
    return std::nullopt;
  };
  const std::string v1 = testing::makeCharacter(200, '1');
  const std::string v2 = testing::makeCharacter(200, '2');
  const std::string b_played = testing::makeCharacter(200, 'b');

  // In step: A sends v1, B brings it down.
  answer(a, "Pull");
  answer(b, "Pull");
  saves(a, v1, 1'600'000'000);
  {
    auto agent = start(a);
    EXPECT_TRUE(agent->waitUntil([&] { return sentHere(a); })) << logOf(a);
    EXPECT_EQ(stop(*agent), std::optional<int>(0));
  }
  {
    auto agent = start(b);
    EXPECT_TRUE(agent->waitUntil([&] { return pulledHere(b, v1); })) << logOf(b);
    EXPECT_EQ(stop(*agent), std::optional<int>(0));
  }
  ASSERT_EQ(serviceCopy("Hero.d2s"), v1);
  ASSERT_EQ(hero(b), v1);

  // B is stopped; A saves v2.
  saves(a, v2, 1'600'000'100);
  {
    auto agent = start(a);
    EXPECT_TRUE(agent->waitUntil([&] { return sentHere(a); })) << logOf(a);
    EXPECT_EQ(stop(*agent), std::optional<int>(0));
  }
  ASSERT_EQ(serviceCopy("Hero.d2s"), v2);

  // B starts again and its player refuses the pull.
  answer(b, "Skip");
  {
    auto agent = start(b);
    EXPECT_TRUE(agent->waitUntil([&] {
      return contains(logOf(b), "Pull skipped by user for: Hero.d2s");
    })) << logOf(b);
    // A save dropped now goes up after two scans; by then the old one would
    // have gone up too.
    const std::string other = testing::makeCharacter(200);
    testing::writeFile(b.saves + "/Other.d2s", other);
    EXPECT_TRUE(agent->waitUntil([&] { return serviceCopy("Other.d2s") == other; })) << logOf(b);
    EXPECT_EQ(serviceCopy("Hero.d2s"), v2);

    // The player plays on B without pulling.
    saves(b, b_played, 1'600'000'200);
    const std::string kept = "Hero.d2s: local copy backed up to server, not made current (" +
                             sha256Hex(b_played).substr(0, 7) +
                             ") \u2014 the server has a newer copy; pull to choose";
    EXPECT_TRUE(agent->waitUntil([&] { return contains(logOf(b), kept); })) << logOf(b);
    EXPECT_EQ(stop(*agent), std::optional<int>(0));
  }
  EXPECT_EQ(serviceCopy("Hero.d2s"), v2);

  // A's next pull brings B's other save and nothing else: v2 stays.
  {
    auto agent = start(a);
    EXPECT_TRUE(agent->waitUntil([&] {
      return contains(logOf(a), "Other.d2s: pulled from server (");
    })) << logOf(a);
    EXPECT_EQ(stop(*agent), std::optional<int>(0));
  }
  EXPECT_FALSE(contains(logOf(a), "Hero.d2s: pulled from server")) << logOf(a);
  EXPECT_EQ(hero(a), v2);
  EXPECT_EQ(serviceCopy("Hero.d2s"), v2);
  // B's progress is safe: on disk there, and kept on the service.
  EXPECT_EQ(hero(b), b_played);
  auto store = devserver::Store::open(tmp_.file("service"));
  ASSERT_TRUE(store) << store.error().message();
  bool kept_on_service = false;
  for (const auto& r : (*store)->backups()) {
    kept_on_service |= r.filename == "Hero.d2s" && r.sha256 == sha256Hex(b_played);
  }
  EXPECT_TRUE(kept_on_service);
}

// The agent's five-minute check, run end to end on an agent whose clocks run
// ten times fast: libfaketime speeds up the clocks and the timed waits, the
// shim beside it the condition-variable waits on the monotonic clock that
// libfaketime leaves alone (see faketime_clockwait.cpp). The agent is the
// built binary, unchanged; only its sense of time differs.
class E2ETwoWayPeriodic : public E2ETwoWay {
 protected:
  static constexpr int kClockSpeed = 10;

#ifdef VAULTMERE_LIBFAKETIME
  std::vector<std::string> fastClockEnv() const {
    std::vector<std::string> e = env();
    e.push_back(std::string("LD_PRELOAD=") + VAULTMERE_LIBFAKETIME + " " + VAULTMERE_CLOCKWAIT_LIB);
    e.push_back("FAKETIME=+0 x" + std::to_string(kClockSpeed));
    // File times stay real: a moving offset would make every save look changed.
    e.push_back("NO_FAKE_STAT=1");
    // Under AddressSanitizer the preloaded libraries come before its runtime.
    auto asan = std::ranges::find_if(e, [](const std::string& v) { return v.starts_with("ASAN_OPTIONS="); });
    if (asan == e.end()) {
      e.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
    } else {
      *asan += ":verify_asan_link_order=0";
    }
    return e;
  }
#endif
};

TEST_F(E2ETwoWayPeriodic, NewerCountAppearsAfterTheCheckWithoutAskingOrWriting) {
#ifndef VAULTMERE_LIBFAKETIME
  GTEST_SKIP() << "the clocks are sped up by preloading libfaketime, which only Linux builds have";
#else
  ASSERT_TRUE(std::filesystem::is_regular_file(VAULTMERE_LIBFAKETIME))
      << "libfaketime is missing (" << VAULTMERE_LIBFAKETIME << "): run scripts/deps.sh";
  const std::string old_save = testing::makeCharacter(200, 'o');
  const std::string new_save = testing::makeCharacter(200, 'n');
  serviceHolds("Hero.d2s", old_save);
  localHolds("Hero.d2s", old_save);
  lastSynced("Hero.d2s", old_save);
  const auto started = Clock::now();
  ConfigFile file = config();
  file.mode = "two_way";
  writeConfig(file);
  startWithEnv({}, fastClockEnv());
  waitForMenu([](const std::string& b) { return contains(b, "Up to date with server"); });
  // The restarted agent sends its copy once; only after that does another
  // machine's newer copy become current, so the agent's cannot follow it.
  waitForMenu([](const std::string& b) { return contains(b, "Synced Hero.d2s\n"); });
  serviceHolds("Hero.d2s", new_save);
  ASSERT_EQ(serviceCopy("Hero.d2s"), new_save);
  server_->clearRequests();

  // The agent's 420 seconds, and room for a slow machine; an agent whose
  // clock was not sped up would need five real minutes and fail here.
  std::string block;
  const bool counted = agent_->waitUntil(
      [&] {
        block = agent_->menuBlock();
        return contains(block, "- Pull latest now (1 newer)\n");
      },
      std::chrono::seconds(420 / kClockSpeed + 60));
  ASSERT_TRUE(counted) << block << readLog();
  // In the agent's time, which runs kClockSpeed times as fast as the test's.
  EXPECT_GE((Clock::now() - started) * kClockSpeed, std::chrono::seconds(295))
      << "before the check was due";
  EXPECT_TRUE(contains(block, "tooltip: " + std::string(kTooltipPrefix) +
                                  "1 newer save(s) on server \u2014 use Pull latest now\n"))
      << block;
  EXPECT_TRUE(scripts().empty()) << "the check asks nothing";
  EXPECT_EQ(local("Hero.d2s"), old_save);
  EXPECT_EQ(requestsTo("GET", "/api/v1/saves/"), 0) << "the check downloads nothing";
  EXPECT_EQ(requestsTo("GET", "/api/v1/sync"), 1);
  EXPECT_EQ(quit(), std::optional<int>(0));
#endif
}

// ---- Stopping ----

using E2EStop = E2E;

TEST_F(E2EStop, QuitAndSignalsEndWithStatus0) {
  struct Case {
    const char* name;
    bool upload_in_flight;
    std::function<void(AgentProcess&)> stop;
  };
  const Case cases[] = {
      {"quit command", false, [](AgentProcess& a) { a.send("quit"); }},
      {"Quit item", false, [](AgentProcess& a) { a.send("click Quit"); }},
      {"SIGTERM", false, [](AgentProcess& a) { ::kill(a.pid(), SIGTERM); }},
      {"SIGINT", false, [](AgentProcess& a) { ::kill(a.pid(), SIGINT); }},
      {"quit while an upload waits on the service", true, [](AgentProcess& a) { a.send("quit"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startRunning(config());
    if (c.upload_in_flight) {
      devserver::Fault slow;
      slow.method = "POST";
      slow.path_prefix = "/api/v1/snapshots";
      slow.delay = std::chrono::minutes(5);
      slow.delay_only = true;
      server_->addFault(slow);
      dropSave(saves_, "Hero.d2s");
      ASSERT_TRUE(agent_->waitUntil([&] { return !uploads().empty(); }));
    }
    EXPECT_EQ(stopWith(c.stop), std::optional<int>(0));
  }
}

}  // namespace
}  // namespace vaultmere
