#include "hostile_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "text.hpp"

#if defined(MSG_NOSIGNAL)
constexpr int kNoSigpipe = MSG_NOSIGNAL;
#else
// macOS has no MSG_NOSIGNAL: the socket is set to SO_NOSIGPIPE instead.
constexpr int kNoSigpipe = 0;
#endif

namespace vaultmere::testing {

namespace {

// Waits until fd is readable or the server is told to stop; false on stop.
bool waitReadable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  while (poll(fds, 2, -1) < 0) {
  }
  return (fds[1].revents & POLLIN) == 0;
}

std::size_t contentLength(const std::string& head) {
  std::size_t at = 0;
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    const std::size_t colon = head.find(':', at);
    const std::size_t end = head.find("\r\n", at);
    if (colon == std::string::npos || end == std::string::npos || colon > end) continue;
    if (equalFoldAscii(std::string_view(head).substr(at, colon - at), "Content-Length")) {
      return std::strtoull(head.c_str() + colon + 1, nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

HostileServer::HostileServer(std::function<std::string(const std::string&)> reply, After after)
    : reply_(std::move(reply)), after_(after) {
  if (pipe(wake_) != 0) return;
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HostileServer::~HostileServer() {
  if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

std::string HostileServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

int HostileServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HostileServer::serve() {
  while (waitReadable(listen_fd_, wake_[0])) {
    const int fd = accept(listen_fd_, nullptr, nullptr);
#if defined(SO_NOSIGPIPE)
    if (fd >= 0) {
      const int on = 1;
      setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
    }
#endif
    if (fd < 0) continue;
    answer(fd);
    close(fd);
  }
}

void HostileServer::answer(int fd) {
  std::string received;
  char buf[65536];
  std::size_t head_end = std::string::npos;
  while (head_end == std::string::npos ||
         received.size() < head_end + 4 + contentLength(received.substr(0, head_end + 2))) {
    if (!waitReadable(fd, wake_[0])) return;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    received.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos) head_end = received.find("\r\n\r\n");
  }
  const std::string head = received.substr(0, head_end + 2);
  {
    std::lock_guard lock(mu_);
    ++requests_;
  }
  const std::string reply = reply_(head);
  for (std::size_t sent = 0; sent < reply.size();) {
    // The client may hang up mid-reply; that must not end the test process.
    const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, kNoSigpipe);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
  if (after_ == After::close) return;
  while (waitReadable(fd, wake_[0]) && recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace vaultmere::testing
