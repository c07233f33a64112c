#include "console_menubar.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "icon.hpp"

namespace vaultmere {
namespace {

using namespace std::chrono_literals;

// An output stream's buffer that a test thread can read and wait on while
// the menu's loop writes to it.
class Capture : public std::streambuf {
 public:
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Waits until `done` holds for the text so far; false when it never does
  // (a safety net so a broken build fails instead of hanging).
  bool waitFor(const std::function<bool(const std::string&)>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return done(text_); });
  }

 protected:
  int_type overflow(int_type c) override {
    if (c != traits_type::eof()) append(std::string(1, traits_type::to_char_type(c)));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    append(std::string(s, static_cast<size_t>(n)));
    return n;
  }

 private:
  void append(const std::string& s) {
    {
      std::lock_guard lock(mu_);
      text_ += s;
    }
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

constexpr const char* kExited = "(loop ended)\n";

size_t countLines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

class ConsoleMenuBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pipe(in_), 0);
    auto bar = ConsoleMenuBar::create(in_[0], out_stream_, err_stream_);
    ASSERT_TRUE(bar.has_value()) << bar.error().message();
    bar_ = std::move(*bar);
  }

  void TearDown() override {
    if (bar_) bar_->quit();
    if (ui_.joinable()) ui_.join();
    for (std::thread& t : threads_) t.join();
    closeInput();
    close(in_[0]);
  }

  // Runs the loop on a thread of its own, as the main thread would, and
  // returns once `on_ready` has been called.
  void start() {
    std::promise<void> ready;
    std::future<void> is_ready = ready.get_future();
    ui_ = std::thread([this, ready = std::move(ready)]() mutable {
      run_thread_ = std::this_thread::get_id();
      bar_->run(
          [this, &ready] {
            ready_thread_ = std::this_thread::get_id();
            ready.set_value();
          },
          [this] {
            exit_thread_ = std::this_thread::get_id();
            quit_seen_at_exit_ = quit_called_.load();
            // This thread is the stream's only writer, so a test can wait for
            // the end of the loop on the same capture as for the menu.
            out_stream_ << kExited << std::flush;
          });
    });
    ASSERT_EQ(is_ready.wait_for(30s), std::future_status::ready);
  }

  void send(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = write(in_[1], text.data(), text.size());
      ASSERT_GT(n, 0);
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  void closeInput() {
    if (in_[1] >= 0) close(in_[1]);
    in_[1] = -1;
  }

  // Sends `menu` and returns the block it prints. Every command sent before
  // it has been carried out by then.
  std::string menu() {
    size_t before = out_.text().size();
    send("menu\n");
    EXPECT_TRUE(out_.waitFor(
        [&](const std::string& t) { return t.size() > before && t.ends_with("end\n"); }));
    return out_.text().substr(before);
  }

  // Lines on standard error that the commands up to now produced.
  std::string errLinesAfter(std::string_view commands) {
    send(commands);
    menu();
    return err_.text();
  }

  // Waits on the items on a thread of its own; the result arrives through the
  // future. TearDown's quit releases waiters that never get a click.
  std::future<std::optional<MenuItemId>> waitOn(std::vector<MenuItemId> items) {
    std::promise<std::optional<MenuItemId>> promise;
    auto result = promise.get_future();
    threads_.emplace_back([this, items = std::move(items), promise = std::move(promise)]() mutable {
      promise.set_value(bar_->waitClick(items));
    });
    return result;
  }

  // Clicks until the waiter has taken a click: a click on an item whose
  // waiter has come and gone is dropped, so one click is not always enough.
  void clickUntilTaken(const std::string& title, std::future<std::optional<MenuItemId>>& waiter) {
    for (int i = 0; i < 100000; ++i) {
      if (waiter.wait_for(0s) == std::future_status::ready) return;
      send("click " + title + "\n");
      menu();
    }
    FAIL() << "the click never reached the waiter";
  }

  // Feeds commands before `run` and checks that each one is carried out
  // against the whole menu and that both clicks arrive (see the tests).
  void commandsTypedEarly(bool on_ready_dispatches) {
    send("menu\nclick Pause sync\nclick 5 seconds\nmenu\n");
    closeInput();

    std::promise<std::optional<MenuItemId>> dispatched;
    std::promise<std::optional<MenuItemId>> polled;
    std::vector<MenuItemId> dispatcher_items;
    std::vector<MenuItemId> listener_items;
    auto on_ready = [&] {
      MenuItemId pause = bar_->addItem("Pause sync", "");
      MenuItemId poll = bar_->addItem("Poll interval", "");
      listener_items = {bar_->addSubCheckbox(poll, "5 seconds", "", false)};
      dispatcher_items = {pause, bar_->addItem("Quit", "")};
      // The listener begins to wait only once the first block is out, so its
      // click is certainly read before anybody waits on the item.
      threads_.emplace_back([&] {
        out_.waitFor([](const std::string& t) { return t.find("end\n") != std::string::npos; });
        polled.set_value(bar_->waitClick(listener_items));
      });
      auto dispatch = [&] { dispatched.set_value(bar_->waitClick(dispatcher_items)); };
      if (on_ready_dispatches) {
        dispatch();
      } else {
        threads_.emplace_back(dispatch);
      }
    };
    ui_ = std::thread([&] { bar_->run(on_ready, [] {}); });

    auto pause_click = dispatched.get_future();
    auto poll_click = polled.get_future();
    ASSERT_EQ(pause_click.wait_for(30s), std::future_status::ready);
    ASSERT_EQ(poll_click.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pause_click.get(), dispatcher_items[0]);
    EXPECT_EQ(poll_click.get(), listener_items[0]);
    const std::string block =
        "icon: none\n"
        "tooltip: \n"
        "- Pause sync\n"
        "- Poll interval\n"
        "  [ ] 5 seconds\n"
        "- Quit\n"
        "end\n";
    EXPECT_TRUE(out_.waitFor([&](const std::string& t) { return t == block + block; }))
        << out_.text();
    EXPECT_EQ(err_.text(), "");
  }

  int in_[2] = {-1, -1};
  Capture out_;
  Capture err_;
  std::ostream out_stream_{&out_};
  std::ostream err_stream_{&err_};
  std::unique_ptr<ConsoleMenuBar> bar_;
  std::thread ui_;
  std::vector<std::thread> threads_;
  std::thread::id run_thread_;
  std::thread::id ready_thread_;
  std::thread::id exit_thread_;
  std::atomic<bool> quit_called_{false};
  bool quit_seen_at_exit_ = false;
};

