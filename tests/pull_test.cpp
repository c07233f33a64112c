// The pull evaluation as a pure function: manifest x local digests x sync
// state -> candidates, listed names, adoptions and refused names.
#include "pull.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace vaultmere {
namespace {

// A, B and C are distinct 64-character digests, the length of a hex SHA-256, each one letter
// repeated, so the four-character prefix that render prints is enough to tell them apart.
const std::string A(64, 'a');
const std::string B(64, 'b');
const std::string C(64, 'c');
// A_UPPER differs from A only in letter case. In decide and the save rows it counts as a different
// digest, while sidecar and map-file comparisons treat it as equal.
const std::string A_UPPER(64, 'A');

// entry derives the download path from the name, so "Hero.d2s" gets "/dl/Hero.d2s". Sidecars stay
// empty unless a test sets them.
ManifestEntry entry(const std::string& name, const std::string& sha) {
  ManifestEntry e;
  e.Filename = name;
  e.SHA256 = sha;
  e.DownloadPath = "/dl/" + name;
  return e;
}

// view turns a name-to-digest map into a LocalView. A name absent from the map reads as no file
// there (nullopt), and ignores_case stands for a folder that does not tell letter case apart.
LocalView view(const std::map<std::string, std::string>& files, bool ignores_case = false) {
  LocalView v;
  // The lambda captures the map by value, because many callers pass a temporary that is gone
  // before evaluateManifest or planMapFiles calls sha.
  v.sha = [files](const std::string& name) -> std::optional<std::string> {
    auto it = files.find(name);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
  v.ignores_case = ignores_case;
  // names comes from a std::map, so it is in sorted byte order, not insertion order.
  for (const auto& [name, sha] : files) v.names.push_back(name);
  return v;
}

// Only the three decisions a candidate carries in these tests get a label. Any other decision
// reaching a candidate renders as "?", so the string comparison fails and shows it.
const char* decisionName(SyncDecision d) {
  switch (d) {
    case DecisionServerNewer:
      return "pull";
    case DecisionConflict:
      return "conflict";
    case DecisionSidecarsOnly:
      return "sidecars";
    default:
      return "?";
  }
}

// "Hero.d2s:pull Stash.d2i:conflict | adopt Hero.d2s=aaaa… | listed Hero.d2s,Stash.d2i"
std::string render(const Evaluation& ev) {
  // Each candidate is followed by a space, so an evaluation with no candidates starts with "|
  // adopt". The expected strings depend on this exact layout.
  std::string out;
  for (const candidate& c : ev.candidates) out += c.filename + ":" + decisionName(c.decision) + " ";
  out += "| adopt";
  // Only the first four characters of an adopted digest are kept, so an adopted A prints as
  // "aaaa".
  for (const auto& [name, sha] : ev.adopted) out += " " + name + "=" + sha.substr(0, 4);
  out += " | listed";
  for (const auto& name : ev.listed) out += " " + name;
  return out;
}

// decide(local, server, record): nullopt local means no file here, and an empty record means never
// recorded. For example, A, B, A means only the server moved away from the record, so the result
// is ServerNewer. B, A, A means only the local copy moved, so the result is LocalNewer.
TEST(Decide, FirstRowThatHoldsWins) {
  struct Case {
    const char* name;
    std::optional<std::string> local;
    std::string server, record;
    SyncDecision want;
  };
  // When local equals server, the record is ignored. Digests compare with letter case: an
  // upper-case record of the local digest does not match it, so A, B, A_UPPER is a conflict.
  const Case cases[] = {
      {"all equal", A, A, A, DecisionInSync},
      {"local equals server, no record", A, A, "", DecisionInSync},
      {"local equals server, other record", A, A, B, DecisionInSync},
      {"only the server changed", A, B, A, DecisionServerNewer},
      {"only the local copy changed", B, A, A, DecisionLocalNewer},
      {"both changed", B, C, A, DecisionConflict},
      {"no record, they differ", A, B, "", DecisionConflict},
      {"missing, server is the record", std::nullopt, A, A, DecisionInSync},
      {"missing, server changed", std::nullopt, B, A, DecisionLocalMissing},
      {"missing, no record", std::nullopt, A, "", DecisionLocalMissing},
      {"letter case counts", A, A_UPPER, "", DecisionConflict},
      {"upper-case record of the local digest", A, B, A_UPPER, DecisionConflict},
  };
  // Every row shares one EXPECT, so SCOPED_TRACE names the failing row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide(c.local, c.server, c.record), c.want);
  }
}

// A single character entry runs through the whole evaluation with map sync on. In sync with a
// record that is missing or stale adopts the local digest. LocalNewer yields no candidate at all.
// A missing file that the server still holds at the recorded digest yields neither a candidate nor
// an adoption.
TEST(EvaluateManifest, DecisionsAndAdoptions) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> local;
    std::string server;
    std::map<std::string, std::string> record;
    std::string want;
  };
  // Hero.d2s is listed in every row, even when nothing is pulled or adopted.
  const Case cases[] = {
      {"all equal: nothing", {{"Hero.d2s", A}}, A, {{"Hero.d2s", A}}, "| adopt | listed Hero.d2s"},
      {"local equals server, no record: adopted",
       {{"Hero.d2s", A}},
       A,
       {},
       "| adopt Hero.d2s=aaaa | listed Hero.d2s"},
      {"local equals server, stale record: adopted",
       {{"Hero.d2s", A}},
       A,
       {{"Hero.d2s", B}},
       "| adopt Hero.d2s=aaaa | listed Hero.d2s"},
      {"server newer",
       {{"Hero.d2s", A}},
       B,
       {{"Hero.d2s", A}},
       "Hero.d2s:pull | adopt | listed Hero.d2s"},
      {"local newer: the scan's job",
       {{"Hero.d2s", B}},
       A,
       {{"Hero.d2s", A}},
       "| adopt | listed Hero.d2s"},
      {"both changed",
       {{"Hero.d2s", B}},
       C,
       {{"Hero.d2s", A}},
       "Hero.d2s:conflict | adopt | listed Hero.d2s"},
      {"no record, differ",
       {{"Hero.d2s", B}},
       C,
       {},
       "Hero.d2s:conflict | adopt | listed Hero.d2s"},
      {"missing, server is the record: nothing recorded",
       {},
       A,
       {{"Hero.d2s", A}},
       "| adopt | listed Hero.d2s"},
      {"missing, no record: pulled", {}, A, {}, "Hero.d2s:pull | adopt | listed Hero.d2s"},
      {"missing, server changed: pulled",
       {},
       B,
       {{"Hero.d2s", A}},
       "Hero.d2s:pull | adopt | listed Hero.d2s"},
      {"upper-case server digest differs",
       {{"Hero.d2s", A}},
       A_UPPER,
       {},
       "Hero.d2s:conflict | adopt | listed Hero.d2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    m.Characters.push_back(entry("Hero.d2s", c.server));
    // The trailing true turns map sync on. The record goes in as given, so rows with an empty map
    // have no recorded digest.
    EXPECT_EQ(render(evaluateManifest(m, view(c.local), c.record, true)), c.want);
  }
}

