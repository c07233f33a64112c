#include "loop_state.hpp"

#include <fcntl.h>

#include "files.hpp"
#include "log.hpp"
#include "os.hpp"
#include "text.hpp"

namespace vaultmere {

namespace {

std::string prefixOf(const std::string& folder) {
  std::string prefix = joinPath(folder, "");
  if (!prefix.ends_with('/')) prefix += '/';
  return prefix;
}

}  // namespace

LoopState::LoopState(const std::string& folder, SyncState state)
    : folder_(folder), prefix_(prefixOf(folder)), sync_state_(std::move(state)) {}

std::string LoopState::path(std::string_view name) const {
  std::string out;
  out.reserve(prefix_.size() + name.size());
  out += prefix_;
  out += name;
  return out;
}

void LoopState::changeFolder(const std::string& folder) {
  folder_ = folder;
  prefix_ = prefixOf(folder);
  pending_.clear();
  uploaded_.clear();
  backed_up_.clear();
  last_line_.clear();
  // What the service holds is about names, not folders: a newer copy there is
  // as newer for the new folder's file of that name.
}

bool LoopState::seenStable(const std::string& name, const FileStat& seen) {
  auto [it, added] = pending_.try_emplace(name, seen);
  if (added) return false;
  if (it->second == seen) return true;
  it->second = seen;
  return false;
}

bool LoopState::uploadedAs(const std::string& name, const std::string& sha) const {
  auto it = uploaded_.find(name);
  return it != uploaded_.end() && it->second == sha;
}

std::string LoopState::lastSynced(const std::string& name) const {
  return sync_state_.Get(name).value_or("");
}

void LoopState::noteEvaluated(std::set<std::string> listed, std::set<std::string> newer) {
  listed_ = std::move(listed);
  held_back_ = std::move(newer);
}

bool LoopState::serviceHasSeen(const std::string& name, const std::string& sha) const {
  // A digest from the service's manifest may be spelled in upper case.
  if (!equalFoldAscii(sha, lastSynced(name))) return false;
  return !listed_ || listed_->contains(name);
}

bool LoopState::backedUpAs(const std::string& name, const std::string& sha) const {
  auto it = backed_up_.find(name);
  return it != backed_up_.end() && it->second == sha;
}

void LoopState::recordUploaded(const std::string& name, const std::string& sha) {
  uploaded_[name] = sha;
  held_back_.erase(name);
  recordSynced(name, sha);
}

void LoopState::recordPulled(const std::string& name, const std::string& written_sha,
                             const std::string& service_sha) {
  if (auto info = fileStatusAt(AT_FDCWD, path(name))) {
    pending_[name] = FileStat{info->mtime_ns, info->size};
  }
  // The scan compares with its own lower-case hash of the file: the
  // service's spelling of the digest here would send the file straight back.
  uploaded_[name] = written_sha;
  held_back_.erase(name);
  recordSynced(name, service_sha);
}

void LoopState::recordSynced(const std::string& name, const std::string& sha) {
  sync_state_.set(name, sha);
  if (auto st = sync_state_.save(); !st) {
    logLine("Could not persist sync state for " + name + ": " + st.error().message());
  }
}

void LoopState::logOnce(const std::string& key, const std::string& line) {
  auto& last = last_line_[key];
  if (last == line) return;
  last = line;
  logLine(line);
}

SyncState loadSyncStateOrEmpty() {
  auto path = SyncStatePath();
  return LoadSyncState(path ? *path : "");
}

}  // namespace vaultmere
