// The local stand-in of the Vaultmere sync service and of the update download
// host, for tests and for trying the agent on one machine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"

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

// A request the server saw, for tests to inspect. The server remembers the
// last 1,000 requests, and of each body at most its first 4 MiB (64 MiB in
// all; older bodies are dropped first), so a flood cannot exhaust it.
struct SeenRequest {
  std::string method;
  std::string path;   // without query, as sent (still percent-encoded)
  std::string query;  // raw, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;      // empty when the request was answered before its body was read
  size_t body_size = 0;  // bytes of the body that were read; `body` may hold fewer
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
  int status = 500;         // 200 to 599
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // at most `kMaxFaultDelay`
  int times = -1;                      // -1 (for ever) or at least 1
  bool delay_only = false;             // wait, then answer normally
  // At least 0: the reply (the fault's own, or the normal one with
  // `delay_only`) announces its full length but the connection closes after
  // this many bytes of the body, as a peer that breaks off mid-reply.
  int64_t truncate_after = -1;
};

inline constexpr std::chrono::milliseconds kMaxFaultDelay = std::chrono::hours(24);

// Whether a fault can be served: a status the HTTP stack can send as a final
// reply, a delay from 0 to `kMaxFaultDelay`, a content type without control
// characters, and so on. The error says which member is wrong.
[[nodiscard]] Status checkFault(const Fault& fault);

// Serves, on one address: POST /api/v1/snapshots, GET /api/v1/sync, GET of
// the download paths the manifest hands out, PUT and GET
// /api/v1/characters/<name>/sidecars (all with the bearer token), and GET
// /updates/<file> from `update_dir` (no token). The program's faults go
// through POST /__admin/fault (the members of `Fault`, with `delay_ms`),
// /__admin/clear-faults, /__admin/pull {"disabled", "message"} and
// /__admin/download-sha256 {"filename", "sha256"}, also with the token; a
// value that `checkFault` refuses is answered 400. Uploaded bytes are stored
// by their SHA-256 in `data_dir`; names from requests are never used as paths.
//
// Every request is checked (token, faults, size) before its body is read: a
// body is refused above 32 MiB (413) and without a Content-Length (411), and
// each connection carries one request, so a refused body is never read. A pool
// of 64 workers and a 5-second read and write timeout keep slow peers from
// starving the rest.
//
// All member functions may be called from any thread.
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
  // Sets SIGPIPE to be ignored process-wide, so a client that hangs up during
  // a TLS write cannot end the process.
  bool start();
  // Stops serving and waits for requests in progress; a delayed reply is cut
  // short. May be called more than once; `start()` may follow.
  void stop();
  [[nodiscard]] std::string lastError() const;
  [[nodiscard]] int port() const;
  // "http://127.0.0.1:PORT" or "https://..."
  [[nodiscard]] std::string baseUrl() const;

  // Throws std::invalid_argument, with the reason, for a fault that
  // `checkFault` refuses: it is a mistake in the calling test.
  void addFault(Fault fault);
  void clearFaults();
  // Manifest requests answer 503 while set, with an "error" member holding
  // `message` when one is given and with none otherwise.
  void setPullDisabled(bool disabled, std::optional<std::string> message = std::nullopt);
  // The "X-Sha256" header of downloads of `filename` ("" for every save):
  // `value`, or no header at all when it is absent. Without a setting the
  // header carries the save's true digest.
  void setDownloadSha256(const std::string& filename, std::optional<std::string> value);
  void clearDownloadSha256();

  [[nodiscard]] std::vector<SeenRequest> requests() const;
  void clearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vaultmere::devserver
