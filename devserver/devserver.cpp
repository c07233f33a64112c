#include "devserver.hpp"

#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "codec.hpp"
#include "crypto.hpp"
#include "saves.hpp"
#include "store.hpp"
#include "text.hpp"

namespace vaultmere::devserver {
namespace {

using nlohmann::json;

// Headers httplib adds to a request on its own; they were not sent.
constexpr const char* kPseudoHeaders[] = {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"};

// Far above any real save (a character is a few kilobytes, a shared stash well
// under a megabyte, both a third larger again in Base64) or sidecar upload, yet
// small enough that a stray or hostile upload cannot exhaust the server.
constexpr size_t kMaxRequestBody = size_t{32} << 20;

// What the server remembers for tests: enough for any test's exchanges,
// bounded so that a long demo or a flood of uploads cannot grow it for ever.
constexpr size_t kMaxSeenRequests = 1000;
constexpr size_t kMaxSeenBodyBytes = size_t{4} << 20;
constexpr size_t kMaxSeenTotalBytes = size_t{64} << 20;

// Each connection holds a worker for as long as its peer takes (up to the read
// timeout per read); a dozen stalled peers must leave workers for the rest.
constexpr size_t kWorkers = 64;
constexpr time_t kIoTimeoutSeconds = 5;

// A refused request's body up to this size is still read, so that tests can
// see what a client sent with a wrong token; a larger one is never read.
constexpr size_t kMaxRefusedBodyRead = size_t{1} << 20;

// What a worker carries from the check before the body to the handler after
// it. httplib runs both on the same worker thread, one request at a time.
struct InFlight {
  uint64_t seen_id = 0;
  int64_t truncate_after = -1;
  bool unauthorized = false;  // answer 401 once the (small) body is read
};
thread_local InFlight t_in_flight;

bool endsWithIgnoreCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         equalFoldAscii(text.substr(text.size() - suffix.size()), suffix);
}

// The file name without its last extension: "Hero" for "Hero.d2s".
std::string baseName(const std::string& filename) {
  auto dot = filename.rfind('.');
  return dot == std::string::npos ? filename : filename.substr(0, dot);
}

void replyJson(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Names decoded from a URL need not be UTF-8; a reply must never throw.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void replyError(httplib::Response& res, int status, const std::string& message) {
  replyJson(res, status, json{{"error", message}});
}

bool isUtf8Text(const std::string& text) {
  try {
    (void)json(text).dump();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// Splits a path as sent into decoded segments; absent on a bad escape.
std::optional<std::vector<std::string>> pathSegments(std::string_view raw_path) {
  std::vector<std::string> segments;
  size_t start = raw_path.starts_with('/') ? 1 : 0;
  while (start <= raw_path.size()) {
    size_t end = raw_path.find('/', start);
    if (end == std::string_view::npos) end = raw_path.size();
    auto segment = unescapeSegment(raw_path.substr(start, end - start));
    if (!segment) return std::nullopt;
    segments.push_back(std::move(*segment));
    start = end + 1;
  }
  return segments;
}

std::string downloadPath(const SaveRecord& r) {
  return "/api/v1/saves/" + escapeSegment(r.filename) + "/download?sha=" + r.sha256;
}

std::string sidecarsPath(const std::string& character) {
  return "/api/v1/characters/" + escapeSegment(character) + "/sidecars";
}

// Replaces the reply's body with one that announces its full length but
// breaks off after `keep` bytes: httplib closes the connection when the
// provider gives up.
void truncateReply(httplib::Response& res, int64_t keep) {
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  std::string content_type = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");
  size_t kept = std::min(body->size(), static_cast<size_t>(keep));
  res.set_content_provider(body->size(), content_type.c_str(),
                           [body, kept](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (offset >= kept) return false;
                             sink.write(body->data() + offset, std::min(length, kept - offset));
                             return true;
                           });
}

bool printableAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

std::string contentTypeFor(const std::string& name) {
  if (endsWithIgnoreCase(name, ".json")) return "application/json";
  if (endsWithIgnoreCase(name, ".zip")) return "application/zip";
  return "application/octet-stream";
}

}  // namespace

std::string SeenRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (equalFoldAscii(key, name)) return value;
  }
  return {};
}

Status checkFault(const Fault& fault) {
  // A 1xx is no final reply: a client would wait for the real one for ever.
  if (fault.status < 200 || fault.status > 599) {
    return fail("status must be from 200 to 599, not " + std::to_string(fault.status));
  }
  if (fault.delay.count() < 0 || fault.delay > kMaxFaultDelay) {
    return fail("delay must be from 0 to " + std::to_string(kMaxFaultDelay.count()) + " ms, not " +
                std::to_string(fault.delay.count()));
  }
  if (fault.times < -1 || fault.times == 0) {
    return fail("times must be -1 (for ever) or at least 1, not " + std::to_string(fault.times));
  }
  if (fault.truncate_after < -1) {
    return fail("truncate_after must be -1 (no cut) or at least 0");
  }
  // Both end up in the reply's or the request's first lines.
  if (!printableAscii(fault.content_type)) {
    return fail("content_type must be printable ASCII");
  }
  if (!printableAscii(fault.method) || fault.method.find(' ') != std::string::npos) {
    return fail("method must be printable ASCII without blanks");
  }
  return {};
}

struct Server::Impl {
  explicit Impl(Options opts) : options(std::move(opts)) {}

