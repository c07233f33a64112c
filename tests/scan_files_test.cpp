// The scan against what else a saves folder can hold under a save's name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "crypto.hpp"
#include "watcher_fixture.hpp"

namespace vaultmere::testing {
namespace {

class ScanFilesTest : public WatcherFixture {
 protected:
  std::vector<std::string> sentNames() const {
    std::vector<std::string> names;
    for (const auto& r : uploads()) {
      names.push_back(jsonStringMember(r.body, "filename").value_or("<bad request>"));
    }
    return names;
  }
};

// None of these may block the loop (a FIFO waits for a writer, for ever),
// take the process's memory (a sparse giant, an endless device) or stop the
// scan: each is reported once, and the real save beside them still goes up.
TEST_F(ScanFilesTest, OddFilesNamedLikeSavesAreReportedOnceAndSkipped) {
  writeFile(save("Hero.d2s"), makeCharacter(64));
  ASSERT_EQ(::mkfifo(save("Fifo.d2s").c_str(), 0644), 0);
  writeFile(save("Huge.d2s"), "");
  ASSERT_EQ(::truncate(save("Huge.d2s").c_str(), 15LL << 40), 0);  // 15 TiB, sparse
  ASSERT_EQ(::symlink("/dev/zero", save("Zero.d2s").c_str()), 0);
  ASSERT_EQ(::mkdir(save("x.d2s").c_str(), 0755), 0);
  // Real bytes, one past the bound, with a header that matches its size.
  writeFile(save("Big.d2s"), makeCharacter((8 << 20) + 1));

  Watcher& w = watcher();
  for (int i = 0; i < 4; ++i) scan(w);

  EXPECT_EQ(sentNames(), std::vector<std::string>{"Hero.d2s"});
  const std::vector<std::string> expected = {
      "Error reading file Big.d2s: read Big.d2s: file too large (8388609 bytes, limit 8388608)",
      "Error reading file Fifo.d2s: read Fifo.d2s: not a regular file (a named pipe)",
      "Hero.d2s: stored (Hero lvl 120)",
      "Error reading file Huge.d2s: read Huge.d2s: file too large (16492674416640 bytes, "
      "limit 8388608)",
      "Error reading file Zero.d2s: read Zero.d2s: not a regular file (a device)",
  };
  // Once each, in scan order, over four scans; nothing about the folder.
  EXPECT_EQ(log_.lines(), expected);
}

// A file that turns into a save (or back) is reported again: the line is
// held back only while it repeats.
TEST_F(ScanFilesTest, AFileThatStopsBeingOddIsUploaded) {
  ASSERT_EQ(::mkfifo(save("Hero.d2s").c_str(), 0644), 0);
  Watcher& w = watcher();
  scan(w);
  scan(w);
  ASSERT_EQ(::unlink(save("Hero.d2s").c_str()), 0);
  writeFile(save("Hero.d2s"), makeCharacter(64));
  scan(w);
  scan(w);
  EXPECT_EQ(sentNames(), std::vector<std::string>{"Hero.d2s"});
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "Error reading file Hero.d2s: read Hero.d2s: not a regular file "
                              "(a named pipe)",
                              "Hero.d2s: stored (Hero lvl 120)",
                          }));
}

// A save stamped centuries ahead (a broken clock, a copied file) is still a
// save: its time is compared without overflowing (the sanitizer build stops
// on the overflow), and it is uploaded once stable.
TEST_F(ScanFilesTest, SaveFromTheFarFutureIsUploaded) {
  const std::string hero = makeCharacter(64);
  writeFile(save("Hero.d2s"), hero);
  const timespec far[2] = {{0, UTIME_OMIT}, {10'000'000'000, 0}};  // the year 2286
  ASSERT_EQ(::utimensat(AT_FDCWD, save("Hero.d2s").c_str(), far, 0), 0);
  Watcher& w = watcher();
  scan(w);
  EXPECT_TRUE(uploads().empty());
  scan(w);
  EXPECT_EQ(sentNames(), std::vector<std::string>{"Hero.d2s"});
}

}  // namespace
}  // namespace vaultmere::testing
