#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>

#include "text.hpp"

namespace vaultmere {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Loopback is reached directly whatever the proxy settings say: the stand-in
// service and any local test server must never be handed to a proxy.
constexpr const char* kLoopbackNoProxy = "localhost,127.0.0.0/8,::1";
constexpr long kMaxRedirects = 10;

std::string_view trimBlanks(std::string_view text) {
  auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// libcurl puts the elapsed time into many of its texts ("... after 3 ms: ...").
// Callers log a failure once per distinct text, so the timing is cut out:
// the same failure must read the same every time.
std::string dropTimings(std::string text) {
  static constexpr std::string_view kAfter = " after ";
  for (std::size_t at = text.find(kAfter); at != std::string::npos;
       at = text.find(kAfter, at + 1)) {
    std::size_t end = at + kAfter.size();
    std::size_t digits = end;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits == end) continue;
    for (std::string_view unit : {" ms", " milliseconds", " seconds"}) {
      if (text.compare(digits, unit.size(), unit) == 0) {
        text.erase(at, digits + unit.size() - at);
        break;
      }
    }
  }
  return text;
}

std::string curlText(CURLcode code, const char* error_buffer) {
  if (error_buffer != nullptr && error_buffer[0] != '\0') {
    std::string text(error_buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!text.empty()) return dropTimings(std::move(text));
  }
  return curl_easy_strerror(code);
}

const char* envValue(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// A header name is an RFC 9110 token; a value may hold anything but the bytes
// that would end the line and start another header or request.
bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  constexpr std::string_view kTokenSymbols = "!#$%&'*+-.^_`|~";
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kTokenSymbols.find(c) != std::string_view::npos;
  });
}

