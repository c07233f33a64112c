#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>

#include "dialog_outcomes.hpp"
#include "platform_darwin.hpp"
#include "startatlogin.hpp"
#include "stub_commands.hpp"

namespace vaultmere {
namespace {

using testing::choice;
using testing::readFifoWithin;
using testing::readFileOrEmpty;
using testing::ScopedEnv;
using testing::shellQuote;
using testing::TempDir;
using testing::text;
using testing::writeFile;
using testing::writeScript;
using testing::yesNo;

// The conflict message as it must reach the script for "Hero.d2s", after the
// file name: every line feed turned into a closed, joined and reopened literal.
constexpr const char* kConflictTail =
    R"x( changed on this machine and on the server since the last sync." & return & "" & return & "Keep local: upload your copy and make it the current save." & return & "Use server: back your copy up to the server, then download the server's copy." & return & "Skip: do nothing for now." & return & "" & return & "Make sure Diablo II: Resurrected is fully closed before choosing Use server.)x";

// Takes the name already escaped and wraps it in escaped quotes inside the literal. A hostile row
// therefore passes the escaped form it expects, not the raw name.
std::string conflictScript(const std::string& escaped_name) {
  return R"x(button returned of (display dialog "\")x" + escaped_name + R"x(\")x" + kConflictTail +
         R"x(" with title "Vaultmere Agent — Conflict" buttons {"Skip", "Use server", "Keep local"} default button "Skip"))x";
}

// A stand-in `osascript` first on PATH: it records its arguments, prints the
// canned answer and exits with the chosen status.
class DialogsTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, dir_ first, so bin_ can use dir_.file(). PATH puts
  // bin_ first so this osascript is found before any real one, and a missing PATH becomes an empty
  // tail.
  DialogsTest()
      : bin_(dir_.file("bin")),
        path_("PATH", bin_ + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")) {
    ::mkdir(bin_.c_str(), 0755);
    // Shell-quoted so that a temporary path with spaces or quotes stays one word in the generated
    // script.
    std::string d = shellQuote(dir_.path());
    // printf '%s' adds no trailing newline, so the recorded files hold the exact argument text.
    // The exit status is read from a file at each run, so a test can change it between calls.
    writeScript(bin_ + "/osascript", "printf '%s' \"$#\" > " + d + "/argc\n" +
                                         "printf '%s' \"$1\" > " + d + "/arg1\n" +
                                         "printf '%s' \"$2\" > " + d + "/script\n" + "cat " + d +
                                         "/answer\n" + "exit \"$(cat " + d + "/status)\"");
    // Until a test calls answer(), every dialog gets empty output with exit status 0.
    answer("", 0);
  }

  // Overwrites both files. The answer then holds for every later dialog until it is replaced.
  void answer(const std::string& output, int status) {
    writeFile(dir_.file("answer"), output);
    writeFile(dir_.file("status"), std::to_string(status));
  }

  // The script text that reached osascript, after checking it came as the
  // one argument after "-e".
  std::string lastScript() {
    // EXPECT rather than ASSERT: a wrong argument shape is reported, but the script text is still
    // returned for comparison. "2" means exactly "-e" and the script.
    EXPECT_EQ(readFileOrEmpty(dir_.file("argc")), "2");
    EXPECT_EQ(readFileOrEmpty(dir_.file("arg1")), "-e");
    return readFileOrEmpty(dir_.file("script"));
  }

  TempDir dir_;
  std::string bin_;
  ScopedEnv path_;
};

