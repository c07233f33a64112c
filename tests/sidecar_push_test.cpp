// The map-sidecar push end to end: a real saves folder, the push worker and
// the stand-in service over real HTTP.
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "crypto.hpp"
#include "sync_state.hpp"
#include "watcher_fixture.hpp"

namespace vaultmere::testing {
namespace {

// SidecarPushTest adds two helpers to WatcherFixture: where the state file lives and which
// requests were sidecar uploads.
class SidecarPushTest : public WatcherFixture {
 protected:
  // The state file path under the fixture's HOME.
  std::string statePath() const { return home_ + "/.config/vaultmere-agent/sync_state.json"; }

  // Keeps only PUT requests from everything the service has seen, since snapshots go by POST and
  // sidecars by PUT.
  std::vector<devserver::SeenRequest> sidecarUploads() const {
    std::vector<devserver::SeenRequest> out;
    for (auto& r : server_->requests()) {
      if (r.method == "PUT") out.push_back(r);
    }
    return out;
  }
};

// The files of a sidecar request, one "name sha=<ok|bad> data" entry each.
std::string renderFiles(const std::string& body) {
  // Parsing without exceptions returns a discarded value on bad text, hence the check; at() throws
  // if an entry lacks a member, failing the test. Each entry's sha is checked against its decoded
  // bytes, and undecodable base64 shows as "<bad base64>".
  const auto v = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return "<bad json>";
  const auto files = v.find("files");
  if (files == v.end() || !files->is_array()) return "<no files>";
  std::string out;
  for (const auto& f : *files) {
    const auto name = f.at("filename").get<std::string>();
    const auto data = base64Decode(f.at("raw_base64").get<std::string>());
    const bool sha_ok = data && f.at("sha256").get<std::string>() == sha256Hex(*data);
    out += name + " sha=" + (sha_ok ? "ok " : "bad ") + data.value_or("<bad base64>") + "; ";
  }
  return out;
}

// The snapshot reply names the character "Sir Hero", and the sidecar PUT must use that name,
// percent-encoded, rather than the file's stem.
TEST_F(SidecarPushTest, AcceptedCharacterUploadIsFollowedByOneRequestWithOnlyItsChangedMaps) {
  // The service knows the character under a name of its own.
  server_->addFault({.method = "POST",
                     .path_prefix = "/api/v1/snapshots",
                     .status = 200,
                     .body = R"({"status":"stored","character":{"name":"Sir Hero","level":9}})"});
  writeFile(save("Hero.d2s"), makeCharacter(64));
  writeFile(save("Hero.map"), "map");
  writeFile(save("Hero.ma1"), "ma1");
  writeFile(save("Hero.MAP"), "MAP");
  // Hero.ma0 matches the hash already recorded, so it is not sent.
  writeFile(save("Hero.ma0"), "synced already");
  // Not this character's sidecars, or no sidecars at all.
  writeFile(save("hero.map"), "other case");
  writeFile(save("Hero.d2s.map"), "double extension");
  writeFile(save("Hero.mapx"), "longer extension");
  writeFile(save("Other.map"), "other character");
  // Unreadable as a map: left out, and the agent must not hang on them.
  ASSERT_EQ(::mkfifo(save("Hero.ma2").c_str(), 0644), 0);
  ASSERT_TRUE(std::filesystem::create_directory(save("Hero.ma3")));
  // Recorded in upper case: the same digest.
  std::string recorded = sha256Hex("synced already");
  for (char& c : recorded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::filesystem::create_directories(std::filesystem::path(statePath()).parent_path());
  writeFile(statePath(), encodeSyncState({{"Hero.ma0", recorded}}));

  // Uses the push workers rather than a bare watcher, so sidecar uploads run after accepted
  // snapshots.
  Workers& w = workers();
  scan(w);
  scan(w);
  ASSERT_EQ(uploads().size(), 1u);
  auto sent = sidecarUploads();
  ASSERT_EQ(sent.size(), 1u);
  // The space in "Sir Hero" is encoded as %20 in the path.
  EXPECT_EQ(sent[0].path, "/api/v1/characters/Sir%20Hero/sidecars");
  // Only the character's exact stem with .map or .maN extensions is sent; the order has "Hero.MAP"
  // before the lowercase names.
  EXPECT_EQ(renderFiles(sent[0].body),
            "Hero.MAP sha=ok MAP; Hero.ma1 sha=ok ma1; Hero.map sha=ok map; ");
  EXPECT_EQ(jsonStringMember(sent[0].body, "source_machine"), w.machine);
  EXPECT_EQ(log_.count("Hero: synced 3 map sidecar(s)"), 1);

  // What went through is remembered as synced, on disk too.
  const SyncState state = LoadSyncState(statePath());
  EXPECT_EQ(state.Get("Hero.map"), std::optional<std::string>(sha256Hex("map")));
  EXPECT_EQ(state.Get("Hero.ma1"), std::optional<std::string>(sha256Hex("ma1")));

  // The next accepted upload sends only what changed since.
  writeFile(save("Hero.map"), "map, explored further");
  writeFile(save("Hero.d2s"), makeCharacter(72));
  scan(w);
  scan(w);
  ASSERT_EQ(uploads().size(), 2u);
  sent = sidecarUploads();
  ASSERT_EQ(sent.size(), 2u);
  // The second request carries the changed map alone.
  EXPECT_EQ(renderFiles(sent[1].body), "Hero.map sha=ok map, explored further; ");
  EXPECT_EQ(log_.count("Hero: synced 1 map sidecar(s)"), 1);
}

TEST_F(SidecarPushTest, FailureIsLoggedOnceAndRetriedAtTheStartOfEachScanUntilItGoesThrough) {
  struct Case {
    const char* name;
    devserver::Fault fault;
    std::string line;
  };
  // The 409 body's "\n" decodes to a newline, which the log line shows as backslash and n; the
  // broken reply stops after 2 of its 15 bytes, leaving the 13 the message counts.
  const Case cases[] = {
      {"refused",
       {.method = "PUT",
        .path_prefix = "/api/v1/characters/",
        .status = 409,
        .body = "{\"error\":\"quota\\nfull\",\"filename\":\"Hero.map\"}"},
       "Hero: map sidecar upload rejected \u2014 HTTP 409 - quota\\nfull; will retry"},
      {"reply broken off",
       {.method = "PUT",
        .path_prefix = "/api/v1/characters/",
        .status = 200,
        .body = R"({"status":"ok"})",
        .truncate_after = 2},
       "Hero: map sidecar upload failed (failed to read sidecar response body: transfer closed "
       "with 13 bytes remaining to read); will retry"},
  };
  // Each case starts over: no faults or requests, no workers, no state file.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_->clearFaults();
    server_->clearRequests();
    workers_.reset();
    std::filesystem::remove(statePath());
    server_->addFault(tc.fault);
    writeFile(save("Hero.d2s"), makeCharacter(64));
    writeFile(save("Hero.map"), "map");
    Workers& w = workers();

    // Scan 1 records, scan 2 uploads the save and its map fails, scans 3 and 4 retry only the map:
    // one snapshot, three PUTs, one logged failure.
    scan(w);
    scan(w);  // uploads the save; its maps fail
    scan(w);  // the save is already uploaded; only the maps are retried
    scan(w);
    EXPECT_EQ(uploads().size(), 1u);
    EXPECT_EQ(sidecarUploads().size(), 3u);
    EXPECT_EQ(log_.count(tc.line), 1) << ::testing::PrintToString(log_.lines());
    // A failed sidecar is not recorded, which is what makes the next scan retry it.
    EXPECT_FALSE(LoadSyncState(statePath()).Get("Hero.map").has_value());

    server_->clearFaults();
    // With the fault cleared the fourth PUT goes through and its hash is recorded.
    scan(w);
    EXPECT_EQ(sidecarUploads().size(), 4u);
    EXPECT_EQ(LoadSyncState(statePath()).Get("Hero.map"),
              std::optional<std::string>(sha256Hex("map")));
    // Through: no more retries.
    scan(w);
    EXPECT_EQ(sidecarUploads().size(), 4u);
  }
  // Each of the two cases ends with one success line.
  EXPECT_EQ(log_.count("Hero: synced 1 map sidecar(s)"), 2);
}

// In each case the save is uploaded once but no sidecar request follows: map sync switched off, a
// stash that has no maps, or a character with no map file.
TEST_F(SidecarPushTest, NothingIsSentWithoutAnAcceptedCharacterAndMapSyncOnAndAChangedMap) {
  struct Case {
    const char* name;
    std::optional<bool> map_sync;
    std::string save_name;
    std::string save;
    std::string map_name;  // empty: no map file
  };
  const Case cases[] = {
      {"map sync off", false, "Hero.d2s", makeCharacter(64), "Hero.map"},
      {"a shared stash has no maps", true, "Stash.d2i", makeStash({64}), "Stash.map"},
      {"a character without maps", std::nullopt, "Hero.d2s", makeCharacter(64), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    workers_.reset();
    std::filesystem::remove_all(saves_);
    std::filesystem::create_directory(saves_);
    // SyncMapFiles is optional; the unset case also has no map file.
    config_->SyncMapFiles = tc.map_sync;
    writeFile(save(tc.save_name), tc.save);
    if (!tc.map_name.empty()) writeFile(save(tc.map_name), "map");
    // The service keeps requests across cases, so the count is taken relative to this case's
    // start.
    const std::size_t before = uploads().size();
    Workers& w = workers();
    scan(w);
    scan(w);
    scan(w);
    EXPECT_EQ(uploads().size(), before + 1);
    EXPECT_TRUE(sidecarUploads().empty());
    EXPECT_FALSE(log_.contains("map sidecar")) << ::testing::PrintToString(log_.lines());
  }
}

}  // namespace
}  // namespace vaultmere::testing
