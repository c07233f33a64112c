// The push side against the stand-in service over real HTTP.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "crypto.hpp"
#include "test_tls.hpp"
#include "watcher_fixture.hpp"

namespace vaultmere::testing {
namespace {

// ScanTest adds one helper to WatcherFixture; the tests reach the fixture's members (reports_,
// log_, server_, config_, watcher_, saves_, home_, tmp_) directly.
class ScanTest : public WatcherFixture {
 protected:
  // Walks the recorded reports from newest to oldest and returns the most recent one that starts
  // with "status ", so "activity" reports after it are skipped; returns an empty string when no
  // status was reported.
  std::string lastStatus() const {
    auto all = reports_.all();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (it->starts_with("status ")) return *it;
    }
    return "";
  }
};

// Parses without exceptions, so a body that is not JSON, or JSON that is not an object, gives
// "<bad json>". A missing member gives "<absent>", a string comes back unquoted and any other
// value in its dump() form, which lets every check compare plain strings.
std::string member(const std::string& body, const std::string& name) {
  const auto v = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return "<bad json>";
  const auto m = v.find(name);
  if (m == v.end()) return "<absent>";
  if (m->is_string()) return m->get<std::string>();
  return m->dump();
}

// A save is only recorded by the scan that first sees it; the following scan finds it unchanged
// and sends it, and the accepted hash is then written to sync_state.json under the file name.
TEST_F(ScanTest, NewSaveIsUploadedByTheSecondScanNeverTheFirst) {
  const std::string hero = makeCharacter(64);
  writeFile(save("Hero.d2s"), hero);
  Watcher& w = watcher();

  scan(w);
  EXPECT_TRUE(uploads().empty());

  scan(w);
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  // Searches for the exact pair `"Hero.d2s": "<hex>"`, so both the key (the bare file name) and
  // the value (the SHA-256 hex of the uploaded bytes) are pinned.
  EXPECT_NE(readFileOrEmpty(home_ + "/.config/vaultmere-agent/sync_state.json")
                .find("\"Hero.d2s\": \"" + sha256Hex(hero) + "\""),
            std::string::npos);
  // The stand-in service reads the level from byte 43 of the save ('x' = 120).
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"Hero.d2s: stored (Hero lvl 120)"});
  // The success status names the file, and it is the last status of the scan.
  EXPECT_EQ(lastStatus(), "status 0 Synced Hero.d2s");

  // Stable and already uploaded: read and hashed again, but not sent again.
  scan(w);
  EXPECT_EQ(uploads().size(), 1u);
}

// Checks one upload's headers and JSON members; the mixed-case "Hero.D2S" shows that the extension
// check ignores case while the name travels as written.
TEST_F(ScanTest, RequestCarriesTheSnapshotMembersAndCommonHeaders) {
  const std::string hero = makeCharacter(40, '\x01');
  writeFile(save("Hero.D2S"), hero);
  Watcher& w = watcher();
  scan(w);
  scan(w);
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  const auto& req = sent[0];
  EXPECT_EQ(req.header("Authorization"), "Bearer test-token");
  EXPECT_EQ(req.header("User-Agent"), "vaultmere-agent/v0.5.2");
  EXPECT_EQ(req.header("Accept-Language"), "en");
  EXPECT_EQ(req.header("Content-Type"), "application/json");
  // raw_base64 must be the base64 of the exact file bytes, and sha256 their hex digest.
  EXPECT_EQ(member(req.body, "raw_base64"), base64Encode(hero));
  EXPECT_EQ(member(req.body, "sha256"), sha256Hex(hero));
  EXPECT_EQ(member(req.body, "filename"), "Hero.D2S");  // name sent unchanged
  EXPECT_EQ(member(req.body, "source_machine"), w.Machine());
  // The member is not sent at all, so member() reports "<absent>" rather than null or false.
  EXPECT_EQ(member(req.body, "set_current"), "<absent>");
  // Members in their fixed order.
  EXPECT_LT(req.body.find("\"raw_base64\""), req.body.find("\"sha256\""));
  EXPECT_LT(req.body.find("\"sha256\""), req.body.find("\"source_machine\""));
  EXPECT_LT(req.body.find("\"source_machine\""), req.body.find("\"filename\""));
}

