// The tray icon end to end: the built agent on a real session bus, started
// by dbus-run-session, with a panel of the tests' own (sni_panel) owning the
// StatusNotifierWatcher, and the stand-in service on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent_process.hpp"
#include "devserver.hpp"
#include "icon.hpp"
#include "icon_pixmap.hpp"
#include "sni_panel.hpp"
#include "test_util.hpp"

namespace vaultmere {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::SniPanel;

constexpr std::chrono::milliseconds kWait = testing::kAgentWait;
// A click is sent again when nothing shows it arrived within this time: it
// is dropped while the agent's dispatcher is busy, as every menu drops it.
constexpr std::chrono::milliseconds kClickWait = 1s;
constexpr int kClickAttempts = 10;
constexpr const char* kTooltipPrefix = "Vaultmere Agent v0.5.2 \u2014 ";
constexpr const char* kLeftLine =
    "Menu bar: the StatusNotifierWatcher left the session bus; the tray icon waits for it";
constexpr const char* kBackLine =
    "Menu bar: a StatusNotifierWatcher is on the session bus again; registering anew";

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1) {
    lines.push_back(text.substr(start, at - start));
  }
  return lines;
}

// A session bus of the test's own. It lasts until its shell reads a line, or
// until the pipe to it closes with the test; dbus-run-session then ends the
// bus daemon.
class SessionBus {
 public:
  SessionBus()
      : process_("/bin/sh",
                 {"-c",
                  "exec dbus-run-session -- sh -c 'echo \"$DBUS_SESSION_BUS_ADDRESS\"; read -r _'"},
                 {"PATH=/usr/bin:/bin"}) {
    if (process_.waitForStdout("\n")) {
      address_ = process_.out().substr(0, process_.out().find('\n'));
    }
  }
  ~SessionBus() { end(); }
  // Ends the bus daemon, and with it every connection to the bus.
  void end() {
    if (process_.exited()) return;
    process_.send("");
    process_.wait();
  }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  [[nodiscard]] const std::string& address() const { return address_; }
  [[nodiscard]] std::string err() const { return process_.err(); }

 private:
  AgentProcess process_;
  std::string address_;
};

// What the panel shows of the menu (see SniPanel::menuLayout).
struct MenuView {
  bool paused = false;
  int poll = -1;  // the checked interval's row, -1 for none
};

std::string layoutText(const MenuView& v) {
  auto box = [](bool on) { return std::string(on ? "[x] " : "[ ] "); };
  std::string s =
      std::string(v.paused ? "- Resume sync\n" : "- Pause sync\n") + "- Poll interval\n";
  const char* labels[] = {"2 seconds", "5 seconds", "15 seconds", "1 minute"};
  for (int i = 0; i < 4; ++i) s += "  " + box(v.poll == i) + labels[i] + "\n";
  s += "- Sync mode\n  [x] Push only\n  [ ] Two-way\n[x] Sync map exploration\n"
       "[ ] Start with system\n- Pull latest now (hidden)\n---\n- Saves folder\n"
       "  - Open folder\n  - Change folder\n- Open logs\n---\n- Reset token\n"
       "- About Vaultmere Agent\n- Check for updates\u2026\n- Update (hidden)\n---\n- Quit\n";
  return s;
}