// The save is in sync here: local A, server A and record A. A SidecarsOnly candidate appears when
// Hero.map is missing locally or differs from its listed digest. Other.map and ../x.map never show
// in the result.
TEST(EvaluateManifest, SidecarsOnlyWhenTheSaveIsInSyncAndMapSyncIsOn) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> local;
    std::string listed_sidecar_sha;
    bool map_sync;
    std::string want;
  };
  // save_only lacks Hero.map, while same holds it at C, so each row's listed digest is compared
  // against nothing or against C.
  const std::map<std::string, std::string> save_only = {{"Hero.d2s", A}};
  const std::map<std::string, std::string> same = {{"Hero.d2s", A}, {"Hero.map", C}};
  // An equal sidecar is adopted under the listed digest, so an upper-case listing records "CCCC"
  // even though the local copy is lower case. With map sync off, sidecars yield neither candidates
  // nor adoptions.
  const Case cases[] = {
      {"sidecar missing", save_only, C, true, "Hero.d2s:sidecars | adopt | listed Hero.d2s"},
      {"sidecar missing, map sync off", save_only, C, false, "| adopt | listed Hero.d2s"},
      {"sidecar equal, never recorded: adopted", same, C, true,
       "| adopt Hero.map=cccc | listed Hero.d2s"},
      {"sidecar equal but for case: adopted as listed", same, std::string(64, 'C'), true,
       "| adopt Hero.map=CCCC | listed Hero.d2s"},
      {"sidecar equal, map sync off: not adopted", same, C, false, "| adopt | listed Hero.d2s"},
      {"sidecar differs", same, B, true, "Hero.d2s:sidecars | adopt | listed Hero.d2s"},
      {"save missing, in sync by record",
       {{"Hero.map", C}},
       B,
       true,
       "Hero.d2s:sidecars | adopt | listed Hero.d2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    ManifestEntry e = entry("Hero.d2s", A);
    e.SidecarsDownloadPath = "/sc/Hero";
    // Only Hero.map belongs to this save. The other two names stay out of candidates and adoptions
    // in every row.
    e.Sidecars = {{"Hero.map", c.listed_sidecar_sha, 3}, {"Other.map", B, 3}, {"../x.map", B, 3}};
    m.Characters.push_back(e);
    // The record holds the save at A, the server's digest. That is what makes the "save missing"
    // row count as in sync, so its sidecar can still come down.
    EXPECT_EQ(render(evaluateManifest(m, view(c.local), {{"Hero.d2s", A}}, c.map_sync)), c.want);
  }
}