TEST_F(ConsoleMenuBarTest, MenuBlockShowsItemsInOrderWithTheirState) {
  MenuItemId pause = bar_->addItem("Pause sync", "Pause or resume");
  MenuItemId poll = bar_->addItem("Poll interval", "How often");
  MenuItemId two = bar_->addSubCheckbox(poll, "2 seconds", "", true);
  bar_->addSubCheckbox(poll, "5 seconds", "", false);
  MenuItemId map = bar_->addCheckbox("Sync map exploration", "", false);
  MenuItemId pull = bar_->addItem("Pull latest now", "");
  bar_->hide(pull);
  bar_->addSeparator();
  MenuItemId saves = bar_->addItem("Saves folder", "");
  MenuItemId open = bar_->addSubItem(saves, "Open folder", "");
  MenuItemId more = bar_->addSubItem(saves, "More", "");
  MenuItemId deep = bar_->addSubCheckbox(more, "Deep", "", true);
  bar_->addSeparator();
  bar_->addItem("Quit", "Stop the agent");
  bar_->hide(open);
  bar_->setTitle("");
  bar_->setTooltip("Vaultmere Agent v0.5.2");
  start();

  EXPECT_EQ(menu(),
            "icon: none\n"
            "tooltip: Vaultmere Agent v0.5.2\n"
            "- Pause sync\n"
            "- Poll interval\n"
            "  [x] 2 seconds\n"
            "  [ ] 5 seconds\n"
            "[ ] Sync map exploration\n"
            "- Pull latest now (hidden)\n"
            "---\n"
            "- Saves folder\n"
            "  - Open folder (hidden)\n"
            "  - More\n"
            "    [x] Deep\n"
            "---\n"
            "- Quit\n"
            "end\n");

  bar_->setImage(iconPaused());
  bar_->setTooltip("Vaultmere Agent v0.5.2 \u2014 Synced Hero");
  bar_->setItemTitle(pause, "Resume sync");
  bar_->uncheck(two);
  bar_->check(map);
  bar_->setItemTitle(pull, "Pull latest now (3 newer)");
  bar_->show(pull);
  bar_->show(open);
  bar_->hide(more);
  // Handles that are not items change nothing.
  bar_->setItemTitle(999, "x");
  bar_->check(-1);
  bar_->hide(12345);
  EXPECT_EQ(bar_->addSubItem(999, "orphan", ""), -1);
  EXPECT_EQ(bar_->addSubCheckbox(-1, "orphan", "", true), -1);
  EXPECT_TRUE(bar_->checked(map));
  EXPECT_FALSE(bar_->checked(two));
  EXPECT_TRUE(bar_->checked(deep));
  EXPECT_FALSE(bar_->checked(999));

  EXPECT_EQ(menu(),
            "icon: paused\n"
            "tooltip: Vaultmere Agent v0.5.2 \u2014 Synced Hero\n"
            "- Resume sync\n"
            "- Poll interval\n"
            "  [ ] 2 seconds\n"
            "  [ ] 5 seconds\n"
            "[x] Sync map exploration\n"
            "- Pull latest now (3 newer)\n"
            "---\n"
            "- Saves folder\n"
            "  - Open folder\n"
            "  - More (hidden)\n"
            "    [x] Deep\n"
            "---\n"
            "- Quit\n"
            "end\n");
  EXPECT_EQ(err_.text(), "");
}

