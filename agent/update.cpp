/*
 * Implements the pure steps of an update check: decoding the manifest through field lists, reading
 * and ordering versions with hand-written digit scanning, picking this platform's archive,
 * checking digests and address schemes, and bounded GET requests. parseSemver feeds compareSemver,
 * which falls back to comparePre and splitPre for pre-release texts; takeNumber and
 * saturatingNumber do all digit reading. httpGet serves both downloads, which differ only in
 * deadline and size limit, and sharedUpdateClient keeps one client for the process.
 */
#include "update.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "crypto.hpp"
#include "http.hpp"
#include "json.hpp"
#include "os.hpp"
#include "text.hpp"
#include "version.hpp"

namespace vaultmere {

namespace {

// Field list for one archive record; decodeJsonRecord walks it to bind each JSON key to its
// member.
void updateFileFields(JsonFields& f, UpdateFile& file) {
  f.field("os", file.OS);
  f.field("arch", file.Arch);
  f.field("name", file.Name);
  f.field("size", file.Size);
  f.field("sha256", file.SHA256);
  f.field("url", file.URL);
}

// The "files" array decodes each element with updateFileFields.
void updateManifestFields(JsonFields& f, UpdateManifest& m) {
  f.field("version", m.Version);
  f.field("released_at", m.ReleasedAt);
  f.array<updateFileFields>("files", m.Files);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A run of ASCII digits as an int64; a value past the range is its largest.
std::int64_t saturatingNumber(std::string_view digits) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : digits) {
    const int d = c - '0';
    // Checked before multiplying: value * 10 + d fits only while value <= (max - d) / 10. With
    // value 922337203685477580, d = 7 gives exactly the maximum, while d = 8 exceeds the bound and
    // returns the maximum instead.
    if (value > (kMax - d) / 10) return kMax;
    value = value * 10 + d;
  }
  return value;
}

// The length of the run of ASCII digits at the start of `s`.
std::size_t digitRun(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  return n;
}

// Reads "<digits>" and, unless it is the last number, the "." after it.
bool takeNumber(std::string_view& s, std::int64_t& out, bool dot_after) {
  const std::size_t n = digitRun(s);
  // No digits is no match; the callers give up on the whole version.
  if (n == 0) return false;
  out = saturatingNumber(s.substr(0, n));
  s.remove_prefix(n);
  if (!dot_after) return true;
  // A missing dot after major or minor rejects the text, so "1.2" fails at the patch step.
  if (s.empty() || s.front() != '.') return false;
  s.remove_prefix(1);
  return true;
}

bool isLoopbackHost(std::string_view host) {
  if (equalFoldAscii(host, "localhost") || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  for (char c : host) {
    if (!isDigit(c) && c != '.') return false;
  }
  return true;
}

}  // namespace

std::string updateManifestURLFromEnv() {
  const char* url = std::getenv("VAULTMERE_UPDATE_URL");
  // A set but empty variable counts as unset.
  if (url != nullptr && *url != '\0') return url;
  return kDefaultUpdateManifestURL;
}

Result<UpdateManifest> parseUpdateManifest(std::string_view bytes) {
  auto manifest = decodeJsonRecord<UpdateManifest, updateManifestFields>(bytes);
  if (!manifest) return manifest;
  // The blank test trims, but the stored Version keeps its white space.
  if (trimSpace(manifest->Version).empty()) return fail("manifest missing version");
  if (manifest->Files.empty()) return fail("manifest has no files");
  return manifest;
}

std::vector<std::string> updateArchNames(std::string_view machine) {
  // Both spellings are returned so a manifest naming the architecture either way matches.
  if (machine == "x86_64" || machine == "amd64") return {"amd64", "x86_64"};
  if (machine == "aarch64" || machine == "arm64") return {"arm64", "aarch64"};
  return {std::string(machine)};
}

UpdatePlatform hostUpdatePlatform() {
#if defined(__APPLE__)
  return {"darwin", {}};
#else
  auto machine = processorName();
  // An unknown processor must not take the first Linux archive of any
  // architecture: no platform matches no archive.
  if (!machine || machine->empty()) return {};
  return {"linux", updateArchNames(*machine)};
#endif
}

std::optional<UpdateFile> chooseArtifact(const UpdateManifest& manifest,
                                         const UpdatePlatform& platform) {
  // Without an os nothing matches, even though an empty arches list would otherwise accept any
  // architecture.
  if (platform.os.empty()) return std::nullopt;
  for (const UpdateFile& file : manifest.Files) {
    if (file.OS != platform.os) continue;
    // An empty arches list accepts any architecture, which is how the macOS platform matches its
    // one archive.
    if (platform.arches.empty() || std::ranges::find(platform.arches, file.Arch) !=
                                       platform.arches.end()) {
      return file;
    }
  }
  return std::nullopt;
}

std::optional<Semver> parseSemver(std::string_view text) {
  // A hand-written match of the grammar: greedy digit runs and the optional
  // fourth number tried first give exactly the regular expression's groups.
  std::string_view s = trimSpace(text);
  // Only a lowercase "v" is stripped.
  if (s.starts_with('v')) s.remove_prefix(1);
  Semver v;
  if (!takeNumber(s, v.major, true) || !takeNumber(s, v.minor, true) ||
      !takeNumber(s, v.patch, false)) {
    return std::nullopt;
  }
  // The fourth number is taken only when a digit follows the dot; "1.2.3.x" keeps ".x" as its
  // pre-release text.
  if (s.size() >= 2 && s[0] == '.' && isDigit(s[1])) {
    s.remove_prefix(1);
    (void)takeNumber(s, v.fourth, false);
  }
  // The rest runs to the end of the text and cannot cross a line break.
  if (s.find_first_of("\n\r") != std::string_view::npos) return std::nullopt;
  // Only one dash goes: "1.2.3--rc" leaves "-rc".
  if (s.starts_with('-')) s.remove_prefix(1);
  v.pre = std::string(s);
  return v;
}

// Scans back from the end over trailing digits: "rc10" gives {"rc", 10}, "rc" gives none, and "42"
// gives {"", 42}.
std::optional<PreSplit> splitPre(std::string_view pre) {
  std::size_t start = pre.size();
  while (start > 0 && isDigit(pre[start - 1])) --start;
  const std::string_view digits = pre.substr(start);
  if (digits.empty()) return std::nullopt;
  const std::int64_t value = saturatingNumber(digits);
  // The saturated value stands for "does not fit" unless the digits spell it.
  if (value == std::numeric_limits<std::int64_t>::max()) {
    // Leading zeros are skipped but one digit always kept, so "0009223372036854775807" reads as
    // the largest int64 while any larger run is rejected.
    std::size_t lead = 0;
    while (lead + 1 < digits.size() && digits[lead] == '0') ++lead;
    if (digits.substr(lead) != "9223372036854775807") return std::nullopt;
  }
  return PreSplit{std::string(pre.substr(0, start)), value};
}

int comparePre(std::string_view left, std::string_view right) {
  if (left == right) return 0;
  // An empty text is a release and outranks any pre-release.
  if (left.empty()) return 1;
  if (right.empty()) return -1;
  auto l = splitPre(left);
  auto r = splitPre(right);
  // "rc2" against "rc10": equal prefixes, 2 < 10 gives -1, where byte order alone would put "rc10"
  // first.
  if (l && r && l->prefix == r->prefix) {
    return l->number < r->number ? -1 : (l->number > r->number ? 1 : 0);
  }
  // string_view compares as unsigned bytes (char_traits<char>::compare).
  const int c = left.compare(right);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

VersionOrder compareSemver(std::string_view left, std::string_view right) {
  auto l = parseSemver(left);
  auto r = parseSemver(right);
  // Either side unparsable gives sign 0 with comparable false.
  if (!l || !r) return {};
  const std::int64_t ln[] = {l->major, l->minor, l->patch, l->fourth};
  const std::int64_t rn[] = {r->major, r->minor, r->patch, r->fourth};
  for (int i = 0; i < 4; ++i) {
    if (ln[i] != rn[i]) return {ln[i] < rn[i] ? -1 : 1, true};
  }
  return {comparePre(l->pre, r->pre), true};
}

Status checkSHA256(std::string_view bytes, std::string_view expected) {
  // Compared without regard to case, so a manifest's upper-case hex matches the computed digest.
  const std::string got = sha256Hex(bytes);
  if (!equalFoldAscii(got, expected)) {
    return fail("sha256 mismatch: got " + got + ", want " + std::string(expected));
  }
  return {};
}

Status checkManifestURL(std::string_view url) {
  auto parsed = parseUrl(url);
  if (!parsed) return fail(parsed.error());
  if (parsed->scheme == "https") return {};
  if (parsed->scheme == "http" && isLoopbackHost(parsed->host)) return {};
  // The address in the message passes through redactURL.
  return fail("update manifest address must use https: " + redactURL(url));
}

Status checkArtifactURL(std::string_view url, std::string_view manifest_url) {
  auto parsed = parseUrl(url);
  if (!parsed) return fail(parsed.error());
  if (parsed->scheme == "https") return {};
  auto manifest = parseUrl(manifest_url);
  // Plain http is allowed only when both addresses are http and the archive's host is loopback; an
  // https manifest with an http archive fails, as does an unparsable manifest address.
  if (parsed->scheme == "http" && isLoopbackHost(parsed->host) && manifest &&
      manifest->scheme == "http") {
    return {};
  }
  return fail("update archive address must use https: " + redactURL(url));
}

Result<std::string> httpGet(std::chrono::milliseconds deadline, std::string_view url,
                            const HttpClient& client, std::size_t limit) {
  HttpRequest request;
  request.url = std::string(url);
  request.timeout = deadline;
  // The body limit travels with the request.
  request.max_body = limit;
  request.setHeader("User-Agent", std::string("vaultmere-agent/") + Version);
  request.setHeader("Accept-Language", "en");
  auto response = client.send(request);
  if (!response) return fail(response.error());
  // Any status outside 200 to 299 becomes "HTTP <code>" and its body is dropped.
  if (response->status < 200 || response->status > 299) {
    return fail("HTTP " + std::to_string(response->status));
  }
  return std::move(response->body);
}

Result<UpdateManifest> fetchUpdateManifest(std::string_view url, const HttpClient& client) {
  auto body = httpGet(kUpdateManifestDeadline, url, client, kMaxUpdateManifestBytes);
  if (!body) return fail(body.error());
  return parseUpdateManifest(*body);
}

Result<std::string> downloadArtifact(std::string_view url, const HttpClient& client) {
  return httpGet(kUpdateArchiveDeadline, url, client, kMaxUpdateArchiveBytes);
}

std::shared_ptr<const HttpClient> sharedUpdateClient() {
  // A function-local static is built once, even with concurrent first calls, and every caller
  // shares it.
  static const auto client = std::make_shared<const HttpClient>();
  return client;
}

}  // namespace vaultmere
