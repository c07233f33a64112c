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
// never reaches another host, port or scheme.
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
  // redirect, more than 10 redirects) is an error with libcurl's text. A URL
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
  std::string scheme;    // "https"
  std::string host;      // "example.com" or "[::1]"
  std::string port;      // empty when not given
  std::string path;      // as written, may be empty
  std::string query;     // without "?", empty when none
  bool has_query = false;

  // scheme://host[:port]
  [[nodiscard]] std::string origin() const;
  // origin + path + ("?" + query)
  [[nodiscard]] std::string str() const;
};

// Parses an absolute URL; the error carries the parser's text.
[[nodiscard]] Result<Url> parseUrl(std::string_view text);

}  // namespace vaultmere
