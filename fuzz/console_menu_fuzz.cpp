// The console menu's command reader, fed through a real pipe to a menu shaped
// like the agent's, with a dispatcher that acts on the clicks it receives.
//
// The input ends with a sentinel command the menu does not know; its error
// line stops the loop, so every run ends once the whole input was read.
// Whether a click lands depends on the dispatcher waiting at that moment, as
// it does in the agent, so coverage of the hand-over is not fully repeatable.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "console_menubar.hpp"
#include "fuzz_target.hpp"

namespace console_menu_fuzz {

using namespace vaultmere;

constexpr std::string_view kSentinel = "fuzz-input-ends-here";
// Input must fit in the pipe before the loop starts reading.
constexpr std::size_t kMaxInput = 32 * 1024;

// Keeps what was written and reports each whole line.
class LineSink : public std::streambuf {
 public:
  explicit LineSink(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}
  const std::string& text() const { return text_; }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    text_ += static_cast<char>(c);
    if (c == '\n') lineEnded();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) overflow(static_cast<unsigned char>(s[i]));
    return n;
  }

 private:
  void lineEnded() {
    std::string_view all(text_);
    all.remove_suffix(1);
    const auto start = all.rfind('\n');
    if (on_line_) on_line_(start == std::string_view::npos ? all : all.substr(start + 1));
  }
  std::function<void(std::string_view)> on_line_;
  std::string text_;
};

struct Menu {
  MenuItemId status, pull, pause, interval, fast, slow, advanced, maps, show_pull, login, quit;
  std::vector<MenuItemId> clickable;
};

Menu build(MenuBar& bar) {
  Menu m{};
  m.status = bar.addItem("Watching for changes", "");
  m.pull = bar.addItem("Pull latest now (3 newer)", "");
  bar.hide(m.pull);
  m.pause = bar.addItem("Pause", "Stop uploading for now");
  bar.addSeparator();
  m.interval = bar.addItem("Poll interval", "");
  m.fast = bar.addSubCheckbox(m.interval, "2 seconds", "", true);
  m.slow = bar.addSubCheckbox(m.interval, "60 seconds", "", false);
  m.advanced = bar.addSubItem(m.interval, "Advanced", "");
  m.maps = bar.addSubCheckbox(m.advanced, "Sync map files", "", true);
  m.show_pull = bar.addItem("Check now", "");
  m.login = bar.addCheckbox("Start at login", "", false);
  bar.addSeparator();
  m.quit = bar.addItem("Quit", "");
  m.clickable = {m.status, m.pull, m.pause, m.fast, m.slow, m.maps, m.show_pull, m.login, m.quit};
  return m;
}

// What the agent's menu code would do with each click.
void dispatch(MenuBar& bar, const Menu& m) {
  bool paused = false;
  while (auto id = bar.waitClick(m.clickable)) {
    if (*id == m.quit) {
      bar.quit();
    } else if (*id == m.pause) {
      paused = !paused;
      bar.setItemTitle(m.pause, paused ? "Resume" : "Pause");
      bar.setTooltip(paused ? "Paused" : "");
    } else if (*id == m.fast || *id == m.slow) {
      bar.check(*id);
      bar.uncheck(*id == m.fast ? m.slow : m.fast);
    } else if (*id == m.maps || *id == m.login) {
      bar.checked(*id) ? bar.uncheck(*id) : bar.check(*id);
    } else if (*id == m.show_pull) {
      bar.show(m.pull);
      bar.hide(m.advanced);
    } else if (*id == m.pull) {
      bar.hide(m.pull);
      bar.show(m.advanced);
    }
  }
}

}  // namespace console_menu_fuzz

VAULTMERE_FUZZ_TARGET(console_menu) {
  using namespace console_menu_fuzz;
  const std::string_view input = fuzzText(data, size);
  if (input.size() > kMaxInput || input.find(kSentinel) != std::string_view::npos) return 0;

  int fds[2];
  if (pipe(fds) != 0) return 0;
  const std::string fed = std::string(input) + "\n" + std::string(kSentinel) + "\n";
  const bool written = write(fds[1], fed.data(), fed.size()) == static_cast<ssize_t>(fed.size());
  close(fds[1]);
  if (!written) {
    close(fds[0]);
    return 0;
  }

  vaultmere::ConsoleMenuBar* bar_ptr = nullptr;
  LineSink out_sink(nullptr);
  LineSink err_sink([&](std::string_view line) {
    if (line.find(kSentinel) != std::string_view::npos) bar_ptr->quit();
  });
  std::ostream out(&out_sink);
  std::ostream err(&err_sink);
  auto bar = vaultmere::ConsoleMenuBar::create(fds[0], out, err);
  if (!bar) {
    close(fds[0]);
    return 0;
  }
  bar_ptr = bar->get();
  const Menu menu = build(**bar);
  (*bar)->run([&] { dispatch(**bar, menu); }, nullptr);
  close(fds[0]);

  // Menu blocks are written whole; every complaint is one "menu: " line.
  for (std::string_view line : fuzzLines(err_sink.text())) FUZZ_CHECK(line.starts_with("menu: "));
  const std::string& shown = out_sink.text();
  FUZZ_CHECK(shown.empty() || (shown.starts_with("icon: ") && shown.ends_with("end\n")));
  return 0;
}
