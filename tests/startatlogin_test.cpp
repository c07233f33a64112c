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
#include "files.hpp"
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
// Closes the ProgramArguments array right after the one executable string and sets RunAtLoad, so
// the expected text holds exactly one program argument.
constexpr const char* kAfterPath =
    "\t</array>\n"
    "\t<key>RunAtLoad</key>\n"
    "\t<true/>\n";
// Added only for paths the rows treat as inside an app bundle: a parent folder named MacOS, under
// Contents, under a folder ending in lowercase ".app". Upper-case ".APP", ".apps" or a Resources
// parent leave it out.
constexpr const char* kBundle =
    "\t<key>AssociatedBundleIdentifiers</key>\n"
    "\t<array>\n"
    "\t\t<string>com.vaultmere.agent</string>\n"
    "\t</array>\n";
// Ends every expected text, with or without the bundle block.
constexpr const char* kTail =
    "\t<key>ProcessType</key>\n"
    "\t<string>Interactive</string>\n"
    "</dict>\n"
    "</plist>\n";

// Builds the whole expected file by concatenation, so any change to tabs, newlines or key order in
// launchAgentPlist fails the comparison. The path must arrive already escaped. Example:
// expectedPlist("/x", false) is kHead, then "\t\t<string>/x</string>\n", kAfterPath and kTail.
std::string expectedPlist(const std::string& escaped_path, bool bundle) {
  // Both arms of the conditional are const char*, and "" adds no bytes when there is no bundle.
  return std::string(kHead) + "\t\t<string>" + escaped_path + "</string>\n" + kAfterPath +
         (bundle ? kBundle : "") + kTail;
}

TEST(LaunchAgentPlist, IsExactBytes) {
  // One path, its escaped form as it must appear in the file, and whether the bundle block is
  // expected.
  struct Row {
    const char* name;
    std::string path;
    std::string escaped;
    bool bundle;
  };
  // The last row tests escaping inside a bundle path: "&" becomes "&amp;", "<" and ">" become
  // "&lt;" and "&gt;", and the double quote is written unchanged.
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
    // The loop body is the same for every row, so the trace names the row that failed.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(launchAgentPlist(row.path), expectedPlist(row.escaped, row.bundle));
  }
}

// Each row is checked both ways. The raw text must escape to the second column, and that column
// must unescape back to the raw text.
TEST(PlistEscape, RoundTripsAndUndoesInOrder) {
  struct Row {
    const char* name;
    std::string raw;
    std::string escaped;
  };
  // "text that looks escaped" shows that "&" is always replaced: "&lt;" becomes "&amp;lt;".
  // Unescaping that must give "&lt;" and stop there. Turning "&amp;" into "&" and then reading the
  // result again would wrongly give "<".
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
  // Input that no escape produces. Only &amp;, &lt; and &gt; are decoded, so "&quot;", "& ;" and
  // the cut-off "&am" stay as they are. In "&&lt;" the lone "&" is kept and the rest decoded.
  // "&lt;amp;" gives "<amp;", so decoded output is not scanned again.
  for (const auto& [text, want] : unescapes) EXPECT_EQ(plistUnescape(text), want) << text;
}

// Only the first <string> after the ProgramArguments key counts. Strings before the key, such as
// the Label, are ignored. Whitespace between tags is allowed, and the value is unescaped, as the
// "a&b" row taken from launchAgentPlist's own output shows.
TEST(ParseLaunchAgentExec, ReadsTheFirstProgramArgument) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::string> expected;
  };
  // An empty <string></string> is a found, empty path, distinct from nullopt. A Program key alone,
  // no string after the key, an unclosed string, a non-plist and empty text all give nullopt.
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

