#include "process.hpp"

#include <fcntl.h>
#include <paths.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "files.hpp"
#include "os.hpp"
#include "os_spawn.hpp"

namespace vaultmere {
namespace {

class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }
  [[nodiscard]] bool ok() const { return actions_ok_ && attr_ok_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

// Starts the command found on PATH (read afresh by posix_spawnp at each call),
// with standard input and error on /dev/null and standard output on
// `stdout_fd`, or /dev/null when it is negative.
Result<pid_t> spawnChild(const std::string& command, const std::vector<std::string>& args,
                         int stdout_fd, Session session = Session::inherit) {
  SpawnSetup setup;
  if (!setup.ok()) return fail("failed to start " + command + ": cannot prepare spawn");

  int rc =
      posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = stdout_fd >= 0
             ? posix_spawn_file_actions_adddup2(setup.actions(), stdout_fd, STDOUT_FILENO)
             : posix_spawn_file_actions_addopen(setup.actions(), STDOUT_FILENO, "/dev/null",
                                                O_WRONLY, 0);
  }
  if (rc == 0) {
    rc = posix_spawn_file_actions_addopen(setup.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  // The agent may ignore SIGPIPE or block signals in its threads; a child
  // starts with the defaults so that it can be stopped as usual.
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGHUP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (session == Session::own) flags |= POSIX_SPAWN_SETSID;
  // Descriptors other units opened without O_CLOEXEC (the log file, sockets)
  // stay out of the child as well.
  if (rc == 0) rc = closeOtherDescriptorsInChild(setup.actions(), flags);
  if (rc == 0) rc = posix_spawnattr_setsigmask(setup.attr(), &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(setup.attr(), &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(setup.attr(), flags);
  if (rc != 0) {
    return fail("failed to start " + command + ": " + std::strerror(rc));
  }

  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(command);
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, command.c_str(), setup.actions(), setup.attr(), argv.data(),
                    processEnvironment());
  if (rc != 0) {
    // A missing command is not a missing file for the caller: kind `other`.
    return fail("failed to start " + command + ": " + std::strerror(rc));
  }
  return pid;
}

Result<int> waitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::fromErrno("waitpid", errno));
  }
  return status;
}

// Reaps the child on a thread of its own and then closes the write end of a
// pipe, so that the reading loop waits for output and for the exit at once
// (portably: no SIGCHLD handler, no process descriptors).
class ExitWatch {
 public:
  explicit ExitWatch(pid_t pid) : pid_(pid) {
    auto pipe = makeCloexecPipe();
    if (!pipe) return;
    try {
      thread_ = std::thread([this, done = std::move(pipe->write_end)]() mutable {
        status_ = waitForExit(pid_);
        // The reader sees the end of this pipe once the child is reaped.
        done = Fd();
      });
      done_ = std::move(pipe->read_end);
    } catch (const std::system_error&) {
      // Without a thread the reader runs to the end of the output and the
      // child is reaped after it, as a plain blocking read would.
    }
  }
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  ~ExitWatch() {
    if (thread_.joinable()) thread_.join();
  }

  // Readable (at its end) once the child is reaped; -1 without a thread.
  [[nodiscard]] int fd() const { return done_.valid() ? done_.get() : -1; }

  // The child's wait status; blocks until it has ended.
  [[nodiscard]] Result<int> wait() {
    if (!thread_.joinable()) return waitForExit(pid_);
    thread_.join();
    return std::move(status_);
  }

 private:
  pid_t pid_;
  Fd done_;
  std::thread thread_;
  Result<int> status_ = 0;
};

// Keeps the first kMaxCommandOutput bytes; the rest is read and dropped, so that a
// chatty child never blocks on a full pipe and its exit status stays its own
// (closing the pipe instead would end it with SIGPIPE, a "cancel").
class OutputSink {
 public:
  explicit OutputSink(ProcessOutput& out) : out_(out) {}

  void add(const char* data, std::size_t n) {
    const std::size_t room =
        kMaxCommandOutput - std::min(kMaxCommandOutput, out_.stdout_text.size());
    out_.stdout_text.append(data, std::min(n, room));
    if (n > room) out_.stdout_truncated = true;
  }

 private:
  ProcessOutput& out_;
};

enum class Drained { empty, ended, failed };

// Reads until the pipe is empty, at its end, or `budget` bytes are read.
Drained drain(int fd, OutputSink& sink, std::size_t budget, int& error) {
  char buf[64 * 1024];
  while (budget > 0) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, budget));
    if (n > 0) {
      sink.add(buf, static_cast<std::size_t>(n));
      budget -= static_cast<std::size_t>(n);
    } else if (n == 0) {
      return Drained::ended;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Drained::empty;
    } else if (errno != EINTR) {
      error = errno;
      return Drained::failed;
    }
  }
  return Drained::empty;
}