class TrayIcon : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.file("home");
    saves_ = tmp_.file("saves");
    config_dir_ = home_ + "/.config/vaultmere-agent";
    for (const auto& dir : {home_, saves_, config_dir_}) std::filesystem::create_directories(dir);
    devserver::Options options;
    options.data_dir = tmp_.file("service");
    options.token = "tok";
    server_ = std::make_unique<devserver::Server>(options);
    ASSERT_TRUE(server_->start()) << server_->lastError();
    ASSERT_FALSE(bus_.address().empty()) << "dbus-run-session gave no address: " << bus_.err();
    panel_ = startPanel();
    ASSERT_NE(panel_, nullptr);
  }

  void TearDown() override {
    agent_.reset();
    panel_.reset();
    server_->stop();
  }

  std::unique_ptr<SniPanel> startPanel() {
    auto panel = SniPanel::start(bus_.address());
    if (!panel) {
      ADD_FAILURE() << panel.error().message();
      return nullptr;
    }
    return std::move(*panel);
  }

  // A token the service refuses: every upload fails, which puts the agent
  // in its error state as soon as a save appears.
  void writeConfig(const std::string& token) {
    testing::writeFile(config_dir_ + "/config.json",
                       "{\n  \"url\": \"" + server_->baseUrl() + "\",\n  \"token\": \"" + token +
                           "\",\n  \"saves_dir\": \"" + saves_ +
                           "\",\n  \"poll_interval\": 0.2,\n  \"sync_mode\": \"push\"\n}\n");
  }

  // The agent's environment; `menubar` is VAULTMERE_MENUBAR's value (empty:
  // the build's own choice) and `bus` the session bus address, none if empty.
  std::vector<std::string> env(const std::string& menubar, const std::string& bus) const {
    std::vector<std::string> e = {
        "HOME=" + home_,
        "PATH=/usr/bin:/bin",
        "VAULTMERE_UPDATE_URL=" + server_->baseUrl() + "/updates/manifest.json",
        "VAULTMERE_MENUBAR=" + menubar,
    };
    if (!bus.empty()) e.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    for (const char* name :
         {"TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) e.push_back(std::string(name) + "=" + value);
    }
    return e;
  }

  AgentProcess& start(const std::vector<std::string>& environment) {
    agent_ = std::make_unique<AgentProcess>(std::vector<std::string>{}, environment);
    return *agent_;
  }

  std::string readLog() const { return testing::readFileOrEmpty(config_dir_ + "/agent.log"); }
  // The log's lines without their "hh:mm:ss " time.
  std::vector<std::string> logMessages() const {
    std::vector<std::string> messages;
    for (const std::string& line : splitLines(readLog())) {
      messages.push_back(line.size() >= 9 ? line.substr(9) : line);
    }
    return messages;
  }
  bool logHas(const std::string& message) const {
    const auto messages = logMessages();
    return std::find(messages.begin(), messages.end(), message) != messages.end();
  }
  std::vector<std::string> menuBarLines() const {
    std::vector<std::string> found;
    for (const std::string& m : logMessages()) {
      if (m.starts_with("Menu bar:")) found.push_back(m);
    }
    return found;
  }

  // Serves the panel until `pred` holds; a bus call that fails counts as not yet.
  bool until(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWait) {
    return panel_->pumpUntil(pred, limit);
  }
  std::string text(Result<std::string> got) const {
    return got ? *got : "(" + got.error().message() + ")";
  }
  // The title of the item's ToolTip ("icon name|pixmaps|title|description").
  std::string tooltipTitle() {
    const std::string tip = text(panel_->toolTip(service_));
    const std::size_t second = tip.find('|', tip.find('|') + 1);
    const std::size_t third = tip.find('|', second + 1);
    if (third == std::string::npos) return tip;
    return tip.substr(second + 1, third - second - 1);
  }
  bool iconIs(std::string_view png) {
    const auto shown = panel_->itemPixmaps(service_, "IconPixmap");
    const auto expected = argbPixmap(png);
    return shown && expected && *shown == std::vector<ArgbPixmap>{*expected};
  }
  std::string layout(std::map<std::string, std::int32_t>* ids = nullptr) {
    return text(panel_->menuLayout(service_, ids));
  }

  // Clicks the item of that label through the menu's Event method, again
  // until `handled` shows the click arrived.
  bool click(const std::string& label, const std::function<bool()>& handled) {
    for (int attempt = 0; attempt < kClickAttempts; ++attempt) {
      std::map<std::string, std::int32_t> ids;
      layout(&ids);
      auto id = ids.find(label);
      if (id == ids.end()) {
        ADD_FAILURE() << "no menu item " << label << " in\n" << layout();
        return false;
      }
      if (auto clicked = panel_->click(service_, id->second); !clicked) {
        ADD_FAILURE() << clicked.error().message();
        return false;
      }
      if (until(handled, kClickWait)) return true;
    }
    return false;
  }

  testing::TempDir tmp_;
  std::string home_, saves_, config_dir_;
  std::unique_ptr<devserver::Server> server_;
  SessionBus bus_;
  std::unique_ptr<SniPanel> panel_;
  std::unique_ptr<AgentProcess> agent_;
  std::string service_;  // the agent's item, as it registered
};