TEST(DesktopExec, QuotesTheProgramAndReadsItBack) {
  struct Row {
    const char* name;
    std::string path;
    std::string quoted;
  };
  // The rows trace the two layers of escaping. A quote, backquote or dollar gets a backslash
  // inside the quotes, and that backslash is doubled as a string escape. A plain backslash ends up
  // as four. "%" is doubled so it is not a field code. Newline, tab and carriage return become \n,
  // \t and \r. Markup, ";" and "&" pass unchanged.
  const Row rows[] = {
      {"plain", "/usr/bin/vaultmere-agent", R"("/usr/bin/vaultmere-agent")"},
      {"spaces", "/home/deck/My Apps/agent", R"("/home/deck/My Apps/agent")"},
      // Escaped for the quoting, then each backslash again for the string.
      {"quote", "/opt/a\"b", R"("/opt/a\\"b")"},
      {"backquote and dollar", "/opt/`x`/$HOME", R"("/opt/\\`x\\`/\\$HOME")"},
      {"backslash", "/opt/a\\b", R"("/opt/a\\\\b")"},
      {"field code", "/opt/100%u/agent", R"("/opt/100%%u/agent")"},
      {"line break and tab", "/opt/a\nb\tc\rd", R"("/opt/a\nb\tc\rd")"},
      {"markup and semicolon", "/opt/<a>;b&c", R"("/opt/<a>;b&c")"},
  };
  // Three checks per row: quoting, reading the quoted value back, and reading the program back out
  // of a complete autostart entry built from the path.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(desktopExecQuote(row.path), row.quoted);
    EXPECT_EQ(desktopExecProgram(row.quoted), row.path);
    EXPECT_EQ(parseAutostartExec(autostartEntry(row.path)), row.path);
  }
  // Hand-written values.
  const std::pair<const char*, std::optional<std::string>> values[] = {
      {"/usr/bin/agent --flag %U", "/usr/bin/agent"},
      {R"("/a b/agent" -poll 5)", "/a b/agent"},
      // "\s" is a string escape: the space it gives still ends an unquoted argument.
      {R"(/a\sb -x)", "/a"},
      {R"("/a\sb" -x)", "/a b"},
      {R"("/a\\q")", "/a\\q"},
      {R"("/open)", std::nullopt},
      {R"(/a\q)", std::nullopt},
      {"/a\\", std::nullopt},
      {"", std::nullopt},
      {R"("")", std::nullopt},
  };
  // Unquoted, the program ends at the first space, and a space from the "\s" escape still splits
  // it ("/a\sb -x" gives "/a"), while inside quotes it stays ("/a b"). An unknown escape such as
  // "\q" unquoted, a trailing backslash, an unclosed quote, empty input and an empty quoted
  // program all give nullopt.
  for (const auto& [value, want] : values) EXPECT_EQ(desktopExecProgram(value), want) << value;
}

