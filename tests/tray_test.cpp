// The menu-bar interface against an in-memory facility, a real watcher, real
// stand-in commands on PATH and the real log.
#include "tray.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "console_menubar.hpp"
#include "fake_menubar.hpp"
#include "icon.hpp"
#include "login_item.hpp"
#include "menubar.hpp"
#include "platform_darwin.hpp"
#include "startatlogin.hpp"
#include "stub_commands.hpp"
#include "test_util.hpp"
#include "watcher.hpp"

namespace vaultmere {
namespace {

using testing::LogCapture;
using testing::readFifoWithin;
using testing::ScopedEnv;
using testing::shellQuote;
using testing::TempDir;
using testing::writeScript;

// Upper bound for every wait on another thread, a FIFO or the watcher's release; a wait that
// reaches it is reported as a failure instead of hanging the test run.
constexpr auto kPatience = std::chrono::seconds(10);

// Collects the captured log lines that begin with prefix, in log order; tests compare the result
// with an empty vector to assert that no such line was written.
std::vector<std::string> linesStartingWith(const LogCapture& log, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines()) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

// A real watcher on a temporary home and saves folder, with PATH holding only
// the test's stand-in commands. The service URL points at a closed loopback
// port: nothing here may reach a network.
class TrayTest : public ::testing::Test {
 protected:
  // Each test gets fresh home, saves and bin folders under its own temporary directory. The
  // environment is narrowed so that the config path, the PATH lookup and the update check all land
  // inside it.
  void SetUp() override {
    home_ = tmp_.file("home");
    saves_ = tmp_.file("saves");
    bin_ = tmp_.file("bin");
    // mkdir results are ignored: these are new names inside a freshly made temporary directory.
    for (const std::string& dir : {home_, saves_, bin_}) ::mkdir(dir.c_str(), 0755);
    // The ScopedEnv objects live in envs_, so each variable keeps its test value until the fixture
    // is destroyed.
    envs_.push_back(std::make_unique<ScopedEnv>("HOME", home_));
    // With XDG_CONFIG_HOME unset, the config and log paths follow HOME, which is why later tests
    // expect them under home_ + "/.config/vaultmere-agent".
    envs_.push_back(std::make_unique<ScopedEnv>(ScopedEnv::unset("XDG_CONFIG_HOME")));
    // PATH holds only bin_, so any external command the tray runs is either a script a test wrote
    // there or is not found at all.
    envs_.push_back(std::make_unique<ScopedEnv>("PATH", bin_));
    envs_.push_back(
        std::make_unique<ScopedEnv>("VAULTMERE_UPDATE_URL", "http://127.0.0.1:1/manifest.json"));

    config_ = std::make_shared<Config>();
    // Port 1 on loopback is closed, so any request the client makes fails at once.
    config_->URL = "http://127.0.0.1:1";
    config_->Token = "old-token";
    config_->SavesDir = saves_;
    // An interval of 2 matches the "2 seconds" choice, so the default menu shows that row checked.
    config_->PollInterval = 2;
    config_->SyncMode = "push";
    // Starts from the real seams; tests then replace single members such as showMessage or
    // execPath.
    seams_ = realSeams();
    seams_.updateURL = "http://127.0.0.1:1/manifest.json";
  }

  // Builds the watcher from `config_` as the test left it. `watcher_gone_`
  // becomes ready when its last owner lets go of it.
  Watcher& watcher() {
    // Built lazily and cached: a test may change config_ first, and a second call returns the same
    // watcher. Resetting watcher_ makes the next call build a new one.
    if (!watcher_) {
      // The client is made together with the watcher, so both use the URL and token that config_
      // holds at that moment.
      client_ =
          std::make_shared<Client>(config_->URL, config_->Token, std::make_shared<HttpClient>());
      // The promise is shared with the deleter, which outlives this call and runs on whichever
      // thread drops the last reference.
      auto gone = std::make_shared<std::promise<void>>();
      watcher_gone_ = gone->get_future();
      watcher_ =
          std::shared_ptr<Watcher>(new Watcher(*config_, client_, seams_), [gone](Watcher* w) {
            delete w;
            // Set after delete, so a ready future means the destructor has already finished.
            gone->set_value();
          });
    }
    return *watcher_;
  }

  // A tray with its menu built and nothing started.
  tray& built() {
    // Makes sure watcher_ and client_ exist before the tray takes its own references to them.
    watcher();
    // Replacing tray_ drops the previous tray and its reference to the earlier watcher.
    tray_ = std::make_shared<tray>(bar_, watcher_, client_, seams_);
    tray_->buildMenu();
    return *tray_;
  }

  // The stand-in `osascript`: a /bin/sh body run with "-e" SCRIPT.
  void osascript(const std::string& body) { writeScript(bin_ + "/osascript", body); }