  // Runs before the body is read: records the request and answers it at once
  // when its size, a fault or the token says so.
  httplib::Server::HandlerResponse precheck(const httplib::Request& req, httplib::Response& res);
  void handle(const httplib::Request& req, httplib::Response& res);
  void handleAdmin(const std::vector<std::string>& segments, const httplib::Request& req,
                   httplib::Response& res);
  void handleApi(const std::vector<std::string>& segments, const httplib::Request& req,
                 httplib::Response& res);
  void handleUpdates(const std::vector<std::string>& segments, httplib::Response& res);
  void postSnapshot(const httplib::Request& req, httplib::Response& res);
  void getManifest(httplib::Response& res);
  void getDownload(const std::string& filename, httplib::Response& res);
  void putSidecars(const std::string& character, const httplib::Request& req,
                   httplib::Response& res);
  void getSidecars(const std::string& character, httplib::Response& res);
  [[nodiscard]] bool authorized(const httplib::Request& req) const;
  // Sleeps for `delay`, or less when the server stops meanwhile.
  void pause(std::chrono::milliseconds delay);
  std::optional<Fault> takeFault(const std::string& method, const std::string& raw_path);
  uint64_t remember(SeenRequest request);
  void rememberBody(uint64_t id, const std::string& body);

  const Options options;
  std::unique_ptr<Store> store;  // set by start, read by handlers while serving
  std::unique_ptr<httplib::Server> http;
  std::thread listener;
  int port = 0;
  bool tls = false;