bool validHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// scheme, host and port of a parsed URL, as libcurl compares origins: scheme
// and host without regard to case, the port with the scheme's default filled in.
Result<std::string> originOf(CURLU* url) {
  std::string parts[3];
  const CURLUPart which[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  for (int i = 0; i < 3; ++i) {
    char* value = nullptr;
    const CURLUcode code = curl_url_get(url, which[i], &value, CURLU_DEFAULT_PORT);
    if (code != CURLUE_OK) {
      curl_free(value);
      return fail(curl_url_strerror(code));
    }
    parts[i] = value;
    curl_free(value);
  }
  return asciiLower(parts[0]) + "://" + asciiLower(parts[1]) + ":" + parts[2];
}

// Why an exchange was stopped from inside a callback.
enum class Stop { none, cut, too_large, out_of_memory, other_origin };

// Receives the headers of every reply in the exchange (interim 1xx, proxy
// CONNECT, each redirect); a status line starts a new reply, so what is left at
// the end belongs to the final one.
struct ReplySink {
  HttpHeaders headers;
  std::string body;
  std::optional<std::size_t> body_limit;
  std::optional<std::size_t> max_body;
  bool expects_body = true;  // false for HEAD
  bool same_origin_only = false;
  const std::string* request_url = nullptr;
  std::string request_origin;

  long status = 0;             // of the reply whose headers are being read
  bool final_headers = false;  // the final reply's headers are complete: its body comes next
  Stop stop = Stop::none;
  std::string refused_origin;
};

std::optional<std::size_t> parseLength(std::string_view text) {
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::size_t>::max();
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// At the end of a reply's headers: decides whether the reply is final, and
// refuses what must not go on. False stops the exchange.
bool endOfHeaders(ReplySink& sink) {
  if (sink.status >= 100 && sink.status < 200) return true;
  const auto location = std::find_if(sink.headers.begin(), sink.headers.end(), [](const auto& h) {
    return equalFoldAscii(h.first, "Location");
  });
  if (sink.status >= 300 && sink.status < 400 && sink.status != 304 &&
      location != sink.headers.end()) {
    if (!sink.same_origin_only) return true;
    // Resolved as libcurl resolves it; every earlier hop stayed on the
    // request's origin, so the request URL serves as the base.
    UrlHandle next(curl_url());
    if (!next) throw std::bad_alloc();
    std::string target = "(unreadable location)";
    if (curl_url_set(next.get(), CURLUPART_URL, sink.request_url->c_str(), 0) == CURLUE_OK &&
        curl_url_set(next.get(), CURLUPART_URL, location->second.c_str(),
                     CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
      auto origin = originOf(next.get());
      if (origin && *origin == sink.request_origin) return true;
      if (origin) target = *origin;
    }
    sink.refused_origin = std::move(target);
    sink.stop = Stop::other_origin;
    return false;
  }
  sink.final_headers = true;
  if (sink.max_body && sink.expects_body) {
    const auto length = std::find_if(sink.headers.begin(), sink.headers.end(), [](const auto& h) {
      return equalFoldAscii(h.first, "Content-Length");
    });
    if (length != sink.headers.end()) {
      const auto announced = parseLength(length->second);
      if (announced && *announced > *sink.max_body) {
        sink.stop = Stop::too_large;
        return false;
      }
      // Growing by doubling would briefly hold half as much again.
      if (announced) sink.body.reserve(*announced);
    }
  }
  return true;
}

// libcurl is C: nothing may be thrown through it. A failed allocation stops
// the exchange and is reported as such.
size_t onHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto* sink = static_cast<ReplySink*>(user);
  const size_t length = size * count;
  try {
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
      sink->headers.clear();
      sink->body.clear();
      sink->final_headers = false;
      if (sink->stop == Stop::cut) sink->stop = Stop::none;
      const std::size_t blank = line.find(' ');
      sink->status = 0;
      if (blank != std::string_view::npos) {
        std::from_chars(line.data() + blank + 1, line.data() + line.size(), sink->status);
      }
      return length;
    }
    if (trimBlanks(line).empty()) return endOfHeaders(*sink) ? length : 0;
    if ((line.front() == ' ' || line.front() == '\t') && !sink->headers.empty()) {
      // An obsolete folded line continues the previous value.
      auto& value = sink->headers.back().second;
      value += ' ';
      value += trimBlanks(line);
      return length;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    sink->headers.emplace_back(std::string(trimBlanks(line.substr(0, colon))),
                               std::string(trimBlanks(line.substr(colon + 1))));
    return length;
  } catch (...) {
    sink->stop = Stop::out_of_memory;
    return 0;
  }
}

size_t onBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto* sink = static_cast<ReplySink*>(user);
  const size_t length = size * count;
  try {
    if (sink->max_body && length > *sink->max_body - sink->body.size()) {
      sink->stop = Stop::too_large;
      return 0;
    }
    if (sink->body_limit) {
      const size_t room =
          *sink->body_limit > sink->body.size() ? *sink->body_limit - sink->body.size() : 0;
      if (length > room) {
        // Stop the transfer here: a short count makes libcurl abort, and `send`
        // recognises the abort as the planned cut.
        sink->body.append(data, room);
        sink->stop = Stop::cut;
        return 0;
      }
    }
    sink->body.append(data, length);
    return length;
  } catch (...) {
    sink->stop = Stop::out_of_memory;
    return 0;
  }
}

// Later entries replace earlier ones of the same name; the rest keep their order.
Result<Slist> buildHeaderList(const HttpRequest& request) {
  Slist list;
  bool has_content_type = false;
  bool has_expect = false;
  const auto& headers = request.headers;
  for (size_t i = 0; i < headers.size(); ++i) {
    const auto& [name, value] = headers[i];
    if (!validHeaderName(name)) return fail("invalid header field name \"" + name + "\"");
    // The value is left out of the message: it may be the bearer token.
    if (!validHeaderValue(value)) return fail("invalid header field value for \"" + name + "\"");
    const bool replaced =
        std::any_of(headers.begin() + static_cast<std::ptrdiff_t>(i) + 1, headers.end(),
                    [&](const auto& later) { return equalFoldAscii(later.first, name); });
    if (replaced) continue;
    has_content_type = has_content_type || equalFoldAscii(name, "Content-Type");
    has_expect = has_expect || equalFoldAscii(name, "Expect");
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return fail("out of memory building request headers");
    list.release();
    list.reset(grown);
  }
  // libcurl would otherwise label every POST as a form and make large uploads
  // wait for a "100 Continue" that some servers never send.
  for (const char* removal :
       {has_content_type ? nullptr : "Content-Type:", has_expect ? nullptr : "Expect:"}) {
    if (removal == nullptr) continue;
    curl_slist* grown = curl_slist_append(list.get(), removal);
    if (grown == nullptr) return fail("out of memory building request headers");
    list.release();
    list.reset(grown);
  }
  return list;
}

std::string noProxyList() {
  const char* user = envValue("no_proxy");
  if (user == nullptr) user = envValue("NO_PROXY");
  if (user == nullptr) return kLoopbackNoProxy;
  // libcurl honours "*" only as the whole list.
  if (trimBlanks(user) == "*") return "*";
  return std::string(kLoopbackNoProxy) + "," + user;
}

std::chrono::milliseconds effectiveTimeout(std::chrono::milliseconds a,
                                           std::chrono::milliseconds b) {
  if (a.count() <= 0) return b;
  if (b.count() <= 0) return a;
  return std::min(a, b);
}

}  // namespace