TEST_F(TrayIcon, ShowsTheAgentFollowsItsClicksAndRegistersAgainWithARestartedPanel) {
  writeConfig("refused");
  AgentProcess& agent = start(env("", bus_.address()));
  ASSERT_TRUE(until([&] { return !panel_->registered().empty(); })) << agent.err() << "\nlog:\n"
                                                                    << readLog();
  service_ = panel_->registered()[0];
  EXPECT_EQ(service_, "org.kde.StatusNotifierItem-" + std::to_string(agent.pid()) + "-1");

  // The item as a panel reads it.
  struct Prop {
    const char* name;
    std::string value;
  };
  for (const Prop& p : {Prop{"Title", "Vaultmere Agent"}, Prop{"Id", "vaultmere-agent"},
                        Prop{"Category", "ApplicationStatus"}, Prop{"ItemIsMenu", "true"},
                        Prop{"Menu", "/MenuBar"}, Prop{"IconName", ""}}) {
    EXPECT_EQ(text(panel_->itemProperty(service_, p.name)), p.value) << p.name;
  }
  EXPECT_TRUE(until([&] {
    return tooltipTitle() == std::string(kTooltipPrefix) + "Watching for changes";
  })) << text(panel_->toolTip(service_));
  EXPECT_EQ(text(panel_->toolTip(service_)),
            std::string("|0|") + kTooltipPrefix + "Watching for changes|");
  EXPECT_TRUE(until([&] { return iconIs(iconNormal()); }));
  EXPECT_EQ(text(panel_->itemProperty(service_, "Status")), "Active");

  // The whole menu, and what a few of its items carry exactly.
  EXPECT_TRUE(until([&] { return layout() == layoutText({}); })) << layout();
  std::map<std::string, std::int32_t> ids;
  layout(&ids);
  struct ItemProps {
    const char* label;
    const char* props;
  };
  for (const ItemProps& row : {
           ItemProps{"Poll interval",
                     "children-display=submenu; enabled=true; label=Poll interval; visible=true"},
           ItemProps{"Push only",
                     "enabled=true; label=Push only; toggle-state=1; toggle-type=checkmark; "
                     "visible=true"},
           ItemProps{"Two-way",
                     "enabled=true; label=Two-way; toggle-state=0; toggle-type=checkmark; "
                     "visible=true"},
           ItemProps{"Update", "enabled=true; label=Update; visible=false"},
       }) {
    EXPECT_EQ(text(panel_->menuItemProperties(service_, ids[row.label])), row.props) << row.label;
  }
  EXPECT_GE(panel_->signals("LayoutUpdated"), 1);

  // A failed upload: the error image and the status a panel brings forward.
  // A panel learns of changes from the signals alone, so only they are
  // waited for here, without a question that would wake the agent.
  testing::writeFile(saves_ + "/Hero.d2s", testing::makeCharacter(200));
  EXPECT_TRUE(until([&] { return panel_->lastNewStatus() == "NeedsAttention"; }));
  EXPECT_EQ(text(panel_->itemProperty(service_, "Status")), "NeedsAttention");
  EXPECT_TRUE(until([&] { return iconIs(iconError()); }));

  const int icons = panel_->signals("NewIcon");
  const int tooltips = panel_->signals("NewToolTip");
  const int updates = panel_->signals("ItemsPropertiesUpdated");
  ASSERT_TRUE(click("Pause sync", [&] {
    return panel_->signals("NewToolTip") > tooltips && panel_->signals("NewIcon") > icons &&
           panel_->signals("ItemsPropertiesUpdated") > updates &&
           panel_->lastNewStatus() == "Active";
  }));
  EXPECT_EQ(tooltipTitle(), std::string(kTooltipPrefix) + "Sync paused");
  EXPECT_EQ(layout(), layoutText({.paused = true}));
  EXPECT_TRUE(iconIs(iconPaused()));
  EXPECT_EQ(text(panel_->itemProperty(service_, "Status")), "Active");

  ASSERT_TRUE(click("5 seconds", [&] { return logHas("Poll interval set to 5s"); })) << readLog();
  EXPECT_TRUE(until([&] { return layout() == layoutText({.paused = true, .poll = 1}); }))
      << layout();

  // The panel restarts: the agent registers with the new one, which finds
  // the menu as it was.
  panel_.reset();
  ASSERT_TRUE(agent.waitUntil([&] { return logHas(kLeftLine); })) << readLog();
  panel_ = startPanel();
  ASSERT_NE(panel_, nullptr);
  ASSERT_TRUE(until([&] { return !panel_->registered().empty(); })) << readLog();
  EXPECT_EQ(panel_->registered(), std::vector<std::string>{service_});
  EXPECT_TRUE(logHas(kBackLine)) << readLog();
  EXPECT_EQ(layout(), layoutText({.paused = true, .poll = 1}));
  EXPECT_TRUE(iconIs(iconPaused()));

  ASSERT_TRUE(click("Quit", [&] { return agent.exited(); }));
  EXPECT_EQ(agent.wait(), 0);
  EXPECT_EQ(menuBarLines(), (std::vector<std::string>{kLeftLine, kBackLine})) << readLog();
}