TEST_F(DialogsTest, EachDialogRunsItsExactScript) {
  // A folder name holding a quote and a trailing backslash must exist, because the picker is
  // pointed at it.
  std::string saves = dir_.file("Sa\"ves\\");
  ASSERT_EQ(::mkdir(saves.c_str(), 0755), 0);
  // In the expected path, the quote becomes \" and the backslash is doubled.
  std::string saves_escaped = dir_.path() + "/Sa\\\"ves\\\\";

  struct Case {
    const char* name;
    std::function<void()> run;
    std::string expected;
  };
  // Results are discarded; only the script text matters here. In the PromptToken row, the quote
  // becomes \", the backslash is doubled, the line feed becomes " & return & ", ESC is joined in
  // as (character id 27), and an empty "" closes the literal. In the separator row, BEL inside a
  // message shows as the visible text \a with a doubled backslash. escapeAppleScript, by contrast,
  // joins raw BEL in by number.
  const Case cases[] = {
      {"ShowAbout", [] { (void)ShowAbout("Hello \"you\"\nline2"); },
       R"x(display dialog "Hello \"you\"" & return & "line2" with title "Vaultmere Agent" buttons {"OK"} default button "OK")x"},
      {"ConfirmPull", [] { (void)ConfirmPull("2 newer saves on the server.\n\nPull them now?"); },
       R"x(button returned of (display dialog "2 newer saves on the server." & return & "" & return & "Pull them now?" with title "Vaultmere Agent" buttons {"Skip", "Pull"} default button "Pull"))x"},
      {"ResolveConflict", [] { (void)ResolveConflict("Hero.d2s"); }, conflictScript("Hero.d2s")},
      // A name that tries to close the literal and run a command stays text.
      {"ResolveConflict hostile name",
       [] { (void)ResolveConflict(R"(Hero" & (do shell script "touch /tmp/x") & "\.d2s)"); },
       conflictScript(R"(Hero\" & (do shell script \"touch /tmp/x\") & \"\\.d2s)")},
      {"ResolveConflict percent", [] { (void)ResolveConflict("%s%w.d2s"); },
       conflictScript("%s%w.d2s")},
      {"ConfirmUpdate", [] { (void)ConfirmUpdate("v0.6.0"); },
       R"x(button returned of (display dialog "A new version of Vaultmere Agent (v0.6.0) is available." & return & "" & return & "Vaultmere will download it, replace this copy, and restart. Update now?" with title "Vaultmere Agent — Update" buttons {"Later", "Update"} default button "Update"))x"},
      {"ConfirmUpdateFound", [] { (void)ConfirmUpdateFound("v0.6.0", "v0.5.2"); },
       R"x(button returned of (display dialog "Version v0.6.0 is available (you have v0.5.2). Update now?" with title "Vaultmere Agent — Update" buttons {"Later", "Update"} default button "Update"))x"},
      {"ConfirmUpdateFound hostile version",
       [] { (void)ConfirmUpdateFound("v9\" buttons {\"x\"}\n", "v0.5.2"); },
       R"x(button returned of (display dialog "Version v9\" buttons {\"x\"}" & return & " is available (you have v0.5.2). Update now?" with title "Vaultmere Agent — Update" buttons {"Later", "Update"} default button "Update"))x"},
      // The URL is text in the literal like any message: no raw line break.
      {"PromptToken", [] { (void)PromptToken("https://vault.example/\"x\\\ny\x1b"); },
       "text returned of (display dialog \"Please enter your Vaultmere API Token for: "
       "https://vault.example/\\\"x\\\\\" & return & \"y\" & (character id 27) & \"\" default "
       "answer \"\" with title \"Vaultmere Agent Setup\" buttons {\"Cancel\", \"OK\"} default "
       "button \"OK\")"},
      // Outside text in a message is shown escaped; the message's own line
      // breaks stay.
      {"ResolveConflict bidi name", [] { (void)ResolveConflict("Hero\u202Es2d.exe"); },
       conflictScript(R"(Hero\\u202es2d.exe)")},
      {"ConfirmUpdateFound separator in version",
       [] { (void)ConfirmUpdateFound("v9\u2028\x07", "v0.5.2"); },
       R"x(button returned of (display dialog "Version v9\\u2028\\a is available (you have v0.5.2). Update now?" with title "Vaultmere Agent — Update" buttons {"Later", "Update"} default button "Update"))x"},
      {"PromptSavesDir", [saves] { (void)PromptSavesDir(saves); },
       R"x(POSIX path of (choose folder with prompt "Select Diablo II Resurrected Saved Games directory:" default location POSIX file ")x" +
           saves_escaped + "\")"},
  };
  // Each run overwrites the recorded files, so lastScript() sees only this row's call. The trace
  // names the failing row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    EXPECT_EQ(lastScript(), c.expected);
  }
}

TEST_F(DialogsTest, TitlesCarryAnEmDash) {
  (void)ConfirmUpdate("v1");
  // The bytes are U+2014 in UTF-8, checked as bytes so the source file's encoding cannot affect
  // the match.
  EXPECT_NE(lastScript().find("Vaultmere Agent \xE2\x80\x94 Update"), std::string::npos);
}