void initHttpGlobal() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

void HttpRequest::setHeader(std::string_view name, std::string value) {
  std::erase_if(headers, [&](const auto& entry) { return equalFoldAscii(entry.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalFoldAscii(key, name)) return value;
  }
  return std::nullopt;
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  auto url = parseUrl(request.url);
  if (!url) return fail(url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    return fail("unsupported protocol scheme \"" + url->scheme + "\"");
  }
  const bool is_get = request.method == "GET";
  const bool is_head = request.method == "HEAD";
  if ((is_get || is_head) && !request.body.empty()) {
    return fail("request body not allowed for " + request.method);
  }
  if (!validHeaderName(request.method)) {
    return fail("invalid method \"" + request.method + "\"");
  }
  auto header_list = buildHeaderList(request);
  if (!header_list) return fail(header_list.error());

  EasyHandle easy(curl_easy_init());
  if (!easy) return fail("failed to create HTTP handle");
  CURL* h = easy.get();

  char error_buffer[CURL_ERROR_SIZE];
  error_buffer[0] = '\0';
  ReplySink sink;
  sink.body_limit = request.body_limit;
  sink.max_body = request.max_body;
  sink.expects_body = !is_head;
  sink.request_url = &request.url;
  if (!is_get && !is_head) {
    sink.same_origin_only = true;
    UrlHandle parsed(curl_url());
    if (!parsed) return fail("out of memory parsing URL");
    if (const CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, request.url.c_str(), 0);
        code != CURLUE_OK) {
      return fail(curl_url_strerror(code));
    }
    auto origin = originOf(parsed.get());
    if (!origin) return fail(origin.error());
    sink.request_origin = std::move(*origin);
  }
  const std::string no_proxy = noProxyList();
  const auto timeout = effectiveTimeout(options_.timeout, request.timeout);

  // Every option below takes a valid argument; a failure could only be
  // out-of-memory, which the exchange itself then reports.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, url->scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  // Off (the default) is what strips "Authorization" when a redirect changes
  // host, port or scheme; set explicitly so no later change can turn it on.
  curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list->get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  }

  // libcurl reads none of these itself (only the curl tool does). Either one
  // set makes the pair the whole trust store, so the built-in paths are cleared.
  const char* ca_file = envValue("SSL_CERT_FILE");
  const char* ca_dir = envValue("SSL_CERT_DIR");
  if (ca_file != nullptr || ca_dir != nullptr) {
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file);
    curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir);
  }

  if (is_get) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (is_head) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // POST, PUT and any other method with a body go out as libcurl's POST with
    // the method name swapped in: the body stays in memory, so libcurl sends
    // it again after a redirect, and CURL_REDIR_POST_ALL keeps the method even
    // on a 303 (libcurl's own PUT upload would turn into a GET there).
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    if (request.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  }

  const CURLcode code = curl_easy_perform(h);
  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  switch (sink.stop) {
    case Stop::other_origin:
      return fail("refused redirect of an upload to another origin (" + sink.refused_origin + ")");
    case Stop::too_large:
      return fail("reply body larger than " + std::to_string(*request.max_body) + " bytes",
                  ErrorKind::body_read);
    case Stop::out_of_memory:
      return fail("out of memory reading the reply", ErrorKind::body_read);
    case Stop::cut:
    case Stop::none:
      break;
  }
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && sink.stop == Stop::cut)) {
    // After the final reply's headers only its body can have failed. The
    // status check keeps a proxy's CONNECT reply from counting as one.
    const bool body = sink.final_headers && response.status != 0;
    return fail(curlText(code, error_buffer), body ? ErrorKind::body_read : ErrorKind::other);
  }
  response.headers = std::move(sink.headers);
  response.body = std::move(sink.body);
  return response;
}