// A pull killed after it wrote a map file but before it recorded it leaves
// the file equal to the service's copy and the record naming the one before.
// Adopting the service's digest is what lets the next change on the service
// come down instead of passing for a change made here.
TEST(EvaluateManifest, AMapFileWrittenButNotRecordedIsAdopted) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> record;
    std::string want;
  };
  const Case cases[] = {
      {"record stale",
       {{"Hero.d2s", A}, {"Hero.map", B}},
       "| adopt Hero.map=cccc | listed Hero.d2s"},
      {"record missing", {{"Hero.d2s", A}}, "| adopt Hero.map=cccc | listed Hero.d2s"},
      {"record current", {{"Hero.d2s", A}, {"Hero.map", C}}, "| adopt | listed Hero.d2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    ManifestEntry e = entry("Hero.d2s", A);
    e.SidecarsDownloadPath = "/sc/Hero";
    e.Sidecars = {{"Hero.map", C, 3}};
    m.Characters.push_back(e);
    const auto local = view({{"Hero.d2s", A}, {"Hero.map", C}});
    const Evaluation ev = evaluateManifest(m, local, c.record, true);
    EXPECT_EQ(render(ev), c.want);

    // The service's next copy of the map: with the adoption recorded it is
    // wanted; with the stale record it would have been kept as a local change.
    std::map<std::string, std::string> after = c.record;
    // Adoptions are merged into the record as a caller would store them. In the stale case this
    // replaces Hero.map=B with C, matching the local file.
    for (const auto& [name, sha] : ev.adopted) after[name] = sha;
    // e is a per-iteration copy, so relisting the map at A affects only this plan. Local C then
    // equals the record, so planMapFiles wants A rather than keeping C as changed here.
    e.Sidecars = {{"Hero.map", A, 3}};
    const MapFilePlan plan = planMapFiles("Hero.d2s", e, local, after);
    EXPECT_TRUE(plan.changed_here.empty());
    EXPECT_TRUE(plan.wanted.contains("Hero.map"));
  }
}

