/*
 * Tests how logLine formats, escapes and delivers each line. Every line starts with a 9-character
 * "HH:MM:SS " prefix, which is why the expected text is compared from substr(9). A line goes to
 * the log file first, if one is set, and then to the sink that stands for standard error; a failed
 * file write stops it there. The log file and sink are process-wide settings, so the fixture
 * installs the capturing sink in SetUp and clears both in TearDown. That keeps one test's file or
 * dead Captured from reaching the next test.
 */
#include "log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"

namespace vaultmere {
namespace {

namespace fs = std::filesystem;

// Collects what the standard-error half receives.
struct Captured {
  // The sink can be called from several threads at once, as in ConcurrentLinesStayWhole, so mu
  // guards lines.
  std::mutex mu;
  std::vector<std::string> lines;
  // ctx is the pointer given to setLogSink, here the fixture's captured_.
  static void sink(std::string_view line, void* ctx) {
    auto* self = static_cast<Captured*>(ctx);
    std::lock_guard lock(self->mu);
    self->lines.emplace_back(line);
  }
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the trailing XXXXXX in place, so tmpl holds the created path once it
    // succeeds.
    std::string tmpl = (fs::temp_directory_path() / "log-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    setLogSink(&Captured::sink, &captured_);
  }
  void TearDown() override {
    setLogFile(nullptr);
    setLogSink(nullptr, nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  Captured captured_;
};

TEST_F(LogTest, LineFormat) {
  logLine("Watching for changes");
  logLine("already ended\n");
  // A message already ending in a newline gets no second one, and an empty message still yields a
  // bare "\n" after the prefix.
  logLine("");
  ASSERT_EQ(captured_.lines.size(), 3u);
  // Hours are limited to 00-23 and minutes and seconds to 00-59. The prefix ends in a space,
  // making it 9 characters.
  const std::regex time_prefix(R"(^([01]\d|2[0-3]):[0-5]\d:[0-5]\d )");
  EXPECT_TRUE(std::regex_search(captured_.lines[0], time_prefix)) << captured_.lines[0];
  EXPECT_EQ(captured_.lines[0].substr(9), "Watching for changes\n");
  EXPECT_EQ(captured_.lines[1].substr(9), "already ended\n");
  EXPECT_EQ(captured_.lines[2].substr(9), "\n");
}

TEST_F(LogTest, TextThatWouldBreakTheLineIsEscaped) {
  // A saves folder or URL with a line break cannot forge a line of its own.
  logLine("Watching directory: /tmp/a\r\n12:00:00 Uploaded Hero.d2s\x1b[2J -> x\u202E\n");
  ASSERT_EQ(captured_.lines.size(), 1u);
  EXPECT_EQ(captured_.lines[0].substr(9),
            "Watching directory: /tmp/a\\r\\n12:00:00 Uploaded Hero.d2s\\x1b[2J -> x\\u202e\n");
}

TEST_F(LogTest, FileFirstThenStandardError) {
  const fs::path path = dir_ / "agent.log";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  setLogFile(f);
  logLine("one");
  logLine("two");
  // Readable at once, without closing the file.
  auto text = readFile(path, 1 << 20);
  ASSERT_TRUE(text);
  ASSERT_EQ(captured_.lines.size(), 2u);
  // The file holds exactly the two captured lines, timestamps included, so each line is formatted
  // once and the same text reaches both places.
  EXPECT_EQ(*text, captured_.lines[0] + captured_.lines[1]);
  EXPECT_EQ(captured_.lines[1].substr(9), "two\n");
}

TEST_F(LogTest, FailedFileWriteStopsTheLine) {
  // Every write to /dev/full fails. Opening it succeeds, so the failure only shows when logLine
  // writes.
  std::FILE* f = std::fopen("/dev/full", "w");
  if (f == nullptr) GTEST_SKIP() << "no /dev/full";
  setLogFile(f);
  logLine("lost");
  EXPECT_TRUE(captured_.lines.empty());
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  const fs::path path = dir_ / "agent.log";
  std::FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  setLogFile(f);
  // 8 threads times 200 lines gives 1600 lines of 9 + 2 + 300 + 1 = 312 bytes, 499,200 bytes in
  // all. That stays under the 1 << 20 read limit.
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  {
    // std::thread, not std::jthread: libc++ before 20 offers the latter only
    // as an experimental feature.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        // Each thread repeats its own letter, so bytes from two lines mixed together fail the
        // comparison below.
        const std::string body(300, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) logLine(std::to_string(t) + " " + body);
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  auto text = readFile(path, 1 << 20);
  ASSERT_TRUE(text);
  std::istringstream in(*text);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_GT(line.size(), 11u);
    // Index 9 is the first character after the prefix, the thread's digit; one digit is enough
    // while kThreads is at most 10.
    const int t = line[9] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_EQ(line.substr(9),
              std::to_string(t) + " " + std::string(300, static_cast<char>('a' + t)));
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(captured_.lines.size(), static_cast<std::size_t>(kThreads * kLines));
}

// Both pipe ends are closed before the call, so fds[1] names no open descriptor and the write
// itself fails. The writer must still report all 5 bytes as written.
TEST(LogSwallowingWrite, ReportsFullLengthOnFailure) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // A closed descriptor: the write fails, the writer still reports success.
  EXPECT_EQ(swallowingWrite(fds[1], "hello"), 5u);
}

}  // namespace
}  // namespace vaultmere
