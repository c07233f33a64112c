// The XDG autostart entry on disk: where it goes, its bytes and permissions,
// removal and failures, against a temporary home. Its repair at start-up is
// tested with the launchd item's, in startatlogin_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "startatlogin.hpp"
#include "test_util.hpp"

namespace vaultmere {
namespace {

using testing::fileExists;
using testing::readFileOrEmpty;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

std::string outcome(const Status& st) { return st ? "ok" : "error: " + st.error().message(); }

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.file("home");
    std::filesystem::create_directories(home_);
    envs_.emplace_back("HOME", home_);
    envs_.push_back(ScopedEnv::unset("XDG_CONFIG_HOME"));
  }
  [[nodiscard]] std::string folder() const { return home_ + "/.config/autostart"; }
  [[nodiscard]] std::string entryPath() const { return folder() + "/com.vaultmere.agent.desktop"; }

  TempDir tmp_;
  std::string home_;
  std::vector<ScopedEnv> envs_;
};

TEST_F(AutostartTest, EnableWritesTheEntryForTheNextLogin) {
  const std::string exec = "/home/deck/Vaultmere \"Agent\"/vaultmere-agent";
  ASSERT_EQ(outcome(enableAutostart(exec)), "ok");
  EXPECT_EQ(readFileOrEmpty(entryPath()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.5\n"
            "Name=Vaultmere Agent\n"
            "Comment=Keeps Diablo II: Resurrected saves in step with Vaultmere\n"
            "Exec=\"/home/deck/Vaultmere \\\\\"Agent\\\\\"/vaultmere-agent\"\n"
            "Icon=com.vaultmere.agent\n"
            "Terminal=false\n");
  struct stat st {};
  ASSERT_EQ(::stat(entryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Nothing but the entry is left in the folder the desktop reads.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder()), {}), 1);

  EXPECT_EQ(autostartExecPath(), exec);
  EXPECT_TRUE(autostartUpToDate(exec));
  EXPECT_FALSE(autostartUpToDate(exec + "2"));
  EXPECT_EQ(autostartTarget(), entryPath());

  // A longer file in its place is replaced whole.
  writeFile(entryPath(), autostartEntry(exec) + std::string(4096, ' '));
  EXPECT_FALSE(autostartUpToDate(exec)) << "white space alone differs";
  ASSERT_EQ(outcome(enableAutostart("/b")), "ok");
  EXPECT_EQ(readFileOrEmpty(entryPath()), autostartEntry("/b"));

  ASSERT_EQ(outcome(disableAutostart()), "ok");
  EXPECT_FALSE(fileExists(entryPath()));
  EXPECT_EQ(autostartExecPath(), std::nullopt);
  EXPECT_EQ(outcome(disableAutostart()), "ok") << "a missing entry is no error";
}

TEST_F(AutostartTest, FollowsXdgConfigHome) {
  const std::string config = tmp_.file("xdg config");
  struct Row {
    const char* name;
    std::optional<std::string> xdg;
    std::string expected;
  };
  const Row rows[] = {
      {"absolute", config, config + "/autostart/com.vaultmere.agent.desktop"},
      {"relative is ignored", std::string("relative/config"), entryPath()},
      {"empty is ignored", std::string(""), entryPath()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv xdg("XDG_CONFIG_HOME", *row.xdg);
    ASSERT_EQ(outcome(enableAutostart("/opt/agent")), "ok");
    EXPECT_EQ(readFileOrEmpty(row.expected), autostartEntry("/opt/agent"));
    EXPECT_EQ(autostartTarget(), row.expected);
    ASSERT_EQ(outcome(disableAutostart()), "ok");
    EXPECT_FALSE(fileExists(row.expected));
  }
}

TEST_F(AutostartTest, FailuresAreReturned) {
  // The entry's path is a folder with something in it: it can be neither
  // removed nor replaced.
  std::filesystem::create_directories(entryPath() + "/inside");
  const std::string disabled = outcome(disableAutostart());
  EXPECT_TRUE(disabled.starts_with("error: remove " + entryPath() + ": ")) << disabled;
  EXPECT_EQ(autostartExecPath(), std::nullopt);
  EXPECT_FALSE(autostartUpToDate("/a"));
  EXPECT_NE(outcome(enableAutostart("/a")), "ok");
  EXPECT_TRUE(std::filesystem::is_directory(entryPath() + "/inside"));

  // The autostart folder cannot be made.
  std::filesystem::remove_all(folder());
  writeFile(folder(), "not a folder");
  EXPECT_EQ(outcome(enableAutostart("/a")), "error: mkdir " + folder() + ": Not a directory");

  // No home folder: nothing can be found, and messages name the bare file.
  ScopedEnv no_home = ScopedEnv::unset("HOME");
  const std::string no_folder = "error: neither $XDG_CONFIG_HOME nor $HOME are defined";
  EXPECT_EQ(outcome(enableAutostart("/a")), no_folder);
  EXPECT_EQ(outcome(disableAutostart()), no_folder);
  EXPECT_EQ(autostartTarget(), "com.vaultmere.agent.desktop");
  EXPECT_EQ(autostartExecPath(), std::nullopt);
}

}  // namespace
}  // namespace vaultmere