TEST(EvaluateManifest, RefusedNamesAreLeftAloneAndLoggedOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> characters;
    std::vector<std::string> stashes;
    std::map<std::string, std::string> local;
    bool ignores_case;
    std::string want;
    std::vector<std::string> notices;
  };
  const Case cases[] = {
      {"unsafe names",
       {"../Hero.d2s", ".Hero.d2s", "con.d2s", "CON.d2i", "Hero.txt", "Hero.d2s"},
       {},
       {},
       false,
       "Hero.d2s:pull | adopt | listed Hero.d2s",
       {"__reject__../Hero.d2s Ignoring unsafe filename from server: ../Hero.d2s",
        "__reject__.Hero.d2s Ignoring unsafe filename from server: .Hero.d2s",
        "__reject__con.d2s Ignoring unsafe filename from server: con.d2s",
        "__reject__CON.d2i Ignoring unsafe filename from server: CON.d2i",
        "__reject__Hero.txt Ignoring unsafe filename from server: Hero.txt"}},
      {"characters before stashes",
       {"Zed.d2s"},
       {"Alpha.d2i"},
       {},
       false,
       "Zed.d2s:pull Alpha.d2i:pull | adopt | listed Alpha.d2i Zed.d2s",
       {}},
      {"listed twice, in both lists",
       {"Hero.d2s", "Other.d2s"},
       {"Hero.d2s"},
       {},
       false,
       "Other.d2s:pull | adopt | listed Hero.d2s Other.d2s",
       {"__reject__Hero.d2s Ignoring Hero.d2s: the server lists it more than once",
        "__reject__Hero.d2s Ignoring Hero.d2s: the server lists it more than once"}},
      {"case twins are distinct where the folder tells case apart",
       {"HERO.D2S", "Hero.d2s"},
       {},
       {{"Hero.d2s", A}},
       false,
       "HERO.D2S:pull Hero.d2s:conflict | adopt | listed HERO.D2S Hero.d2s",
       {}},
      {"listed case twins where the folder ignores case",
       {"HERO.D2S", "Hero.d2s"},
       {},
       {},
       true,
       "| adopt | listed HERO.D2S Hero.d2s",
       {"__reject__HERO.D2S Ignoring HERO.D2S: the server lists it more than once",
        "__reject__Hero.d2s Ignoring Hero.d2s: the server lists it more than once"}},
      {"a local case twin where the folder ignores case",
       {"HERO.D2S"},
       {},
       {{"Hero.d2s", A}},
       true,
       "| adopt | listed HERO.D2S",
       {"__reject__HERO.D2S Ignoring HERO.D2S: the saves folder holds Hero.d2s, the same file in "
        "another letter case"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m;
    // Every entry is listed at C, so a name with no local file and no record becomes a pull.
    for (const auto& n : c.characters) m.Characters.push_back(entry(n, C));
    for (const auto& n : c.stashes) m.SharedStashes.push_back(entry(n, C));
    // The record is empty, so a local file whose digest differs from C is a conflict, as
    // HERO.D2S's twin Hero.d2s shows.
    Evaluation ev = evaluateManifest(m, view(c.local, c.ignores_case), {}, true);
    EXPECT_EQ(render(ev), c.want);
    std::vector<std::string> notices;
    // key and line are joined so the whole sequence compares at once. Order follows emission, and
    // a name listed twice gets both of its notices.
    for (const auto& n : ev.notices) notices.push_back(n.key + " " + n.line);
    EXPECT_EQ(notices, c.notices);
  }
}

// "pull Hero.map=cccc/aaaa | keep Hero.ma0 | unsafe ../x.map | <left-alone lines>";
// a pulled name shows the listed digest and the local one ("-" for no file).
std::string render(const MapFilePlan& plan) {
  // Wanted names come out in the plan's own order. The expected strings show Hero.MAP before
  // Hero.map, byte order.
  std::string out = "pull";
  for (const auto& [name, w] : plan.wanted) {
    // seen is the local digest of the map file, or absent when there is no file. So "cccc/-" means
    // listed at C with nothing here.
    out += " " + name + "=" + w.sha.substr(0, 4) + "/" + (w.seen ? w.seen->substr(0, 4) : "-");
  }
  out += " | keep";
  for (const auto& name : plan.changed_here) out += " " + name;
  out += " | unsafe";
  for (const auto& name : plan.unsafe) out += " " + name;
  // Each left-alone notice gets its own "| key: line" section after the unsafe list.
  for (const auto& n : plan.left_alone) out += " | " + n.key + ": " + n.line;
  return out;
}

// A listed map is wanted when no file is here, when the local copy still matches the record, or
// when the record is empty. It is kept when the local copy left the record, whatever the service
// holds. Equality ignores letter case. In the "each map file" row: Hero.map is B against record A,
// so it is kept. Hero.ma0 is A against A, so it is pulled. Hero.ma1 already equals its listing.
TEST(PlanMapFiles, ChangesMadeHereAreKeptAndTwinsLeftAlone) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> listed;  // name, the service's digest
    std::map<std::string, std::string> local;
    std::map<std::string, std::string> record;
    bool ignores_case;
    std::string want;
  };
  const Case cases[] = {
      {"equal but for letter case",
       {{"Hero.map", A_UPPER}},
       {{"Hero.map", A}},
       {},
       false,
       "pull | keep | unsafe"},
      {"missing here",
       {{"Hero.map", C}},
       {},
       {{"Hero.map", A}},
       false,
       "pull Hero.map=cccc/- | keep | unsafe"},
      {"unchanged here since the last sync (recorded in upper case)",
       {{"Hero.map", C}},
       {{"Hero.map", A}},
       {{"Hero.map", A_UPPER}},
       false,
       "pull Hero.map=cccc/aaaa | keep | unsafe"},
      {"changed here only",
       {{"Hero.map", A}},
       {{"Hero.map", B}},
       {{"Hero.map", A}},
       false,
       "pull | keep Hero.map | unsafe"},
      {"changed here and on the service",
       {{"Hero.map", C}},
       {{"Hero.map", B}},
       {{"Hero.map", A}},
       false,
       "pull | keep Hero.map | unsafe"},
      {"never synced",
       {{"Hero.map", C}},
       {{"Hero.map", B}},
       {{"Hero.map", ""}},
       false,
       "pull Hero.map=cccc/bbbb | keep | unsafe"},
      {"each map file on its own",
       {{"Hero.map", C}, {"Hero.ma0", C}, {"Hero.ma1", A}},
       {{"Hero.map", B}, {"Hero.ma0", A}, {"Hero.ma1", A}},
       {{"Hero.map", A}, {"Hero.ma0", A}},
       false,
       "pull Hero.ma0=cccc/aaaa | keep Hero.map | unsafe"},
      {"unsafe names and other characters' maps",
       {{"../x.map", C}, {"Other.map", C}, {"hero.map", C}, {"Hero.d2s", C}, {"Hero.map", C}},
       {},
       {},
       false,
       "pull Hero.map=cccc/- | keep | unsafe ../x.map Other.map hero.map Hero.d2s"},
      {"listed again: the first listing counts, and is no twin",
       {{"Hero.map", C}, {"Hero.map", B}},
       {},
       {},
       true,
       "pull Hero.map=cccc/- | keep | unsafe"},
      {"listed case twins where the folder tells case apart",
       {{"Hero.map", C}, {"Hero.MAP", B}},
       {},
       {},
       false,
       "pull Hero.MAP=bbbb/- Hero.map=cccc/- | keep | unsafe"},
      {"listed case twins where the folder ignores case",
       {{"Hero.map", C}, {"Hero.MAP", B}, {"Hero.ma0", C}},
       {{"Hero.map", B}},
       {{"Hero.map", A}},
       true,
       "pull Hero.ma0=cccc/- | keep | unsafe"
       " | Hero.map: Ignoring Hero.map: the server lists it more than once"
       " | Hero.MAP: Ignoring Hero.MAP: the server lists it more than once"},
      {"a local case twin where the folder ignores case",
       {{"Hero.map", C}},
       {{"Hero.MAP", B}},
       {},
       true,
       "pull | keep | unsafe | Hero.map: Ignoring Hero.map: the saves folder holds Hero.MAP, the "
       "same file in another letter case"},
  };
  // Every sidecar is listed for the save "Hero.d2s". Only names built on its exact stem "Hero" are
  // accepted, so "hero.map" and "Other.map" land in unsafe.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestEntry e = entry("Hero.d2s", A);
    e.SidecarsDownloadPath = "/sc/Hero";
    for (const auto& [name, sha] : c.listed) e.Sidecars.push_back({name, sha, 3});
    EXPECT_EQ(render(planMapFiles("Hero.d2s", e, view(c.local, c.ignores_case), c.record)), c.want);
  }
  // A shared-stash entry yields an empty plan, even though Stash.map is listed and missing
  // locally.
  ManifestEntry stash = entry("Stash.d2i", A);
  stash.SidecarsDownloadPath = "/sc/Stash";
  stash.Sidecars = {{"Stash.map", C, 3}};
  EXPECT_EQ(render(planMapFiles("Stash.d2i", stash, view({}), {})), "pull | keep | unsafe");
}