std::string Url::origin() const {
  std::string text = scheme + "://" + host;
  if (!port.empty()) text += ":" + port;
  return text;
}

std::string Url::str() const {
  std::string text = origin() + path;
  if (has_query) text += "?" + query;
  return text;
}

Result<Url> parseUrl(std::string_view text) {
  const std::string input(text);
  UrlHandle handle(curl_url());
  if (!handle) return fail("out of memory parsing URL");
  // Any scheme is accepted (the caller judges it); the path is kept as written,
  // dot segments included.
  const CURLUcode set_code = curl_url_set(handle.get(), CURLUPART_URL, input.c_str(),
                                          CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (set_code != CURLUE_OK) return fail(curl_url_strerror(set_code));

  // libcurl also takes "scheme:///host" and "scheme:/host"; an absolute URL
  // here has exactly two slashes before its host.
  const size_t scheme_end = input.find(':');
  const size_t authority = scheme_end + 3;
  if (scheme_end == std::string::npos || input.compare(scheme_end, 3, "://") != 0 ||
      authority >= input.size() || input[authority] == '/') {
    return fail(curl_url_strerror(CURLUE_NO_HOST));
  }

  Url url;
  auto part = [&](CURLUPart which, std::string& out) -> Result<bool> {
    char* value = nullptr;
    const CURLUcode code = curl_url_get(handle.get(), which, &value, 0);
    if (code == CURLUE_OK) {
      out = value;
      curl_free(value);
      return true;
    }
    curl_free(value);
    switch (code) {
      case CURLUE_NO_PORT:
      case CURLUE_NO_QUERY:
      case CURLUE_NO_HOST:
      case CURLUE_NO_SCHEME:
        return false;
      default:
        return fail(curl_url_strerror(code));
    }
  };
  for (auto [which, field] :
       {std::pair{CURLUPART_SCHEME, &url.scheme}, std::pair{CURLUPART_HOST, &url.host},
        std::pair{CURLUPART_PORT, &url.port}, std::pair{CURLUPART_PATH, &url.path}}) {
    auto got = part(which, *field);
    if (!got) return fail(got.error());
  }
  auto has_query = part(CURLUPART_QUERY, url.query);
  if (!has_query) return fail(has_query.error());
  url.has_query = *has_query;
  if (url.scheme.empty() || url.host.empty()) return fail(curl_url_strerror(CURLUE_NO_HOST));

  // libcurl reports "/" for a URL without a path; the caller wants it as written.
  const size_t path_start = input.find_first_of("/?#", authority);
  if (path_start == std::string::npos || input[path_start] != '/') url.path.clear();
  return url;
}

std::string redactURL(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::string(url);
  const std::size_t authority = scheme_end + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  // The user part ends at the last "@" of the authority, the name at its first ":".
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  const std::size_t colon = url.substr(0, at).find(':', authority);
  if (colon == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "xxxxx" + std::string(url.substr(at));
}

}  // namespace vaultmere