  // Declared first, so it is destroyed last, after every member that uses its folders.
  TempDir tmp_;
  std::string home_, saves_, bin_;
  std::vector<std::unique_ptr<ScopedEnv>> envs_;
  // Fixture-wide capture of the log; tests that need only the lines of one step create a local
  // LogCapture instead.
  LogCapture log_;
  // The fake menu the tray renders into; tests read its icon, tooltip and item lines as text.
  FakeMenuBar bar_;
  std::shared_ptr<Config> config_;
  Seams seams_;
  std::shared_ptr<Client> client_;
  std::shared_ptr<Watcher> watcher_;
  // Becomes ready once the watcher's deleter has run; see watcher().
  std::future<void> watcher_gone_;
  std::shared_ptr<tray> tray_;
};

// ---------------------------------------------------------------------------
// Building the menu

TEST_F(TrayTest, TrayMenuIsBuiltFromTheSettings) {
  // One case per row: the settings to build from and the full menu text expected from
  // bar.menu(true), which also prints each item's tooltip after "//".
  struct Row {
    const char* name;
    const char* mode;
    double interval;
    std::optional<bool> map;
    bool login;
    const char* expected;
  };
  const Row rows[] = {
      {"push mode, 2 seconds", "push", 2, std::nullopt, false,
       "icon: none\n"
       "tooltip: Vaultmere Agent v0.5.2\n"
       "title: \"\"\n"
       "- Pause sync  // Pause or resume watching for save changes\n"
       "- Poll interval  // How often to scan the saves folder\n"
       "  [x] 2 seconds\n"
       "  [ ] 5 seconds\n"
       "  [ ] 15 seconds\n"
       "  [ ] 1 minute\n"
       "- Sync mode  // Choose how saves are reconciled\n"
       "  [x] Push only  // Only upload local changes; never write to disk\n"
       "  [ ] Two-way  // Also offer to pull newer server saves (with confirmation)\n"
       "[x] Sync map exploration  // Also sync each character's explored-map files across "
       "machines\n"
       "[ ] Start with system  // Launch the agent automatically when you log in\n"
       "- Pull latest now (hidden)  // Check the server for newer saves and pull them\n"
       "---\n"
       "- Saves folder  // The folder the agent watches\n"
       "  - Open folder  // Reveal the watched folder\n"
       "  - Change folder  // Watch a different saves folder\n"
       "- Open logs  // Open the agent log file\n"
       "---\n"
       "- Reset token  // Clear the stored token and enter a new one\n"
       "- About Vaultmere Agent  // Version and configuration details\n"
       "- Check for updates\u2026  // Check now for a newer version\n"
       "- Update (hidden)  // Download and install the newest version, then restart\n"
       "---\n"
       "- Quit  // Stop the agent\n"
       "end\n"},
      {"two-way mode, 10 seconds matches no row", "two_way", 10, false, true,
       "icon: none\n"
       "tooltip: Vaultmere Agent v0.5.2\n"
       "title: \"\"\n"
       "- Pause sync  // Pause or resume watching for save changes\n"
       "- Poll interval  // How often to scan the saves folder\n"
       "  [ ] 2 seconds\n"
       "  [ ] 5 seconds\n"
       "  [ ] 15 seconds\n"
       "  [ ] 1 minute\n"
       "- Sync mode  // Choose how saves are reconciled\n"
       "  [ ] Push only  // Only upload local changes; never write to disk\n"
       "  [x] Two-way  // Also offer to pull newer server saves (with confirmation)\n"
       "[ ] Sync map exploration  // Also sync each character's explored-map files across "
       "machines\n"
       "[x] Start with system  // Launch the agent automatically when you log in\n"
       "- Pull latest now  // Check the server for newer saves and pull them\n"
       "---\n"
       "- Saves folder  // The folder the agent watches\n"
       "  - Open folder  // Reveal the watched folder\n"
       "  - Change folder  // Watch a different saves folder\n"
       "- Open logs  // Open the agent log file\n"
       "---\n"
       "- Reset token  // Clear the stored token and enter a new one\n"
       "- About Vaultmere Agent  // Version and configuration details\n"
       "- Check for updates\u2026  // Check now for a newer version\n"
       "- Update (hidden)  // Download and install the newest version, then restart\n"
       "---\n"
       "- Quit  // Stop the agent\n"
       "end\n"},
  };
  // Every row builds its own bar, config, client, watcher and tray, so rows share nothing but the
  // fixture's seams.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeMenuBar bar;
    // A copy, so changing the mode or interval for a row leaves config_ as SetUp set it.
    auto config = std::make_shared<Config>(*config_);
    config->SyncMode = row.mode;
    config->PollInterval = row.interval;
    // nullopt leaves map sync unset, and the first row expects it checked; the second row sets
    // false and expects it cleared.
    config->SyncMapFiles = row.map;
    config->StartAtLogin = row.login;
    auto client =
        std::make_shared<Client>(config->URL, config->Token, std::make_shared<HttpClient>());
    auto t = std::make_shared<tray>(bar, std::make_shared<Watcher>(*config, client, seams_), client,
                                    seams_);
    t->buildMenu();
    // In the second row the interval of 10 matches none of the four choices, so no poll row is
    // checked.
    EXPECT_EQ(bar.menu(true), row.expected);
  }
}

// ---------------------------------------------------------------------------
// Rendering

TEST(TrayIconState, ChoosesTheImage) {
  // Steps: "rN" reports state N, "a0"/"a1" ends/starts a transfer. Each step
  // gives the image to set, "-" for none.
  struct Row {
    const char* name;
    std::vector<std::string> steps;
    std::string expected;
  };
  const Row rows[] = {
      {"each state has its image", {"r0", "r1", "r2", "r0"}, "normal paused error normal"},
      {"an unknown state is normal", {"r2", "r7", "r-1"}, "error normal normal"},
      {"a transfer keeps the active image", {"r1", "a1", "r2", "r0", "r1"}, "paused active - - -"},
      {"ending a transfer restores the last state reported",
       {"r0", "a1", "r2", "a0"},
       "normal active - error"},
      {"ending a transfer before any report", {"a1", "a0"}, "active normal"},
      {"an unknown state reported during a transfer", {"a1", "r9", "a0"}, "active - normal"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh iconState for every row, so no row sees an earlier row's state or transfer.
    iconState icon;
    std::string got;
    for (const std::string& step : row.steps) {
      if (!got.empty()) got += " ";
      // The text after the letter is the number, sign included: "r-1" gives -1 and "a1" gives 1.
      const int n = std::stoi(step.substr(1));
      if (step[0] == 'r') {
        // report gives no image while a transfer is under way, written as "-"; for example r1, a1,
        // r2 yields "paused active -".
        std::optional<std::string_view> image = icon.report(static_cast<State>(n));
        got += image ? std::string(iconName(*image)) : "-";
      } else {
        // Ending a transfer yields the image of the last reported state, or normal when no state
        // was reported yet.
        got += iconName(icon.setActive(n != 0));
      }
    }
    EXPECT_EQ(got, row.expected);
  }
}

TEST_F(TrayTest, TrayRenderShowsStateAndText) {
  // All steps share one tray and run in order, so each expectation depends on the steps before it.
  tray& t = built();
  // Each step, then what the status item and the pause item show.
  struct Step {
    const char* name;
    std::function<void()> call;
    const char* expected;
  };
  const Step steps[] = {
      {"normal report", [&] { t.render(StateNormal, "Watching for changes"); },
       "normal | - Pause sync | Vaultmere Agent v0.5.2 \u2014 Watching for changes"},
      {"paused report", [&] { t.render(StatePaused, "Sync paused"); },
       "paused | - Resume sync | Vaultmere Agent v0.5.2 \u2014 Sync paused"},
      {"transfer starts", [&] { t.renderActivity(true); },
       "active | - Resume sync | Vaultmere Agent v0.5.2 \u2014 Sync paused"},
      {"reports during a transfer keep the image",
       [&] { t.render(StateError, "1 error: Hero.d2s: boom"); },
       "active | - Pause sync | Vaultmere Agent v0.5.2 \u2014 1 error: Hero.d2s: boom"},
      {"transfer ends", [&] { t.renderActivity(false); },
       "error | - Pause sync | Vaultmere Agent v0.5.2 \u2014 1 error: Hero.d2s: boom"},
      {"paused again", [&] { t.render(StatePaused, "Sync paused"); },
       "paused | - Resume sync | Vaultmere Agent v0.5.2 \u2014 Sync paused"},
      {"unknown state", [&] { t.render(static_cast<State>(5), "odd"); },
       "normal | - Pause sync | Vaultmere Agent v0.5.2 \u2014 odd"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.call();
    // The pause item is renamed with the state, so it is looked up under whichever title it has
    // now; the fake bar answers "(no item …)" for a title it lacks.
    const std::string pause_item = bar_.line("Pause sync") != "(no item Pause sync)"
                                       ? bar_.line("Pause sync")
                                       : bar_.line("Resume sync");
    // An unknown state shows the normal image and the "Pause sync" title, while its text still
    // reaches the tooltip.
    EXPECT_EQ(bar_.icon() + " | " + pause_item + " | " + bar_.tooltip(), step.expected);
  }
}

TEST_F(TrayTest, TrayRenderNewerRetitlesThePullItemOnly) {
  tray& t = built();  // push mode: the pull item is hidden
  struct Row {
    int count;
    const char* expected;
  };
  // Only a positive count adds "(N newer)" to the title; zero and -1 both restore the plain title.
  // In push mode the item stays hidden whatever the count.
  const Row rows[] = {
      {3, "- Pull latest now (3 newer) (hidden)"},
      {0, "- Pull latest now (hidden)"},
      {1, "- Pull latest now (1 newer) (hidden)"},
      {-1, "- Pull latest now (hidden)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.count);
    t.renderNewer(row.count);
    std::string pull = bar_.line("Pull latest now");
    // A retitled item can only be found under its new title.
    if (row.count > 0)
      pull = bar_.line("Pull latest now (" + std::to_string(row.count) + " newer)");
    EXPECT_EQ(pull, row.expected);
  }
}

TEST_F(TrayTest, TrayRenderUpdateShowsAndHidesTheUpdateItem) {
  tray& t = built();
  struct Step {
    updateUIState state;
    const char* version;
    const char* expected;  // the update item's line
  };
  // Steps run in order: "none" hides the item but keeps the last title, "failed" shows the failure
  // text, and an unknown state hides the item with the failure title still in place.
  const Step steps[] = {
      {updateAvailable, "v0.6.0", "- Update to v0.6.0\u2026"},
      {updateNone, "", "- Update to v0.6.0\u2026 (hidden)"},
      {updateAvailable, "v0.6.1", "- Update to v0.6.1\u2026"},
      {updateFailed, "v0.6.1", "- Update failed \u2014 see log"},
      {static_cast<updateUIState>(9), "v0.7.0", "- Update failed \u2014 see log (hidden)"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.state) + " " + step.version);
    t.renderUpdate(step.state, step.version);
    // The item sits between "Check for updates…" and the last separator.
    const std::string menu = bar_.menu();
    const auto start = menu.find("- Check for updates\u2026\n");
    ASSERT_NE(start, std::string::npos);
    // Skips past the "Check for updates…" line itself; the next line is the update item.
    const auto from = menu.find('\n', start) + 1;
    // Takes everything from `from` up to the next newline: the whole update item line without its
    // newline.
    EXPECT_EQ(menu.substr(from, menu.find('\n', from) - from), step.expected);
  }
}

TEST_F(TrayTest, TrayRenderNewerAndUpdateBeforeTheMenuExistDoNothing) {
  // Only the watcher and client are made and buildMenu is never called, so the tray has no items
  // to change.
  watcher();
  tray t(bar_, watcher_, client_, seams_);
  const std::string before = bar_.menu();
  t.renderNewer(4);
  t.renderUpdate(updateAvailable, "v9.9.9");
  // Neither call may add or alter anything in the menu before the menu exists.
  EXPECT_EQ(bar_.menu(), before);
}

// aboutText is a free function, so no fixture is needed. Only the exact value "two_way" is shown
// as Two-way; a different case such as "Two_Way" is shown as Push only.
TEST(TrayAbout, TextNamesTheModeForPeople) {
  struct Row {
    const char* mode;
    const char* expected;
  };
  const Row rows[] = {
      {"two_way",
       "Vaultmere Agent v0.5.2\nServer: https://sync.example\nSaves folder: /Users/p/Saves\n"
       "Sync mode: Two-way\nConfig & logs: /Users/p/Library/Application Support/vaultmere-agent"
       "\n\nUnofficial fan-made tool \u2014 not affiliated with Blizzard Entertainment."},
      {"push",
       "Vaultmere Agent v0.5.2\nServer: https://sync.example\nSaves folder: /Users/p/Saves\n"
       "Sync mode: Push only\nConfig & logs: /Users/p/Library/Application Support/vaultmere-agent"
       "\n\nUnofficial fan-made tool \u2014 not affiliated with Blizzard Entertainment."},
      {"Two_Way",
       "Vaultmere Agent v0.5.2\nServer: https://sync.example\nSaves folder: /Users/p/Saves\n"
       "Sync mode: Push only\nConfig & logs: /Users/p/Library/Application Support/vaultmere-agent"
       "\n\nUnofficial fan-made tool \u2014 not affiliated with Blizzard Entertainment."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    EXPECT_EQ(aboutText("v0.5.2", "https://sync.example", "/Users/p/Saves", row.mode,
                        "/Users/p/Library/Application Support/vaultmere-agent"),
              row.expected);
  }
}

// ---------------------------------------------------------------------------
// Menu actions

TEST_F(TrayTest, TraySetModeKeepsChecksAndPullItemInStep) {
  // Starts in two-way so that the first setMode call is a real change.
  config_->SyncMode = "two_way";
  tray& t = built();
  // Joins the watcher's mode and the three menu lines that depend on it, so one comparison shows
  // any item out of step.
  auto seen = [&] {
    return watcher_->SyncMode() + " | " + bar_.line("Push only") + " | " + bar_.line("Two-way") +
           " | " + bar_.line("Pull latest now");
  };
  t.setMode("push");
  // In push mode the pull item is hidden.
  EXPECT_EQ(seen(), "push | [x] Push only | [ ] Two-way | - Pull latest now (hidden)");
  t.setMode("two_way");
  EXPECT_EQ(seen(), "two_way | [ ] Push only | [x] Two-way | - Pull latest now");
}

TEST_F(TrayTest, TrayToggleMapSyncFlipsSettingAndMark) {
  tray& t = built();  // map sync unset counts as on
  // Each toggle must change both the watcher's setting and the check mark.
  t.toggleMapSync();
  EXPECT_EQ(bar_.line("Sync map exploration"), "[ ] Sync map exploration");
  EXPECT_FALSE(watcher_->MapSyncEnabled());
  t.toggleMapSync();
  EXPECT_EQ(bar_.line("Sync map exploration"), "[x] Sync map exploration");
  EXPECT_TRUE(watcher_->MapSyncEnabled());
}

TEST_F(TrayTest, TrayToggleStartAtLoginShowsTheStoredSetting) {
  struct Row {
    const char* name;
    bool initially;
    std::function<void(Seams&)> seams;
    const char* expected_mark;
    const char* expected_log;  // "" for no "Could not" line
  };
  // An executable inside an AppTranslocation folder; the first row expects enabling from it to be
  // refused before any login item is written.
  const std::string translocated =
      "/private/var/folders/xy/T/AppTranslocation/1234/d/Vaultmere Agent.app/Contents/MacOS/"
      "vaultmere-agent";
  // Each row changes its own copy of the seams and expects the mark to match what was actually
  // stored, so a failed action leaves the mark as it was.
  const Row rows[] = {
      {"enabling from a translocated copy fails", false,
       [&](Seams& w) {
         // Captures translocated by reference; the string lives for the whole test, longer than
         // any seam that uses it.
         w.execPath = [&]() -> Result<std::string> { return translocated; };
         // showMessage reports success, so no real dialog runs for this row.
         w.showMessage = [](const std::string&) -> Status { return {}; };
         w.enableLoginItem = [](const std::string&) -> Status {
           // Fails the test if this seam is called at all, which shows the refusal comes first.
           ADD_FAILURE() << "login item written from a translocated path";
           return {};
         };
       },
       "[ ] Start with system",
       "Could not enable start-at-login: cannot register a login item from a translocated path"},
      {"disabling fails", true,
       [](Seams& w) {
         // Disabling fails with this message, which the row expects in the log after "Could not
         // disable start-at-login: ".
         w.disableLoginItem = []() -> Status { return fail("launchctl bootout failed"); };
       },
       "[x] Start with system", "Could not disable start-at-login: launchctl bootout failed"},
      {"enabling works", false,
       [](Seams& w) {
         w.execPath = []() -> Result<std::string> {
           return std::string("/Applications/Vaultmere Agent.app/Contents/MacOS/vaultmere-agent");
         };
         w.enableLoginItem = [](const std::string&) -> Status { return {}; };
         // The row that succeeds supplies execPath, enableLoginItem and loginItemTarget together.
         w.loginItemTarget = [] { return std::string("/tmp/com.vaultmere.agent.plist"); };
       },
       "[x] Start with system", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A local capture per row, so each row sees only its own log lines.
    LogCapture log;
    FakeMenuBar bar;
    auto config = std::make_shared<Config>(*config_);
    config->StartAtLogin = row.initially;
    auto client =
        std::make_shared<Client>(config->URL, config->Token, std::make_shared<HttpClient>());
    // A copy per row, so seams changed for one row carry into neither the next row nor seams_.
    Seams seams = seams_;
    row.seams(seams);
    auto w = std::make_shared<Watcher>(*config, client, seams);
    auto t = std::make_shared<tray>(bar, w, client, seams);
    t->buildMenu();
    t->toggleStartAtLogin();
    EXPECT_EQ(bar.line("Start with system"), row.expected_mark);
    const std::vector<std::string> failures = linesStartingWith(log, "Could not ");
    // An empty expected_log means no "Could not" line may appear.
    if (*row.expected_log == '\0') {
      // gtest evaluates the streamed message only when the check fails, so front() is read only
      // when failures is non-empty.
      EXPECT_TRUE(failures.empty()) << failures.front();
    } else {
      EXPECT_EQ(failures, std::vector<std::string>{row.expected_log});
    }
  }
}

TEST_F(TrayTest, TrayToggleStartAtLoginWithTheRealLoginItem) {
  tray& t = built();
  // The real login item path under the temporary home; this tray uses the real seams, so toggling
  // writes and removes this very file.
  const std::string item = testing::loginItemPath(home_);
  const std::string folder = std::filesystem::path(item).parent_path().string();
  // The expected item text names the running test binary.
  const std::string self = currentExecPath().value();
  // Each step runs on the state the one before left.
  struct Step {
    const char* name;
    std::function<void()> before;
    const char* expected_mark;
    std::string expected_log;  // "" for no "Could not" line
    bool item_after;
  };
  // Starting from the default off state, the steps alternate enable and disable calls, and each
  // failure leaves the mark unchanged.
  const Step steps[] = {
      {"enabling writes the item", [] {}, "[x] Start with system", "", true},
      {"an item that cannot be removed stays on",
       [&] {
         // The item is replaced by a non-empty directory, so removing it fails with "Is a
         // directory" and the setting must stay on.
         std::filesystem::remove(item);
         std::filesystem::create_directories(item + "/inside");
       },
       "[x] Start with system",
       "Could not disable start-at-login: remove " + item + ": Is a directory", false},
      {"disabling removes the item", [&] { std::filesystem::remove_all(item); },
       "[ ] Start with system", "", false},
      {"a folder that cannot be made stays off",
       [&] {
         // The item's folder becomes a plain file, so creating it fails with "Not a directory" and
         // the setting must stay off.
         std::filesystem::remove_all(folder);
         testing::writeFile(folder, "");
       },
       "[ ] Start with system",
       "Could not enable start-at-login: mkdir " + folder + ": Not a directory", false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    // The capture starts after before(), so it holds only lines written by the toggle itself.
    LogCapture log;
    t.toggleStartAtLogin();
    EXPECT_EQ(bar_.line("Start with system"), step.expected_mark);
    const std::vector<std::string> failures = linesStartingWith(log, "Could not ");
    EXPECT_EQ(failures, step.expected_log.empty() ? std::vector<std::string>{}
                                                  : std::vector<std::string>{step.expected_log});
    // The item counts as present only as a regular file; a directory in its place counts as
    // absent.
    EXPECT_EQ(std::filesystem::is_regular_file(item), step.item_after);
    if (step.item_after) {
      // The content is checked too: the item must name this binary.
      EXPECT_EQ(testing::readFileOrEmpty(item), testing::loginItemText(self));
    }
  }
}

TEST_F(TrayTest, TrayResetToken) {
  // The configuration as start-up leaves it on disk.
  const auto config_path = GetConfigPath();
  // The file must exist before resetToken writes the new token into it; LoadConfig below reads it
  // back for each row.
  ASSERT_TRUE(config_path && SaveConfig(*config_path, *config_).has_value());
  tray& t = built();
  // Paused with an error pending: a token reset still shows a plain normal state.
  watcher_->setErr("Hero.d2s", "boom");
  t.render(StatePaused, "Sync paused");
  // The menu text before any reset; rows that change nothing must leave it exactly like this.
  const std::string untouched = bar_.menu();

  struct Row {
    const char* name;
    const char* answer;  // the stand-in osascript's body
    const char* token;   // the token afterwards, in the client and the configuration
    std::vector<std::string> log;
    std::string menu;
  };
  // Rows run in order on one tray: a cancelled dialog logs the failure, an answer of only spaces
  // is ignored silently, and a padded answer is trimmed and stored.
  const Row rows[] = {
      {"cancelled",
       "exit 1",
       "old-token",
       {"Token reset failed: dialog canceled or failed: exit status 1"},
       untouched},
      {"only spaces", "printf '   \\t \\n'", "old-token", {}, untouched},
      {"a token",
       "printf '  new-token \\n'",
       "new-token",
       {"Token updated via tray"},
       "icon: normal\n"
       "tooltip: Vaultmere Agent v0.5.2 \u2014 Token updated\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    // The script written here answers the token dialog for this row.
    osascript(row.answer);
    t.resetToken();
    // The token is checked both in the client's memory and in the file on disk.
    EXPECT_EQ(client_->token(), row.token);
    auto saved = LoadConfig(*config_path);
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->Token, row.token);
    EXPECT_EQ(log.lines(), row.log);
    const std::string menu = bar_.menu();
    // Only a prefix is compared: the whole menu for rows that change nothing, and just the icon
    // and tooltip lines for the row that sets a token.
    EXPECT_EQ(menu.substr(0, row.menu.size()), row.menu);
  }
  // After the token row the pause item carries the running title, even though the watcher was
  // paused earlier.
  EXPECT_EQ(bar_.line("Pause sync"), "- Pause sync");
}

TEST_F(TrayTest, TrayTokenDialogNamesTheServer) {
  tray& t = built();
  const std::string seen = tmp_.file("seen");
  // The script saves its second argument, the script text passed after "-e", into `seen`, then
  // answers with "tok".
  osascript("printf '%s' \"$2\" > " + shellQuote(seen) + "; printf 'tok\\n'");
  t.resetToken();
  // The dialog text must include the configured server URL.
  EXPECT_NE(testing::readFileOrEmpty(seen).find("for: http://127.0.0.1:1"), std::string::npos);
  EXPECT_EQ(client_->token(), "tok");
}

TEST_F(TrayTest, TrayChangeSavesDirLogsAFailedPickerOnly) {
  tray& t = built();
  struct Row {
    const char* name;
    const char* answer;
    std::vector<std::string> log;
  };
  // A cancelled picker is logged; a blank answer is dropped without a log line. Neither changes
  // the watched folder.
  const Row rows[] = {
      {"cancelled",
       "exit 1",
       {"Saves folder picker failed: folder picker canceled or failed: exit status 1"}},
      {"blank answer", "printf '  \\n'", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    osascript(row.answer);
    t.changeSavesDir();
    EXPECT_EQ(log.lines(), row.log);
    // The folder is still saves_ after each row.
    EXPECT_EQ(watcher_->SavesDir(), saves_);
  }
}

TEST_F(TrayTest, TrayShowAbout) {
  // The file the dialog script writes to; removed before every row.
  const std::string seen = tmp_.file("seen");
  struct Row {
    const char* name;
    const char* mode;
    const char* body;
    bool shown;
  };
  // "SEEN" in a body is a placeholder, replaced below with the quoted path of seen.
  const Row rows[] = {
      {"two-way", "two_way", "printf '%s' \"$2\" > SEEN", true},
      {"push", "push", "printf '%s' \"$2\" > SEEN", true},
      {"dialog fails", "push", "exit 1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    // Removed so a file left by an earlier row cannot satisfy this one.
    std::remove(seen.c_str());
    config_->SyncMode = row.mode;
    // Dropped so that built() makes a new watcher and tray with this row's sync mode.
    watcher_.reset();
    tray& t = built();
    std::string body = row.body;
    // 4 is the length of "SEEN".
    if (auto at = body.find("SEEN"); at != std::string::npos) body.replace(at, 4, shellQuote(seen));
    osascript(body);
    t.showAbout();
    if (row.shown) {
      // The expected text uses the fixture's URL and saves folder and the config folder under the
      // temporary home.
      const std::string expected = aboutText("v0.5.2", "http://127.0.0.1:1", saves_, row.mode,
                                             home_ + "/.config/vaultmere-agent");
      // The text reaches the script escaped for AppleScript, so the expected text is escaped the
      // same way before the search.
      EXPECT_NE(testing::readFileOrEmpty(seen).find(escapeAppleScript(expected)), std::string::npos)
          << testing::readFileOrEmpty(seen);
      EXPECT_EQ(log.lines(), std::vector<std::string>{});
    } else {
      // A failing dialog is logged with its exit status and no other line.
      EXPECT_EQ(log.lines(),
                std::vector<std::string>{"Could not show About dialog: exit status 1"});
    }
  }
}

// ---------------------------------------------------------------------------
// The running menu: RunTray with its threads

// Runs RunTray on a thread of its own, as the agent runs it on the main
// thread. At the end it quits through the menu and waits until every thread
// that the tray started has let go of the watcher, so nothing outlives the
// test's folders.
class TrayRunTest : public TrayTest {
 protected:
  // watcher() runs on this thread first, so watcher_ and client_ exist before the runner thread
  // reads them.
  void start() {
    watcher();
    // RunTray blocks until Quit is chosen, so it runs on its own thread, which quit() joins.
    runner_ = std::thread([this] { RunTray(bar_, watcher_, client_, seams_); });
    // The first report reaching the tooltip shows the loop is up and handling reports; tests act
    // only after this.
    ASSERT_TRUE(bar_.waitForTooltip("Vaultmere Agent v0.5.2 \u2014 Watching for changes"))
        << bar_.menu();
  }

  void quit() {
    // Returns at once if start() never ran or quit() already joined, so TearDown can call it after
    // a test did.
    if (!runner_.joinable()) return;
    // Quit makes RunTray return, after which the thread is joined.
    bar_.click("Quit", /*settle=*/false);
    runner_.join();
  }

  void TearDown() override {
    // Quits first, so RunTray has returned before the watcher is stopped and released.
    quit();
    if (watcher_) {
      // Stop is called while watcher_ still refers to the watcher, before the fixture's reference
      // is dropped.
      watcher_->Stop();
      // The tray's threads are the other owners: once the watcher is gone,
      // none of them can touch the facility, the log or the folders.
      watcher_.reset();
      EXPECT_EQ(watcher_gone_.wait_for(kPatience), std::future_status::ready)
          << "a tray thread still holds the watcher";
    }
  }

  // Joinable only between start() and quit().
  std::thread runner_;
};

TEST_F(TrayRunTest, TrayRunReportsReachTheMenuAndQuitEndsRun) {
  start();
  EXPECT_EQ(bar_.icon(), "normal");
  // After this the runner thread has been joined.
  quit();
  EXPECT_FALSE(runner_.joinable());
}

TEST_F(TrayRunTest, TrayRunPollChoiceSetsIntervalAndChecksOnlyIt) {
  // 10 seconds matches no menu choice, so nothing is checked until a click.
  config_->PollInterval = 10;
  start();
  EXPECT_EQ(bar_.checkedPolls(), "");
  bar_.click("5 seconds");
  EXPECT_EQ(watcher_->PollInterval(), 5);
  // Choosing a row checks it and clears every other; checkedPolls lists the checked rows, each
  // followed by ";".
  EXPECT_EQ(bar_.checkedPolls(), "5 seconds;");
  // The change is logged exactly once.
  EXPECT_EQ(log_.count("Poll interval set to 5s"), 1);
  bar_.click("1 minute");
  EXPECT_EQ(watcher_->PollInterval(), 60);
  EXPECT_EQ(bar_.checkedPolls(), "1 minute;");
}

TEST_F(TrayRunTest, TrayRunPauseFollowsTheWatcherFlag) {
  start();
  // The item is retitled to Resume sync and the icon follows the watcher's paused flag.
  bar_.click("Pause sync");
  EXPECT_TRUE(watcher_->Paused());
  EXPECT_EQ(bar_.icon() + " | " + bar_.line("Resume sync"), "paused | - Resume sync");
  bar_.click("Resume sync");
  EXPECT_FALSE(watcher_->Paused());
  EXPECT_EQ(bar_.icon() + " | " + bar_.line("Pause sync"), "normal | - Pause sync");
}

TEST_F(TrayRunTest, TrayRunBusyDispatcherDropsClicksButNotPollChoices) {
  // The About dialog stays open until the test lets it go.
  const std::string opened = tmp_.file("opened");
  const std::string release = tmp_.file("release");
  ASSERT_EQ(::mkfifo(opened.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(release.c_str(), 0600), 0);
  // The script announces itself through opened, then blocks reading release until the test writes
  // to it.
  osascript("printf open > " + shellQuote(opened) + "; read _ < " + shellQuote(release));
  start();

  // Not settled: the dispatcher stays busy inside the dialog action.
  bar_.click("About Vaultmere Agent", /*settle=*/false);
  // Once "open" arrives, the About action is running and the dispatcher is busy.
  ASSERT_EQ(readFifoWithin(opened, kPatience), std::optional<std::string>("open"));
  // Nobody waits on Pause sync while the dispatcher is busy, so this click is refused.
  EXPECT_FALSE(bar_.clickIfWaited("Pause sync"));
  // A poll choice still takes effect while the dispatcher is busy.
  bar_.click("15 seconds");
  EXPECT_EQ(watcher_->PollInterval(), 15);

  // Lets the script finish, which ends the About action.
  testing::writeFile(release, "\n");
  // The dispatcher waits on Pause sync again once the action has returned.
  ASSERT_TRUE(bar_.waitUntilWaited("Pause sync"));
  EXPECT_FALSE(watcher_->Paused()) << "the click made during the dialog was not dropped";
  bar_.click("Pause sync");
  EXPECT_TRUE(watcher_->Paused());
}

TEST_F(TrayRunTest, TrayRunAThrowingActionIsLoggedAndTheMenuGoesOn) {
  LogCapture log;
  // Set before start() so that RunTray receives the throwing seam.
  seams_.showMessage = [](const std::string&) -> Status {
    throw std::runtime_error("dialog\nbroke");
  };
  start();
  bar_.click("About Vaultmere Agent");
  // The logged message has its newline written as a backslash and "n", so the entry stays on one
  // line.
  EXPECT_TRUE(log.contains("Menu action failed: dialog\\nbroke"))
      << ::testing::PrintToString(log.lines());
  // The dispatcher must still handle clicks after an action threw.
  bar_.click("Pause sync");
  EXPECT_TRUE(watcher_->Paused());
}

TEST_F(TrayRunTest, TrayRunOpenFolderAndLogs) {
  // A FIFO, so reading it waits until the opener has run.
  const std::string fifo = tmp_.file("open-arg");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The opener writes its first argument, the path it was asked to open, into the FIFO.
  writeScript(bin_ + "/" + testing::kOpenCommand, "printf '%s' \"$1\" > " + shellQuote(fifo));
  start();
  struct Row {
    const char* item;
    std::string path;
  };
  const Row rows[] = {
      {"Open folder", saves_},
      {"Open logs", home_ + "/.config/vaultmere-agent/agent.log"},
  };
  // Rows share one opener and one FIFO; each read takes the argument from that row's click.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.item);
    bar_.click(row.item);
    EXPECT_EQ(readFifoWithin(fifo, kPatience), std::optional<std::string>(row.path));
  }
  EXPECT_EQ(linesStartingWith(log_, "Could not open"), std::vector<std::string>{});
}

TEST_F(TrayRunTest, TrayRunOpenFailuresAreLogged) {
  start();  // no opener on PATH
  bar_.click("Open folder");
  bar_.click("Open logs");
  // The two lines come in click order.
  const std::vector<std::string> lines = linesStartingWith(log_, "Could not open");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("Could not open saves folder: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("Could not open logs: ")) << lines[1];
}

TEST_F(TrayRunTest, TrayRunChangeFolderReachesTheWatchLoop) {
  // A name with a space checks that the chosen path is passed and read back whole.
  const std::string other = tmp_.file("other saves");
  ::mkdir(other.c_str(), 0755);
  // The picker answers with the path padded by spaces and a newline, which the tray must trim.
  osascript("printf '  %s \\n' " + shellQuote(other));
  start();
  bar_.click("Change folder");
  // The tooltip shows the change once the watch loop has picked it up.
  ASSERT_TRUE(bar_.waitForTooltip("Vaultmere Agent v0.5.2 \u2014 Saves folder changed"))
      << bar_.menu();
  EXPECT_EQ(watcher_->SavesDir(), other);
}

// ---------------------------------------------------------------------------
// The same menu on the console facility the agent uses off macOS

// The console's standard output, read block by block while its loop writes.
class BlockSink : public std::streambuf {
 public:
  // The next whole menu block not yet returned; absent when none comes.
  std::optional<std::string> next() {
    // Waits for a complete block after offset_, woken by every write; the predicate is rechecked
    // on each wake.
    std::unique_lock lock(mu_);
    const bool got = cv_.wait_for(
        lock, kPatience, [&] { return text_.find("end\n", offset_) != std::string::npos; });
    if (!got) return std::nullopt;
    // 4 is the length of "end\n": with offset_ at 0 and "end\n" found at 20, the block is text_[0,
    // 24).
    const std::size_t end = text_.find("end\n", offset_) + 4;
    std::string block = text_.substr(offset_, end - offset_);
    // The next call starts after this block, so each block is returned once.
    offset_ = end;
    return block;
  }

 protected:
  // A single character that bypasses xsputn goes through the same locked append.
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) xsputn(std::string(1, traits_type::to_char_type(c)).data(), 1);
    // not_eof returns a non-eof value, which the stream reads as success.
    return traits_type::not_eof(c);
  }
  // Appends under the lock, then wakes next() after releasing it.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    {
      std::lock_guard lock(mu_);
      text_.append(s, static_cast<std::size_t>(n));
    }
    cv_.notify_all();
    return n;
  }

 private:
  std::mutex mu_;  // guards text_ and offset_
  std::condition_variable cv_;
  std::string text_;
  // Start of the text that next() has not returned yet.
  std::size_t offset_ = 0;
};

class TrayConsoleTest : public TrayTest {
 protected:
  // After the shared setup, a pipe carries commands: send() writes in_[1] and the console reads
  // in_[0].
  void SetUp() override {
    TrayTest::SetUp();
    ASSERT_EQ(::pipe(in_), 0);
    // The console prints its menu to out_, which feeds out_buf_, and errors to err_.
    auto bar = ConsoleMenuBar::create(in_[0], out_, err_);
    ASSERT_TRUE(bar.has_value()) << bar.error().message();
    console_ = std::move(*bar);
  }

  void TearDown() override {
    // runner_ is valid only in tests that started RunTray.
    if (runner_.valid()) {
      // A quit made before the dispatcher waits is dropped: repeat it.
      bool ended = false;
      // Up to 100 tries of 100 ms each, about ten seconds, matching kPatience.
      for (int i = 0; i < 100 && !ended; ++i) {
        send("quit");
        ended = runner_.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
      }
      EXPECT_TRUE(ended) << "Quit did not end the menu";
    }
    // The same release check as in TrayRunTest.
    if (watcher_) {
      watcher_->Stop();
      watcher_.reset();
      EXPECT_EQ(watcher_gone_.wait_for(kPatience), std::future_status::ready);
    }
    // Only now is no thread inside the console any more.
    console_.reset();
    ::close(in_[0]);
    ::close(in_[1]);
  }

  void send(const std::string& command) {
    const std::string line = command + "\n";
    // One write of the whole line, checked to be complete.
    ASSERT_EQ(::write(in_[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // Sends the command (if any) and "menu" until the menu block satisfies the
  // predicate. The console tells nobody when a thread starts waiting on an
  // item, so a click made too early is dropped and has to be made again.
  std::string menuUntil(const std::function<bool(const std::string&)>& pred,
                        const std::string& command = "") {
    // Overall bound for the loop; each round can also wait up to kPatience in next().
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::string block;
    while (std::chrono::steady_clock::now() < deadline) {
      // Resent every round, because a click sent before the dispatcher waits is dropped.
      if (!command.empty()) send(command);
      send("menu");
      std::optional<std::string> next = out_buf_.next();
      // No block arrived within kPatience, so the loop gives up.
      if (!next) break;
      block = *next;
      if (pred(block)) return block;
    }
    ADD_FAILURE() << "the menu never got there; last block:\n" << block;
    return block;
  }
  // Predicate for menuUntil: true when the block contains text.
  static std::function<bool(const std::string&)> has(const std::string& text) {
    return [text](const std::string& block) { return block.find(text) != std::string::npos; };
  }

  // Pipe ends: [0] is read by the console, [1] is written by send().
  int in_[2] = {-1, -1};
  BlockSink out_buf_;
  // Declared after out_buf_, so the buffer already exists when the stream is built on it.
  std::ostream out_{&out_buf_};
  std::ostringstream err_;  // written by the console's loop only
  // Reset in TearDown only after RunTray has ended and the watcher has been released.
  std::unique_ptr<ConsoleMenuBar> console_;
  // Valid only once a test has started RunTray with std::async.
  std::future<void> runner_;
};

TEST_F(TrayConsoleTest, TrayConsoleShowsTheMenuAndActsOnClicks) {
  watcher();
  // launch::async gives a future that TearDown can poll with wait_for to see RunTray end.
  runner_ =
      std::async(std::launch::async, [this] { RunTray(*console_, watcher_, client_, seams_); });

  // The console prints the same menu as the fake bar, but with no title line and no item tooltips.
  EXPECT_EQ(menuUntil(has("\ntooltip: Vaultmere Agent v0.5.2 \u2014 Watching for changes\n")),
            "icon: normal\n"
            "tooltip: Vaultmere Agent v0.5.2 \u2014 Watching for changes\n"
            "- Pause sync\n"
            "- Poll interval\n"
            "  [x] 2 seconds\n"
            "  [ ] 5 seconds\n"
            "  [ ] 15 seconds\n"
            "  [ ] 1 minute\n"
            "- Sync mode\n"
            "  [x] Push only\n"
            "  [ ] Two-way\n"
            "[x] Sync map exploration\n"
            "[ ] Start with system\n"
            "- Pull latest now (hidden)\n"
            "---\n"
            "- Saves folder\n"
            "  - Open folder\n"
            "  - Change folder\n"
            "- Open logs\n"
            "---\n"
            "- Reset token\n"
            "- About Vaultmere Agent\n"
            "- Check for updates\u2026\n"
            "- Update (hidden)\n"
            "---\n"
            "- Quit\n"
            "end\n");

  // Clicks and asks for the menu until 15 seconds is checked.
  const std::string polled = menuUntil(has("  [x] 15 seconds\n"), "click 15 seconds");
  // The earlier choice is cleared, so only one poll row is checked.
  EXPECT_NE(polled.find("  [ ] 2 seconds\n"), std::string::npos) << polled;
  EXPECT_EQ(watcher_->PollInterval(), 15);

  // The pause item is retitled before the dispatcher waits again, so a
  // repeated click can never toggle twice: it finds no "Pause sync" or nobody
  // waiting.
  const std::string paused = menuUntil(has("- Resume sync\n"), "click Pause sync");
  EXPECT_TRUE(paused.starts_with("icon: paused\n")) << paused;
  EXPECT_TRUE(watcher_->Paused());

  // Switching to two-way shows the pull item.
  const std::string two_way = menuUntil(has("  [x] Two-way\n"), "click Two-way");
  EXPECT_NE(two_way.find("- Pull latest now\n"), std::string::npos) << two_way;
  EXPECT_EQ(watcher_->SyncMode(), "two_way");

  // Still paused after switching back to push only: the report of the
  // switch must not make the menu claim that sync runs.
  const std::string push = menuUntil(has("  [x] Push only\n"), "click Push only");
  EXPECT_TRUE(
      push.starts_with("icon: paused\ntooltip: Vaultmere Agent v0.5.2 \u2014 Sync paused\n"))
      << push;
  EXPECT_NE(push.find("- Resume sync\n"), std::string::npos) << push;
  EXPECT_TRUE(watcher_->Paused());
  // Resuming brings back the normal icon.
  const std::string resumed = menuUntil(has("- Pause sync\n"), "click Resume sync");
  EXPECT_TRUE(resumed.starts_with("icon: normal\n")) << resumed;
  EXPECT_FALSE(watcher_->Paused());
}

}  // namespace
}  // namespace vaultmere