// candidateNames joins filenames with ", " in vector order, and gives "" for none. newerCount
// returns 2 here: the conflict is not counted, while the pull and the sidecars-only candidate are.
TEST(CandidateNames, JoinedInOrderAndCounted) {
  std::vector<candidate> cs = {{entry("A.d2s", A), DecisionServerNewer, "A.d2s", std::nullopt},
                               {entry("B.d2i", A), DecisionSidecarsOnly, "B.d2i", std::nullopt},
                               {entry("C.d2s", A), DecisionConflict, "C.d2s", std::nullopt}};
  EXPECT_EQ(candidateNames(cs), "A.d2s, B.d2i, C.d2s");
  EXPECT_EQ(newerCount(cs), 2);
  EXPECT_EQ(candidateNames({}), "");
}

TEST(ConfirmationNames, AScreenfulThenHowManyMore) {
  // `count` candidates named by `name(i)`.
  const auto named = [](std::size_t count, const std::function<std::string(std::size_t)>& name) {
    std::vector<candidate> out;
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back({entry(name(i), A), DecisionServerNewer, name(i), std::nullopt});
    }
    return out;
  };
  const auto hero = [](std::size_t i) { return "H" + std::to_string(i) + ".d2s"; };
  // 196 letters and ".d2s": five with their separators pass 1,000 bytes.
  const auto longName = [](std::size_t i) { return std::string(196, 'a' + i) + ".d2s"; };
  std::string twenty;
  // The first twenty hero names joined with ", " are the prefix that every longer list shares.
  for (std::size_t i = 0; i < 20; ++i) twenty += (i > 0 ? ", " : "") + hero(i);
  const std::string four_long =
      longName(0) + ", " + longName(1) + ", " + longName(2) + ", " + longName(3);
  struct Case {
    const char* name;
    std::vector<candidate> candidates;
    std::string want;
  };
  // At most twenty names are shown, then ", … and N more". N gets thousands separators from 1,000
  // up: 20,000 names give 19,980, and 1,020 names give 1,000.
  const Case cases[] = {
      {"none", {}, ""},
      {"one", named(1, hero), "H0.d2s"},
      {"twenty, all shown", named(20, hero), twenty},
      {"one more than fits", named(21, hero), twenty + ", \u2026 and 1 more"},
      {"twenty thousand", named(20000, hero), twenty + ", \u2026 and 19,980 more"},
      {"999 more", named(1019, hero), twenty + ", \u2026 and 999 more"},
      {"1,000 more", named(1020, hero), twenty + ", \u2026 and 1,000 more"},
      {"long names stop at about 1,000 bytes", named(6, longName),
       four_long + ", \u2026 and 2 more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(confirmationNames(c.candidates), c.want);
  }
}

}  // namespace
}  // namespace vaultmere
