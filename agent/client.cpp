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

constexpr std::size_t kErrorBodyPrefix = 120;

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Characters that may stand in a URL path as they are.
bool pathSafe(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '@': case '/':
      return true;
    default:
      return false;
  }
}

// Percent-encodes what may not stand in a path; an existing "%XX" escape is
// kept, so a name that is already escaped goes out unchanged. A "%" that
// starts no escape is sent as "%25".
std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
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

bool success(long status) { return status >= 200 && status <= 299; }

// Decoding helpers for the reply records.
Status readEntry(const JsonValue& v, SidecarMeta& m) {
  if (auto st = readField(v, "filename", m.Filename); !st) return st;
  if (auto st = readField(v, "sha256", m.SHA256); !st) return st;
  return readField(v, "size", m.Size);
}

Status readEntry(const JsonValue& v, SidecarFile& f) {
  if (auto st = readField(v, "filename", f.Filename); !st) return st;
  if (auto st = readField(v, "sha256", f.SHA256); !st) return st;
  return readField(v, "raw_base64", f.RawBase64);
}

Status readEntry(const JsonValue& v, SidecarUploadFileStatus& f) {
  if (auto st = readField(v, "filename", f.Filename); !st) return st;
  return readField(v, "status", f.Status);
}

Status wrongType(std::string_view field, std::string_view want) {
  return fail("json: cannot unmarshal into field \"" + std::string(field) + "\" of type " +
              std::string(want));
}

Status requireObject(const JsonValue& v, std::string_view what) {
  if (!v.isObject()) return wrongType(what, "object");
  return {};
}

Status readEntry(const JsonValue& v, ManifestEntry& e);

// Reads an array member of records; absent or null leaves the list empty.
template <typename T>
Status readList(const JsonValue& obj, std::string_view name, std::vector<T>& out) {
  const JsonValue* m = obj.member(name);
  if (m == nullptr || m->isNull()) return {};
  if (!m->isArray()) return wrongType(name, "array");
  out.clear();
  for (const JsonValue& item : m->asArray()) {
    T record{};
    if (!item.isNull()) {
      if (auto st = requireObject(item, name); !st) return st;
      if (auto st = readEntry(item, record); !st) return st;
    }
    out.push_back(std::move(record));
  }
  return {};
}

Status readEntry(const JsonValue& v, ManifestEntry& e) {
  for (auto [key, field] : {std::pair{"name", &e.Name}, {"mode", &e.Mode},
                            {"variant", &e.Variant}, {"filename", &e.Filename},
                            {"sha256", &e.SHA256}, {"synced_at", &e.SyncedAt},
                            {"source_machine", &e.SourceMachine},
                            {"download_path", &e.DownloadPath},
                            {"sidecars_download_path", &e.SidecarsDownloadPath}}) {
    if (auto st = readField(v, key, *field); !st) return st;
  }
  if (auto st = readField(v, "size", e.Size); !st) return st;
  if (auto st = readField(v, "held_by", e.HeldBy); !st) return st;
  return readList(v, "sidecars", e.Sidecars);
}

Result<JsonValue> parseObject(std::string_view body) {
  auto v = parseJson(body);
  if (!v) return fail(v.error());
  if (!v->isObject()) return fail("json: cannot unmarshal non-object into a record");
  return v;
}

}  // namespace

Client::Client(std::string url, std::string token, std::shared_ptr<const HttpClient> http)
    : URL(std::move(url)), http_(std::move(http)), token_(std::move(token)) {}

void Client::SetToken(std::string token) {
  std::lock_guard lock(token_mu_);
  token_ = std::move(token);
}

std::string Client::token() const {
  std::lock_guard lock(token_mu_);
  return token_;
}

void Client::setCommonHeaders(HttpRequest& request) const {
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
  request.url = base->origin() + escapePath(path.substr(0, path.find('?')));
  if (auto q = path.find('?'); q != std::string_view::npos) {
    request.url += '?';
    request.url += escapePath(path.substr(q + 1));
  }
  if (auto check = parseUrl(request.url); !check || check->host != base->host) {
    return fail(Error::wrap("failed to create request",
                            check ? Error("request leaves the service host") : check.error()));
  }
  setCommonHeaders(request);
  return request;
}

std::string apiErrorMessage(long status, std::string_view body) {
  std::string message;
  if (auto v = parseJson(body); v && v->isObject()) {
    std::string err;
    if (readField(*v, "error", err)) message = err;
  }
  if (message.empty()) message = std::string(body.substr(0, kErrorBodyPrefix));
  return "HTTP " + std::to_string(status) + " - " + message;
}

std::string encodeSnapshotRequest(const SnapshotRequest& request) {
  JsonObject obj;
  obj.emplace_back("raw_base64", JsonValue(request.RawBase64));
  obj.emplace_back("sha256", JsonValue(request.SHA256));
  obj.emplace_back("source_machine", JsonValue(request.SourceMachine));
  obj.emplace_back("filename", JsonValue(request.Filename));
  if (request.SetCurrent) obj.emplace_back("set_current", JsonValue(*request.SetCurrent));
  return writeJson(JsonValue(std::move(obj)));
}

