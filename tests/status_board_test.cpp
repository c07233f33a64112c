// The status board alone: the error registry, the newer count, the paused
// flag and the transfer sections, seen through the reports it sends.
#include "status_board.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vaultmere::testing {
namespace {

// A board with its four callbacks recording what they were told, as text
// ("status 0 Synced Hero.d2s").
class StatusBoardReports : public ::testing::Test {
 protected:
  void SetUp() override {
    board_.setStatusFunc([this](State s, const std::string& text) {
      reports_.push_back("status " + std::to_string(static_cast<int>(s)) + " " + text);
    });
    board_.setNewerFunc([this](int n) { reports_.push_back("newer " + std::to_string(n)); });
    board_.setActivityFunc(
        [this](bool on) { reports_.push_back(on ? "activity on" : "activity off"); });
    board_.setUpdateFunc([this](updateUIState s, const std::string& version) {
      reports_.push_back("update " + std::to_string(static_cast<int>(s)) + " " + version);
    });
  }

  // What pausing from the menu does to the board.
  void pause() {
    board_.setPaused(true);
    board_.status(StatePaused, "Sync paused");
  }

  StatusBoard board_;
  std::vector<std::string> reports_;
};

TEST_F(StatusBoardReports, NormalReportsGiveWayToRegisteredErrors) {
  StatusBoard& b = board_;
  b.status(StateNormal, "Synced Hero.d2s");
  b.setErr("__manifest__", "Cannot reach server for pull");
  b.status(StateNormal, "Synced Hero.d2s");
  b.setErr("Hero.d2s", "Pull failed");
  b.status(StateNormal, "Synced Hero.d2s");
  b.status(StatePaused, "Sync paused");  // passes unchanged
  b.setErr("Hero.d2s", "Pull failed");   // same again still reports
  b.clearErr("nope");                    // not registered: nothing
  b.clearErr("Hero.d2s");
  pause();
  b.clearErrs();  // last error gone while paused: resting state is paused
  EXPECT_EQ(reports_, (std::vector<std::string>{
                          "status 0 Synced Hero.d2s",
                          "status 2 Cannot reach server for pull",
                          "status 2 Cannot reach server for pull",
                          "status 2 2 pending sync errors \u2014 see log",
                          "status 2 2 pending sync errors \u2014 see log",
                          "status 1 Sync paused",
                          "status 2 2 pending sync errors \u2014 see log",
                          "status 2 Cannot reach server for pull",
                          "status 1 Sync paused",
                          "status 1 Sync paused",
                      }));
}

TEST_F(StatusBoardReports, ClearErrsFuncReportsOnceAfterAllRemovals) {
  StatusBoard& b = board_;
  b.setErr("__sidecar__A.d2s", "a");
  b.setErr("__sidecar__B.d2s", "b");
  b.setErr("C.d2s", "c");
  reports_.clear();
  b.clearErrsFunc([](const std::string& k) { return k.starts_with("__sidecar__"); });
  b.clearErrsFunc([](const std::string& k) { return k.starts_with("__sidecar__"); });
  EXPECT_EQ(reports_, (std::vector<std::string>{"status 2 c"}));
}

TEST_F(StatusBoardReports, NewerCountIsReportedOnlyWhenItChanges) {
  StatusBoard& b = board_;
  b.setNewer(3);
  b.setNewer(3);
  b.setNewer(0);
  b.setNewer(0);  // 0 is the starting value
  EXPECT_EQ(reports_, (std::vector<std::string>{"newer 3", "newer 0"}));
}

TEST_F(StatusBoardReports, TransferSectionsShowActivityOnlyForRealTransfers) {
  StatusBoard& b = board_;
  b.noteTransfer();    // outside any section
  b.leaveTransfers();  // no section open
  b.enterTransfers();
  b.leaveTransfers();  // nothing transferred
  EXPECT_TRUE(reports_.empty());
  b.enterTransfers();
  b.enterTransfers();
  b.noteTransfer();
  b.noteTransfer();
  b.leaveTransfers();  // inner section: still on
  EXPECT_EQ(reports_, (std::vector<std::string>{"activity on"}));
  b.leaveTransfers();
  EXPECT_EQ(reports_, (std::vector<std::string>{"activity on", "activity off"}));
}

TEST(StatusBoardTest, NormalReportsWhilePausedKeepThePausedStatus) {
  StatusBoard board;
  std::vector<std::string> shown;
  board.setStatusFunc([&](State s, const std::string& text) {
    shown.push_back(std::to_string(static_cast<int>(s)) + " " + text);
  });
  board.setPaused(true);
  board.status(StateNormal, "Watching for changes");  // e.g. after switching to push only
  board.status(StateNormal, "Saves folder changed");
  board.setErr("X.d2s", "x");
  board.clearErr("X.d2s");
  board.setPaused(false);
  board.status(StateNormal, "Watching for changes");
  EXPECT_EQ(shown, (std::vector<std::string>{"1 Sync paused", "1 Sync paused", "2 x",
                                             "1 Sync paused", "0 Watching for changes"}));
}

}  // namespace
}  // namespace vaultmere::testing
