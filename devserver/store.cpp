/*
 * Keeps a data folder of blobs named by their digest, plus a JSON index of current saves, backups
 * and per-character sidecars. open rebuilds the in-memory State from that index and fails on any
 * malformed entry rather than overwriting it. Each write copies state_ under the mutex into a
 * working State, writes the blobs, then rewrites the whole index, and replaces state_ only once
 * both have succeeded, so memory and disk agree after a failure. Reads copy out under the same
 * mutex, and readBlob re-hashes the file so that damaged content is reported.
 */
#include "store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <nlohmann/json.hpp>

#include "codec.hpp"
#include "crypto.hpp"
#include "files.hpp"

namespace vaultmere::devserver {
namespace {

using nlohmann::json;

constexpr const char* kIndexName = "index.json";
constexpr int kIndexVersion = 1;

Status makeDir(const std::string& path) {
  // EEXIST still needs the stat, because the existing name may be a regular file, which is refused
  // below.
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(Error::fromErrno("stat " + path, errno));
    if (!S_ISDIR(st.st_mode)) return fail("not a folder: " + path);
    return {};
  }
  return fail(Error::fromErrno("create folder " + path, errno));
}

// The stand-in's files are written as the agent writes its own: readers see
// either the old file or the new one, never a part, and both the data and
// the new name are flushed.
Status writeFileDurably(const std::string& target, const std::string& bytes) {
  // Temporary files get a ".tmp-" prefix beside the target; make_dirs is off because open has
  // already created both folders.
  auto file = AtomicFile::create(target, {.temp_prefix = ".tmp-",
                                          .temp_suffix = "",
                                          .sync = true,
                                          .sync_folder = true,
                                          .make_dirs = false});
  if (!file) return fail(file.error());
  if (auto st = file->write(bytes); !st) return st;
  // A failed folder flush leaves the new file in place: nothing to undo.
  if (auto st = file->commit(); !st && file->failedStep() != WriteStep::sync_folder) return st;
  return {};
}

// Far above anything the service accepts in one request (32 MiB) or an index
// of a test's data; a bound all the same.
constexpr std::uint64_t kMaxStoredFileSize = std::uint64_t{1} << 30;

// The file's bytes, or nothing when it does not exist.
Result<std::optional<std::string>> readFileIfPresent(const std::string& path) {
  // The read is bounded by kMaxStoredFileSize; only a not_found error turns into an empty
  // optional, and any other error is returned.
  auto bytes = readFile(path, kMaxStoredFileSize);
  if (!bytes) {
    if (bytes.error().kind() == ErrorKind::not_found) return std::optional<std::string>{};
    return fail(bytes.error());
  }
  return std::optional<std::string>(std::move(*bytes));
}

json saveToJson(const SaveRecord& r) {
  return json{{"filename", r.filename},   {"name", r.name},
              {"mode", r.mode},           {"variant", r.variant},
              {"sha256", r.sha256},       {"size", r.size},
              {"synced_at", r.synced_at}, {"source_machine", r.source_machine}};
}

bool stringMember(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool sizeMember(const json& obj, int64_t& out) {
  auto it = obj.find("size");
  if (it == obj.end() || !it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

// An entry is accepted only when all eight members are present with the right types and sha256
// passes isSha256Hex; extra members are ignored.
std::optional<SaveRecord> saveFromJson(const json& j) {
  SaveRecord r;
  if (!j.is_object() || !stringMember(j, "filename", r.filename) ||
      !stringMember(j, "name", r.name) || !stringMember(j, "mode", r.mode) ||
      !stringMember(j, "variant", r.variant) || !stringMember(j, "sha256", r.sha256) ||
      !sizeMember(j, r.size) || !stringMember(j, "synced_at", r.synced_at) ||
      !stringMember(j, "source_machine", r.source_machine) || !isSha256Hex(r.sha256)) {
    return std::nullopt;
  }
  return r;
}

// Whole seconds in UTC with a trailing Z: the 20 characters plus the terminator fit the 32-byte
// buffer.
std::string nowRfc3339() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

Result<std::unique_ptr<Store>> Store::open(const std::string& dir) {
  if (dir.empty()) return fail("no data folder given");
  if (auto st = makeDir(dir); !st) return fail(st.error());
  if (auto st = makeDir(dir + "/blobs"); !st) return fail(st.error());
  std::unique_ptr<Store> store(new Store(dir));

  std::string index_path = dir + "/" + kIndexName;
  auto text = readFileIfPresent(index_path);
  if (!text) return fail(text.error());
  // No index yet means an empty store; the folders created above are kept.
  if (!*text) return store;

  // Parsing without exceptions yields a discarded value on bad JSON, which is checked next.
  json j = json::parse(**text, nullptr, /*allow_exceptions=*/false);
  auto corrupt = [&](const std::string& why) {
    return fail("unreadable index " + index_path + ": " + why);
  };
  if (j.is_discarded() || !j.is_object()) return corrupt("not a JSON object");
  auto version = j.find("version");
  // Only kIndexVersion is read; any other number, or a version that is not an integer, is refused.
  if (version == j.end() || !version->is_number_integer() || *version != kIndexVersion) {
    return corrupt("unknown version");
  }
  State& state = store->state_;
  // "saves" entries become current saves and "backups" entries become backups, in file order; a
  // single bad entry fails the whole open.
  for (const char* list : {"saves", "backups"}) {
    auto it = j.find(list);
    if (it == j.end() || !it->is_array()) return corrupt(std::string("no \"") + list + "\" list");
    for (const json& e : *it) {
      auto r = saveFromJson(e);
      if (!r) return corrupt(std::string("bad entry in \"") + list + "\"");
      (std::string(list) == "saves" ? state.current : state.backups).push_back(std::move(*r));
    }
  }
  auto sidecars = j.find("sidecars");
  if (sidecars == j.end() || !sidecars->is_array()) return corrupt("no \"sidecars\" list");
  // Each element must be an object with a string "character" and a "files" array; duplicate
  // characters are not merged but become separate pairs, and later lookups find only the first.
  for (const json& c : *sidecars) {
    std::string character;
    auto files = c.is_object() ? c.find("files") : c.end();
    if (!c.is_object() || !stringMember(c, "character", character) || files == c.end() ||
        !files->is_array()) {
      return corrupt("bad entry in \"sidecars\"");
    }
    std::vector<SidecarRecord> records;
    for (const json& f : *files) {
      SidecarRecord r;
      if (!f.is_object() || !stringMember(f, "filename", r.filename) ||
          !stringMember(f, "sha256", r.sha256) || !sizeMember(f, r.size) ||
          !isSha256Hex(r.sha256)) {
        return corrupt("bad sidecar of \"" + character + "\"");
      }
      records.push_back(std::move(r));
    }
    state.sidecars.emplace_back(std::move(character), std::move(records));
  }
  return store;
}

std::string Store::blobPath(const std::string& sha256) const {
  // Only digests computed here reach this point, so the name is always 64
  // hexadecimal digits.
  return dir_ + "/blobs/" + sha256;
}

Status Store::writeBlob(const std::string& sha256, const std::string& bytes) const {
  struct stat st {};
  // A regular file of the same size under the same digest is taken as already written and the
  // write is skipped; its contents are not re-read here, since readBlob checks them on read.
  if (::stat(blobPath(sha256).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<uint64_t>(st.st_size) == bytes.size()) {
    return {};
  }
  return writeFileDurably(blobPath(sha256), bytes);
}

Status Store::writeIndex(const State& state) const {
  json saves = json::array();
  for (const auto& r : state.current) saves.push_back(saveToJson(r));
  json backups = json::array();
  for (const auto& r : state.backups) backups.push_back(saveToJson(r));
  json sidecars = json::array();
  for (const auto& [character, files] : state.sidecars) {
    json list = json::array();
    for (const auto& f : files) {
      list.push_back({{"filename", f.filename}, {"sha256", f.sha256}, {"size", f.size}});
    }
    sidecars.push_back({{"character", character}, {"files", std::move(list)}});
  }
  json index{{"version", kIndexVersion},
             {"saves", std::move(saves)},
             {"backups", std::move(backups)},
             {"sidecars", std::move(sidecars)}};
  std::string text;
  try {
    text = index.dump(2) + "\n";
  } catch (const json::exception& e) {
    // Only names that are not UTF-8 can get here.
    return fail(std::string("failed to encode index: ") + e.what());
  }
  return writeFileDurably(dir_ + "/" + kIndexName, text);
}

Result<std::string> Store::putSave(SaveRecord record, const std::string& bytes, bool set_current) {
  // Digest, size and timestamp are computed before the lock is taken, so hashing a large save does
  // not block readers.
  record.sha256 = sha256Hex(bytes);
  record.size = static_cast<int64_t>(bytes.size());
  record.synced_at = nowRfc3339();

  std::lock_guard lock(mu_);
  State next = state_;
  std::string status = "stored";
  if (set_current) {
    auto it = std::find_if(next.current.begin(), next.current.end(),
                           [&](const SaveRecord& r) { return r.filename == record.filename; });
    // With the same file name and the same digest nothing is written, not even synced_at, and the
    // status is "unchanged".
    if (it != next.current.end() && it->sha256 == record.sha256) return std::string("unchanged");
    // For example, a second upload of a file name with new bytes copies the old record to backups
    // and overwrites it in place, so it keeps its position in current.
    if (it != next.current.end()) {
      // The replaced save stays retrievable, as a backup.
      next.backups.push_back(*it);
      *it = record;
    } else {
      next.current.push_back(record);
    }
  } else {
    // Backup-only uploads are appended even when the same digest is already kept, so duplicates
    // are possible.
    next.backups.push_back(record);
  }
  // Blob first, index second: an index entry never names a missing blob.
  if (auto st = writeBlob(record.sha256, bytes); !st)
    return wrapErr("failed to store save", st.error());
  // If the index write fails, the blob stays on disk but unreferenced; a later upload of the same
  // bytes reuses it through writeBlob's size check.
  if (auto st = writeIndex(next); !st) return wrapErr("failed to store save", st.error());
  state_ = std::move(next);
  return status;
}

std::vector<SaveRecord> Store::currentSaves() const {
  std::lock_guard lock(mu_);
  return state_.current;
}

std::optional<SaveRecord> Store::currentSave(const std::string& filename) const {
  std::lock_guard lock(mu_);
  for (const auto& r : state_.current) {
    if (r.filename == filename) return r;
  }
  return std::nullopt;
}

std::vector<SaveRecord> Store::backups() const {
  std::lock_guard lock(mu_);
  return state_.backups;
}

Result<std::vector<std::string>> Store::putSidecars(const std::string& character,
                                                    const std::vector<SidecarUpload>& files) {
  std::lock_guard lock(mu_);
  State next = state_;
  auto entry = std::find_if(next.sidecars.begin(), next.sidecars.end(),
                            [&](const auto& e) { return e.first == character; });
  if (entry == next.sidecars.end()) {
    // A new character gets an empty list appended; entry then points into next, and only
    // entry->second grows afterwards, so the iterator stays valid.
    next.sidecars.emplace_back(character, std::vector<SidecarRecord>{});
    entry = std::prev(next.sidecars.end());
  }
  std::vector<std::string> statuses;
  for (const auto& f : files) {
    SidecarRecord r{f.filename, sha256Hex(f.bytes), static_cast<int64_t>(f.bytes.size())};
    auto it = std::find_if(entry->second.begin(), entry->second.end(),
                           [&](const SidecarRecord& s) { return s.filename == f.filename; });
    // An unchanged file costs no blob write, but the index is still rewritten at the end, even
    // when every status is "unchanged".
    if (it != entry->second.end() && it->sha256 == r.sha256) {
      statuses.emplace_back("unchanged");
      continue;
    }
    // A failing blob leaves earlier blobs of this upload on disk, but none of them is recorded,
    // since next is dropped.
    if (auto st = writeBlob(r.sha256, f.bytes); !st) {
      return wrapErr("failed to store sidecar", st.error());
    }
    if (it != entry->second.end()) {
      *it = std::move(r);
    } else {
      entry->second.push_back(std::move(r));
    }
    statuses.emplace_back("stored");
  }
  if (auto st = writeIndex(next); !st) return wrapErr("failed to store sidecars", st.error());
  state_ = std::move(next);
  return statuses;
}

std::vector<SidecarRecord> Store::sidecars(const std::string& character) const {
  std::lock_guard lock(mu_);
  for (const auto& [name, files] : state_.sidecars) {
    if (name == character) return files;
  }
  return {};
}

Result<std::string> Store::readBlob(const std::string& sha256) const {
  // Digests from callers are checked with isSha256Hex before they are joined into a path.
  if (!isSha256Hex(sha256)) return fail("not a digest: " + sha256);
  auto bytes = readFileIfPresent(blobPath(sha256));
  if (!bytes) return fail(bytes.error());
  // A missing blob is reported as not_found, so callers can tell it apart from a read failure.
  if (!*bytes) return fail("stored file " + sha256 + " is missing", ErrorKind::not_found);
  // Re-hashing on every read catches a file truncated or altered on disk, including one that
  // passed writeBlob's size-only check.
  if (sha256Hex(**bytes) != sha256) return fail("stored file " + sha256 + " is damaged");
  return std::move(**bytes);
}

}  // namespace vaultmere::devserver
