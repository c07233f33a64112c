// A loopback HTTP peer that answers with bytes written by hand, for replies a
// well-behaved server cannot give: a body cut short, an announced length far
// beyond the body, a body that never ends.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vaultmere::testing {

class HostileServer {
 public:
  enum class After {
    close,      // close the connection once the reply is written
    hold_open,  // keep it open until the client closes it (or the server stops)
  };

  // Serves one connection at a time on 127.0.0.1: reads a request (head and a
  // body of its Content-Length), writes `reply(head)` as it is, then acts as
  // `after` says. `port()` is -1 when no port could be bound.
  HostileServer(std::function<std::string(const std::string& head)> reply, After after);
  // The same reply to every request.
  HostileServer(std::string reply, After after)
      : HostileServer([reply = std::move(reply)](const std::string&) { return reply; }, after) {}
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string baseUrl() const;
  // Requests whose head was read so far.
  [[nodiscard]] int requests() const;

 private:
  void serve();
  void answer(int fd);

  std::function<std::string(const std::string&)> reply_;
  After after_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // written on destruction to end the serving thread
  int port_ = -1;
  mutable std::mutex mu_;  // guards requests_
  int requests_ = 0;
  std::thread thread_;
};

}  // namespace vaultmere::testing