// Reads the child's output until it ends or the child is reaped (`exit_fd`
// readable), then takes only what the pipe already holds. The read end is
// closed on return: a grandchild still writing then ends on EPIPE instead of
// blocking on a full pipe forever.
Status collectOutput(const std::string& command, Fd read_end, int exit_fd, ProcessOutput& out) {
  OutputSink sink(out);
  int error = 0;
  const auto failed = [&] {
    return fail(Error::fromErrno("failed to read output of " + command, error));
  };
  for (;;) {
    pollfd fds[2] = {{read_end.get(), POLLIN, 0}, {exit_fd, POLLIN, 0}};
    // A negative descriptor is ignored by poll: without an exit watch this
    // waits for the end of the output alone.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return failed();
    }
    if (fds[0].revents != 0) {
      // Bounded per round, so that a reaped child is noticed even while a
      // grandchild keeps the pipe full.
      switch (drain(read_end.get(), sink, kMaxCommandOutput, error)) {
        case Drained::ended:
          return {};
        case Drained::failed:
          return failed();
        case Drained::empty:
          break;
      }
    }
    if (fds[1].revents != 0) break;
  }
  // The child is gone; a grandchild may still hold the pipe and keep writing,
  // so the last drain is bounded by what a full pipe holds (at most 1 MiB by
  // default on Linux, 64 KiB on macOS).
  if (drain(read_end.get(), sink, kMaxCommandOutput, error) == Drained::failed) return failed();
  return {};
}

}  // namespace

Result<ProcessOutput> runCommandWithStatus(const std::string& command,
                                           const std::vector<std::string>& args) {
  auto pipe = makeCloexecPipe();
  if (!pipe) return wrapErr("failed to start " + command, pipe.error());
  // Non-blocking so that, once the child is gone, reading takes what is in
  // the pipe and never waits for a grandchild that holds the other end.
  if (::fcntl(pipe->read_end.get(), F_SETFL, O_NONBLOCK) != 0) {
    return wrapErr("failed to start " + command, Error::fromErrno("pipe", errno));
  }
  auto pid = spawnChild(command, args, pipe->write_end.get());
  // Our copy of the write end must go, or the output never reaches its end.
  pipe->write_end = Fd();
  if (!pid) return fail(pid.error());

  ProcessOutput out;
  ExitWatch exit_watch(*pid);
  auto read = collectOutput(command, std::move(pipe->read_end), exit_watch.fd(), out);
  auto status = exit_watch.wait();
  if (!status) return fail(status.error());
  if (!read) return fail(read.error());
  if (WIFEXITED(*status)) {
    out.exit_status = WEXITSTATUS(*status);
    return out;
  }
  if (WIFSIGNALED(*status)) {
    return fail("killed by signal " + std::to_string(WTERMSIG(*status)), ErrorKind::cancelled);
  }
  return fail("unexpected wait status " + std::to_string(*status), ErrorKind::cancelled);
}

Result<ProcessOutput> runCommand(const std::string& command, const std::vector<std::string>& args) {
  auto out = runCommandWithStatus(command, args);
  if (out && out->exit_status != 0) {
    return fail("exit status " + std::to_string(out->exit_status), ErrorKind::cancelled);
  }
  return out;
}

bool commandOnPath(const std::string& command) {
  const auto runnable = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (command.empty()) return false;
  if (command.find('/') != std::string::npos) return runnable(command);
  // posix_spawnp searches the same list, with the same default.
  const char* env = std::getenv("PATH");
  std::string_view list = env != nullptr ? env : _PATH_DEFPATH;
  for (;;) {
    const std::size_t colon = list.find(':');
    std::string dir(list.substr(0, colon));
    if (dir.empty()) dir = ".";
    if (runnable(dir + "/" + command)) return true;
    if (colon == std::string_view::npos) return false;
    list.remove_prefix(colon + 1);
  }
}

Status startCommand(const std::string& command, const std::vector<std::string>& args,
                    Session session) {
  auto pid = spawnChild(command, args, -1, session);
  if (!pid) return fail(pid.error());
  // One short-lived detached thread per child waits for its exit, so that no
  // zombie is left and the caller never blocks. It is simpler than a
  // double fork, which would need an intermediate program, and it may be cut
  // off at process exit without harm: the child then belongs to init.
  pid_t child = *pid;
  try {
    std::thread([child] { (void)waitForExit(child); }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child is left unreaped until the agent exits;
    // that costs a process-table slot, not the started command.
  }
  return {};
}

}  // namespace vaultmere
