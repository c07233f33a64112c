#include "pull.hpp"

#include "saves.hpp"
#include "sync.hpp"
#include "text.hpp"

namespace vaultmere {

SameFileNames::SameFileNames(const LocalView& local) : ignores_case_(local.ignores_case) {
  // A local file that the listed name reaches only without regard to case
  // would be read as one file and recorded under another.
  if (ignores_case_) {
    for (const std::string& n : local.names) local_by_key_.emplace(asciiLower(n), n);
  }
}

std::string SameFileNames::key(const std::string& name) const {
  return ignores_case_ ? asciiLower(name) : name;
}

void SameFileNames::list(const std::string& name) { ++listings_[key(name)]; }

std::optional<std::string> SameFileNames::whyLeftAlone(const std::string& name) const {
  const std::string k = key(name);
  if (auto it = listings_.find(k); it != listings_.end() && it->second > 1) {
    return "Ignoring " + displayText(name) + ": the server lists it more than once";
  }
  if (auto twin = local_by_key_.find(k); twin != local_by_key_.end() && twin->second != name) {
    return "Ignoring " + displayText(name) + ": the saves folder holds " +
           displayText(twin->second) + ", the same file in another letter case";
  }
  return std::nullopt;
}

namespace {

// A count with its thousands grouped: 19980 -> "19,980".
std::string groupedCount(std::size_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, ",");
  return digits;
}

}  // namespace

SyncDecision decide(const std::optional<std::string>& local, const std::string& server,
                    const std::string& last_sync) {
  if (local) {
    if (*local == server) return DecisionInSync;
    if (*local == last_sync) return DecisionServerNewer;
    if (server == last_sync) return DecisionLocalNewer;
    return DecisionConflict;
  }
  return server == last_sync ? DecisionInSync : DecisionLocalMissing;
}

bool sidecarsDiffer(const std::string& name, const ManifestEntry& entry, const LocalView& local) {
  if (entry.SidecarsDownloadPath.empty() || entry.Sidecars.empty()) return false;
  if (saveKind(name) != SaveKind::character) return false;
  const std::string base = sidecarBase(name);
  for (const SidecarMeta& meta : entry.Sidecars) {
    auto [sidecar, ok] = sanitizeSidecarFilename(meta.Filename, base);
    if (!ok) continue;
    const auto sha = local.sha(sidecar);
    if (!sha || !equalFoldAscii(*sha, meta.SHA256)) return true;
  }
  return false;
}

namespace {

// A map file that already holds the service's copy while its record says
// otherwise (a pull killed between the write and the record, or a file
// copied in by hand) takes the service's digest: left stale, the next
// change on the service would pass for a change made here, kept and pushed
// back over the newer copy.
void adoptMatchingSidecars(const std::string& name, const ManifestEntry& entry,
                           const LocalView& local,
                           const std::map<std::string, std::string>& last_sync,
                           std::map<std::string, std::string>& adopted) {
  if (entry.Sidecars.empty() || saveKind(name) != SaveKind::character) return;
  const std::string base = sidecarBase(name);
  for (const SidecarMeta& meta : entry.Sidecars) {
    auto [sidecar, ok] = sanitizeSidecarFilename(meta.Filename, base);
    if (!ok || adopted.contains(sidecar)) continue;
    const auto sha = local.sha(sidecar);
    if (!sha || !equalFoldAscii(*sha, meta.SHA256)) continue;
    const auto record = last_sync.find(sidecar);
    if (record != last_sync.end() && equalFoldAscii(record->second, meta.SHA256)) continue;
    adopted[sidecar] = meta.SHA256;
  }
}

}  // namespace

