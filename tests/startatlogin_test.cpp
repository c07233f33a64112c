// The login item: its exact text, the escaping, reading it back, the repair
// decision, and the file and launchctl operations against a temporary home
// with a stand-in `launchctl` on PATH.
#include "startatlogin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "stub_commands.hpp"
#include "test_util.hpp"

namespace vaultmere {
namespace {

using testing::fileExists;
using testing::LogCapture;
using testing::readFileOrEmpty;
using testing::ScopedEnv;
using testing::shellQuote;
using testing::TempDir;
using testing::writeFile;
using testing::writeScript;

// ---------------------------------------------------------------------------
// The text

constexpr const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>Label</key>\n"
    "\t<string>com.vaultmere.agent</string>\n"
    "\t<key>ProgramArguments</key>\n"
    "\t<array>\n";
constexpr const char* kAfterPath =
    "\t</array>\n"
    "\t<key>RunAtLoad</key>\n"
    "\t<true/>\n";
constexpr const char* kBundle =
    "\t<key>AssociatedBundleIdentifiers</key>\n"
    "\t<array>\n"
    "\t\t<string>com.vaultmere.agent</string>\n"
    "\t</array>\n";
constexpr const char* kTail =
    "\t<key>ProcessType</key>\n"
    "\t<string>Interactive</string>\n"
    "</dict>\n"
    "</plist>\n";

std::string expectedPlist(const std::string& escaped_path, bool bundle) {
  return std::string(kHead) + "\t\t<string>" + escaped_path + "</string>\n" + kAfterPath +
         (bundle ? kBundle : "") + kTail;
}

TEST(LaunchAgentPlist, IsExactBytes) {
  struct Row {
    const char* name;
    std::string path;
    std::string escaped;
    bool bundle;
  };
  const Row rows[] = {
      {"inside a bundle", "/Applications/Vaultmere Agent.app/Contents/MacOS/vaultmere-agent",
       "/Applications/Vaultmere Agent.app/Contents/MacOS/vaultmere-agent", true},
      {"bare executable", "/usr/local/bin/vaultmere-agent", "/usr/local/bin/vaultmere-agent",
       false},
      {"parent not MacOS", "/Applications/A.app/Contents/Resources/agent",
       "/Applications/A.app/Contents/Resources/agent", false},
      {"bundle name in other case", "/Applications/A.APP/Contents/MacOS/agent",
       "/Applications/A.APP/Contents/MacOS/agent", false},
      {"folder not ending in .app", "/Applications/A.apps/Contents/MacOS/agent",
       "/Applications/A.apps/Contents/MacOS/agent", false},
      {"markup in the path", "/Users/x/R&D <old>/A.app/Contents/MacOS/a\"b",
       "/Users/x/R&amp;D &lt;old&gt;/A.app/Contents/MacOS/a\"b", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(launchAgentPlist(row.path), expectedPlist(row.escaped, row.bundle));
  }
}

TEST(PlistEscape, RoundTripsAndUndoesInOrder) {
  struct Row {
    const char* name;
    std::string raw;
    std::string escaped;
  };
  const Row rows[] = {
      {"plain", "/a/b c", "/a/b c"},
      {"each special once", "&<>", "&amp;&lt;&gt;"},
      {"quotes stay", "'\"", "'\""},
      {"text that looks escaped", "&lt;", "&amp;lt;"},
      {"ampersand entity text", "&amp;", "&amp;amp;"},
      {"empty", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(plistEscape(row.raw), row.escaped);
    EXPECT_EQ(plistUnescape(row.escaped), row.raw);
  }
  // Hand-written text that no escape produces.
  const std::pair<const char*, const char*> unescapes[] = {
      {"&quot;", "&quot;"}, {"& ;", "& ;"}, {"&am", "&am"}, {"&&lt;", "&<"}, {"&lt;amp;", "<amp;"},
  };
  for (const auto& [text, want] : unescapes) EXPECT_EQ(plistUnescape(text), want) << text;
}

TEST(ParseLaunchAgentExec, ReadsTheFirstProgramArgument) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  const Row rows[] = {
      {"own output", launchAgentPlist("/A.app/Contents/MacOS/a&b"), "/A.app/Contents/MacOS/a&b"},
      {"hand-edited spacing",
       "<plist><dict>\n  <key>ProgramArguments</key>\n  <array>\n    "
       "<string>/opt/agent</string>\n    <string>-poll</string>\n  </array>\n</dict></plist>",
       "/opt/agent"},
      {"strings before the key are not it",
       "<key>Label</key><string>com.vaultmere.agent</string>"
       "<key>ProgramArguments</key><array><string>/x</string></array>",
       "/x"},
      {"empty argument", "<key>ProgramArguments</key><array><string></string></array>", ""},
      {"Program key only", "<key>Program</key><string>/x</string>", std::nullopt},
      {"no string after the key", "<key>ProgramArguments</key><array/>", std::nullopt},
      {"unclosed string", "<key>ProgramArguments</key><array><string>/x", std::nullopt},
      {"not a property list", "\xff\xfe <plist>", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parseLaunchAgentExec(row.text), row.expected);
  }
}

TEST(StartAtLoginHealDecision, FollowsTheTable) {
  const std::string here = "/Applications/Vaultmere Agent.app/Contents/MacOS/vaultmere-agent";
  const std::string translocated =
      "/private/var/folders/xy/T/AppTranslocation/1234/d/Vaultmere Agent.app/Contents/MacOS/a";
  struct Row {
    const char* name;
    std::string current;
    std::string installed;
    bool found;
    bool up_to_date;
    HealDecision expected;
  };
  const Row rows[] = {
      {"translocated, item missing", translocated, "", false, false, healSkipTranslocated},
      {"translocated, item elsewhere", translocated, here, true, true, healSkipTranslocated},
      {"translocated, item here", translocated, translocated, true, true, healSkipTranslocated},
      {"no item", here, "", false, false, healRewrite},
      {"item here, current format", here, here, true, true, healKeep},
      {"item here, old format", here, here, true, false, healRewrite},
      {"item elsewhere", here, "/Applications/Old.app/Contents/MacOS/a", true, true, healRewrite},
      {"item differs in letter case", here,
       "/applications/Vaultmere Agent.app/Contents/MacOS/vaultmere-agent", true, true, healRewrite},
      {"translocation only as a name part", "/Users/x/AppTranslocation.app/Contents/MacOS/a",
       "/Users/x/AppTranslocation.app/Contents/MacOS/a", true, true, healKeep},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(startAtLoginHealDecision(row.current, row.installed, row.found, row.up_to_date),
              row.expected);
  }
}

// ---------------------------------------------------------------------------
// The file and launchctl

// A temporary home and a stand-in `launchctl` that records each call's
// arguments, one line per call.
class LoginItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.file("home");
    bin_ = tmp_.file("bin");
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(bin_);
    calls_ = tmp_.file("launchctl.log");
    launchctl("echo \"$*\" >> " + shellQuote(calls_));
    envs_.emplace_back("HOME", home_);
    envs_.emplace_back("PATH", bin_);
    envs_.push_back(ScopedEnv::unset("XPC_SERVICE_NAME"));
  }

