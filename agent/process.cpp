#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__APPLE__)
#include <crt_externs.h>
#endif

#if !defined(__APPLE__)
extern char** environ;
#endif

namespace vaultmere {
namespace {

char** processEnvironment() {
#if defined(__APPLE__)
  // `environ` is not visible to code linked into a shared image on macOS.
  return *_NSGetEnviron();
#else
  return environ;
#endif
}

// Owns one descriptor; closing twice or leaking on an early return is then impossible.
class Fd {
 public:
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Both ends close-on-exec from the start: a child spawned by another thread
// in between must not inherit them, or our read would wait for its exit too.
Status makePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
#if defined(__APPLE__)
  // No pipe2 here; POSIX_SPAWN_CLOEXEC_DEFAULT (set in spawnChild) covers the
  // gap before the flags are set.
  if (::pipe(fds) != 0) return fail(Error::fromErrno("pipe", errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::fromErrno("pipe", errno));
#endif
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return {};
}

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
                         int stdout_fd) {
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
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors other units opened without O_CLOEXEC (the log file, sockets)
  // stay out of the child as well.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(setup.actions(), STDERR_FILENO + 1);
#endif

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
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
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

}  // namespace

Result<ProcessOutput> runCommand(const std::string& command, const std::vector<std::string>& args) {
  Fd read_end;
  Fd write_end;
  if (auto made = makePipe(read_end, write_end); !made) {
    return fail(Error::wrap("failed to start " + command, made.error()));
  }
  auto pid = spawnChild(command, args, write_end.get());
  // Our copy of the write end must go, or the read below never sees EOF.
  write_end.reset();
  if (!pid) return fail(pid.error());

  ProcessOutput out;
  std::optional<Error> read_error;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n > 0) {
      out.stdout_text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      read_error = Error::fromErrno("failed to read output of " + command, errno);
      break;
    }
  }
  // Closed before the wait: a child still writing after a read error then
  // ends on EPIPE instead of blocking on a full pipe forever.
  read_end.reset();

  auto status = waitForExit(*pid);
  if (!status) return fail(status.error());
  if (read_error) return fail(*read_error);
  if (WIFEXITED(*status)) {
    out.exit_status = WEXITSTATUS(*status);
    if (out.exit_status != 0) {
      return fail("exit status " + std::to_string(out.exit_status), ErrorKind::cancelled);
    }
    return out;
  }
  if (WIFSIGNALED(*status)) {
    return fail("killed by signal " + std::to_string(WTERMSIG(*status)), ErrorKind::cancelled);
  }
  return fail("unexpected wait status " + std::to_string(*status), ErrorKind::cancelled);
}

Status startCommand(const std::string& command, const std::vector<std::string>& args) {
  auto pid = spawnChild(command, args, -1);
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