Result<SnapshotResponse> decodeSnapshotResponse(std::string_view body) {
  auto v = parseObject(body);
  if (!v) return fail(v.error());
  SnapshotResponse r;
  if (auto st = readField(*v, "status", r.Status); !st) return fail(st.error());
  if (auto st = readField(*v, "error", r.Error); !st) return fail(st.error());
  if (const JsonValue* s = v->member("shared_stash"); s != nullptr && !s->isNull()) {
    if (auto st = requireObject(*s, "shared_stash"); !st) return fail(st.error());
    SharedStashInfo info;
    if (auto st = readField(*s, "mode", info.Mode); !st) return fail(st.error());
    if (auto st = readField(*s, "item_count", info.ItemCount); !st) return fail(st.error());
    r.SharedStash = info;
  }
  if (const JsonValue* c = v->member("character"); c != nullptr && !c->isNull()) {
    if (auto st = requireObject(*c, "character"); !st) return fail(st.error());
    CharacterInfo info;
    if (auto st = readField(*c, "name", info.Name); !st) return fail(st.error());
    if (auto st = readField(*c, "level", info.Level); !st) return fail(st.error());
    r.Character = info;
  }
  return r;
}

Result<Manifest> decodeManifest(std::string_view body) {
  auto v = parseObject(body);
  if (!v) return fail(v.error());
  Manifest m;
  if (auto st = readList(*v, "characters", m.Characters); !st) return fail(st.error());
  if (auto st = readList(*v, "shared_stashes", m.SharedStashes); !st) return fail(st.error());
  return m;
}

Result<SidecarUploadResponse> decodeSidecarUploadResponse(std::string_view body) {
  auto v = parseObject(body);
  if (!v) return fail(v.error());
  SidecarUploadResponse r;
  if (auto st = readField(*v, "status", r.Status); !st) return fail(st.error());
  if (auto st = readList(*v, "files", r.Files); !st) return fail(st.error());
  if (auto st = readField(*v, "error", r.Error); !st) return fail(st.error());
  if (auto st = readField(*v, "filename", r.Filename); !st) return fail(st.error());
  return r;
}

Result<SidecarDownloadResponse> decodeSidecarDownloadResponse(std::string_view body) {
  auto v = parseObject(body);
  if (!v) return fail(v.error());
  SidecarDownloadResponse r;
  if (auto st = readList(*v, "files", r.Files); !st) return fail(st.error());
  return r;
}

Result<SnapshotResponse> Client::uploadSnapshot(std::string_view filename, std::string_view raw,
                                                std::string_view sha256,
                                                std::optional<bool> set_current,
                                                std::string_view machine) const {
  auto base = parseBase(URL);
  if (!base) return fail(base.error());
  base->path = "/api/v1/snapshots";

  SnapshotRequest body{base64Encode(raw), std::string(sha256), std::string(machine),
                       std::string(filename), set_current};
  HttpRequest request;
  request.method = "POST";
  request.url = base->str();
  request.body = encodeSnapshotRequest(body);
  setCommonHeaders(request);
  request.setHeader("Content-Type", "application/json");

  auto reply = http_->send(request);
  if (!reply) return wrapErr("HTTP request failed", reply.error());
  if (!success(reply->status)) {
    SnapshotResponse refused;
    refused.Error = apiErrorMessage(reply->status, reply->body);
    return refused;
  }
  auto decoded = decodeSnapshotResponse(reply->body);
  if (!decoded) return wrapErr("failed to parse response JSON", decoded.error());
  return decoded;
}

Result<HttpResponse> Client::get(std::string_view path,
                                 std::string_view transport_context) const {
  auto request = authGet(path);
  if (!request) return fail(request.error());
  auto reply = http_->send(*request);
  if (!reply) return wrapErr(transport_context, reply.error());
  return reply;
}

Result<Manifest> Client::FetchManifest() const {
  auto reply = get("/api/v1/sync", "HTTP request failed");
  if (!reply) return fail(reply.error());
  if (reply->status == 503) {
    std::string message;
    if (auto v = parseJson(reply->body); v && v->isObject()) {
      if (!readField(*v, "error", message)) message.clear();
    }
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
  auto reply = get(path, "download request failed");
  if (!reply) return fail(reply.error());
  if (!success(reply->status)) {
    return fail("download failed: " + apiErrorMessage(reply->status, reply->body));
  }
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

  auto reply = http_->send(request);
  if (!reply) return wrapErr("sidecar upload request failed", reply.error());
  if (!success(reply->status)) {
    SidecarUploadResponse refused;
    refused.Error = apiErrorMessage(reply->status, reply->body);
    if (auto v = parseJson(reply->body); v && v->isObject()) {
      std::string name;
      if (readField(*v, "filename", name)) refused.Filename = name;
    }
    return refused;
  }
  auto decoded = decodeSidecarUploadResponse(reply->body);
  if (!decoded) return wrapErr("failed to parse sidecar response JSON", decoded.error());
  return decoded;
}

Result<SidecarDownloadResponse> Client::DownloadSidecars(std::string_view path) const {
  auto reply = get(path, "sidecar download request failed");
  if (!reply) return fail(reply.error());
  if (!success(reply->status)) {
    return fail("sidecar download failed: " + apiErrorMessage(reply->status, reply->body));
  }
  auto decoded = decodeSidecarDownloadResponse(reply->body);
  if (!decoded) return wrapErr("failed to parse sidecar download JSON", decoded.error());
  return decoded;
}

}  // namespace vaultmere
