// The API client: request conventions and every exchange with the service.
#include "client.hpp"

#include <cctype>
#include <vector>

#include "crypto.hpp"
#include "files.hpp"
#include "json.hpp"
#include "version.hpp"

namespace vaultmere {

namespace {

// How much of a refusal body goes into its message when the body has no "error" text.
constexpr std::size_t kErrorBodyPrefix = 120;
// Far above any real reply (a manifest of a thousand characters is a few
// MiB), and low enough that a hostile or broken service cannot exhaust memory.
constexpr std::size_t kMaxJsonReply = std::size_t{16} << 20;
// A downloaded save is at most a few hundred KiB; the bound only keeps a
// broken or hostile peer from filling memory with one "save".
constexpr std::size_t kMaxDownload = std::size_t{32} << 20;

// What a failed exchange reads as: a reply whose body could not be read is
// told apart from no reply at all.
std::unexpected<Error> exchangeFailed(Error err, std::string_view transport_context,
                                      std::string_view body_context) {
  // Only a failure of kind `body_read` gets the body context; any other failure, such as no
  // connection, gets the transport context.
  const bool body = err.is(ErrorKind::body_read);
  return wrapErr(body ? body_context : transport_context, std::move(err));
}

// Cast to unsigned char because `isxdigit` on a negative `char` is undefined.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Characters that may stand in a URL path as they are.
bool pathSafe(unsigned char c) {
  // `isalnum` follows the C locale; letters and digits outside ASCII are not passed and go out
  // percent-encoded.
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

// Percent-encodes what may not stand in a path; an existing "%XX" escape is
// kept, so a name that is already escaped goes out unchanged. A "%" that
// starts no escape is sent as "%25".
std::string escapePath(std::string_view path) {
  // Escapes use upper-case hex digits, as in "%2F".
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    // The bound `i + 2 < size` makes sure both digits exist. For example, "a%2Fb" keeps "%2F",
    // "50%" becomes "50%25", "a b" becomes "a%20b", and the UTF-8 bytes 0xC3 0xA9 become "%C3%A9".
    if (c == '%' && i + 2 < path.size() && isHex(path[i + 1]) && isHex(path[i + 2])) {
      out += path.substr(i, 3);
      i += 2;
    } else if (c != '%' && pathSafe(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Result<Url> parseBase(const std::string& url) {
  auto parsed = parseUrl(url);
  if (!parsed) return wrapErr("invalid API URL", parsed.error());
  return parsed;
}

// Only 2xx counts as success; the HTTP client's redirect handling happens before this status is
// seen.
bool success(long status) { return status >= 200 && status <= 299; }

// The reply records as the service writes them.
void sidecarMetaFields(JsonFields& f, SidecarMeta& m) {
  f.field("filename", m.Filename);
  f.field("sha256", m.SHA256);
  f.field("size", m.Size);
}

void sidecarFileFields(JsonFields& f, SidecarFile& file) {
  f.field("filename", file.Filename);
  f.field("sha256", file.SHA256);
  f.field("raw_base64", file.RawBase64);
}

void uploadFileStatusFields(JsonFields& f, SidecarUploadFileStatus& file) {
  f.field("filename", file.Filename);
  f.field("status", file.Status);
}

// Field names are the service's JSON keys; each `*Fields` function serves both decoding and the
// record layout.
void manifestEntryFields(JsonFields& f, ManifestEntry& e) {
  f.field("name", e.Name);
  f.field("mode", e.Mode);
  f.field("variant", e.Variant);
  f.field("filename", e.Filename);
  f.field("sha256", e.SHA256);
  f.field("size", e.Size);
  f.field("synced_at", e.SyncedAt);
  f.field("source_machine", e.SourceMachine);
  f.field("held_by", e.HeldBy);
  f.field("download_path", e.DownloadPath);
  // Nested sidecar records are read with the same field helper as standalone ones.
  f.array<sidecarMetaFields>("sidecars", e.Sidecars);
  f.field("sidecars_download_path", e.SidecarsDownloadPath);
}

void manifestFields(JsonFields& f, Manifest& m) {
  f.array<manifestEntryFields>("characters", m.Characters);
  f.array<manifestEntryFields>("shared_stashes", m.SharedStashes);
}

void stashFields(JsonFields& f, SharedStashInfo& s) {
  f.field("mode", s.Mode);
  f.field("item_count", s.ItemCount);
}

void characterFields(JsonFields& f, CharacterInfo& c) {
  f.field("name", c.Name);
  f.field("level", c.Level);
}

void snapshotFields(JsonFields& f, SnapshotResponse& r) {
  f.field("status", r.Status);
  f.object<stashFields>("shared_stash", r.SharedStash);
  f.object<characterFields>("character", r.Character);
  f.field("error", r.Error);
}

void sidecarUploadFields(JsonFields& f, SidecarUploadResponse& r) {
  f.field("status", r.Status);
  f.array<uploadFileStatusFields>("files", r.Files);
  f.field("error", r.Error);
  f.field("filename", r.Filename);
}

void sidecarDownloadFields(JsonFields& f, SidecarDownloadResponse& r) {
  f.array<sidecarFileFields>("files", r.Files);
}

// A refusal's body: an "error" text and, for a sidecar upload, the file it concerns.
struct ErrorReply {
  std::string error;
};
void errorFields(JsonFields& f, ErrorReply& r) { f.field("error", r.error); }

struct RefusedFile {
  std::string filename;
};
void refusedFileFields(JsonFields& f, RefusedFile& r) { f.field("filename", r.filename); }

// The "error" text of a reply body; empty when the body is no object with a string "error".
std::string errorMember(std::string_view body) {
  // A body that is not JSON, or that lacks "error", gives an empty string, so callers fall back to
  // the raw body.
  auto reply = decodeJsonRecord<ErrorReply, errorFields>(body);
  return reply ? std::move(reply->error) : std::string();
}

}  // namespace

// Members are set in declaration order: `URL`, `http_`, `token_`.
Client::Client(std::string url, std::string token, std::shared_ptr<const HttpClient> http)
    : URL(std::move(url)), http_(std::move(http)), token_(std::move(token)) {}

// Locked because the token can change from another thread while the watch loop builds requests.
void Client::SetToken(std::string token) {
  std::lock_guard lock(token_mu_);
  token_ = std::move(token);
}

// Returns a copy under the lock, so a request keeps the token it read even if `SetToken` runs at
// once.
std::string Client::token() const {
  std::lock_guard lock(token_mu_);
  return token_;
}

void Client::setCommonHeaders(HttpRequest& request) const {
  // The token is read at the moment the headers are set, so each request carries the token current
  // then.
  request.setHeader("Authorization", "Bearer " + token());
  request.setHeader("User-Agent", std::string("vaultmere-agent/") + Version);
  request.setHeader("Accept-Language", "en");
}

Result<HttpRequest> Client::authGet(std::string_view path) const {
  auto base = parseBase(URL);
  if (!base) return fail(base.error());
  // The path is appended to scheme://host verbatim. A path that does not
  // begin with "/" would run into the host part ("https://host@evil/x") and
  // send the token elsewhere, so it is refused.
  if (!path.starts_with("/")) {
    return fail(Error::wrap("failed to create request",
                            Error("path " + std::string(path) + " does not begin with \"/\"")));
  }
  HttpRequest request;
  request.method = "GET";
  // The path is cut at its first '?' and both halves are escaped separately. Because '?' is not
  // path-safe, a later '?' inside the query goes out as "%3F"; '=' and '&' stay. For example,
  // "/dl/a b?x=1" gives "<origin>/dl/a%20b?x=1".
  request.url = base->origin() + escapePath(path.substr(0, path.find('?')));
  if (auto q = path.find('?'); q != std::string_view::npos) {
    request.url += '?';
    request.url += escapePath(path.substr(q + 1));
  }
  // The finished URL is parsed again, and a request whose host differs from the base URL's host is
  // refused, so the token goes to no other host.
  if (auto check = parseUrl(request.url); !check || check->host != base->host) {
    return fail(Error::wrap("failed to create request",
                            check ? Error("request leaves the service host") : check.error()));
  }
  setCommonHeaders(request);
  return request;
}

// For example, status 409 with body {"error":"held"} gives "HTTP 409 - held"; a body that is not
// JSON gives its first 120 bytes after the status.
std::string apiErrorMessage(long status, std::string_view body) {
  std::string message = errorMember(body);
  if (message.empty()) message = std::string(body.substr(0, kErrorBodyPrefix));
  return "HTTP " + std::to_string(status) + " - " + message;
}

std::string encodeSnapshotRequest(const SnapshotRequest& request) {
  JsonObject obj;
  obj.emplace_back("raw_base64", JsonValue(request.RawBase64));
  obj.emplace_back("sha256", JsonValue(request.SHA256));
  obj.emplace_back("source_machine", JsonValue(request.SourceMachine));
  obj.emplace_back("filename", JsonValue(request.Filename));
  // `set_current` is left out of the body when unset, rather than sent as false.
  if (request.SetCurrent) obj.emplace_back("set_current", JsonValue(*request.SetCurrent));
  return writeJson(JsonValue(std::move(obj)));
}

Result<SnapshotResponse> decodeSnapshotResponse(std::string_view body) {
  return decodeJsonRecord<SnapshotResponse, snapshotFields>(body);
}

Result<Manifest> decodeManifest(std::string_view body) {
  return decodeJsonRecord<Manifest, manifestFields>(body);
}

Result<SidecarUploadResponse> decodeSidecarUploadResponse(std::string_view body) {
  return decodeJsonRecord<SidecarUploadResponse, sidecarUploadFields>(body);
}

Result<SidecarDownloadResponse> decodeSidecarDownloadResponse(std::string_view body) {
  return decodeJsonRecord<SidecarDownloadResponse, sidecarDownloadFields>(body);
}

Result<SnapshotResponse> Client::uploadSnapshot(std::string_view filename, std::string_view raw,
                                                std::string_view sha256,
                                                std::optional<bool> set_current,
                                                std::string_view machine) const {
  auto base = parseBase(URL);
  if (!base) return fail(base.error());
  base->path = "/api/v1/snapshots";

  // The raw bytes travel base64-encoded inside the JSON body; the digest is sent as the caller
  // gave it.
  SnapshotRequest body{base64Encode(raw), std::string(sha256), std::string(machine),
                       std::string(filename), set_current};
  HttpRequest request;
  request.method = "POST";
  request.url = base->str();
  request.body = encodeSnapshotRequest(body);
  setCommonHeaders(request);
  request.setHeader("Content-Type", "application/json");

  // Bounds the reply size; a longer body fails as a body-read error and gets the body context.
  request.max_body = kMaxJsonReply;

  auto reply = http_->send(request);
  if (!reply) {
    return exchangeFailed(reply.error(), "HTTP request failed", "failed to read response body");
  }
  // A refusal is a successful result whose `Error` carries the status and message, so callers tell
  // a refusal from a transport failure.
  if (!success(reply->status)) {
    SnapshotResponse refused;
    refused.Error = apiErrorMessage(reply->status, reply->body);
    return refused;
  }
  auto decoded = decodeSnapshotResponse(reply->body);
  if (!decoded) return wrapErr("failed to parse response JSON", decoded.error());
  return decoded;
}

Result<HttpResponse> Client::get(std::string_view path, std::string_view transport_context,
                                 std::string_view body_context, std::size_t max_body) const {
  auto request = authGet(path);
  if (!request) return fail(request.error());
  request->max_body = max_body;
  auto reply = http_->send(*request);
  if (!reply) return exchangeFailed(reply.error(), transport_context, body_context);
  return reply;
}

Result<Manifest> Client::FetchManifest() const {
  auto reply =
      get("/api/v1/sync", "HTTP request failed", "failed to read manifest body", kMaxJsonReply);
  if (!reply) return fail(reply.error());
  // 503 is checked before the general status test, so it becomes a `pull_disabled` error, with a
  // fixed message when the body gives none, rather than a plain fetch failure.
  if (reply->status == 503) {
    std::string message = errorMember(reply->body);
    if (message.empty()) message = "server pull is temporarily unavailable";
    return fail(Error::pullDisabled(message));
  }
  if (!success(reply->status)) {
    return fail("manifest fetch failed: " + apiErrorMessage(reply->status, reply->body));
  }
  auto decoded = decodeManifest(reply->body);
  if (!decoded) return wrapErr("failed to parse manifest JSON", decoded.error());
  return decoded;
}

Result<DownloadResult> Client::Download(std::string_view path) const {
  // Downloads get the larger save bound instead of the JSON bound.
  auto reply = get(path, "download request failed", "failed to read download body", kMaxDownload);
  if (!reply) return fail(reply.error());
  if (!success(reply->status)) {
    return fail("download failed: " + apiErrorMessage(reply->status, reply->body));
  }
  // The digest header is passed through unchecked; an absent header gives an empty string.
  return DownloadResult{std::move(reply->body), reply->header("X-Sha256").value_or("")};
}

Result<SidecarUploadResponse> Client::UploadSidecars(std::string_view character,
                                                     const std::vector<SidecarFile>& files,
                                                     std::string_view machine) const {
  auto base = parseBase(URL);
  if (!base) return fail(base.error());
  // Rooted before cleaning, so that no ".." in the name climbs above the root.
  base->path = escapePath(cleanPath("/" + base->path + "/api/v1/characters/" +
                                    std::string(character) + "/sidecars"));

  // Each file keeps the caller's order and fields; contents are already base64 in `RawBase64`.
  JsonArray list;
  for (const SidecarFile& f : files) {
    JsonObject o;
    o.emplace_back("filename", JsonValue(f.Filename));
    o.emplace_back("sha256", JsonValue(f.SHA256));
    o.emplace_back("raw_base64", JsonValue(f.RawBase64));
    list.emplace_back(std::move(o));
  }
  JsonObject body;
  body.emplace_back("source_machine", JsonValue(machine));
  body.emplace_back("files", JsonValue(std::move(list)));

  HttpRequest request;
  request.method = "PUT";
  request.url = base->str();
  request.body = writeJson(JsonValue(std::move(body)));
  setCommonHeaders(request);
  request.setHeader("Content-Type", "application/json");

  request.max_body = kMaxJsonReply;

  auto reply = http_->send(request);
  if (!reply) {
    return exchangeFailed(reply.error(), "sidecar upload request failed",
                          "failed to read sidecar response body");
  }
  if (!success(reply->status)) {
    SidecarUploadResponse refused;
    refused.Error = apiErrorMessage(reply->status, reply->body);
    // A refusal's body may name the file it concerns; when it does not decode, `Filename` stays
    // empty and the refusal still returns.
    if (auto file = decodeJsonRecord<RefusedFile, refusedFileFields>(reply->body)) {
      refused.Filename = std::move(file->filename);
    }
    return refused;
  }
  // A 2xx body that is not the expected JSON is an error, not an empty response.
  auto decoded = decodeSidecarUploadResponse(reply->body);
  if (!decoded) return wrapErr("failed to parse sidecar response JSON", decoded.error());
  return decoded;
}

Result<SidecarDownloadResponse> Client::DownloadSidecars(std::string_view path) const {
  // Sidecars come back as JSON with base64 contents, so the JSON bound applies here, not the save
  // bound.
  auto reply = get(path, "sidecar download request failed", "failed to read sidecar download body",
                   kMaxJsonReply);
  if (!reply) return fail(reply.error());
  if (!success(reply->status)) {
    return fail("sidecar download failed: " + apiErrorMessage(reply->status, reply->body));
  }
  auto decoded = decodeSidecarDownloadResponse(reply->body);
  if (!decoded) return wrapErr("failed to parse sidecar download JSON", decoded.error());
  return decoded;
}

}  // namespace vaultmere