TEST(AutostartEntry, IsExactBytes) {
  // The entry is compared byte for byte, with the Exec value already quoted by desktopExecQuote.
  EXPECT_EQ(autostartEntry("/home/deck/.local/bin/vaultmere-agent"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.5\n"
            "Name=Vaultmere Agent\n"
            "Comment=Keeps Diablo II: Resurrected saves in step with Vaultmere\n"
            "Exec=\"/home/deck/.local/bin/vaultmere-agent\"\n"
            "Icon=com.vaultmere.agent\n"
            "Terminal=false\n");
  // Reading back accepts CRLF line ends and counts only a line that begins with "Exec=". TryExec
  // and "Exec=" inside another value do not count, and the first Exec line wins over later ones.
  const std::pair<const char*, std::optional<std::string>> texts[] = {
      {"[Desktop Entry]\r\nName=x\r\nExec=/opt/agent\r\n", "/opt/agent"},
      {"[Desktop Entry]\nTryExec=/x\nExec=/first\nExec=/second\n", "/first"},
      {"[Desktop Entry]\nName=Exec=/x\n", std::nullopt},
      {"\xff\xfe garbage", std::nullopt},
  };
  for (const auto& [text, want] : texts) EXPECT_EQ(parseAutostartExec(text), want) << text;
}

// By the rows: every translocated current path gives healSkipTranslocated, whatever is installed.
// Otherwise the item is kept only when it is found, up to date and its path equals the current one
// exactly. A path differing only in letter case is rewritten. "AppTranslocation" inside a folder
// name such as "AppTranslocation.app" does not count as translocation.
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
  // HOME and PATH point into the temporary folder, so files are written only there and the only
  // launchctl found is the recording script. XPC_SERVICE_NAME is unset so the process does not
  // look like the login job itself, which would change whether disable boots it out.
  void SetUp() override {
    home_ = tmp_.file("home");
    bin_ = tmp_.file("bin");
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(bin_);
    calls_ = tmp_.file("launchctl.log");
    // Each call appends its arguments as one line. The log file exists only after a first call,
    // which is how the tests tell that launchctl never ran.
    launchctl("echo \"$*\" >> " + shellQuote(calls_));
    envs_.emplace_back("HOME", home_);
    envs_.emplace_back("PATH", bin_);
    envs_.push_back(ScopedEnv::unset("XPC_SERVICE_NAME"));
  }

  // Replaces the script, so a row can swap in a failing body.
  void launchctl(const std::string& body) { writeScript(bin_ + "/launchctl", body); }
  [[nodiscard]] std::string plistPath() const {
    return home_ + "/Library/LaunchAgents/com.vaultmere.agent.plist";
  }
  // The exact line the script records for a bootout of this label from the user's GUI domain; the
  // uid comes from getuid, as the code under test must use it.
  [[nodiscard]] std::string bootout() const {
    return "bootout gui/" + std::to_string(::getuid()) + "/com.vaultmere.agent\n";
  }
  // Turns a Status into text, so a failed comparison prints the error message instead of a bare
  // boolean.
  static std::string outcome(const Status& st) {
    return st ? "ok" : "error: " + st.error().message();
  }

  TempDir tmp_;
  std::string home_, bin_, calls_;
  // Declared after tmp_, so the variables are restored before the temporary folder is removed.
  std::vector<ScopedEnv> envs_;
};

// Enabling only writes the file, with mode 0644 in a 0755 folder. launchctl is not called, so the
// item takes effect at the next login.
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
  // Up to date means the file equals launchAgentPlist(exec) exactly, so another path is not up to
  // date.
  EXPECT_TRUE(startAtLoginUpToDate(exec));
  EXPECT_FALSE(startAtLoginUpToDate(exec + "2"));
  EXPECT_EQ(startAtLoginTarget(), plistPath());

  // A longer file in its place is truncated, not partly kept.
  writeFile(plistPath(), launchAgentPlist(exec) + std::string(4096, ' '));
  // The comparison is byte for byte, so trailing spaces alone make the item stale.
  EXPECT_FALSE(startAtLoginUpToDate(exec)) << "white space alone differs";
  // Writing a shorter text over the long file must truncate it, or the old spaces would remain
  // after the new text.
  ASSERT_EQ(outcome(enableStartAtLogin("/b")), "ok");
  EXPECT_EQ(readFileOrEmpty(plistPath()), launchAgentPlist("/b"));
}

// By the rows: disable records a bootout whenever a launchctl is on PATH, even with no item
// installed and even when it exits 3. Neither case makes disable fail. No bootout is recorded when
// launchctl is missing or when XPC_SERVICE_NAME equals the job label. In every row disable returns
// ok and the file is gone.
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
    // Each row starts with no call log and no script; remove just returns false when the file is
    // absent.
    std::filesystem::remove(calls_);
    std::filesystem::remove(bin_ + "/launchctl");
    // Null leaves no launchctl on PATH. Otherwise the row's body follows the recording line, so
    // "exit 3" fails only after the call was logged.
    if (row.launchctl != nullptr) {
      launchctl("echo \"$*\" >> " + shellQuote(calls_) + "\n" + row.launchctl);
    }
    // Held in an optional inside the loop, so the variable is set for this row only and restored
    // before the next.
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