TEST_F(TrayIcon, EndsWithTheSessionBus) {
  // Without its bus the agent could be neither seen nor stopped from the
  // desktop any more: it ends as "Quit" ends it.
  writeConfig("tok");
  AgentProcess& agent = start(env("", bus_.address()));
  ASSERT_TRUE(until([&] { return !panel_->registered().empty(); })) << readLog();
  panel_.reset();
  bus_.end();
  EXPECT_EQ(agent.wait(), 0);
  const std::vector<std::string> lines = menuBarLines();
  ASSERT_FALSE(lines.empty()) << readLog();
  EXPECT_TRUE(lines.back().starts_with("Menu bar: lost the session bus: ")) << readLog();
  EXPECT_TRUE(lines.back().ends_with("; quitting")) << readLog();
}

TEST_F(TrayIcon, ConsoleWhenAskedOrWhenNoPanelCanShowTheIcon) {
  const std::string nothing_there = "unix:path=" + tmp_.file("no-bus-here");
  struct Case {
    const char* name;
    std::string menubar;
    std::string bus;
    bool panel;
    std::string line_start;  // of the one "Menu bar:" line; none when empty
  };
  const Case cases[] = {
      {"console asked for", "console", bus_.address(), true, ""},
      {"no panel on the bus", "", bus_.address(), false,
       "Menu bar: no StatusNotifierWatcher on the session bus; using the console menu"},
      {"no session bus", "", "", true,
       "Menu bar: failed to connect to the session bus: neither DBUS_SESSION_BUS_ADDRESS nor "
       "XDG_RUNTIME_DIR is set; using the console menu"},
      {"nothing at the bus address", "", nothing_there, true,
       "Menu bar: failed to connect to the session bus: "},
  };
  writeConfig("tok");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.panel) panel_.reset();
    if (c.panel && !panel_) panel_ = startPanel();

    AgentProcess& agent = start(env(c.menubar, c.bus));
    // The console's menu answers on standard input.
    ASSERT_TRUE(agent.waitUntil([&] {
      return agent.menuBlock().find("- Pause sync\n") != std::string::npos;
    })) << agent.err();
    const std::vector<std::string> lines = menuBarLines();
    if (c.line_start.empty()) {
      EXPECT_TRUE(lines.empty()) << readLog();
    } else {
      ASSERT_EQ(lines.size(), 1u) << readLog();
      EXPECT_TRUE(lines[0].starts_with(c.line_start)) << lines[0];
      EXPECT_TRUE(lines[0].ends_with("; using the console menu")) << lines[0];
    }
    if (panel_) {
      // Whatever the agent would have sent the panel was sent by now.
      panel_->pumpUntil([] { return false; }, 200ms);
      EXPECT_TRUE(panel_->registered().empty());
    }
    agent.send("quit");
    EXPECT_EQ(agent.wait(), 0);
  }
}

}  // namespace
}  // namespace vaultmere