TEST_F(DialogsTest, AnswersAreTrimmedAndComparedExactly) {
  struct Case {
    const char* name;
    std::function<std::string()> ask;
    const char* output;
    int status;
    const char* expected;
  };
  // Each lambda turns a differently typed result into an outcome string, so all the dialogs share
  // one table.
  auto pull = [] { return yesNo(ConfirmPull("m")); };
  auto conflict = [] { return choice(ResolveConflict("Hero.d2s")); };
  auto update = [] { return yesNo(ConfirmUpdate("v1")); };
  auto found = [] { return yesNo(ConfirmUpdateFound("v2", "v1")); };
  // Leading and trailing spaces, tabs, CR and LF are trimmed. Only the exact button text counts:
  // "pull" or "Keep locally" fall back to "no" or "skip". Any non-zero exit also gives the
  // negative answer, even with matching output.
  const Case cases[] = {
      {"pull", pull, "Pull\n", 0, "yes"},
      {"pull skipped", pull, "Skip\n", 0, "no"},
      {"pull other case", pull, "pull\n", 0, "no"},
      {"pull cancelled", pull, "", 1, "no"},
      {"conflict keep local", conflict, "Keep local\n", 0, "keep local"},
      {"conflict keep local padded", conflict, " \tKeep local \r\n", 0, "keep local"},
      {"conflict use server", conflict, "Use server", 0, "use server"},
      {"conflict skip", conflict, "Skip\n", 0, "skip"},
      {"conflict other case", conflict, "keep local\n", 0, "skip"},
      {"conflict longer", conflict, "Keep locally\n", 0, "skip"},
      {"conflict cancelled", conflict, "Keep local\n", 1, "skip"},
      {"update", update, "Update\n", 0, "yes"},
      {"update later", update, "Later\n", 0, "no"},
      {"update failed", update, "Update\n", 1, "no"},
      {"update found", found, "Update\n", 0, "yes"},
      {"update found later", found, "Later\n", 0, "no"},
      {"update found failed", found, "", 2, "no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.output, c.status);
    EXPECT_EQ(c.ask(), c.expected);
  }
}

// A dialog that never reached the user is no answer of theirs: the callers
// log it as a failed dialog, not as a choice.
TEST_F(DialogsTest, ADialogThatCannotStartFails) {
  // ENOENT's standard text, reported when no osascript can be found on PATH.
  const std::string missing = "error: failed to start osascript: No such file or directory";
  {
    // A message too long for one argument of the script runner (128 KiB on
    // Linux, 1 MiB in all on macOS).
    const std::string huge(2 << 20, 'x');
    // 2 << 20 is 2,097,152 bytes, above both limits named above, so starting the runner fails with
    // E2BIG, whose standard text this is.
    const std::string too_long = "error: failed to start osascript: Argument list too long";
    EXPECT_EQ(yesNo(ConfirmPull(huge)), too_long);
    EXPECT_EQ(yesNo(ConfirmUpdateFound(huge, "v1")), too_long);
  }
  // PATH names a folder that does not exist, so every dialog below fails to start.
  ScopedEnv path("PATH", bin_ + "/empty-nothing-here");
  EXPECT_EQ(yesNo(ConfirmPull("m")), missing);
  EXPECT_EQ(choice(ResolveConflict("Hero.d2s")), missing);
  EXPECT_EQ(yesNo(ConfirmUpdate("v1")), missing);
  EXPECT_EQ(yesNo(ConfirmUpdateFound("v2", "v1")), missing);

  // ShowAbout has no yes or no to fall back on, so its start failure comes back as an error of
  // kind other.
  auto about = ShowAbout("hi");
  ASSERT_FALSE(about.has_value());
  EXPECT_EQ(about.error().kind(), ErrorKind::other);

  auto token = PromptToken("https://x");
  ASSERT_FALSE(token.has_value());
  // The prompts wrap the start failure under their own prefix instead of returning the bare text.
  EXPECT_TRUE(token.error().message().starts_with("dialog canceled or failed: "));
  auto folder = PromptSavesDir(dir_.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().message().starts_with("folder picker canceled or failed: "));
}

TEST_F(DialogsTest, PromptsReturnTrimmedTextOrWrappedError) {
  struct Case {
    const char* name;
    std::function<Result<std::string>()> ask;
    const char* output;
    int status;
    const char* expected;
  };
  // Copied into the lambda so the picker gets a folder that exists.
  std::string folder = dir_.path();
  auto token = [] { return PromptToken("https://x"); };
  auto pick = [folder] { return PromptSavesDir(folder); };
  const Case cases[] = {
      {"token", token, "  tok-123 \n", 0, "ok: tok-123"},
      {"token empty field", token, "\n", 0, "ok: "},
      {"token cancelled", token, "", 1, "error: dialog canceled or failed: exit status 1"},
      {"folder", pick, "/Users/me/Saved Games/ \n", 0, "ok: /Users/me/Saved Games/"},
      {"folder cancelled", pick, "", 1, "error: folder picker canceled or failed: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.output, c.status);
    auto r = c.ask();
    EXPECT_EQ(text(r), c.expected);
    if (!r) {
      // Every failed prompt, including a plain non-zero exit, is of the cancelled kind.
      EXPECT_TRUE(r.error().is(ErrorKind::cancelled));
    }
  }
}

// Exit 0 counts as success whatever the output. On failure the bare run error is returned,
// unwrapped.
TEST_F(DialogsTest, ShowAboutReturnsTheRunError) {
  answer("OK\n", 0);
  EXPECT_TRUE(ShowAbout("hi").has_value());
  answer("", 1);
  auto about = ShowAbout("hi");
  ASSERT_FALSE(about.has_value());
  EXPECT_EQ(about.error().message(), "exit status 1");
}

// When the given folder is missing or empty, the picker starts at HOME.
TEST_F(DialogsTest, FolderPickerStartsAtHomeWhenTheFolderIsGone) {
  std::string home = dir_.file("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  const std::string prefix =
      R"x(POSIX path of (choose folder with prompt "Select Diablo II Resurrected Saved Games directory:" default location POSIX file ")x";
  {
    // With HOME set, both a gone folder and an empty path fall back to it.
    ScopedEnv env("HOME", home);
    (void)PromptSavesDir(dir_.file("gone"));
    EXPECT_EQ(lastScript(), prefix + home + "\")");
    (void)PromptSavesDir("");
    EXPECT_EQ(lastScript(), prefix + home + "\")");
  }
  {
    // With HOME unset there is nothing to fall back on: a gone folder is passed through as given,
    // and an empty path gives an empty location.
    ScopedEnv env = ScopedEnv::unset("HOME");
    (void)PromptSavesDir(dir_.file("gone"));
    EXPECT_EQ(lastScript(), prefix + dir_.path() + "/gone\")");
    (void)PromptSavesDir("");
    EXPECT_EQ(lastScript(), prefix + "\")");
  }
}

// The full escaper splits line feeds and carriage returns into " & return & " pieces and joins ESC
// and BEL in by number. The path escaper only doubles backslashes and escapes quotes. For
// "a\\\nb", the full form is a\\" & return & "b, while the path form keeps the raw line feed.
TEST(DialogsEscapeTest, EscapesForStringLiterals) {
  struct Case {
    const char* name;
    std::string input;
    std::string full;
    std::string path;
  };
  const Case cases[] = {
      {"plain", "Hero.d2s", "Hero.d2s", "Hero.d2s"},
      {"empty", "", "", ""},
      {"two line feeds", "a\n\nb", R"(a" & return & "" & return & "b)", "a\n\nb"},
      // The backslash is doubled first, so the quote's escape stays single.
      {"quote and backslash", R"(a\"b)", R"(a\\\"b)", R"(a\\\"b)"},
      {"backslash before line feed", "a\\\nb", R"(a\\" & return & "b)", "a\\\\\nb"},
      {"carriage return", "a\rb", R"(a" & return & "b)", "a\rb"},
      {"ESC and BEL joined in by number", "a\x1b[2Jb\x07",
       R"(a" & (character id 27) & "[2Jb" & (character id 7) & ")", "a\x1b[2Jb\x07"},
      {"tab stays", "a\tb", "a\tb", "a\tb"},
      {"unicode untouched", "Ünïcødé — ok", "Ünïcødé — ok", "Ünïcødé — ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escapeAppleScript(c.input), c.full);
    EXPECT_EQ(escapeAppleScriptPath(c.input), c.path);
  }
}

// A bundle is found only when the executable sits directly in X.app/Contents/MacOS with exact
// case. Repeated slashes and "." parts are removed first, and a path with no .app component before
// Contents fails.
TEST(DialogsBundleTest, FindsTheAppAroundAnExecutable) {
  struct Case {
    const char* name;
    std::string exec;
    std::string bundle;
    bool found;
  };
  const Case cases[] = {
      {"bundle", "/Applications/Agent.app/Contents/MacOS/agent", "/Applications/Agent.app", true},
      {"relative bundle", "Agent.app/Contents/MacOS/agent", "Agent.app", true},
      {"uncleaned", "/Apps//Agent.app/Contents/./MacOS/agent", "/Apps/Agent.app", true},
      {"other case suffix", "/Applications/Agent.APP/Contents/MacOS/agent", "", false},
      {"other case MacOS", "/Applications/Agent.app/Contents/macos/agent", "", false},
      {"resources", "/Applications/Agent.app/Contents/Resources/agent", "", false},
      {"no app suffix", "/Applications/Agent/Contents/MacOS/agent", "", false},
      {"two parents", "Contents/MacOS/agent", "", false},
      {"one parent", "MacOS/agent", "", false},
      {"bare name", "agent", "", false},
      {"root", "/Contents/MacOS/agent", "", false},
      {"empty", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [bundle, found] = macUpdateTarget(c.exec);
    EXPECT_EQ(bundle, c.bundle);
    EXPECT_EQ(found, c.found);
  }
}

// The clause appears only when AppIcon.icns exists in the bundle's Resources. A path holding CR or
// LF gives no clause at all, while quotes and backslashes are escaped as in the path escaper.
TEST(DialogsBundleTest, IconClauseNeedsABundleWithItsIcon) {
  TempDir dir;
  // Makes a bundle folder, with or without the icon, and gives its executable path.
  auto makeBundle = [&](const std::string& name, bool with_icon) {
    std::string app = dir.file(name);
    ::mkdir(app.c_str(), 0755);
    ::mkdir((app + "/Contents").c_str(), 0755);
    ::mkdir((app + "/Contents/MacOS").c_str(), 0755);
    ::mkdir((app + "/Contents/Resources").c_str(), 0755);
    // The bytes are not a real icon; the "with icon" row passes anyway, so the clause does not
    // check the file's contents.
    if (with_icon) writeFile(app + "/Contents/Resources/AppIcon.icns", "icns");
    return app + "/Contents/MacOS/agent";
  };
  struct Case {
    const char* name;
    std::string exec;
    std::string expected;
  };
  const Case cases[] = {
      {"bundle with icon", makeBundle("Agent.app", true),
       " with icon POSIX file \"" + dir.path() + "/Agent.app/Contents/Resources/AppIcon.icns\""},
      {"bundle without icon", makeBundle("Bare.app", false), ""},
      {"outside a bundle", dir.file("agent"), ""},
      {"line feed in path", makeBundle("Line\nFeed.app", true), ""},
      {"carriage return in path", makeBundle("Carriage\rReturn.app", true), ""},
      {"quote and backslash in path", makeBundle("Q\"uo\\te.app", true),
       " with icon POSIX file \"" + dir.path() +
           "/Q\\\"uo\\\\te.app/Contents/Resources/AppIcon.icns\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dialogIconClauseFor(c.exec), c.expected);
  }
}

TEST(DialogsSavesDirTest, DefaultIsInsideTheCrossOverBottle) {
  {
    // HOME ends in a slash, yet the result has no doubled slash.
    ScopedEnv home("HOME", "/Users/me/");
    EXPECT_EQ(GetDefaultSavesDir(),
              "/Users/me/Library/Application Support/CrossOver/Bottles/Battle.net Desktop "
              "App/drive_c/users/crossover/Saved Games/Diablo II Resurrected");
  }
  {
    // Without HOME the default is empty rather than a relative path.
    ScopedEnv home = ScopedEnv::unset("HOME");
    EXPECT_EQ(GetDefaultSavesDir(), "");
  }
}

TEST(DialogsOpenTest, OpenStartsTheCommandAndNeverWaits) {
  TempDir dir;
  std::string bin = dir.file("bin");
  ::mkdir(bin.c_str(), 0755);
  std::string fifo = dir.file("open.fifo");
  // Opening a FIFO for writing blocks until a reader opens it, so the read below proves open ran
  // without the test sleeping.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Records "$#|$1" and exits 1. "1|path" shows the path arrived as one argument despite its
  // spaces and quotes.
  writeScript(bin + "/open", "printf '%s|%s' \"$#\" \"$1\" > " + shellQuote(fifo) + "; exit 1");
  std::string missing = dir.file("no such \"file\"");
  {
    ScopedEnv path("PATH", bin + ":" + std::string(std::getenv("PATH")));
    // The path does not exist and `open` fails: only starting it could fail.
    EXPECT_TRUE(OpenPath(missing).has_value());
    // OpenPath already returned success although open exits 1: it does not wait for the command to
    // finish.
    EXPECT_EQ(readFifoWithin(fifo, std::chrono::seconds(20)), "1|" + missing);
  }
  {
    // No open can be found on this PATH, so starting fails and the error names the command.
    ScopedEnv path("PATH", dir.file("empty"));
    auto opened = OpenPath(missing);
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().message().find("open"), std::string::npos);
  }
}

}  // namespace
}  // namespace vaultmere
