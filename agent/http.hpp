// HTTP(S) transport over libcurl.
//
// One exchange per `send`: the whole request body goes out, the whole reply
// body comes back in memory. The HTTP status is returned, never judged here:
// a 404 or 500 is a successful exchange.
//
// Redirects are followed as a browser-grade client does: at most 10, never
// from https down to http; an upload keeps its method and body across a
// redirect (libcurl's default turns a redirected POST into a GET, which would
// report an upload that never happened as accepted); an "Authorization" header
// never reaches another host, port or scheme. A request with a body (any
// method but GET and HEAD) is never carried to another origin: such a
// redirect is an error, since the other origin's "stored" would be taken for
// the service's.
//
// Proxies come from the environment (https_proxy, http_proxy, no_proxy, and
// their upper-case forms where the platform's clients read them), but
// loopback hosts are always reached directly. SSL_CERT_FILE and SSL_CERT_DIR,
// when set, are the exact trust store.
//
// A client may be used from several threads; each `send` uses its own handle.
// `initHttpGlobal` must run once before any thread starts.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace vaultmere {

// Initialises libcurl once per process and ignores SIGPIPE (a peer closing a
// socket mid-write must be an error, not the end of the process). Safe to call
// more than once.
void initHttpGlobal();

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent in order; a later entry with the same name replaces an earlier
  std::string body;     // sent for POST, PUT and other methods; must be empty for GET and HEAD
  // Bounds this exchange as HttpOptions::timeout does; the shorter of the two applies. Zero: none.
  std::chrono::milliseconds timeout{0};
  // Keeps at most this many reply-body bytes; the rest is never read and the cut is no error.
  std::optional<std::size_t> body_limit;
  // A reply body longer than this is an error of kind `body_read`, raised as
  // soon as the body passes the bound, or at once when its announced length
  // does; nothing past the bound is read.
  std::optional<std::size_t> max_body;

  // Sets a header, replacing any earlier value under the same name (any case).
  void setHeader(std::string_view name, std::string value);
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final reply after redirects
  std::string body;

  // The first value under the name, compared without regard to case; absent when missing.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct HttpOptions {
  // Bounds the whole exchange: connecting, sending, redirects and reading the
  // whole body. Zero means no limit.
  std::chrono::milliseconds timeout{0};
};

class HttpClient {
 public:
  explicit HttpClient(HttpOptions options = {}) : options_(options) {}

  // A transport failure (no connection, TLS failure, timeout, a refused
  // redirect, more than 10 redirects) is an error with libcurl's text. Once
  // the final reply's headers are in, a failure (the body breaks off, times
  // out, passes `max_body`, or cannot be held in memory) is an error of kind
  // `body_read`. A URL
  // that does not parse, a scheme other than http or https, a header name or
  // value that would split the request (CR, LF, NUL), or a body on GET/HEAD is
  // an error before anything is sent.
  [[nodiscard]] Result<HttpResponse> send(const HttpRequest& request) const;

  [[nodiscard]] const HttpOptions& options() const { return options_; }

 private:
  HttpOptions options_;
};

// A parsed absolute URL, as the client forms its request URLs from it.
struct Url {
  std::string scheme;  // "https"
  std::string host;    // "example.com" or "[::1]"
  std::string port;    // empty when not given
  std::string path;    // as written, may be empty
  std::string query;   // without "?", empty when none
  bool has_query = false;

  // scheme://host[:port]
  [[nodiscard]] std::string origin() const;
  // origin + path + ("?" + query)
  [[nodiscard]] std::string str() const;
};

// Parses an absolute URL; the error carries the parser's text.
[[nodiscard]] Result<Url> parseUrl(std::string_view text);

// The URL as written with its password, if any, replaced by "xxxxx"
// ("http://alice:xxxxx@host/"), for logging. A URL without a password, or
// without the "scheme://" form, comes back unchanged.
[[nodiscard]] std::string redactURL(std::string_view url);

}  // namespace vaultmere