TEST_F(ConsoleMenuBarTest, IconNamesTheLastOfTheFourImagesSet) {
  start();
  const struct {
    const char* name;
    std::string png;
    const char* expected;
  } kCases[] = {
      {"normal", std::string(iconNormal()), "icon: normal\n"},
      {"active", std::string(iconActive()), "icon: active\n"},
      {"error", std::string(iconError()), "icon: error\n"},
      {"other bytes", "not an image", "icon: none\n"},
      {"paused", std::string(iconPaused()), "icon: paused\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    bar_->setImage(c.png);
    EXPECT_TRUE(menu().starts_with(c.expected));
  }
}

TEST_F(ConsoleMenuBarTest, ClickReachesOnlyAThreadThatIsWaiting) {
  MenuItemId first = bar_->addItem("First", "");
  MenuItemId poll = bar_->addItem("Poll interval", "");
  MenuItemId five = bar_->addSubCheckbox(poll, "5 seconds", "", false);
  start();

  // Once some thread has waited on an item, a click while nobody waits on it
  // is dropped, silently, as when the dispatcher is busy with a dialog.
  auto served = waitOn({first});
  clickUntilTaken("First", served);
  ASSERT_EQ(served.get(), first);
  send("click First\n");
  menu();
  EXPECT_EQ(err_.text(), "");

  // A waiter that begins now must not see the dropped click: it gets the
  // sub-item clicked afterwards.
  auto waiter = waitOn({first, five});
  clickUntilTaken("5 seconds", waiter);
  EXPECT_EQ(waiter.get(), five);
  EXPECT_FALSE(bar_->checked(five)) << "a click leaves the check mark to the menu code";

  // Waiting over several items returns whichever was clicked.
  auto again = waitOn({first, five});
  clickUntilTaken("First", again);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(err_.text(), "");
}

// A script that pipes its commands in from the start: the menu is built in
// `on_ready` and served either by threads that `on_ready` only starts, as the
// tray does, or by `on_ready` itself, which then never returns before a
// click. Nothing typed early is refused or lost.
TEST_F(ConsoleMenuBarTest, CommandsTypedBeforeTheMenuWaitForItsThreads) {
  commandsTypedEarly(/*on_ready_dispatches=*/false);
}

TEST_F(ConsoleMenuBarTest, CommandsTypedBeforeTheMenuWaitForAnOnReadyThatDispatches) {
  commandsTypedEarly(/*on_ready_dispatches=*/true);
}

// A click on an item that no thread ever waits on holds the input, but quit
// and the signals still end the loop.
TEST_F(ConsoleMenuBarTest, HeldClickDoesNotBlockQuit) {
  bar_->addItem("Orphan", "");
  start();
  send("click Orphan\nmenu\n");
  quit_called_ = true;
  bar_->quit();
  ui_.join();
  EXPECT_TRUE(quit_seen_at_exit_);
}

TEST_F(ConsoleMenuBarTest, TitlesAndTooltipAreOneLineEach) {
  const struct {
    const char* name;
    std::string text;
    std::string shown;
  } kCases[] = {
      {"line feed", "Hero\nforged: line", "Hero\\nforged: line"},
      {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
      {"escape sequence", "\x1b[2Jgone", "\\x1b[2Jgone"},
      {"C1 control", "next\u0085line", "next\\u0085line"},
      {"bytes that are not UTF-8", "H\xe9ro", "H\\xe9ro"},
      {"em dash and other UTF-8", "Update failed \u2014 see log \u00e9\u2026",
       "Update failed \u2014 see log \u00e9\u2026"},
      {"quotes and backslashes", "C:\\saves \"x\"", "C:\\saves \"x\""},
      {"long text is not cut", std::string(5000, 'x'), std::string(5000, 'x')},
  };
  MenuItemId plain = bar_->addItem("", "");
  MenuItemId parent = bar_->addItem("Parent", "");
  MenuItemId box = bar_->addSubCheckbox(parent, "", "", true);
  start();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    bar_->setItemTitle(plain, c.text);
    bar_->setItemTitle(box, c.text);
    bar_->setTooltip("Vaultmere Agent v0.5.2 \u2014 " + c.text);
    EXPECT_EQ(menu(),
              "icon: none\n"
              "tooltip: Vaultmere Agent v0.5.2 \u2014 " +
                  c.shown +
                  "\n"
                  "- " +
                  c.shown +
                  "\n"
                  "- Parent\n"
                  "  [x] " +
                  c.shown +
                  "\n"
                  "end\n");
  }
  // Clicks still name the title as the menu code set it.
  bar_->setItemTitle(plain, "Plain");
  auto waiter = waitOn({plain});
  clickUntilTaken("Plain", waiter);
  EXPECT_EQ(waiter.get(), plain);
}

TEST_F(ConsoleMenuBarTest, ClickMatchesTheCurrentTitle) {
  MenuItemId pull = bar_->addItem("Pull latest now", "");
  start();
  bar_->setItemTitle(pull, "Pull latest now (2 newer)");
  auto waiter = waitOn({pull});

  EXPECT_EQ(errLinesAfter("click Pull latest now\n"),
            "menu: no shown item titled \"Pull latest now\"\n");
  clickUntilTaken("Pull latest now (2 newer)", waiter);
  EXPECT_EQ(waiter.get(), pull);
}

TEST_F(ConsoleMenuBarTest, BadCommandsPrintOneLineAndChangeNothing) {
  MenuItemId poll = bar_->addItem("Poll interval", "");
  MenuItemId two = bar_->addSubCheckbox(poll, "2 seconds", "", true);
  MenuItemId secret = bar_->addItem("Secret", "");
  bar_->hide(secret);
  MenuItemId folder = bar_->addItem("Saves folder", "");
  MenuItemId inner = bar_->addSubItem(folder, "Open folder", "");
  bar_->hide(folder);
  bar_->addSeparator();
  MenuItemId good = bar_->addItem("Good", "");
  start();
  const std::string before = menu();
  // A waiter on every item: a click wrongly handed over would show up as its
  // result instead of the good click at the end.
  auto waiter = waitOn({poll, two, secret, folder, inner, good});

  const struct {
    const char* name;
    const char* line;
    const char* expected_err;
  } kCases[] = {
      {"unknown command", "frobnicate",
       "menu: unknown command \"frobnicate\"; use click TITLE, menu or quit\n"},
      {"empty line", "", "menu: unknown command \"\"; use click TITLE, menu or quit\n"},
      {"click without title", "click",
       "menu: unknown command \"click\"; use click TITLE, menu or quit\n"},
      {"command is case-sensitive", "MENU",
       "menu: unknown command \"MENU\"; use click TITLE, menu or quit\n"},
      {"control characters are escaped", "bad\x1b[2J",
       "menu: unknown command \"bad\\x1b[2J\"; use click TITLE, menu or quit\n"},
      {"no such title", "click Nope", "menu: no shown item titled \"Nope\"\n"},
      {"title differs in case", "click good", "menu: no shown item titled \"good\"\n"},
      {"title with a trailing blank", "click Good ", "menu: no shown item titled \"Good \"\n"},
      {"hidden item", "click Secret", "menu: no shown item titled \"Secret\"\n"},
      {"sub-item of a hidden parent", "click Open folder",
       "menu: no shown item titled \"Open folder\"\n"},
      {"separator", "click ---", "menu: no shown item titled \"---\"\n"},
      {"parent item", "click Poll interval",
       "menu: \"Poll interval\" opens a sub-menu; click one of its items\n"},
      {"quit without a Quit item", "quit", "menu: no shown item titled \"Quit\"\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t err_before = err_.text().size();
    send(std::string(c.line) + "\n");
    EXPECT_EQ(menu(), before);
    EXPECT_EQ(err_.text().substr(err_before), c.expected_err);
  }
  EXPECT_TRUE(bar_->checked(two));

  clickUntilTaken("Good", waiter);
  EXPECT_EQ(waiter.get(), good);
}

TEST_F(ConsoleMenuBarTest, CarriageReturnsAndSplitWritesAreHandled) {
  MenuItemId item = bar_->addItem("Open logs", "");
  start();
  auto waiter = waitOn({item});
  // Lines may end in CRLF and arrive in pieces.
  for (int i = 0; i < 100000 && waiter.wait_for(0s) != std::future_status::ready; ++i) {
    send("cli");
    send("ck Open lo");
    send("gs\r\n");
    menu();
  }
  EXPECT_EQ(waiter.get(), item);
  EXPECT_EQ(err_.text(), "");
}

TEST_F(ConsoleMenuBarTest, EndOfInputKeepsTheLoopRunningUntilQuit) {
  MenuItemId item = bar_->addItem("Item", "");
  start();
  // The last line has no newline: the block appears only once the end of
  // input has been read.
  size_t before = out_.text().size();
  send("menu");
  closeInput();
  ASSERT_TRUE(out_.waitFor([&](const std::string& t) { return t.size() > before; }));
  EXPECT_TRUE(out_.waitFor([](const std::string& t) { return t.ends_with("end\n"); }));

  // The facility still works; only quit ends it.
  bar_->setItemTitle(item, "Renamed");
  auto waiter = waitOn({item});
  quit_called_ = true;
  bar_->quit();
  ui_.join();
  EXPECT_TRUE(quit_seen_at_exit_) << "the loop ended before quit";
  EXPECT_EQ(waiter.get(), std::nullopt);
}

TEST_F(ConsoleMenuBarTest, QuitCommandIsAClickOnQuit) {
  MenuItemId pause = bar_->addItem("Pause sync", "");
  MenuItemId quit_item = bar_->addItem("Quit", "Stop the agent");
  start();
  EXPECT_NE(ready_thread_, run_thread_) << "on_ready runs on a thread of its own";

  // A dispatcher like the tray's: on "Quit" it tells the facility to quit.
  std::vector<MenuItemId> items = {pause, quit_item};
  auto dispatcher = std::async(std::launch::async, [&] {
    std::optional<MenuItemId> got = bar_->waitClick(items);
    if (got == quit_item) {
      quit_called_ = true;
      bar_->quit();
    }
    return got;
  });
  auto other = waitOn({pause});

  // One quit is enough: nobody has waited on "Quit" before, so the click
  // waits for the dispatcher whether or not it waits yet.
  send("quit\n");
  ASSERT_EQ(dispatcher.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(dispatcher.get(), quit_item);
  ui_.join();
  EXPECT_TRUE(quit_seen_at_exit_);
  EXPECT_EQ(exit_thread_, run_thread_);
  // Quit releases every waiter, and later waits return at once.
  EXPECT_EQ(other.get(), std::nullopt);
  EXPECT_EQ(bar_->waitClick(items), std::nullopt);
  bar_->quit();  // a second quit does nothing
}

TEST_F(ConsoleMenuBarTest, QuitBeforeRunReturnsWithoutStarting) {
  bar_->quit();
  bool ready_called = false;
  bool exit_called = false;
  bar_->run([&] { ready_called = true; }, [&] { exit_called = true; });
  EXPECT_FALSE(ready_called);
  EXPECT_TRUE(exit_called);
}

TEST_F(ConsoleMenuBarTest, TerminationSignalsEndTheLoopAsQuitDoes) {
  for (int signo : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signo);
    auto bar = ConsoleMenuBar::create(-1, out_stream_, err_stream_);
    ASSERT_TRUE(bar.has_value());
    MenuItemId item = (*bar)->addItem("Quit", "");
    struct sigaction before {};
    sigaction(signo, nullptr, &before);

    std::promise<void> ready;
    std::future<void> is_ready = ready.get_future();
    std::atomic<bool> exited{false};
    std::thread ui([&] { (*bar)->run([&] { ready.set_value(); }, [&] { exited = true; }); });
    ASSERT_EQ(is_ready.wait_for(30s), std::future_status::ready);
    std::vector<MenuItemId> items = {item};
    auto waiter = std::async(std::launch::async, [&] { return (*bar)->waitClick(items); });

    // To the whole process, as a terminal or a service manager sends it.
    ASSERT_EQ(kill(getpid(), signo), 0);
    ui.join();
    EXPECT_TRUE(exited);
    EXPECT_EQ(waiter.get(), std::nullopt);

    struct sigaction after {};
    sigaction(signo, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "the earlier disposition is back";
  }
}

// Menu changes from several threads while the loop prints and clicks: every
// block must come out whole. Most useful under ThreadSanitizer.
TEST_F(ConsoleMenuBarTest, ConcurrentChangesKeepEveryBlockWhole) {
  std::vector<MenuItemId> items;
  MenuItemId parent = bar_->addItem("Poll interval", "");
  for (int i = 0; i < 4; ++i) {
    items.push_back(bar_->addSubCheckbox(parent, "choice " + std::to_string(i), "", false));
  }
  items.push_back(bar_->addItem("Pause sync", ""));
  start();

  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int n = 0; !done; ++n) {
        MenuItemId id = items[static_cast<size_t>((n + w) % items.size())];
        bar_->setItemTitle(id, "title " + std::to_string(w) + "." + std::to_string(n % 7));
        (n % 2 == 0) ? bar_->check(id) : bar_->uncheck(id);
        (n % 3 == 0) ? bar_->hide(id) : bar_->show(id);
        bar_->setTooltip("tooltip " + std::to_string(n));
        bar_->setImage(n % 2 == 0 ? iconActive() : iconNormal());
        [[maybe_unused]] bool c = bar_->checked(id);
      }
    });
  }
  std::atomic<int> clicks{0};
  std::thread listener([&] {
    while (bar_->waitClick(items)) ++clicks;
  });

  for (int round = 0; round < 200; ++round) {
    send("click title 0." + std::to_string(round % 7) + "\n");
    std::string block = menu();
    ASSERT_TRUE(block.starts_with("icon: ")) << block;
    ASSERT_EQ(countLines(block), 9u) << block;  // icon, tooltip, 6 items, end
  }
  done = true;
  for (std::thread& t : writers) t.join();
  bar_->quit();
  listener.join();
  ui_.join();
}

}  // namespace
}  // namespace vaultmere