// Every case is written before the watcher exists; three scans give each file at least one stable
// second look, and the set of uploaded filenames is then compared case by case.
TEST_F(ScanTest, OnlyCompleteSavesOfTheTwoKindsAreSent) {
  struct Case {
    const char* name;
    std::string bytes;
    bool sent;
  };
  std::string truncated = makeCharacter(64);
  truncated.resize(60);  // the length word still says 64
  // One trailing byte after the last section is enough for the stash to be refused.
  std::string stash_plus_one = makeStash({64, 68}) + "x";
  const Case cases[] = {
      {"Eleven.d2s", makeCharacter(11), false},
      {"Twelve.d2s", makeCharacter(12), true},
      {"Truncated.d2s", truncated, false},
      {"BadMagic.d2s", std::string(64, 'z'), false},
      {"Stash.d2i", makeStash({64, 68}), true},
      {"StashLonger.d2i", stash_plus_one, false},
      {"StashShortSection.d2i", makeStash({63}), false},
      {"Empty.d2i", "", false},
      {"Backup.d2s.bak", makeCharacter(64), false},
      {"Notes.txt", "hello", false},
  };
  // All files share one folder, so the upload or refusal of one case cannot be told apart from the
  // others except by filename.
  for (const auto& c : cases) writeFile(save(c.name), c.bytes);
  Watcher& w = watcher();
  scan(w);
  scan(w);
  scan(w);
  std::set<std::string> sent_names;
  // Filenames come from the request bodies, not from log lines, so only what reached the service
  // counts.
  for (const auto& r : uploads()) sent_names.insert(member(r.body, "filename"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sent_names.count(c.name), c.sent ? 1u : 0u);
  }
  // A refused format is skipped without a log line.
  for (const auto& line : log_.lines())
    EXPECT_EQ(line.find("Truncated"), std::string::npos) << line;
}

// The rewrite changes the size between the first and second scan, so the second scan treats the
// file as still changing; the third scan sees the same size again and uploads the 80-byte version.
TEST_F(ScanTest, FileStillChangingIsNotRead) {
  writeFile(save("Hero.d2s"), makeCharacter(64));
  Watcher& w = watcher();
  scan(w);
  writeFile(save("Hero.d2s"), makeCharacter(80));  // size changed between scans
  scan(w);
  EXPECT_TRUE(uploads().empty());
  scan(w);
  ASSERT_EQ(uploads().size(), 1u);
  // The hash proves the later content was sent, not the content seen by the first scan.
  EXPECT_EQ(member(uploads()[0].body, "sha256"), sha256Hex(makeCharacter(80)));
}

// Both versions are 64 bytes long, so explicit, distinct mtimes are what let each rewrite be seen
// as a change even when the writes land in the same clock tick.
TEST_F(ScanTest, ContentBackToAnUploadedVersionIsNotSentAgainButNewContentIs) {
  const std::string a = makeCharacter(64, 'a');
  const std::string b = makeCharacter(64, 'b');
  writeFile(save("Hero.d2s"), a);
  setMtime(save("Hero.d2s"), 1'000'000);
  Watcher& w = watcher();
  scan(w);
  scan(w);
  ASSERT_EQ(uploads().size(), 1u);
  writeFile(save("Hero.d2s"), b);
  setMtime(save("Hero.d2s"), 1'000'100);
  scan(w);
  scan(w);
  // Content b differs from the uploaded a, so it is sent after its own stable scan.
  ASSERT_EQ(uploads().size(), 2u);
  writeFile(save("Hero.d2s"), a);
  setMtime(save("Hero.d2s"), 1'000'200);
  scan(w);
  scan(w);
  // `Uploaded` holds only the last accepted hash, so going back to a is new content.
  EXPECT_EQ(uploads().size(), 3u);
}