// Each error names the operation and path, such as "remove PATH: ", "open PATH: " or "mkdir PATH:
// ", followed by the system's message, which only the prefix check leaves open.
TEST_F(LoginItemTest, FailuresAreReturned) {
  // The item's path is a folder with something in it: it cannot be removed.
  std::filesystem::create_directories(plistPath() + "/inside");
  const std::string disabled = outcome(disableStartAtLogin());
  EXPECT_TRUE(disabled.starts_with("error: remove " + plistPath() + ": ")) << disabled;
  EXPECT_TRUE(std::filesystem::is_directory(plistPath()));
  // A folder at the item's path reads as no item and as not up to date.
  EXPECT_EQ(startAtLoginExecPath(), std::nullopt);
  EXPECT_FALSE(startAtLoginUpToDate("/a"));
  const std::string over_folder = outcome(enableStartAtLogin("/a"));
  EXPECT_TRUE(over_folder.starts_with("error: open " + plistPath() + ": ")) << over_folder;

  // The LaunchAgents folder cannot be made.
  std::filesystem::remove_all(home_ + "/Library");
  // A plain file named Library stops the folder chain, and the error names Library, not
  // LaunchAgents.
  writeFile(home_ + "/Library", "not a folder");
  const std::string enabled = outcome(enableStartAtLogin("/a"));
  EXPECT_TRUE(enabled.starts_with("error: mkdir " + home_ + "/Library: ")) << enabled;

  // No home folder: nothing can be found, and messages name the bare file.
  std::filesystem::remove(calls_);
  // With HOME unset, enable and disable fail with the same message before running launchctl.
  // startAtLoginTarget falls back to the bare file name.
  ScopedEnv no_home = ScopedEnv::unset("HOME");
  EXPECT_EQ(outcome(enableStartAtLogin("/a")), "error: $HOME is not defined");
  EXPECT_EQ(outcome(disableStartAtLogin()), "error: $HOME is not defined");
  EXPECT_EQ(launchAgentPath().error().message(), "$HOME is not defined");
  EXPECT_EQ(startAtLoginTarget(), "com.vaultmere.agent.plist");
  EXPECT_EQ(startAtLoginExecPath(), std::nullopt);
  EXPECT_FALSE(fileExists(calls_)) << "launchctl run without an item to remove";
}

// On Linux the path must equal the resolved /proc/self/exe; elsewhere the test only checks that it
// is absolute.
TEST(CurrentExecPath, IsTheResolvedRunningExecutable) {
  auto path = currentExecPath();
  ASSERT_TRUE(path.has_value()) << path.error().message();
#if defined(__linux__)
  EXPECT_EQ(*path, std::filesystem::canonical("/proc/self/exe").string());
#else
  EXPECT_TRUE(std::filesystem::path(*path).is_absolute()) << *path;
#endif
}

// One kind of login item as the repair test sees it.
struct LoginItemKind {
  const char* name;
  // Returns the descriptor handed to maybeHealStartAtLogin; text builds the file content expected
  // for an executable path.
  const LoginItem& (*item)();
  const char* relative_path;  // under the home folder
  std::string (*text)(const std::string& exec_path);
  // How the log line of a failed write begins when the item's path is a folder.
  std::string (*unwritable)(const std::string& item_path);
};

class LoginItemRepairTest : public LoginItemTest,
                            public ::testing::WithParamInterface<LoginItemKind> {
 protected:
  void SetUp() override {
    LoginItemTest::SetUp();
    // Without XDG_CONFIG_HOME the autostart item lives under $HOME/.config, matching its
    // relative_path.
    envs_.push_back(ScopedEnv::unset("XDG_CONFIG_HOME"));
  }
};

