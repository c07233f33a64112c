// The built agent as a child process, for the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vaultmere::testing {

// Generous: the machine is shared, and every wait ends as soon as its event comes.
inline constexpr std::chrono::milliseconds kAgentWait = std::chrono::seconds(15);

// A pipe whose ends are closed at exec. macOS has no pipe2; a child another
// thread starts in between gets no copy either, as the agent's process runner
// closes every descriptor but the standard three in its children.
inline bool cloexecPipe(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  return ::fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0;
}

// The agent the end-to-end tests run: the one built beside them, or another
// build's named by VAULTMERE_TEST_AGENT (the libc++ stage runs them against
// its agent, as its own build has no stand-in service).
inline std::string agentBinary() {
  const char* other = std::getenv("VAULTMERE_TEST_AGENT");
  return other != nullptr && *other != '\0' ? other : VAULTMERE_AGENT_BIN;
}

// The built agent as a child process with pipes on its three standard streams.
class AgentProcess {
 public:
  AgentProcess(const std::vector<std::string>& args, const std::vector<std::string>& env)
      : AgentProcess(agentBinary(), args, env) {}
  // A copy of the agent run from another place; in a process group of its
  // own when asked, as launchd starts a login item.
  AgentProcess(const std::string& binary, const std::vector<std::string>& args,
               const std::vector<std::string>& env, bool own_process_group = false) {
    // A write to the stdin of an agent that has already ended must fail, not kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (!cloexecPipe(in) || !cloexecPipe(out) || !cloexecPipe(err)) {
      throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // The agent starts with the dispositions a shell would give it, not the
    // ignored SIGPIPE of this process.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &mask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (own_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> argv_text = {binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    // The tests drive the console menu bar, which a build picks by itself only
    // where no other can start, unless they name a menu bar of their own.
    if (std::none_of(env.begin(), env.end(),
                     [](const std::string& e) { return e.starts_with("VAULTMERE_MENUBAR="); })) {
      env_text.emplace_back("VAULTMERE_MENUBAR=console");
    }
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int rc = posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_fd_ = in[1];
    if (rc != 0) {
      ::close(out[0]);
      ::close(err[0]);
      ::close(in_fd_);
      throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    }
    out_reader_ = std::thread([this, fd = out[0]] { readAll(fd, out_); });
    err_reader_ = std::thread([this, fd = err[0]] { readAll(fd, err_); });
    waiter_ = std::thread([this] {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      std::lock_guard lock(mu_);
      wait_status_ = status;
      cv_.notify_all();
    });
  }

  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  ~AgentProcess() {
    {
      std::lock_guard lock(mu_);
      // Never leave an agent behind, whatever the test did.
      if (!wait_status_) ::kill(pid_, SIGKILL);
    }
    ::close(in_fd_);
    waiter_.join();
    out_reader_.join();
    err_reader_.join();
  }

  [[nodiscard]] pid_t pid() const { return pid_; }

  void send(const std::string& line) {
    std::string data = line + "\n";
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(in_fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the agent has gone; the caller's next wait reports it
      done += static_cast<std::size_t>(n);
    }
  }

  [[nodiscard]] std::string out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  [[nodiscard]] std::string err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  [[nodiscard]] bool exited() const {
    std::lock_guard lock(mu_);
    return wait_status_.has_value();
  }

  // Waits until `pred` holds: checked again at every output or exit of the
  // agent, and every 50 ms for effects outside it (files, the service).
  bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = kAgentWait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  bool waitForStdout(std::string_view part, std::chrono::milliseconds limit = kAgentWait) {
    return waitUntil([&] { return out().find(part) != std::string::npos; }, limit);
  }

  // Sends `menu` and gives the block it printed; empty when none came.
  std::string menuBlock() {
    std::size_t from;
    {
      std::lock_guard lock(mu_);
      from = out_.size();
    }
    send("menu");
    std::string block;
    waitUntil([&] {
      std::string text = out();
      std::size_t start = text.find("icon: ", from);
      if (start == std::string::npos) return false;
      std::size_t end = text.find("\nend\n", start);
      if (end == std::string::npos) return false;
      block = text.substr(start, end + 5 - start);
      return true;
    });
    return block;
  }

  // The exit status (the negated signal number when killed by one), once
  // its output has been read to the end; on timeout the agent is killed and
  // nullopt given.
  std::optional<int> wait(std::chrono::milliseconds limit = kAgentWait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return wait_status_.has_value() && open_streams_ == 0; });
    if (!wait_status_) {
      ::kill(pid_, SIGKILL);
      return std::nullopt;
    }
    if (WIFEXITED(*wait_status_)) return WEXITSTATUS(*wait_status_);
    if (WIFSIGNALED(*wait_status_)) return -WTERMSIG(*wait_status_);
    return std::nullopt;
  }

 private:
  void readAll(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mu_);
    --open_streams_;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_fd_ = -1;
  mutable std::mutex mu_;  // guards out_, err_, wait_status_ and open_streams_
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  std::optional<int> wait_status_;
  int open_streams_ = 2;  // stdout and stderr until each reaches its end
  std::thread out_reader_;
  std::thread err_reader_;
  std::thread waiter_;
};

}  // namespace vaultmere::testing
