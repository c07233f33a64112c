// The Linux desktop's dialogs: which program shows them, the exact argument
// lists kdialog and zenity receive, and every answer and cancel, with stand-in
// programs first on PATH that record their arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "dialog_outcomes.hpp"
#include "dialog_texts.hpp"
#include "platform_linux.hpp"
#include "process.hpp"
#include "stub_commands.hpp"

namespace vaultmere::linux_desktop {
namespace {

using testing::choice;
using testing::readFifoWithin;
using testing::readFileOrEmpty;
using testing::ScopedEnv;
using testing::shellQuote;
using testing::status;
using testing::TempDir;
using testing::text;
using testing::writeFile;
using testing::writeScript;
using testing::yesNo;

using Args = std::vector<std::string>;

// This is the message ResolveConflict("Hero.d2s") must produce, with the name in quotes. zenity
// receives it after --text=, and kdialog receives it unchanged because it holds no tag characters
// that would make kdialogText wrap it in <qt>.
constexpr const char* kConflictText =
    "\"Hero.d2s\" changed on this machine and on the server since the last sync.\n\n"
    "Keep local: upload your copy and make it the current save.\n"
    "Use server: back your copy up to the server, then download the server's copy.\n"
    "Skip: do nothing for now.\n\n"
    "Make sure Diablo II: Resurrected is fully closed before choosing Use server.";

// A lone tool wins whatever the desktop, and osascript wins when all three are present. With both
// kdialog and zenity, kdialog is chosen only when a colon-separated XDG_CURRENT_DESKTOP entry
// equals KDE in any case. A partial match such as KDEish, another desktop or an empty value gives
// zenity.
TEST(PickDialogTool, FollowsWhatIsOnPathAndTheDesktop) {
  struct Row {
    const char* name;
    DialogToolsOnPath tools;
    const char* desktop;
    DialogTool expected;
  };
  const Row rows[] = {
      {"nothing", {}, "KDE", DialogTool::none},
      {"zenity alone on KDE", {.zenity = true}, "KDE", DialogTool::zenity},
      {"kdialog alone on GNOME", {.kdialog = true}, "GNOME", DialogTool::kdialog},
      {"both on KDE", {.kdialog = true, .zenity = true}, "KDE", DialogTool::kdialog},
      {"both on GNOME", {.kdialog = true, .zenity = true}, "ubuntu:GNOME", DialogTool::zenity},
      {"both, no desktop named", {.kdialog = true, .zenity = true}, "", DialogTool::zenity},
      {"both, KDE in a list",
       {.kdialog = true, .zenity = true},
       "X-Generic:kde",
       DialogTool::kdialog},
      {"both, KDE only as a part", {.kdialog = true, .zenity = true}, "KDEish", DialogTool::zenity},
      {"osascript stand-in wins",
       {.osascript = true, .kdialog = true, .zenity = true},
       "KDE",
       DialogTool::osascript},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(pickDialogTool(row.tools, row.desktop), row.expected);
  }
}

// Backslashes are doubled for both tools, but only zenity's label doubles underscores. kdialog
// turns text with tags into rich text inside <qt>, escaping <, > and & and writing newlines as
// <br>. zenity keeps tags literally and relies on the --no-markup flag the dialogs pass.
TEST(DialogTextEscapes, ShowTheTextAsWritten) {
  struct Row {
    const char* name;
    std::string input;
    std::string kdialog;
    std::string zenity_label;
  };
  const Row rows[] = {
      {"plain", "Hero.d2s\nnext", "Hero.d2s\nnext", "Hero.d2s\nnext"},
      {"backslash", "a\\nb", "a\\\\nb", "a\\\\nb"},
      {"underscore", "my_server", "my_server", "my__server"},
      {"markup", "<b>Hero</b> & co\nline\\2",
       "<qt>&lt;b&gt;Hero&lt;/b&gt; &amp; co<br>line\\\\2</qt>", "<b>Hero</b> & co\nline\\\\2"},
      {"ampersand alone stays plain", "R&D", "R&D", "R&D"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(kdialogText(row.input), row.kdialog);
    EXPECT_EQ(zenityLabelText(row.input), row.zenity_label);
  }
}

// PATH holds only the test's stand-ins, each of which records its arguments
// (NUL after each) and answers with the queued output and exit status.
class DesktopDialogsTest : public ::testing::Test {
 protected:
  DesktopDialogsTest()
      : bin_(dir_.file("bin")),
        home_(dir_.file("home")),
        path_("PATH", bin_),
        home_env_("HOME", home_),
        desktop_("XDG_CURRENT_DESKTOP", "GNOME") {
    ::mkdir(bin_.c_str(), 0755);
    ::mkdir(home_.c_str(), 0755);
    answer("", 0);
  }

  // A stand-in for `tool` on PATH; only shell built-ins and absolute paths,
  // as PATH holds nothing else.
  void standIn(const std::string& tool) {
    // The temporary path is pasted into the script text, so it is shell-quoted to keep a space
    // from splitting it.
    const std::string d = shellQuote(dir_.path());
    // Each run overwrites <tool>.args with every argument followed by a NUL, so arguments holding
    // newlines or quotes survive intact. It then prints the queued answer and exits with the
    // queued status.
    writeScript(bin_ + "/" + tool, "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + d + "/" +
                                       tool + ".args\n/bin/cat " + d + "/answer\nread -r code < " +
                                       d + "/status\nexit \"$code\"");
  }

  void answer(const std::string& output, int exit_status) {
    writeFile(dir_.file("answer"), output);
    writeFile(dir_.file("status"), std::to_string(exit_status));
  }

  // The arguments the tool received last; empty when it was not run.
  Args argsOf(const std::string& tool) {
    Args args;
    const std::string raw = readFileOrEmpty(dir_.file(tool + ".args"));
    std::size_t start = 0;
    // Splits on NUL, and each recorded argument ends with one. So a record of a, NUL, b c, NUL
    // yields {"a", "b c"}, and nothing is left after the last NUL.
    for (std::size_t nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1) {
      args.push_back(raw.substr(start, nul - start));
    }
    // Removing the record means the next call sees only a later run, which is what lets an empty
    // result prove a tool was not started.
    std::filesystem::remove(dir_.file(tool + ".args"));
    return args;
  }

  // dir_ must stay declared first: members are built in declaration order, and bin_, home_ and the
  // ScopedEnv members are all derived from it.
  TempDir dir_;
  std::string bin_, home_;
  ScopedEnv path_, home_env_, desktop_;
};

// Each case runs once under GNOME, where only zenity may start, and once under KDE, where only
// kdialog may. zenity takes each option as one name=value argument, while kdialog takes the name
// and value as separate arguments.
TEST_F(DesktopDialogsTest, EachDialogPassesItsExactArguments) {
  // The space in this folder name checks that the path reaches the tool as one argument.
  const std::string saves = dir_.file("Saved Games");
  ::mkdir(saves.c_str(), 0755);
  struct Case {
    const char* name;
    std::function<void()> run;
    Args zenity;
    Args kdialog;
  };
  // Every zenity call adds --no-markup. For the conflict, zenity's OK is Keep local, its extra
  // button is Use server and its cancel is Skip, with Skip as the default; kdialog maps yes, no
  // and cancel to the same three. When the folder does not exist, both pickers start in HOME
  // instead, and zenity's start path ends in a slash.
  const Case cases[] = {
      {"ShowAbout",
       [] { (void)ShowAbout("Hello \"you\"\nline2"); },
       {"--info", "--title=Vaultmere Agent", "--text=Hello \"you\"\nline2", "--no-markup",
        "--ok-label=OK"},
       {"--title", "Vaultmere Agent", "--msgbox", "Hello \"you\"\nline2"}},
      {"ConfirmPull",
       [] { (void)ConfirmPull("2 newer saves on the server.\n\nPull them now?"); },
       {"--question", "--title=Vaultmere Agent",
        "--text=2 newer saves on the server.\n\nPull them now?", "--no-markup", "--ok-label=Pull",
        "--cancel-label=Skip"},
       {"--title", "Vaultmere Agent", "--yes-label", "Pull", "--no-label", "Skip", "--yesno",
        "2 newer saves on the server.\n\nPull them now?"}},
      {"ResolveConflict",
       [] { (void)ResolveConflict("Hero.d2s"); },
       {"--question", "--title=Vaultmere Agent \u2014 Conflict",
        std::string("--text=") + kConflictText, "--no-markup", "--ok-label=Keep local",
        "--cancel-label=Skip", "--extra-button=Use server", "--default-cancel"},
       {"--title", "Vaultmere Agent \u2014 Conflict", "--yes-label", "Keep local", "--no-label",
        "Use server", "--cancel-label", "Skip", "--yesnocancel", kConflictText}},
      // Outside text stays text: escaped as the log escapes it, never markup.
      {"ResolveConflict hostile name",
       [] { (void)ResolveConflict("<i>Hero\u202E\\.d2s"); },
       {"--question", "--title=Vaultmere Agent \u2014 Conflict",
        "--text=\"<i>Hero\\u202e\\.d2s\" changed on this machine and on the server since the "
        "last sync.\n\nKeep local: upload your copy and make it the current save.\nUse server: "
        "back your copy up to the server, then download the server's copy.\nSkip: do nothing for "
        "now.\n\nMake sure Diablo II: Resurrected is fully closed before choosing Use server.",
        "--no-markup", "--ok-label=Keep local", "--cancel-label=Skip", "--extra-button=Use server",
        "--default-cancel"},
       {"--title", "Vaultmere Agent \u2014 Conflict", "--yes-label", "Keep local", "--no-label",
        "Use server", "--cancel-label", "Skip", "--yesnocancel",
        "<qt>\"&lt;i&gt;Hero\\\\u202e\\\\.d2s\" changed on this machine and on the server "
        "since the last sync.<br><br>Keep local: upload your copy and make it the current "
        "save.<br>Use server: back your copy up to the server, then download the server's "
        "copy.<br>Skip: do nothing for now.<br><br>Make sure Diablo II: Resurrected is fully "
        "closed before choosing Use server.</qt>"}},
      {"ConfirmUpdate",
       [] { (void)ConfirmUpdate("v0.6.0"); },
       {"--question", "--title=Vaultmere Agent \u2014 Update",
        "--text=A new version of Vaultmere Agent (v0.6.0) is available.\n\nVaultmere will "
        "download it, replace this copy, and restart. Update now?",
        "--no-markup", "--ok-label=Update", "--cancel-label=Later"},
       {"--title", "Vaultmere Agent \u2014 Update", "--yes-label", "Update", "--no-label", "Later",
        "--yesno",
        "A new version of Vaultmere Agent (v0.6.0) is available.\n\nVaultmere will download it, "
        "replace this copy, and restart. Update now?"}},
      {"ConfirmUpdateFound",
       [] { (void)ConfirmUpdateFound("v0.6.0", "v0.5.2"); },
       {"--question", "--title=Vaultmere Agent \u2014 Update",
        "--text=Version v0.6.0 is available (you have v0.5.2). Update now?", "--no-markup",
        "--ok-label=Update", "--cancel-label=Later"},
       {"--title", "Vaultmere Agent \u2014 Update", "--yes-label", "Update", "--no-label", "Later",
        "--yesno", "Version v0.6.0 is available (you have v0.5.2). Update now?"}},
      // The token is typed hidden.
      {"PromptToken",
       [] { (void)PromptToken("https://vault.example/my_sync\x1b"); },
       {"--entry", "--title=Vaultmere Agent Setup",
        "--text=Please enter your Vaultmere API Token for: https://vault.example/my__sync\\\\x1b",
        "--hide-text", "--ok-label=OK", "--cancel-label=Cancel"},
       {"--title", "Vaultmere Agent Setup", "--password",
        "Please enter your Vaultmere API Token for: https://vault.example/my_sync\\x1b"}},
      {"PromptSavesDir",
       [saves] { (void)PromptSavesDir(saves); },
       {"--file-selection", "--directory",
        "--title=Select Diablo II Resurrected Saved Games directory:", "--filename=" + saves + "/"},
       {"--title", "Select Diablo II Resurrected Saved Games directory:", "--getexistingdirectory",
        saves}},
      {"PromptSavesDir gone",
       [this] { (void)PromptSavesDir(dir_.file("gone")); },
       {"--file-selection", "--directory",
        "--title=Select Diablo II Resurrected Saved Games directory:", "--filename=" + home_ + "/"},
       {"--title", "Select Diablo II Resurrected Saved Games directory:", "--getexistingdirectory",
        home_}},
  };
  standIn("zenity");
  standIn("kdialog");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Overrides the fixture's desktop value for this block only.
      ScopedEnv gnome("XDG_CURRENT_DESKTOP", "GNOME");
      c.run();
      EXPECT_EQ(argsOf("zenity"), c.zenity);
      // An empty record shows the other tool never started, and reading it also clears any stale
      // record before the KDE run.
      EXPECT_EQ(argsOf("kdialog"), Args{});
    }
    {
      ScopedEnv kde("XDG_CURRENT_DESKTOP", "KDE");
      c.run();
      EXPECT_EQ(argsOf("kdialog"), c.kdialog);
      EXPECT_EQ(argsOf("zenity"), Args{});
    }
  }
}

// Without HOME there is nothing to fall back to. A missing folder is still offered as the start
// path, and an empty path leaves out --filename entirely, so the title becomes the last argument.
TEST_F(DesktopDialogsTest, FolderPickerWithoutHomeKeepsTheMissingFolder) {
  standIn("zenity");
  ScopedEnv no_home = ScopedEnv::unset("HOME");
  (void)PromptSavesDir(dir_.file("gone"));
  // The start path is the last zenity argument here, so back() reads it.
  EXPECT_EQ(argsOf("zenity").back(), "--filename=" + dir_.file("gone") + "/");
  (void)PromptSavesDir("");
  EXPECT_EQ(argsOf("zenity").back(), "--title=Select Diablo II Resurrected Saved Games directory:");
}

TEST_F(DesktopDialogsTest, EveryAnswerAndCancel) {
  struct Case {
    const char* name;
    const char* tool;
    std::function<std::string()> ask;
    const char* output;
    int status;
    const char* expected;
  };
  auto pull = [] { return yesNo(ConfirmPull("m")); };
  auto conflict = [] { return choice(ResolveConflict("Hero.d2s")); };
  auto update = [] { return yesNo(ConfirmUpdate("v1")); };
  auto found = [] { return yesNo(ConfirmUpdateFound("v2", "v1")); };
  auto about = [] { return status(ShowAbout("hi")); };
  auto token = [] { return text(PromptToken("https://x")); };
  auto folder = [this] { return text(PromptSavesDir(dir_.path())); };
  const Case cases[] = {
      // zenity: OK 0; Cancel, Escape and closing 1; an extra button 1 with its title.
      {"zenity pull", "zenity", pull, "", 0, "yes"},
      {"zenity pull skipped", "zenity", pull, "", 1, "no"},
      {"zenity pull failed", "zenity", pull, "", 255, "no"},
      {"zenity conflict keep local", "zenity", conflict, "", 0, "keep local"},
      {"zenity conflict use server", "zenity", conflict, "Use server\n", 1, "use server"},
      {"zenity conflict skip or closed", "zenity", conflict, "", 1, "skip"},
      {"zenity conflict other text", "zenity", conflict, "use server\n", 1, "skip"},
      {"zenity conflict timed out", "zenity", conflict, "", 5, "skip"},
      {"zenity update", "zenity", update, "", 0, "yes"},
      {"zenity update later", "zenity", update, "", 1, "no"},
      {"zenity update found", "zenity", found, "", 0, "yes"},
      {"zenity update found later", "zenity", found, "", 1, "no"},
      {"zenity about", "zenity", about, "", 0, "ok"},
      {"zenity about closed", "zenity", about, "", 1, "error: exit status 1"},
      {"zenity token", "zenity", token, "  tok-123 \n", 0, "ok: tok-123"},
      {"zenity token empty", "zenity", token, "\n", 0, "ok: "},
      {"zenity token cancelled", "zenity", token, "", 1,
       "error: dialog canceled or failed: exit status 1"},
      {"zenity folder", "zenity", folder, "/home/deck/Saved Games\n", 0,
       "ok: /home/deck/Saved Games"},
      {"zenity folder cancelled", "zenity", folder, "", 1,
       "error: folder picker canceled or failed: exit status 1"},
      // kdialog: yes 0, no 1, cancel (Escape, closing) 2.
      {"kdialog pull", "kdialog", pull, "", 0, "yes"},
      {"kdialog pull skipped", "kdialog", pull, "", 1, "no"},
      {"kdialog pull closed", "kdialog", pull, "", 2, "no"},
      {"kdialog conflict keep local", "kdialog", conflict, "", 0, "keep local"},
      {"kdialog conflict use server", "kdialog", conflict, "", 1, "use server"},
      {"kdialog conflict skip or closed", "kdialog", conflict, "", 2, "skip"},
      {"kdialog conflict failed", "kdialog", conflict, "", 254, "skip"},
      {"kdialog update", "kdialog", update, "", 0, "yes"},
      {"kdialog update later", "kdialog", update, "", 1, "no"},
      {"kdialog update found", "kdialog", found, "", 0, "yes"},
      {"kdialog update found closed", "kdialog", found, "", 2, "no"},
      {"kdialog about", "kdialog", about, "", 0, "ok"},
      {"kdialog about failed", "kdialog", about, "", 254, "error: exit status 254"},
      {"kdialog token", "kdialog", token, "tok-123\n", 0, "ok: tok-123"},
      {"kdialog token cancelled", "kdialog", token, "\n", 1,
       "error: dialog canceled or failed: exit status 1"},
      {"kdialog folder", "kdialog", folder, "/home/deck/Saved Games\n", 0,
       "ok: /home/deck/Saved Games"},
      {"kdialog folder cancelled", "kdialog", folder, "\n", 1,
       "error: folder picker canceled or failed: exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the tool under test is left on PATH, so it is picked even though the fixture's desktop
    // is GNOME.
    std::filesystem::remove(bin_ + "/zenity");
    std::filesystem::remove(bin_ + "/kdialog");
    standIn(c.tool);
    answer(c.output, c.status);
    EXPECT_EQ(c.ask(), c.expected);
    EXPECT_FALSE(argsOf(c.tool).empty()) << "the dialog did not run";
  }
}

TEST_F(DesktopDialogsTest, WithoutADialogProgramEveryDialogIsCancelled) {
  EXPECT_EQ(yesNo(ConfirmPull("m")), "no");
  EXPECT_EQ(choice(ResolveConflict("Hero.d2s")), "skip");
  EXPECT_EQ(yesNo(ConfirmUpdate("v1")), "no");
  EXPECT_EQ(yesNo(ConfirmUpdateFound("v2", "v1")), "no");
  EXPECT_EQ(status(ShowAbout("hi")), "error: no dialog program (kdialog or zenity) on PATH");
  auto token = PromptToken("https://x");
  EXPECT_EQ(text(token),
            "error: dialog canceled or failed: no dialog program (kdialog or zenity) on PATH");
  auto folder = PromptSavesDir(dir_.path());
  EXPECT_EQ(
      text(folder),
      "error: folder picker canceled or failed: no dialog program (kdialog or zenity) on PATH");
}

TEST_F(DesktopDialogsTest, AnOsascriptStandInAnswersBeforeTheDesktopTools) {
  standIn("zenity");
  standIn("kdialog");
  standIn("osascript");
  answer("Pull\n", 0);
  EXPECT_EQ(yesNo(ConfirmPull("m")), "yes");
  const Args script = argsOf("osascript");
  // The whole script travels as a single -e argument.
  ASSERT_EQ(script.size(), 2u);
  EXPECT_EQ(script[0], "-e");
  // The message text "m" must appear quoted inside the display dialog call.
  EXPECT_TRUE(script[1].starts_with("button returned of (display dialog \"m\"")) << script[1];
  EXPECT_EQ(argsOf("zenity"), Args{});
  EXPECT_EQ(argsOf("kdialog"), Args{});
}

// With an empty HOME, the function returns a fixed path under HOME's Library folder; once a prefix
// folder exists under HOME/Games, that folder is returned instead.
TEST(DesktopSavesDirTest, SuggestsTheNewestWinePrefixElseTheCrossOverFolder) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  EXPECT_EQ(GetDefaultSavesDir(), home.path() +
                                      "/Library/Application Support/CrossOver/Bottles/Battle.net "
                                      "Desktop App/drive_c/users/crossover/Saved Games/Diablo II "
                                      "Resurrected");
  const std::string lutris =
      home.file("Games/battlenet/drive_c/users/deck/Saved Games/Diablo II Resurrected");
  // Creating the full path is what switches the suggestion.
  std::filesystem::create_directories(lutris);
  EXPECT_EQ(GetDefaultSavesDir(), lutris);
}

// Reading the fifo waits until the script writes, which proves xdg-open was started. The script's
// exit 1 still yields ok, because OpenPath does not wait for the process.
TEST(DesktopOpenTest, XdgOpenStartsWithThePathAndIsNeverWaitedFor) {
  TempDir dir;
  const std::string bin = dir.file("bin");
  ::mkdir(bin.c_str(), 0755);
  const std::string fifo = dir.file("open.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Writes the argument count and the first argument separated by '|', then fails.
  writeScript(bin + "/xdg-open", "printf '%s|%s' \"$#\" \"$1\" > " + shellQuote(fifo) + "; exit 1");
  // A missing file whose name holds a space and quotes shows the path is passed unchanged as one
  // argument, with no check that it exists.
  const std::string missing = dir.file("no such \"file\"");
  {
    ScopedEnv path("PATH", bin);
    EXPECT_EQ(status(OpenPath(missing)), "ok");
    // The "1|" prefix proves exactly one argument arrived; the 20-second limit keeps a program
    // that never starts from blocking the test.
    EXPECT_EQ(readFifoWithin(fifo, std::chrono::seconds(20)), "1|" + missing);
  }
  {
    // A PATH folder that does not exist leaves xdg-open unfindable, and that must surface as a
    // start failure rather than ok.
    ScopedEnv path("PATH", dir.file("empty"));
    const std::string opened = status(OpenPath(missing));
    EXPECT_TRUE(opened.starts_with("error: failed to start xdg-open: ")) << opened;
  }
}

// The real zenity, on the X display scripts/check-zenity.sh starts (skipped
// elsewhere): the conflict question's three buttons, its default and Escape
// give the answers the stand-ins above are told to give, keys pressed as a
// player would. The first dialog is photographed into
// $VAULTMERE_ZENITY_SCREENSHOT when that is set.
TEST(RealZenity, TheConflictQuestionGivesEachAnswer) {
  const char* display = std::getenv("DISPLAY");
  if (std::getenv("VAULTMERE_REAL_ZENITY") == nullptr || display == nullptr) {
    GTEST_SKIP() << "run by scripts/check-zenity.sh under Xvfb";
  }
  ScopedEnv desktop("XDG_CURRENT_DESKTOP", "GNOME");
  // Fails early when the real zenity is missing, since every step below waits on its window.
  ASSERT_EQ(currentDialogTool(), DialogTool::zenity) << "zenity is not on PATH";
  const char* screenshot = std::getenv("VAULTMERE_ZENITY_SCREENSHOT");
  bool photographed = false;

  struct Case {
    std::vector<std::string> keys;
    const char* want;
  };
  // From the focused default, Skip, Tab reaches Keep local and shift+Tab reaches Use server, as
  // the expected answers show.
  const Case cases[] = {
      {{"Return"}, "skip"},  // Skip is the default: an Enter pressed by habit changes nothing
      {{"Escape"}, "skip"},
      {{"Tab", "Return"}, "keep local"},
      {{"shift+Tab", "Return"}, "use server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The dialog blocks until answered, so it runs on another thread while xdotool drives it from
    // this one.
    auto answer = std::async(std::launch::async, [] { return choice(ResolveConflict("Hero.d2s")); });
    // --sync waits for a visible window bearing the conflict title, and timeout caps that wait at
    // 60 seconds.
    auto found = runCommand("timeout", {"60", "xdotool", "search", "--sync", "--onlyvisible",
                                        "--name", std::string(kConflictDialogTitle)});
    ASSERT_TRUE(found) << "the dialog did not appear: " << found.error().message();
    // The search prints one window id per line, and the first one is used.
    const std::string window = found->stdout_text.substr(0, found->stdout_text.find('\n'));
    // A window appears before it is drawn; the photograph and the keys wait
    // for it to take the focus.
    ASSERT_TRUE(runCommand("xdotool", {"windowfocus", "--sync", window}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (screenshot != nullptr && !photographed) {
      // Captures the whole root window rather than just the dialog, and only for the first case.
      ASSERT_TRUE(runCommand("import", {"-window", "root", screenshot}));
      photographed = true;
    }
    for (const std::string& key : c.keys) {
      // --clearmodifiers keeps a held modifier from changing the key, and the pause lets each key
      // take effect before the next.
      ASSERT_TRUE(runCommand("xdotool", {"key", "--clearmodifiers", key}));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The bounded wait keeps a dialog that never closes from hanging the test in get().
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(answer.get(), c.want);
  }
}

}  // namespace
}  // namespace vaultmere::linux_desktop