Evaluation evaluateManifest(const Manifest& manifest, const LocalView& local,
                            const std::map<std::string, std::string>& last_sync, bool map_sync) {
  Evaluation out;

  // Entries in visiting order, and how often each file is listed: a file
  // listed twice has no one right content, so neither listing may act on it.
  std::vector<const ManifestEntry*> entries;
  for (const auto& e : manifest.Characters) entries.push_back(&e);
  for (const auto& e : manifest.SharedStashes) entries.push_back(&e);
  SameFileNames same_file(local);
  for (const ManifestEntry* e : entries) {
    if (sanitizeFilename(e->Filename).second) same_file.list(e->Filename);
  }

  for (const ManifestEntry* e : entries) {
    auto [name, ok] = sanitizeFilename(e->Filename);
    if (!ok) {
      out.notices.push_back({"__reject__" + e->Filename,
                             "Ignoring unsafe filename from server: " + displayText(e->Filename)});
      continue;
    }
    out.listed.insert(name);
    if (auto why = same_file.whyLeftAlone(name)) {
      out.left_alone.insert(name);
      out.notices.push_back({"__reject__" + name, std::move(*why)});
      continue;
    }

    if (map_sync) adoptMatchingSidecars(name, *e, local, last_sync, out.adopted);

    const std::optional<std::string> l = local.sha(name);
    const auto record = last_sync.find(name);
    const std::string p = record == last_sync.end() ? "" : record->second;
    const std::string& s = e->SHA256;
    switch (decide(l, s, p)) {
      case DecisionServerNewer:
      case DecisionLocalMissing:
        out.candidates.push_back({*e, DecisionServerNewer, name, l});
        break;
      case DecisionConflict:
        out.candidates.push_back({*e, DecisionConflict, name, l});
        break;
      case DecisionLocalNewer:
      case DecisionSidecarsOnly:
        break;
      case DecisionInSync:
        if (l && p != s) out.adopted[name] = s;
        if (map_sync && sidecarsDiffer(name, *e, local)) {
          out.candidates.push_back({*e, DecisionSidecarsOnly, name, l});
        }
        break;
    }
  }
  return out;
}

MapFilePlan planMapFiles(const std::string& name, const ManifestEntry& entry,
                         const LocalView& local,
                         const std::map<std::string, std::string>& last_sync) {
  MapFilePlan plan;
  if (saveKind(name) != SaveKind::character) return plan;
  const std::string base = sidecarBase(name);

  // Each name once, at its first listing: a service that repeats one name
  // thousands of times must not have it read as often. The letter-case twins
  // are counted over these distinct names.
  std::vector<const SidecarMeta*> first_listings;
  std::set<std::string> seen;
  SameFileNames same_file(local);
  for (const SidecarMeta& m : entry.Sidecars) {
    if (!sanitizeSidecarFilename(m.Filename, base).second) {
      plan.unsafe.push_back(m.Filename);
      continue;
    }
    if (!seen.insert(m.Filename).second) continue;
    first_listings.push_back(&m);
    same_file.list(m.Filename);
  }

  for (const SidecarMeta* m : first_listings) {
    const std::string& s = m->Filename;
    if (auto why = same_file.whyLeftAlone(s)) {
      plan.left_alone.push_back({s, std::move(*why)});
      continue;
    }
    std::optional<std::string> l = local.sha(s);
    if (l && equalFoldAscii(*l, m->SHA256)) continue;
    const auto record = last_sync.find(s);
    const bool recorded = record != last_sync.end() && !record->second.empty();
    if (l && recorded && !equalFoldAscii(*l, record->second)) {
      // The service has not seen this content: replacing it would lose the
      // change, and recording the service's digest would keep it from ever
      // going up.
      plan.changed_here.push_back(s);
      continue;
    }
    plan.wanted[s] = {m->SHA256, std::move(l)};
  }
  return plan;
}

std::string candidateNames(const std::vector<candidate>& candidates) {
  std::string out;
  for (const candidate& c : candidates) {
    if (!out.empty()) out += ", ";
    out += c.filename;
  }
  return out;
}

std::string confirmationNames(const std::vector<candidate>& candidates) {
  // A dialog taller than the screen hides its own buttons, and one given
  // every name of a huge list cannot even start (the argument list is too
  // long for the script runner).
  constexpr std::size_t kMaxNames = 20;
  constexpr std::size_t kMaxBytes = 1000;
  std::string out;
  std::size_t shown = 0;
  for (const candidate& c : candidates) {
    if (shown == kMaxNames) break;
    if (shown > 0 && out.size() + 2 + c.filename.size() > kMaxBytes) break;
    if (shown > 0) out += ", ";
    out += c.filename;
    ++shown;
  }
  if (shown < candidates.size()) {
    out += ", \u2026 and " + groupedCount(candidates.size() - shown) + " more";
  }
  return out;
}

int newerCount(const std::vector<candidate>& candidates) {
  int n = 0;
  for (const candidate& c : candidates) n += c.decision != DecisionSidecarsOnly;
  return n;
}

}  // namespace vaultmere
