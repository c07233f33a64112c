#include "process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "stub_commands.hpp"

namespace vaultmere {
namespace {

using testing::readFifoWithin;
using testing::ScopedEnv;
using testing::shellQuote;
using testing::TempDir;
using testing::writeScript;

// A folder of stand-in commands put first on PATH for the test's duration.
class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest()
      : bin_(dir_.file("bin")),
        path_("PATH", bin_ + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "")) {
    ::mkdir(bin_.c_str(), 0755);
  }

  void script(const std::string& name, const std::string& body) {
    writeScript(bin_ + "/" + name, body);
  }

  // A FIFO in the test's folder, for a stand-in that waits on the test.
  std::string fifo(const std::string& name) {
    std::string path = dir_.file(name);
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
    return path;
  }

  // Lets a stand-in blocked reading `fifo` go on.
  static void release(const std::string& fifo, const std::string& line) {
    int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(w, 0) << fifo;
    EXPECT_EQ(::write(w, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(w);
  }

  // Whether the call has returned; the wait only guards against hanging for
  // good, a correct call returns at once.
  template <class T>
  static bool returns(std::future<T>& call) {
    return call.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }

  TempDir dir_;
  std::string bin_;
  ScopedEnv path_;
};

TEST_F(ProcessTest, PassesArgumentsVerbatimAndCapturesStdoutExactly) {
  // Any shell between us and the command would expand or split these.
  std::string marker = dir_.file("pwned");
  script("echoargs", "printf '[%s]\\n' \"$@\"; printf 'no newline at end'");
  std::vector<std::string> args = {"a b",
                                   "\"quoted\"",
                                   "$(touch " + marker + ")",
                                   "x;touch " + marker,
                                   "line1\nline2",
                                   "",
                                   "back\\slash",
                                   "*"};
  auto out = runCommand("echoargs", args);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->exit_status, 0);
  EXPECT_EQ(out->stdout_text, "[a b]\n[\"quoted\"]\n[$(touch " + marker + ")]\n[x;touch " + marker +
                                  "]\n[line1\nline2]\n[]\n[back\\slash]\n[*]\nno newline at end");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
}

TEST_F(ProcessTest, NonZeroExitOrSignalIsCancelledError) {
  struct Case {
    const char* name;
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {"exit 1", "echo partial; exit 1", "exit status 1"},
      {"exit 3", "exit 3", "exit status 3"},
      {"killed", "kill -KILL $$", "killed by signal 9"},
      {"terminated", "kill -TERM $$", "killed by signal 15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script("failing", c.body);
    auto out = runCommand("failing", {});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message(), c.expected);
    EXPECT_TRUE(out.error().is(ErrorKind::cancelled));
  }
}

TEST_F(ProcessTest, WithStatusAnyExitGivesItsOutputAndASignalIsStillAnError) {
  struct Case {
    const char* name;
    const char* body;
    const char* expected;
  };
  const Case cases[] = {
      {"exit 0", "printf 'Pull'", "0|Pull"},
      {"exit 1 with output", "printf 'Use server\\n'; exit 1", "1|Use server\n"},
      {"exit 5", "exit 5", "5|"},
      {"killed", "printf 'x'; kill -KILL $$", "error: killed by signal 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script("answering", c.body);
    auto out = runCommandWithStatus("answering", {});
    EXPECT_EQ(out ? std::to_string(out->exit_status) + "|" + out->stdout_text
                  : "error: " + out.error().message(),
              c.expected);
  }
}

TEST_F(ProcessTest, CommandOnPathFindsWhatRunCommandWouldStart) {
  script("runnable", "exit 0");
  testing::writeFile(bin_ + "/not-executable", "#!/bin/sh\n");
  ::mkdir((bin_ + "/a-folder").c_str(), 0755);
  ::mkdir((bin_ + "/a-folder/inside").c_str(), 0755);
  EXPECT_TRUE(commandOnPath("runnable"));
  EXPECT_FALSE(commandOnPath("not-executable"));
  EXPECT_FALSE(commandOnPath("a-folder"));
  EXPECT_FALSE(commandOnPath("vaultmere-no-such-command"));
  EXPECT_FALSE(commandOnPath(""));
  EXPECT_TRUE(commandOnPath(bin_ + "/runnable")) << "a path is checked as it stands";
  EXPECT_FALSE(commandOnPath("a-folder/inside"));
  {
    ScopedEnv later("PATH", dir_.file("empty") + "::" + bin_);
    EXPECT_TRUE(commandOnPath("runnable")) << "found after an empty entry";
  }
  {
    ScopedEnv unset = ScopedEnv::unset("PATH");
    EXPECT_TRUE(commandOnPath("sh")) << "the system's default folders";
    EXPECT_FALSE(commandOnPath("runnable"));
  }
}

TEST_F(ProcessTest, OutputIsKeptUpToTheBoundAndTheRestDrained) {
  // Far more than a pipe buffer holds: waiting before reading would deadlock,
  // and a runner that stopped reading at the bound would leave the child
  // blocked or end it with SIGPIPE (a "cancel").
  std::string big;
  for (int i = 0; big.size() < 4 * kMaxCommandOutput; ++i)
    big += "line " + std::to_string(i) + "\n";
  testing::writeFile(dir_.file("big.txt"), big);
  script("big", "head -c \"$1\" " + shellQuote(dir_.file("big.txt")) + "; echo noise >&2");
  struct Case {
    const char* name;
    std::size_t printed;
    bool truncated;
  };
  const Case cases[] = {
      {"below the bound", 200 * 1024, false},
      {"exactly the bound", kMaxCommandOutput, false},
      {"one byte over", kMaxCommandOutput + 1, true},
      {"four times the bound", 4 * kMaxCommandOutput, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = runCommand("big", {std::to_string(c.printed)});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->exit_status, 0);
    EXPECT_EQ(out->stdout_truncated, c.truncated);
    const std::size_t kept = std::min(c.printed, kMaxCommandOutput);
    ASSERT_EQ(out->stdout_text.size(), kept);
    EXPECT_TRUE(out->stdout_text == big.substr(0, kept));
  }
}

TEST_F(ProcessTest, ReturnsWhenTheChildEndsNotWhenItsBackgroundJobDoes) {
  // The background job holds the output pipe and waits for the test, which
  // releases it only after runCommand has returned.
  std::string gate = fifo("gate.fifo");
  std::string done = fifo("done.fifo");
  script("leaves-job", "( read line < \"$1\"; echo finished > \"$2\" ) & echo hi");

  auto run = std::async(std::launch::async, [&] { return runCommand("leaves-job", {gate, done}); });
  EXPECT_TRUE(returns(run)) << "runCommand waited for the background job";
  release(gate, "go\n");
  // The job runs on after runCommand returned, and ends now.
  EXPECT_EQ(readFifoWithin(done, std::chrono::seconds(20)), "finished\n");
  auto out = run.get();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->stdout_text, "hi\n");
}

TEST_F(ProcessTest, ReturnsWhileABackgroundJobKeepsThePipeFull) {
  // After the child is reaped only what the pipe already holds is read, so an
  // endless writer left behind cannot keep the runner reading.
  std::string pid_file = dir_.file("job.pid");
  script("floods", "echo hi; yes & echo $! > " + shellQuote(pid_file));

  auto run = std::async(std::launch::async, [&] { return runCommand("floods", {}); });
  bool returned = returns(run);
  EXPECT_TRUE(returned) << "runCommand kept reading the background job";
  // Once the runner closes its end the job dies of SIGPIPE by itself; it is
  // still alive (so its number still its own) only when the runner hung.
  if (!returned) {
    if (auto pid = testing::readFileOrEmpty(pid_file); !pid.empty())
      ::kill(std::stoi(pid), SIGKILL);
  }
  auto out = run.get();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->stdout_text.starts_with("hi\n"));
  EXPECT_LE(out->stdout_text.size(), kMaxCommandOutput);
}

