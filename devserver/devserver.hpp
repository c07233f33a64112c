// The local stand-in of the Vaultmere sync service and of the update download
// host, for tests and for trying the agent on one machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vaultmere::devserver {

struct Options {
  std::string data_dir;             // kept across restarts; created when missing
  std::string token = "dev-token";  // the bearer token every /api request must carry
  std::string host = "127.0.0.1";
  int port = 0;            // 0 picks a free port
  std::string update_dir;  // served under /updates/ (manifest.json and archives); optional
  std::string cert_file;   // both set: HTTPS
  std::string key_file;
};

// A request the server saw, for tests to inspect.
struct SeenRequest {
  std::string method;
  std::string path;   // without query, as sent (still percent-encoded)
  std::string query;  // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  [[nodiscard]] std::string header(const std::string& name) const;  // any case; "" when absent
};

// A planned failure: requests whose method and path match (path prefix of the
// path as sent; empty matches all) are answered with `status` and `body`
// instead, after `delay`. `times` < 0 means for ever. The first fault that
// matches is used. Faults come before the token check and never touch the
// admin endpoints under "/__admin/".
struct Fault {
  std::string method;       // "" matches any
  std::string path_prefix;  // "" matches any
  int status = 500;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  int times = -1;
  bool delay_only = false;  // wait, then answer normally
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the data folder, binds and starts serving on a background thread.
  // False when the data folder is unusable (its index unreadable included), the
  // certificate or key cannot be loaded, or the address cannot be bound;
  // `lastError()` then says why. Calling it while running does nothing.
  bool start();
  // Stops serving and waits for requests in progress; a delayed reply is cut
  // short. May be called more than once; `start()` may follow.
  void stop();
  [[nodiscard]] std::string lastError() const;
  [[nodiscard]] int port() const;
  // "http://127.0.0.1:PORT" or "https://..."
  [[nodiscard]] std::string baseUrl() const;

  void addFault(Fault fault);
  void clearFaults();
  // Manifest requests answer 503 with an "error" member while set.
  void setPullDisabled(bool disabled, std::string message = "");

  [[nodiscard]] std::vector<SeenRequest> requests() const;
  void clearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vaultmere::devserver