  void launchctl(const std::string& body) { writeScript(bin_ + "/launchctl", body); }
  [[nodiscard]] std::string plistPath() const {
    return home_ + "/Library/LaunchAgents/com.vaultmere.agent.plist";
  }
  [[nodiscard]] std::string bootout() const {
    return "bootout gui/" + std::to_string(::getuid()) + "/com.vaultmere.agent\n";
  }
  static std::string outcome(const Status& st) {
    return st ? "ok" : "error: " + st.error().message();
  }

  TempDir tmp_;
  std::string home_, bin_, calls_;
  std::vector<ScopedEnv> envs_;
};

TEST_F(LoginItemTest, EnableWritesTheItemForTheNextLogin) {
  const std::string exec = "/Applications/R&D <1>.app/Contents/MacOS/vaultmere-agent";
  ASSERT_EQ(outcome(enableStartAtLogin(exec)), "ok");
  EXPECT_EQ(readFileOrEmpty(plistPath()), launchAgentPlist(exec));
  struct stat st {};
  ASSERT_EQ(::stat(plistPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((home_ + "/Library/LaunchAgents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(fileExists(calls_)) << "launchd was told at once";

  EXPECT_EQ(startAtLoginExecPath(), exec);
  EXPECT_TRUE(startAtLoginUpToDate(exec));
  EXPECT_FALSE(startAtLoginUpToDate(exec + "2"));
  EXPECT_EQ(startAtLoginTarget(), plistPath());

  // A longer file in its place is truncated, not partly kept.
  writeFile(plistPath(), launchAgentPlist(exec) + std::string(4096, ' '));
  EXPECT_FALSE(startAtLoginUpToDate(exec)) << "white space alone differs";
  ASSERT_EQ(outcome(enableStartAtLogin("/b")), "ok");
  EXPECT_EQ(readFileOrEmpty(plistPath()), launchAgentPlist("/b"));
}

TEST_F(LoginItemTest, DisableBootsOutUnlessItIsTheJobItself) {
  struct Row {
    const char* name;
    const char* launchctl;     // the stand-in's body; "" for none on PATH
    const char* service_name;  // XPC_SERVICE_NAME, or null for unset
    bool item_before;
    bool booted_out;
  };
  const Row rows[] = {
      {"started by hand", "", nullptr, true, true},
      {"started by another job", "", "application.com.apple.Terminal.1234", true, true},
      {"no item installed", "", nullptr, false, true},
      {"launchctl fails", "exit 3", nullptr, true, true},
      {"launchctl missing", nullptr, nullptr, true, false},
      {"started at login as this job", "", "com.vaultmere.agent", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(calls_);
    std::filesystem::remove(bin_ + "/launchctl");
    if (row.launchctl != nullptr) {
      launchctl("echo \"$*\" >> " + shellQuote(calls_) + "\n" + row.launchctl);
    }
    std::optional<ScopedEnv> job;
    if (row.service_name != nullptr) job.emplace("XPC_SERVICE_NAME", row.service_name);
    std::filesystem::remove(plistPath());
    if (row.item_before) {
      ASSERT_EQ(outcome(enableStartAtLogin("/a")), "ok");
    }

    EXPECT_EQ(outcome(disableStartAtLogin()), "ok");
    EXPECT_FALSE(fileExists(plistPath()));
    EXPECT_EQ(readFileOrEmpty(calls_), row.booted_out ? bootout() : "");
    EXPECT_EQ(startAtLoginExecPath(), std::nullopt);
  }
}

TEST_F(LoginItemTest, FailuresAreReturned) {
  // The item's path is a folder with something in it: it cannot be removed.
  std::filesystem::create_directories(plistPath() + "/inside");
  const std::string disabled = outcome(disableStartAtLogin());
  EXPECT_TRUE(disabled.starts_with("error: remove " + plistPath() + ": ")) << disabled;
  EXPECT_TRUE(std::filesystem::is_directory(plistPath()));
  EXPECT_EQ(startAtLoginExecPath(), std::nullopt);
  EXPECT_FALSE(startAtLoginUpToDate("/a"));
  const std::string over_folder = outcome(enableStartAtLogin("/a"));
  EXPECT_TRUE(over_folder.starts_with("error: open " + plistPath() + ": ")) << over_folder;

  // The LaunchAgents folder cannot be made.
  std::filesystem::remove_all(home_ + "/Library");
  writeFile(home_ + "/Library", "not a folder");
  const std::string enabled = outcome(enableStartAtLogin("/a"));
  EXPECT_TRUE(enabled.starts_with("error: mkdir " + home_ + "/Library: ")) << enabled;

  // No home folder: nothing can be found, and messages name the bare file.
  std::filesystem::remove(calls_);
  ScopedEnv no_home = ScopedEnv::unset("HOME");
  EXPECT_EQ(outcome(enableStartAtLogin("/a")), "error: $HOME is not defined");
  EXPECT_EQ(outcome(disableStartAtLogin()), "error: $HOME is not defined");
  EXPECT_EQ(launchAgentPath().error().message(), "$HOME is not defined");
  EXPECT_EQ(startAtLoginTarget(), "com.vaultmere.agent.plist");
  EXPECT_EQ(startAtLoginExecPath(), std::nullopt);
  EXPECT_FALSE(fileExists(calls_)) << "launchctl run without an item to remove";
}

TEST(CurrentExecPath, IsTheResolvedRunningExecutable) {
  auto path = currentExecPath();
  ASSERT_TRUE(path.has_value()) << path.error().message();
#if defined(__linux__)
  EXPECT_EQ(*path, std::filesystem::canonical("/proc/self/exe").string());
#else
  EXPECT_TRUE(std::filesystem::path(*path).is_absolute()) << *path;
#endif
}

TEST_F(LoginItemTest, RepairAtStartUp) {
  const std::string self = currentExecPath().value();
  const std::string refreshed = "Start-at-login item refreshed to point at " + self;
  struct Row {
    const char* name;
    bool configured;  // false: no configuration at all
    bool start_at_login;
    std::function<void()> before;
    std::string after;  // the file afterwards; "-" for none
    std::vector<std::string> log;
  };
  const std::string other = launchAgentPlist("/Applications/Old.app/Contents/MacOS/a");
  const std::string current = launchAgentPlist(self);
  auto install = [&](const std::string& text) {
    return [this, text] {
      std::filesystem::create_directories(home_ + "/Library/LaunchAgents");
      writeFile(plistPath(), text);
    };
  };
  const Row rows[] = {
      {"no configuration", false, false, install(other), other, {}},
      {"switched off leaves another executable's item", true, false, install(other), other, {}},
      {"switched off makes no item", true, false, [] {}, "-", {}},
      {"missing item is made", true, true, [] {}, current, {refreshed}},
      {"item for another executable", true, true, install(other), current, {refreshed}},
      {"item differing in white space", true, true, install(current + "\n"), current, {refreshed}},
      {"unreadable item", true, true, install("\xff\xfe garbage"), current, {refreshed}},
      {"current item is kept", true, true, install(current), current, {}},
      {"item cannot be written",
       true,
       true,
       [&] { std::filesystem::create_directories(plistPath() + "/inside"); },
       "-",
       {"Could not refresh start-at-login item: open " + plistPath() + ": Is a directory"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(home_ + "/Library");
    row.before();
    Config config;
    config.StartAtLogin = row.start_at_login;
    {
      LogCapture log;
      maybeHealStartAtLogin(row.configured ? &config : nullptr);
      EXPECT_EQ(log.lines(), row.log);
    }
    if (row.after == "-") {
      EXPECT_FALSE(std::filesystem::is_regular_file(plistPath()));
    } else {
      EXPECT_EQ(readFileOrEmpty(plistPath()), row.after);
    }
    EXPECT_FALSE(fileExists(calls_)) << "the repair ran launchctl";
    EXPECT_EQ(config.StartAtLogin, row.start_at_login);
  }
}

}  // namespace
}  // namespace vaultmere