TEST_F(ProcessTest, ChildGetsEmptyStdinAndItsStderrIsDropped) {
  // Our own standard input holds data; the child must not see it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "inherited", 9), 9);
  ::close(fds[1]);
  int saved_stdin = ::dup(STDIN_FILENO);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);

  script("readin", "cat; echo 'to stderr' >&2; printf 'done'");
  auto out = runCommand("readin", {});

  ::dup2(saved_stdin, STDIN_FILENO);
  ::close(saved_stdin);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->stdout_text, "done");
}

TEST_F(ProcessTest, MissingCommandIsStartErrorNotCancel) {
  auto out = runCommand("vaultmere-no-such-command", {"x"});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), ErrorKind::other);
  EXPECT_FALSE(out.error().is(ErrorKind::cancelled));
  EXPECT_NE(out.error().message().find("vaultmere-no-such-command"), std::string::npos);

  auto started = startCommand("vaultmere-no-such-command", {});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().kind(), ErrorKind::other);
}

TEST_F(ProcessTest, LooksUpPathAtEveryCallAndPassesEnvironment) {
  std::string other = dir_.file("other");
  ::mkdir(other.c_str(), 0755);
  script("which-one", "printf 'first %s' \"$VAULTMERE_PROCESS_TEST\"");
  writeScript(other + "/which-one", "printf 'second %s' \"$VAULTMERE_PROCESS_TEST\"");
  ScopedEnv var("VAULTMERE_PROCESS_TEST", "value");

  auto first = runCommand("which-one", {});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->stdout_text, "first value");

  ScopedEnv path("PATH", other + ":" + bin_);
  auto second = runCommand("which-one", {});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->stdout_text, "second value");
}

#if defined(__linux__)
TEST_F(ProcessTest, ChildInheritsNoOtherDescriptors) {
  // Opened without O_CLOEXEC, as a careless unit might.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  constexpr int kProbe = 57;
  ASSERT_EQ(::dup2(fd, kProbe), kProbe);
  ::close(fd);
  script("fds", "if [ -e /dev/fd/57 ]; then printf leaked; else printf clean; fi");
  auto out = runCommand("fds", {});
  ::close(kProbe);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->stdout_text, "clean");
}
#endif

TEST_F(ProcessTest, StartCommandReturnsWhileTheChildStillRuns) {
  std::string in = fifo("in.fifo");
  std::string out = fifo("out.fifo");
  // The child blocks until the test writes to it, which the test does only
  // after startCommand has returned.
  script("waiter", "read line < \"$1\"; printf '%s' \"$line\" > \"$2\"");

  auto started = std::async(std::launch::async, [&] { return startCommand("waiter", {in, out}); });
  EXPECT_TRUE(returns(started)) << "startCommand waited for the child";
  release(in, "hello\n");
  auto status = started.get();
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(readFifoWithin(out, std::chrono::seconds(20)), "hello");
}

}  // namespace
}  // namespace vaultmere