  mutable std::mutex mu;  // guards everything below
  std::condition_variable stop_cv;
  bool stopping = false;
  std::vector<Fault> faults;
  bool pull_disabled = false;
  std::optional<std::string> pull_message;
  // By file name; "" applies to every save. An absent value sends no header.
  std::map<std::string, std::optional<std::string>> download_sha256;
  std::deque<SeenRequest> seen;
  uint64_t next_seen_id = 0;  // the id of the next request; seen.back() has next_seen_id - 1
  size_t seen_body_bytes = 0;
  std::string last_error;
};

bool Server::Impl::authorized(const httplib::Request& req) const {
  if (req.get_header_value_count("Authorization") != 1) return false;
  return constantTimeEquals(req.get_header_value("Authorization"), "Bearer " + options.token);
}

void Server::Impl::pause(std::chrono::milliseconds delay) {
  if (delay.count() <= 0) return;
  std::unique_lock lock(mu);
  stop_cv.wait_for(lock, delay, [&] { return stopping; });
}

std::optional<Fault> Server::Impl::takeFault(const std::string& method,
                                             const std::string& raw_path) {
  std::lock_guard lock(mu);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!it->method.empty() && it->method != method) continue;
    if (!raw_path.starts_with(it->path_prefix) || it->times == 0) continue;
    Fault fault = *it;
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

uint64_t Server::Impl::remember(SeenRequest request) {
  std::lock_guard lock(mu);
  seen.push_back(std::move(request));
  if (seen.size() > kMaxSeenRequests) {
    seen_body_bytes -= seen.front().body.size();
    seen.pop_front();
  }
  return next_seen_id++;
}

void Server::Impl::rememberBody(uint64_t id, const std::string& body) {
  std::lock_guard lock(mu);
  uint64_t first_id = next_seen_id - seen.size();
  if (id < first_id || id >= next_seen_id) return;  // already forgotten
  SeenRequest& request = seen[id - first_id];
  request.body_size = body.size();
  request.body = body.substr(0, kMaxSeenBodyBytes);
  seen_body_bytes += request.body.size();
  // The oldest bodies go first; their requests stay listed.
  for (auto& old : seen) {
    if (seen_body_bytes <= kMaxSeenTotalBytes) break;
    seen_body_bytes -= old.body.size();
    std::string().swap(old.body);
  }
}

namespace {

void replyUnauthorized(httplib::Response& res) { replyError(res, 401, "invalid or missing token"); }

// The body length a request states: 0 without a body; absent unless it comes
// in one well-formed Content-Length (a chunked body, a malformed or repeated
// length).
std::optional<uint64_t> statedBodyLength(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return std::nullopt;
  if (!req.has_header("Content-Length")) return 0;
  if (req.get_header_value_count("Content-Length") != 1) return std::nullopt;
  const std::string text = req.get_header_value("Content-Length");
  uint64_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return length;
}

// Answers 401 at once, or after httplib has read a body small enough to keep.
httplib::Server::HandlerResponse refuseToken(const httplib::Request& req, httplib::Response& res) {
  if (auto length = statedBodyLength(req); length && *length <= kMaxRefusedBodyRead) {
    t_in_flight.unauthorized = true;
    return httplib::Server::HandlerResponse::Unhandled;
  }
  replyUnauthorized(res);
  return httplib::Server::HandlerResponse::Handled;
}

}  // namespace

httplib::Server::HandlerResponse Server::Impl::precheck(const httplib::Request& req,
                                                        httplib::Response& res) {
  using httplib::Server;
  t_in_flight = InFlight{};
  std::string raw_path = req.target;
  std::string raw_query;
  if (auto q = raw_path.find('?'); q != std::string::npos) {
    raw_query = raw_path.substr(q + 1);
    raw_path.resize(q);
  }
  {
    SeenRequest seen_request{req.method, raw_path, raw_query, {}, {}, 0};
    for (const auto& [key, value] : req.headers) {
      bool pseudo = std::any_of(std::begin(kPseudoHeaders), std::end(kPseudoHeaders),
                                [&](const char* p) { return key == p; });
      if (!pseudo) seen_request.headers.emplace_back(key, value);
    }
    t_in_flight.seen_id = remember(std::move(seen_request));
  }
  auto answer = [&](int status, const std::string& message) {
    replyError(res, status, message);
    return Server::HandlerResponse::Handled;
  };

  auto segments = pathSegments(raw_path);
  if (!segments) return answer(400, "malformed escape in path");
  const std::string first = segments->empty() ? "" : (*segments)[0];

  // Faults never touch the control endpoints; elsewhere they come before the
  // token check. Every refusal comes before the size checks, so that a
  // refused peer learns nothing about what it would be allowed to send.
  const bool needs_token = first == "__admin" || first == "api";
  if (first == "__admin" && !authorized(req)) return refuseToken(req, res);
  if (first != "__admin") {
    if (auto fault = takeFault(req.method, raw_path)) {
      pause(fault->delay);
      if (!fault->delay_only) {
        res.status = fault->status;
        res.set_content(fault->body, fault->content_type.c_str());
        if (fault->truncate_after >= 0) truncateReply(res, fault->truncate_after);
        return Server::HandlerResponse::Handled;
      }
      t_in_flight.truncate_after = fault->truncate_after;
    }
  }
  if (needs_token && !authorized(req)) return refuseToken(req, res);

  // httplib caps only bodies that state their length; one without is refused
  // rather than read without limit.
  if (req.has_header("Transfer-Encoding")) {
    return answer(411, "a request body needs a Content-Length");
  }
  auto length = statedBodyLength(req);
  if (!length) return answer(400, "malformed Content-Length");
  if (*length > kMaxRequestBody) {
    return answer(413, "request body larger than " + std::to_string(kMaxRequestBody) + " bytes");
  }
  return Server::HandlerResponse::Unhandled;
}

void Server::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  rememberBody(t_in_flight.seen_id, req.body);
  if (t_in_flight.unauthorized) return replyUnauthorized(res);
  std::string raw_path = req.target.substr(0, req.target.find('?'));
  // The check before the body already refused a bad escape.
  auto segments = pathSegments(raw_path).value_or(std::vector<std::string>{});
  const std::string first = segments.empty() ? "" : segments[0];
  if (first == "__admin") return handleAdmin(segments, req, res);
  if (first == "updates") return handleUpdates(segments, res);
  if (first == "api") return handleApi(segments, req, res);
  replyError(res, 404, "not found");
}

namespace {

// Members of an admin request, read with their JSON type checked. A wrong
// member gives its fallback and is kept as the request's error (the first one
// only), so a handler reads all members and then asks once.
class AdminBody {
 public:
  explicit AdminBody(const json& body) : body_(body) {}