// Each case runs in a fresh saves folder with a fresh watcher, so no per-file state or logged-once
// flag carries over from the previous case.
TEST_F(ScanTest, RefusalsAreLoggedOnceAndRetriedOnEveryScan) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string content_type;
    std::string line;
    std::string report;
  };
  // The page is far longer than 120 characters, so the expected line and report carry only its
  // first 120, showing that long error bodies are cut.
  const std::string page = "<html><head><title>Internal Server Error</title></head><body>" +
                           std::string(4096, 'x') + "</body></html>";
  const Case cases[] = {
      {"422 with error member", 422, R"({"error":"character file is corrupt"})", "application/json",
       "Hero.d2s: ERROR \u2014 HTTP 422 - character file is corrupt",
       "status 2 Hero.d2s: HTTP 422 - character file is corrupt"},
      {"500 with an HTML page", 500, page, "text/html",
       "Hero.d2s: ERROR \u2014 HTTP 500 - " + page.substr(0, 120),
       "status 2 Hero.d2s: HTTP 500 - " + page.substr(0, 120)},
      {"200 with an error member", 200, R"({"status":"stored","error":"quota exceeded"})",
       "application/json", "Hero.d2s: ERROR \u2014 quota exceeded",
       "status 2 Hero.d2s: quota exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir saves;
    // Pointing the config at the new folder before resetting watcher_ makes watcher() build a
    // watcher that sees only this case's save.
    config_->SavesDir = saves.path();
    watcher_.reset();
    Watcher& w = watcher();
    writeFile(saves.file("Hero.d2s"), makeCharacter(64));
    server_->clearFaults();
    server_->clearRequests();
    // Until clearFaults(), every POST under /api/v1/snapshots is answered with the case's status,
    // body and content type.
    server_->addFault({.method = "POST",
                       .path_prefix = "/api/v1/snapshots",
                       .status = c.status,
                       .body = c.body,
                       .content_type = c.content_type});
    // The report list and a local LogCapture start empty, so the counts below cover this case
    // alone.
    reports_.clear();
    LogCapture log;
    // Four scans: the first only records, the next three each find the file stable and not yet
    // accepted, so each sends, giving 3 uploads, 1 logged error and 3 error reports.
    scan(w);
    scan(w);
    scan(w);
    scan(w);
    EXPECT_EQ(uploads().size(), 3u);  // retried on every stable scan
    EXPECT_EQ(log.count(c.line), 1) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(reports_.count(c.report), 3);

    // The first success logs the success line and shows "Synced ".
    server_->clearFaults();
    // Without the fault the next scan's upload is accepted and shows the success status.
    scan(w);
    EXPECT_EQ(lastStatus(), "status 0 Synced Hero.d2s");
    // Total 4 = three refused attempts + one accepted; the accepted hash stops a fifth.
    scan(w);  // accepted: not sent again
    EXPECT_EQ(uploads().size(), 4u);
  }
}

// With the service stopped before the watcher is built, each attempt fails at the HTTP level;
// scans 2 to 4 each try, but the failure is logged once while each attempt still reports a status.
TEST_F(ScanTest, StoppedServiceIsANetworkFailureLoggedOnce) {
  writeFile(save("Hero.d2s"), makeCharacter(64));
  server_->stop();
  Watcher& w = watcher();
  scan(w);
  scan(w);
  scan(w);
  scan(w);
  int failures = 0;
  for (const auto& line : log_.lines()) {
    if (line.starts_with("Hero.d2s: network failure (HTTP request failed: ") &&
        line.ends_with("); will retry in next scan")) {
      ++failures;
    }
  }
  EXPECT_EQ(failures, 1) << ::testing::PrintToString(log_.lines());
  // Three reports, one for each of scans 2, 3 and 4.
  EXPECT_EQ(reports_.count("status 2 Network failure \u2014 will retry"), 3);
}

// Unlike upload failures, a folder that cannot be listed is logged again on each scan: two scans,
// two lines, two reports.
TEST_F(ScanTest, UnreadableFolderIsReportedOnEveryScan) {
  config_->SavesDir = tmp_.file("missing");
  Watcher& w = watcher();
  scan(w);
  scan(w);
  int lines = 0;
  for (const auto& line : log_.lines()) {
    lines += line.starts_with("Error reading saves directory " + tmp_.file("missing") + ": ");
  }
  EXPECT_EQ(lines, 2);
  EXPECT_EQ(reports_.count("status 2 Cannot read saves folder"), 2);
}

TEST_F(ScanTest, UnreadableFileIsLoggedAndKeptForLater) {
  // Permission bits of 0 do not stop root from reading, so the test cannot provoke the error
  // there.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  writeFile(save("Hero.d2s"), makeCharacter(64));
  ::chmod(save("Hero.d2s").c_str(), 0);
  Watcher& w = watcher();
  scan(w);
  scan(w);
  // The read error names the file and carries the error text after the colon.
  EXPECT_TRUE(log_.contains("Error reading file Hero.d2s: "));
  ::chmod(save("Hero.d2s").c_str(), 0644);
  // One more scan is enough once the file is readable again, so the failed read did not send the
  // file back to "unseen".
  scan(w);
  EXPECT_EQ(uploads().size(), 1u);
}

// The file is seen once and removed before the second scan; the test requires no upload and not a
// single log line.
TEST_F(ScanTest, VanishedFileIsSkippedSilently) {
  writeFile(save("Hero.d2s"), makeCharacter(64));
  Watcher& w = watcher();
  scan(w);
  ::unlink(save("Hero.d2s").c_str());
  scan(w);
  EXPECT_TRUE(uploads().empty());
  EXPECT_TRUE(log_.lines().empty()) << ::testing::PrintToString(log_.lines());
}

