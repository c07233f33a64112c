// Test helpers for code that runs other programs: stand-in scripts for PATH
// and a bounded wait on a FIFO that such a script writes to.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "test_util.hpp"

namespace vaultmere::testing {

// The command the agent hands a folder or file to for opening.
#if defined(__APPLE__)
inline constexpr const char* kOpenCommand = "open";
#else
inline constexpr const char* kOpenCommand = "xdg-open";
#endif

// Writes an executable /bin/sh script with the body.
inline void writeScript(const std::string& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

// Single-quoted for /bin/sh; for paths the test itself chose.
inline std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Reads everything one writer puts into the FIFO at `path`, waiting at most
// `limit` for the writer to come and finish; nullopt when it did not finish in time.
inline std::optional<std::string> readFifoWithin(const std::string& path,
                                                 std::chrono::milliseconds limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string data;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // Before any writer has opened it, a FIFO reports nothing, so this waits.
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) {
      ::close(fd);
      return data;
    }
    if (errno != EAGAIN && errno != EINTR) break;
  }
  ::close(fd);
  return std::nullopt;
}

// A real process whose command line holds `marker` (for the game test's
// "D2R.exe"); a child of the test's process, ended when destroyed.
class MarkedProcess {
 public:
  explicit MarkedProcess(const std::string& marker) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl("/bin/sh", "sh", "-c", "read _", marker.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[0]);
    pid_ = pid;
    stdin_ = fds[1];
  }
  ~MarkedProcess() {
    if (stdin_ >= 0) ::close(stdin_);  // "read" sees the end and the shell exits
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  MarkedProcess(const MarkedProcess&) = delete;
  MarkedProcess& operator=(const MarkedProcess&) = delete;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

// A real program (sleep) run under another name, as Wine runs a Windows game:
// its command line begins with `argv0` while the program itself is named
// otherwise. A child of the test's process, there once the constructor returns
// (the exec has happened) and killed when destroyed.
class RenamedProcess {
 public:
  explicit RenamedProcess(const std::string& argv0) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    // The child's end closes at its exec, which is what the parent waits for.
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::execl("/bin/sleep", argv0.c_str(), "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char byte;
    while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    pid_ = pid;
  }
  ~RenamedProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RenamedProcess(const RenamedProcess&) = delete;
  RenamedProcess& operator=(const RenamedProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

// A `pgrep` for PATH that sees only the children of this test's process, so
// that a game process another test runs in parallel never counts here.
inline void writeChildrenOnlyPgrep(const std::string& path) {
  writeScript(path, "exec /usr/bin/pgrep -P " + std::to_string(::getpid()) + " \"$@\"");
}

}  // namespace vaultmere::testing