  [[nodiscard]] const std::optional<std::string>& error() const { return error_; }

  std::string text(const char* key, std::string fallback) {
    auto it = body_.find(key);
    if (it == body_.end()) return fallback;
    if (!it->is_string()) return wrong(std::string(key) + " must be a string", fallback);
    return it->get<std::string>();
  }
  // Absent when the member is missing or null.
  std::optional<std::string> optionalText(const char* key) {
    auto it = body_.find(key);
    if (it == body_.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return wrong(std::string(key) + " must be a string or null", "");
    return it->get<std::string>();
  }
  // A number with a fraction or an exponent (1e30) is refused rather than
  // converted, which could overflow.
  int64_t integer(const char* key, int64_t fallback, int64_t min, int64_t max) {
    auto it = body_.find(key);
    if (it == body_.end()) return fallback;
    std::optional<int64_t> value;
    if (it->is_number_unsigned()) {
      uint64_t u = it->get<uint64_t>();
      if (u <= static_cast<uint64_t>(max)) value = static_cast<int64_t>(u);
    } else if (it->is_number_integer()) {
      value = it->get<int64_t>();
    }
    if (!value || *value < min || *value > max) {
      return wrong(std::string(key) + " must be an integer from " + std::to_string(min) + " to " +
                       std::to_string(max),
                   fallback);
    }
    return *value;
  }
  bool flag(const char* key, bool fallback) {
    auto it = body_.find(key);
    if (it == body_.end()) return fallback;
    if (!it->is_boolean()) return wrong(std::string(key) + " must be true or false", fallback);
    return it->get<bool>();
  }

 private:
  template <typename T>
  T wrong(std::string message, T fallback) {
    if (!error_) error_ = std::move(message);
    return fallback;
  }

  const json& body_;
  std::optional<std::string> error_;
};

Result<Fault> faultFromJson(AdminBody& body) {
  Fault fault;
  fault.method = body.text("method", "");
  fault.path_prefix = body.text("path_prefix", "");
  fault.status = static_cast<int>(body.integer("status", 500, 200, 599));
  fault.body = body.text("body", "");
  fault.content_type = body.text("content_type", "application/json");
  fault.delay = std::chrono::milliseconds(body.integer("delay_ms", 0, 0, kMaxFaultDelay.count()));
  fault.times = static_cast<int>(body.integer("times", -1, -1, std::numeric_limits<int>::max()));
  fault.delay_only = body.flag("delay_only", false);
  fault.truncate_after =
      body.integer("truncate_after", -1, -1, std::numeric_limits<int64_t>::max());
  if (body.error()) return fail(*body.error());
  if (auto st = checkFault(fault); !st) return fail(st.error());
  return fault;
}

}  // namespace

void Server::Impl::handleAdmin(const std::vector<std::string>& segments,
                               const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return replyError(res, 405, "method not allowed");
  json parsed = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    return replyError(res, 400, "invalid JSON body");
  }
  AdminBody body(parsed);
  auto refuse = [&](const std::string& why) { replyError(res, 400, "bad admin request: " + why); };
  std::string what = segments.size() == 2 ? segments[1] : "";
  if (what == "fault") {
    auto fault = faultFromJson(body);
    if (!fault) return refuse(fault.error().message());
    std::lock_guard lock(mu);
    faults.push_back(std::move(*fault));
  } else if (what == "clear-faults") {
    std::lock_guard lock(mu);
    faults.clear();
  } else if (what == "pull") {
    bool disabled = body.flag("disabled", true);
    auto message = body.optionalText("message");
    if (body.error()) return refuse(*body.error());
    std::lock_guard lock(mu);
    pull_disabled = disabled;
    pull_message = std::move(message);
  } else if (what == "download-sha256") {
    std::string filename = body.text("filename", "");
    auto value = body.optionalText("sha256");
    if (body.error()) return refuse(*body.error());
    // It goes out as a header line.
    if (value && !printableAscii(*value)) return refuse("sha256 must be printable ASCII");
    std::lock_guard lock(mu);
    download_sha256[filename] = std::move(value);
  } else if (what == "clear-download-sha256") {
    std::lock_guard lock(mu);
    download_sha256.clear();
  } else {
    return replyError(res, 404, "not found");
  }
  replyJson(res, 200, json{{"status", "ok"}});
}

void Server::Impl::handleApi(const std::vector<std::string>& segments, const httplib::Request& req,
                             httplib::Response& res) {
  auto is = [&](std::initializer_list<const char*> want) {
    if (segments.size() != want.size()) return false;
    size_t i = 0;
    for (const char* w : want) {
      if (*w != '*' && segments[i] != w) return false;
      ++i;
    }
    return true;
  };
  auto only = [&](const char* method) {
    if (req.method == method) return true;
    replyError(res, 405, "method not allowed");
    return false;
  };
  if (is({"api", "v1", "snapshots"})) {
    if (only("POST")) postSnapshot(req, res);
  } else if (is({"api", "v1", "sync"})) {
    if (only("GET")) getManifest(res);
  } else if (is({"api", "v1", "saves", "*", "download"})) {
    if (only("GET")) getDownload(segments[3], res);
  } else if (is({"api", "v1", "characters", "*", "sidecars"})) {
    if (req.method == "PUT") {
      putSidecars(segments[3], req, res);
    } else if (only("GET")) {
      getSidecars(segments[3], res);
    }
  } else {
    replyError(res, 404, "not found");
  }
}

void Server::Impl::handleUpdates(const std::vector<std::string>& segments, httplib::Response& res) {
  if (options.update_dir.empty() || segments.size() < 2) return replyError(res, 404, "not found");
  // Only plain names below the update folder: a decoded "/" or a ".." could
  // otherwise reach files outside it.
  std::string path = options.update_dir;
  for (size_t i = 1; i < segments.size(); ++i) {
    const std::string& s = segments[i];
    if (s.empty() || s == "." || s == ".." ||
        s.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
      return replyError(res, 404, "not found");
    }
    path += "/" + s;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return replyError(res, 404, "not found");
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in && !in.eof()) return replyError(res, 500, "failed to read " + segments.back());
  res.status = 200;
  res.set_content(bytes.str(), contentTypeFor(segments.back()));
}

void Server::Impl::postSnapshot(const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return replyError(res, 400, "invalid JSON body");
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto raw = text("raw_base64");
  auto sha = text("sha256");
  auto filename = text("filename");
  if (!raw || !sha || !filename) {
    return replyError(res, 422, "raw_base64, sha256 and filename must be strings");
  }
  std::string machine;
  if (auto it = body.find("source_machine"); it != body.end() && !it->is_null()) {
    if (!it->is_string()) return replyError(res, 422, "source_machine must be a string");
    machine = it->get<std::string>();
  }
  bool set_current = true;
  if (auto it = body.find("set_current"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return replyError(res, 422, "set_current must be a boolean");
    set_current = it->get<bool>();
  }
  const SaveKind kind = saveKind(*filename);
  const bool is_character = kind == SaveKind::character;
  if (kind == SaveKind::none || filename->size() <= 4) {
    return replyError(res, 422, "unsupported file type: " + *filename);
  }
  auto bytes = base64Decode(*raw);
  if (!bytes) return replyError(res, 422, "raw_base64 is not valid Base64");
  std::string actual = sha256Hex(*bytes);
  if (!equalFoldAscii(actual, *sha)) {
    return replyError(res, 422, "sha256 mismatch: got " + actual + ", want " + *sha);
  }

  SaveRecord record;
  record.filename = *filename;
  record.name = baseName(*filename);
  record.source_machine = machine;
  json detail;
  if (is_character) {
    // A character file's header: the status byte at 36 (hardcore 0x04,
    // expansion 0x20) and the level at 43.
    auto byte_at = [&](size_t i) { return static_cast<unsigned char>((*bytes)[i]); };
    bool hardcore = bytes->size() > 36 && (byte_at(36) & 0x04) != 0;
    bool expansion = bytes->size() > 36 && (byte_at(36) & 0x20) != 0;
    int level = bytes->size() > 43 ? byte_at(43) : 1;
    record.mode = hardcore ? "hardcore" : "softcore";
    record.variant = expansion ? "expansion" : "classic";
    detail = json{{"name", record.name}, {"level", level}};
  } else {
    record.mode =
        asciiLower(*filename).find("hardcore") != std::string::npos ? "hardcore" : "softcore";
    record.variant = "shared";
    // Each stored item starts with the "JM" marker.
    int items = 0;
    for (size_t at = bytes->find("JM"); at != std::string::npos; at = bytes->find("JM", at + 2)) {
      ++items;
    }
    detail = json{{"mode", record.mode}, {"item_count", items}};
  }
  auto status = store->putSave(std::move(record), *bytes, set_current);
  if (!status) return replyError(res, 500, status.error().message());
  json reply{{"status", *status}};
  reply[is_character ? "character" : "shared_stash"] = std::move(detail);
  replyJson(res, 200, reply);
}

void Server::Impl::getManifest(httplib::Response& res) {
  {
    std::lock_guard lock(mu);
    if (pull_disabled) {
      return replyJson(res, 503, pull_message ? json{{"error", *pull_message}} : json::object());
    }
  }
  auto saves = store->currentSaves();
  std::sort(saves.begin(), saves.end(),
            [](const SaveRecord& a, const SaveRecord& b) { return a.filename < b.filename; });
  json characters = json::array();
  json stashes = json::array();
  for (const auto& r : saves) {
    const bool is_character = saveKind(r.filename) == SaveKind::character;
    json sidecars = json::array();
    std::string sidecars_path;
    if (is_character) {
      for (const auto& s : store->sidecars(r.name)) {
        sidecars.push_back({{"filename", s.filename}, {"sha256", s.sha256}, {"size", s.size}});
      }
      if (!sidecars.empty()) sidecars_path = sidecarsPath(r.name);
    }
    json entry{{"name", r.name},
               {"mode", r.mode},
               {"variant", r.variant},
               {"filename", r.filename},
               {"sha256", r.sha256},
               {"size", r.size},
               {"synced_at", r.synced_at},
               {"source_machine", r.source_machine},
               {"held_by", nullptr},
               {"download_path", downloadPath(r)},
               {"sidecars", std::move(sidecars)},
               {"sidecars_download_path", sidecars_path}};
    (is_character ? characters : stashes).push_back(std::move(entry));
  }
  replyJson(res, 200,
            json{{"characters", std::move(characters)}, {"shared_stashes", std::move(stashes)}});
}

void Server::Impl::getDownload(const std::string& filename, httplib::Response& res) {
  auto record = store->currentSave(filename);
  if (!record) return replyError(res, 404, "no such save: " + filename);
  auto bytes = store->readBlob(record->sha256);
  if (!bytes) return replyError(res, 500, bytes.error().message());
  std::optional<std::string> header = record->sha256;
  {
    std::lock_guard lock(mu);
    auto it = download_sha256.find(filename);
    if (it == download_sha256.end()) it = download_sha256.find("");
    if (it != download_sha256.end()) header = it->second;
  }
  res.status = 200;
  if (header) res.set_header("X-Sha256", *header);
  res.set_content(std::move(*bytes), "application/octet-stream");
}

void Server::Impl::putSidecars(const std::string& character, const httplib::Request& req,
                               httplib::Response& res) {
  if (character.empty() || !isUtf8Text(character)) {
    return replyError(res, 422, "invalid character name");
  }
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return replyError(res, 400, "invalid JSON body");
  auto files = body.find("files");
  if (files == body.end() || !files->is_array()) {
    return replyError(res, 422, "files must be an array");
  }
  // Every file is checked before any is stored, so a refused upload changes
  // nothing.
  std::vector<SidecarUpload> uploads;
  for (const json& f : *files) {
    auto member = [&](const char* key) -> std::optional<std::string> {
      if (!f.is_object()) return std::nullopt;
      auto it = f.find(key);
      if (it == f.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto filename = member("filename");
    auto sha = member("sha256");
    auto raw = member("raw_base64");
    auto refuse = [&](int status, const std::string& message) {
      replyJson(res, status, json{{"error", message}, {"filename", filename.value_or("")}});
    };
    if (!filename || filename->empty() || !sha || !raw) {
      return refuse(422, "filename, sha256 and raw_base64 must be strings");
    }
    auto bytes = base64Decode(*raw);
    if (!bytes) return refuse(422, "raw_base64 is not valid Base64");
    std::string actual = sha256Hex(*bytes);
    if (!equalFoldAscii(actual, *sha)) {
      return refuse(409, "sha256 mismatch: got " + actual + ", want " + *sha);
    }
    uploads.push_back({*filename, std::move(*bytes)});
  }
  auto statuses = store->putSidecars(character, uploads);
  if (!statuses) return replyError(res, 500, statuses.error().message());
  json list = json::array();
  for (size_t i = 0; i < uploads.size(); ++i) {
    list.push_back({{"filename", uploads[i].filename}, {"status", (*statuses)[i]}});
  }
  replyJson(res, 200, json{{"status", "ok"}, {"files", std::move(list)}});
}

void Server::Impl::getSidecars(const std::string& character, httplib::Response& res) {
  json list = json::array();
  for (const auto& s : store->sidecars(character)) {
    auto bytes = store->readBlob(s.sha256);
    if (!bytes) return replyError(res, 500, bytes.error().message());
    list.push_back(
        {{"filename", s.filename}, {"sha256", s.sha256}, {"raw_base64", base64Encode(*bytes)}});
  }
  replyJson(res, 200, json{{"files", std::move(list)}});
}

Server::Server(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Server::~Server() { stop(); }

bool Server::start() {
  Impl& s = *impl_;
  if (s.http) return true;
  auto set_error = [&](std::string message) {
    std::lock_guard lock(s.mu);
    s.last_error = std::move(message);
    return false;
  };

  auto store = Store::open(s.options.data_dir);
  if (!store) return set_error(store.error().message());
  s.store = std::move(*store);

  bool has_cert = !s.options.cert_file.empty();
  bool has_key = !s.options.key_file.empty();
  if (has_cert != has_key) return set_error("a certificate needs its key and the reverse");
  std::unique_ptr<httplib::Server> http;
  if (has_cert) {
    auto ssl = std::make_unique<httplib::SSLServer>(s.options.cert_file.c_str(),
                                                    s.options.key_file.c_str());
    if (!ssl->is_valid()) {
      return set_error("cannot load certificate " + s.options.cert_file + " or key " +
                       s.options.key_file);
    }
    http = std::move(ssl);
  } else {
    http = std::make_unique<httplib::Server>();
  }
  // A peer that goes away during a TLS write must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  http->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  http->set_read_timeout(kIoTimeoutSeconds, 0);
  http->set_write_timeout(kIoTimeoutSeconds, 0);
  // A connection that sends nothing holds a worker until this runs out, and
  // stop() waits for the workers.
  http->set_keep_alive_timeout(1);
  // One request per connection: a reply sent before its body was read (a
  // refused token or size) then ends the connection, instead of httplib
  // reading the unread body as the next request line, without a bound.
  http->set_keep_alive_max_count(1);
  // Bodies that state their length above the cap are refused before routing;
  // this is the library's own guard behind that check.
  http->set_payload_max_length(kMaxRequestBody);
  http->set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
    try {
      return s.precheck(req, res);
    } catch (const std::exception& e) {
      replyError(res, 500, std::string("internal error: ") + e.what());
      return httplib::Server::HandlerResponse::Handled;
    }
  });
  auto handler = [&s](const httplib::Request& req, httplib::Response& res) {
    try {
      s.handle(req, res);
    } catch (const std::exception& e) {
      replyError(res, 500, std::string("internal error: ") + e.what());
    }
    if (t_in_flight.truncate_after >= 0) truncateReply(res, t_in_flight.truncate_after);
  };
  // Routing is done on the path as sent, so a "%2F" inside a name stays part
  // of that name; every method goes to the same handler.
  const std::string any = "[\\s\\S]*";
  http->Get(any, handler);
  http->Post(any, handler);
  http->Put(any, handler);
  http->Delete(any, handler);
  http->Patch(any, handler);

  int port = s.options.port;
  if (port == 0) {
    port = http->bind_to_any_port(s.options.host);
    if (port < 0) return set_error("cannot bind " + s.options.host + " on a free port");
  } else if (!http->bind_to_port(s.options.host, port)) {
    return set_error("cannot bind " + s.options.host + ":" + std::to_string(port));
  }
  {
    std::lock_guard lock(s.mu);
    s.stopping = false;
    s.last_error.clear();
  }
  s.port = port;
  s.tls = has_cert;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  s.listener = std::thread([raw = http.get(), finished] {
    raw->listen_after_bind();
    finished->store(true);
  });
  // stop() only reaches a server that has begun listening, so wait for that.
  while (!http->is_running() && !finished->load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!http->is_running()) {
    s.listener.join();
    return set_error("the server stopped right after binding");
  }
  s.http = std::move(http);
  return true;
}

void Server::stop() {
  Impl& s = *impl_;
  if (!s.http) return;
  {
    std::lock_guard lock(s.mu);
    s.stopping = true;
  }
  s.stop_cv.notify_all();
  s.http->stop();
  if (s.listener.joinable()) s.listener.join();
  s.http.reset();
  s.store.reset();
}

std::string Server::lastError() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_error;
}

int Server::port() const { return impl_->port; }

std::string Server::baseUrl() const {
  const Impl& s = *impl_;
  std::string host = s.options.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return std::string(s.tls ? "https" : "http") + "://" + host + ":" + std::to_string(s.port);
}

void Server::addFault(Fault fault) {
  if (auto st = checkFault(fault); !st) throw std::invalid_argument(st.error().message());
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

void Server::clearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}

void Server::setPullDisabled(bool disabled, std::optional<std::string> message) {
  std::lock_guard lock(impl_->mu);
  impl_->pull_disabled = disabled;
  impl_->pull_message = std::move(message);
}

void Server::setDownloadSha256(const std::string& filename, std::optional<std::string> value) {
  std::lock_guard lock(impl_->mu);
  impl_->download_sha256[filename] = std::move(value);
}

void Server::clearDownloadSha256() {
  std::lock_guard lock(impl_->mu);
  impl_->download_sha256.clear();
}

std::vector<SeenRequest> Server::requests() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->seen.begin(), impl_->seen.end()};
}

void Server::clearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->seen.clear();
  impl_->seen_body_bytes = 0;
}

}  // namespace vaultmere::devserver