// Pins the state file byte for byte: two-space indent, one member per line, these keys in this
// order and no trailing newline.
TEST_F(ScanTest, SyncStateFileIsWrittenInItsExactFormat) {
  const std::string hero = makeCharacter(64);
  const std::string stash = makeStash({64, 68});
  writeFile(save("Hero.d2s"), hero);
  writeFile(save("SharedStashSoftCoreV2.d2i"), stash);
  Watcher& w = watcher();
  scan(w);
  scan(w);
  const std::string path = home_ + "/.config/vaultmere-agent/sync_state.json";
  EXPECT_EQ(readFileOrEmpty(path), "{\n  \"Hero.d2s\": \"" + sha256Hex(hero) +
                                       "\",\n  \"SharedStashSoftCoreV2.d2i\": \"" +
                                       sha256Hex(stash) + "\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared, and they must be exactly owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(log_.contains("SharedStashSoftCoreV2.d2i: "));
  // The stash upload's log line ends with an item count in parentheses.
  EXPECT_TRUE(log_.contains(" items)"));
}

TEST_F(ScanTest, UnsavableSyncStateIsLoggedAndKeptInMemory) {
  // A folder where the state file belongs makes every save of it fail.
  const std::string state_path = home_ + "/.config/vaultmere-agent/sync_state.json";
  // The non-empty directory at the state file's path cannot be replaced by a file, so each attempt
  // to save the state fails.
  std::filesystem::create_directories(state_path + "/blocker");
  const std::string hero = makeCharacter(64);
  writeFile(save("Hero.d2s"), hero);
  Watcher& w = watcher();
  scan(w);
  scan(w);
  // The upload itself still happens once and the in-memory state still stops a second send.
  EXPECT_EQ(uploads().size(), 1u);
  EXPECT_TRUE(log_.contains("Could not persist sync state for Hero.d2s: "))
      << ::testing::PrintToString(log_.lines());
  EXPECT_EQ(lastStatus(), "status 0 Synced Hero.d2s");
}

// Dropping watcher_ loses the in-memory seen state; the new watcher's first scan only records even
// though the state file holds the hash, and its second scan sends again.
TEST_F(ScanTest, RestartUploadsEverySaveOnceMore) {
  writeFile(save("Hero.d2s"), makeCharacter(64));
  scan(watcher());
  scan(watcher());
  ASSERT_EQ(uploads().size(), 1u);
  watcher_.reset();
  Watcher& again = watcher();
  scan(again);
  EXPECT_EQ(uploads().size(), 1u);
  scan(again);
  EXPECT_EQ(uploads().size(), 2u);
  // The state file survived and still holds the entry.
  EXPECT_TRUE(LoadSyncState(home_ + "/.config/vaultmere-agent/sync_state.json")
                  .Get("Hero.d2s")
                  .has_value());
}

// The first scan sends nothing and so reports no activity; the second sends two files inside one
// on/off pair.
TEST_F(ScanTest, ActivityIsShownOnceAroundAScanThatUploadsTwoFiles) {
  writeFile(save("A.d2s"), makeCharacter(64));
  writeFile(save("B.d2s"), makeCharacter(65));
  Watcher& w = watcher();
  scan(w);
  EXPECT_EQ(reports_.count("activity on"), 0);  // nothing transferred
  scan(w);
  EXPECT_EQ(uploads().size(), 2u);
  EXPECT_EQ(reports_.count("activity on"), 1);
  EXPECT_EQ(reports_.count("activity off"), 1);
  // Off comes after the last status of the scan.
  EXPECT_EQ(reports_.all().back(), "activity off");
}

TEST_F(ScanTest, FolderChangeStartsEveryFileUnseen) {
  writeFile(save("Hero.d2s"), makeCharacter(64));
  Watcher& w = watcher();
  scan(w);
  scan(w);
  ASSERT_EQ(uploads().size(), 1u);
  w.setErr("__manifest__", "Cannot reach server for pull");

  const std::string other = tmp_.file("other");
  ::mkdir(other.c_str(), 0755);
  writeFile(other + "/Other.d2s", makeCharacter(70));
  // Blanks around the path are trimmed: two spaces each side, yet SavesDir() equals the bare path.
  ASSERT_TRUE(changeDir(w, "  " + other + "  "));
  EXPECT_EQ(w.SavesDir(), other);
  EXPECT_TRUE(log_.contains("Saves folder changed: " + saves_ + " -> " + other));
  // A successful change ends with this status report.
  EXPECT_EQ(reports_.all().back(), "status 0 Saves folder changed");
  // Persisted at once.
  EXPECT_NE(readFileOrEmpty(home_ + "/.config/vaultmere-agent/config.json").find(other),
            std::string::npos);

  // The new folder starts with nothing seen, so its file needs the usual record-then-send pair of
  // scans.
  scan(w);
  EXPECT_EQ(uploads().size(), 1u);  // first scan of the new folder only records
  scan(w);
  EXPECT_EQ(uploads().size(), 2u);
}

// Every case must return false and leave SavesDir() unchanged; paths that name the current folder
// after trimming and normalising stay silent, while a folder that is missing or is a file logs one
// line.
TEST_F(ScanTest, FolderChangesThatAreIgnored) {
  writeFile(tmp_.file("plain-file"), "x");
  Watcher& w = watcher();
  struct Case {
    const char* name;
    std::string path;
    std::string log_prefix;  // empty: nothing logged
  };
  const Case cases[] = {
      {"blank", "   ", ""},
      {"same folder with trailing separator", saves_ + "/", ""},
      {"same folder with blanks", " " + saves_ + " ", ""},
      {"same folder with dot elements", saves_ + "/./", ""},
      {"missing folder", tmp_.file("nope"),
       "Ignoring saves folder change: \"" + tmp_.file("nope") +
           "\" is not an accessible directory: "},
      {"regular file", tmp_.file("plain-file"),
       "Ignoring saves folder change: \"" + tmp_.file("plain-file") +
           "\" is not an accessible directory: <nil>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A capture per case, so each case's lines are counted alone.
    LogCapture log;
    EXPECT_FALSE(changeDir(w, c.path));
    EXPECT_EQ(w.SavesDir(), saves_);
    if (c.log_prefix.empty()) {
      EXPECT_TRUE(log.lines().empty());
    } else {
      // Exactly one line; the OS error text after the prefix is not pinned, except "<nil>" for the
      // regular file.
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_TRUE(log.lines()[0].starts_with(c.log_prefix)) << log.lines()[0];
    }
  }
}

}  // namespace
}  // namespace vaultmere::testing