TEST_P(LoginItemRepairTest, RepairAtStartUp) {
  const LoginItemKind& kind = GetParam();
  // value() throws if the path cannot be found, which ends this test as a failure.
  const std::string self = currentExecPath().value();
  const std::string refreshed = "Start-at-login item refreshed to point at " + self;
  const std::string item = home_ + "/" + kind.relative_path;
  const std::string folder = parentDir(item);
  const std::string could_not = "Could not refresh start-at-login item: ";
  struct Row {
    const char* name;
    bool configured;  // false: no configuration at all
    bool start_at_login;
    std::function<void()> before;
    std::string after;  // the file afterwards; "-" for none
    std::vector<std::string> log;
    bool log_is_prefix = false;  // the one line only begins so
  };
  const std::string other = kind.text("/Applications/Old.app/Contents/MacOS/a");
  const std::string current = kind.text(self);
  // The returned closure copies text, since callers pass temporaries. It takes folder and item by
  // reference, which outlive the rows.
  auto install = [&](const std::string& text) {
    return [&, text] {
      std::filesystem::create_directories(folder);
      writeFile(item, text);
    };
  };
  // With no configuration or StartAtLogin off, an existing item is left and none is made. With it
  // on, anything but the exact current text is rewritten and logged, including a text that differs
  // only by a trailing newline.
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
       [&] { std::filesystem::create_directories(item + "/inside"); },
       "-",
       {could_not + kind.unwritable(item)},
       true},
      {"folder cannot be made",
       true,
       true,
       [&] {
         // A file where the item's folder should be makes mkdir fail with "Not a directory".
         std::filesystem::create_directories(parentDir(folder));
         writeFile(folder, "");
       },
       "-",
       {could_not + "mkdir " + folder + ": Not a directory"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Home is wiped each row, so before() starts from an empty folder.
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    row.before();
    Config config;
    config.StartAtLogin = row.start_at_login;
    {
      LogCapture log;
      // A null config stands for having no configuration at all.
      maybeHealStartAtLogin(row.configured ? &config : nullptr, kind.item());
      std::vector<std::string> lines = log.lines();
      // Only rows marked log_is_prefix accept a single line that merely begins with the expected
      // text. That line is replaced by the expected text before the comparison, so the varying
      // tail is ignored.
      if (row.log_is_prefix && lines.size() == 1 && lines[0].starts_with(row.log[0])) {
        lines[0] = row.log[0];
      }
      EXPECT_EQ(lines, row.log);
    }
    // "-" asks for no regular file, since in the unwritable row a folder occupies the item's path.
    if (row.after == "-") {
      EXPECT_FALSE(std::filesystem::is_regular_file(item));
    } else {
      EXPECT_EQ(readFileOrEmpty(item), row.after);
    }
    // Repair only writes files; it must never run launchctl or change the configuration it was
    // given.
    EXPECT_FALSE(fileExists(calls_)) << "the repair ran launchctl";
    EXPECT_EQ(config.StartAtLogin, row.start_at_login);
  }
}

// Names the instance after its kind.
std::string kindName(const ::testing::TestParamInfo<LoginItemKind>& info) {
  // Makes the instance names "Launchd" and "Autostart", which are letters only, as gtest's names
  // require.
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(All, LoginItemRepairTest,
                         ::testing::Values(LoginItemKind{
                             "Launchd", launchAgentItem,
                             "Library/LaunchAgents/com.vaultmere.agent.plist", launchAgentPlist,
                             [](const std::string& path) {
                               // Writing the plist over a folder fails when opening it.
                               return "open " + path + ": Is a directory";
                             }}),
                         kindName);

#if !defined(__APPLE__)
// Replaced whole, the entry fails at renaming its temporary file, whose name
// is random.
INSTANTIATE_TEST_SUITE_P(Linux, LoginItemRepairTest,
                         ::testing::Values(LoginItemKind{
                             "Autostart", autostartItem,
                             ".config/autostart/com.vaultmere.agent.desktop", autostartEntry,
                             [](const std::string&) { return std::string("rename "); }}),
                         kindName);
#endif

}  // namespace
}  // namespace vaultmere