namespace vaultmere::testing {
namespace {

// The whole push path over HTTPS, trusting exactly a test certificate authority.
TEST(ScanHttpsTest, UploadReachesAnHttpsServiceTrustedThroughSslCertFile) {
  // One temporary tree holds the certificates, HOME, the service's data and the saves folder.
  TempDir tmp;
  auto certs = makeTestCertificates(tmp.path());
  ASSERT_TRUE(certs.has_value()) << certs.error().message();
  // HOME points into the tree and XDG_CONFIG_HOME is unset so config and state land there;
  // SSL_CERT_DIR is unset and SSL_CERT_FILE names the test CA so the client's trust comes from
  // that file.
  ScopedEnv home("HOME", tmp.path());
  ScopedEnv xdg = ScopedEnv::unset("XDG_CONFIG_HOME");
  ScopedEnv cert_dir = ScopedEnv::unset("SSL_CERT_DIR");
  ScopedEnv trust("SSL_CERT_FILE", certs->ca_file);

  devserver::Options opts;
  opts.data_dir = tmp.file("data");
  opts.token = "tok";
  opts.cert_file = certs->cert_file;
  opts.key_file = certs->key_file;
  devserver::Server server(opts);
  ASSERT_TRUE(server.start());
  // Confirms the service really serves TLS, so a success below went over HTTPS.
  ASSERT_TRUE(server.baseUrl().starts_with("https://"));

  const std::string saves = tmp.file("saves");
  ::mkdir(saves.c_str(), 0755);
  writeFile(saves + "/Hero.d2s", makeCharacter(64));
  auto config = std::make_shared<Config>();
  config->URL = server.baseUrl();
  config->Token = "tok";
  config->SavesDir = saves;
  // The client is built with a 15-second timeout.
  auto client =
      std::make_shared<Client>(config->URL, config->Token,
                               std::make_shared<HttpClient>(HttpOptions{std::chrono::seconds(15)}));
  LogCapture log;
  // realSeams() gives the watcher its normal dependencies rather than test doubles.
  Watcher w(*config, client, realSeams());
  scan(w);
  scan(w);
  // A "stored (" line means the service accepted the upload over the TLS connection.
  EXPECT_TRUE(log.contains("Hero.d2s: stored (")) << ::testing::PrintToString(log.lines());
  server.stop();
}

}  // namespace
}  // namespace vaultmere::testing
