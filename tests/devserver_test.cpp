// The stand-in service seen from outside: a plain HTTP client on loopback,
// the data folder on disk, and the program as a child process.
#include "devserver.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "crypto.hpp"
#include "test_tls.hpp"
#include "test_util.hpp"

#if defined(MSG_NOSIGNAL)
// Passed to every send so that writing to a connection the server has already closed returns an
// error instead of raising SIGPIPE, which would end the whole test run. Such writes can happen
// when the server answers and closes before a promised body arrives, or drops a slow peer.
constexpr int kNoSigpipe = MSG_NOSIGNAL;
#else
// macOS has no MSG_NOSIGNAL: the socket is set to SO_NOSIGPIPE instead.
constexpr int kNoSigpipe = 0;
#endif

namespace vaultmere::devserver {
namespace {

using nlohmann::json;
using testing::TempDir;

// The bearer token each fixture server and the TLS server start with. auth() sends it by default,
// and the refusal tests build their wrong variants from it.
constexpr const char* kToken = "secret-token";

// Every file below `root`, as paths relative to it, sorted.
std::vector<std::string> listTree(const std::string& root, const std::string& prefix = "") {
  // Paths come out with a leading slash because the top call's prefix is empty: "index.json" in
  // root is listed as "/index.json", and a file in "blobs" as "/blobs/<name>". A missing or
  // unreadable folder gives an empty list, which tests compare against to show nothing was
  // written.
  std::vector<std::string> out;
  DIR* dir = ::opendir((root + prefix).c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string rel = prefix + "/" + name;
    // Directories are descended into and only their files are reported, so an empty folder
    // contributes nothing. Any entry whose d_type is not DT_DIR is listed as a file.
    if (e->d_type == DT_DIR) {
      auto sub = listTree(root, rel);
      out.insert(out.end(), sub.begin(), sub.end());
    } else {
      out.push_back(rel);
    }
  }
  ::closedir(dir);
  // Each level sorts its own list, and the outer call sorts again over the merged result. The
  // final order is therefore plain string order of the full relative paths, which is what the
  // expected vectors are sorted to match.
  std::sort(out.begin(), out.end());
  return out;
}

// A plain TCP connection to the server, for requests no HTTP client would send
// (a body promised and never sent, a request left half-way).
class RawConnection {
 public:
  // Connecting happens here, and the outcome is kept in connected_ rather than thrown, so each
  // test checks connected() before sending.
  explicit RawConnection(int port) {
    // FD_CLOEXEC keeps this socket out of any process started with posix_spawn, such as the
    // program test's child.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
#if defined(SO_NOSIGPIPE)
    // SO_NOSIGPIPE is the per-socket form of MSG_NOSIGNAL, used where the flag form is absent and
    // kNoSigpipe is 0.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    // Only a guard against a server that never answers; the tests wait for the
    // reply itself.
    timeval guard{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
    // The target is always loopback, at the port the server under test reports. The port is
    // narrowed to 16 bits and put in network byte order.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // The descriptor is closed here whether or not connect succeeded. Copying is deleted, so only
  // one object ever closes a given descriptor.
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // Returns true only when one call accepted every byte. A short write counts as failure rather
  // than being retried, which suffices for the small request heads these tests send.
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), kNoSigpipe) ==
           static_cast<ssize_t>(bytes.size());
  }
  // Everything the server sends until it closes the connection.
  std::string readToEnd() {
    std::string out;
    char buf[4096];
    for (;;) {
      // The loop ends when recv returns 0 (the peer closed) or -1 (an error, including the 60 s
      // receive timeout). A stalled server therefore yields whatever arrived so far, and the test
      // fails on its status or body check instead of hanging.
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The code starts after the nine characters "HTTP/1.1 ", and atoi stops at the following space. A
// reply of 12 bytes or fewer, including an empty one from a reset connection, gives 0, which
// matches no expected status.
int statusOf(const std::string& reply) {
  // "HTTP/1.1 401 Unauthorized"
  return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

// The body is everything after the first blank line. The offset adds 4 for the CR LF CR LF itself.
// A reply cut inside its head has no blank line and reads as an empty body.
std::string bodyOf(const std::string& reply) {
  auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

// Builds a valid snapshot upload: the bytes in base64 with their true SHA-256, the fixed source
// machine "test-mac" that the manifest test reads back, and the filename. set_current is written
// only when given, so uploads without it exercise the server's default.
json snapshotBody(const std::string& filename, const std::string& bytes,
                  std::optional<bool> set_current = std::nullopt) {
  json body{{"raw_base64", base64Encode(bytes)},
            {"sha256", sha256Hex(bytes)},
            {"source_machine", "test-mac"},
            {"filename", filename}};
  if (set_current) body["set_current"] = *set_current;
  return body;
}

// One element of a sidecar upload's "files" array. The sidecar download returns objects of the
// same three members, so tests compare its reply directly against these.
json sidecarFile(const std::string& filename, const std::string& bytes) {
  return json{
      {"filename", filename}, {"sha256", sha256Hex(bytes)}, {"raw_base64", base64Encode(bytes)}};
}

// A character file with the header bytes the service reads: status at 36
// (0x04 hardcore, 0x20 expansion) and level at 43.
std::string characterBytes(unsigned char status, unsigned char level) {
  std::string bytes = testing::makeCharacter(64);
  // Only the two header bytes are overwritten; every other byte comes from makeCharacter. A status
  // of 0x24 sets both flags named above, which the manifest test expects to be listed as hardcore.
  bytes[36] = static_cast<char>(status);
  bytes[43] = static_cast<char>(level);
  return bytes;
}

// Each test gets a fresh server on its own temporary folder, with "data" and "updates" under tmp_.
// Members are destroyed in the order client_, server_, tmp_, so the folder outlives the server
// that writes into it.
class DevserverTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer(); }
  // Tests that stop the server themselves reach this point too, so stop is called again on an
  // already stopped server.
  void TearDown() override {
    if (server_) server_->stop();
  }

  // ASSERT_TRUE in a void helper returns only from the helper, but the test is still marked
  // failed, with lastError() as the reason. client_ is built from baseUrl(), which carries the
  // port actually bound, so it is remade on every start.
  void startServer() {
    Options options;
    options.data_dir = dataDir();
    options.token = kToken;
    options.update_dir = tmp_.file("updates");
    server_ = std::make_unique<Server>(options);
    ASSERT_TRUE(server_->start()) << server_->lastError();
    client_ = std::make_unique<httplib::Client>(server_->baseUrl());
  }

  // The old server is stopped and destroyed before the new one opens the same data folder, so the
  // new instance has only what is on disk to go by. Its port may differ, which is why startServer
  // builds a new client.
  void restartServer() {
    server_->stop();
    server_.reset();
    startServer();
  }

  std::string dataDir() const { return tmp_.file("data"); }

  // Produces the header exactly as "Bearer <token>". Passing another string lets tests send wrong,
  // empty or altered tokens.
  static httplib::Headers auth(const std::string& token = kToken) {
    return {{"Authorization", "Bearer " + token}};
  }

  // These helpers attach the fixture token. A failed connection shows as an empty Result, which
  // callers check before reading the status.
  httplib::Result post(const std::string& path, const json& body) {
    return client_->Post(path.c_str(), auth(), body.dump(), "application/json");
  }
  httplib::Result put(const std::string& path, const json& body) {
    return client_->Put(path.c_str(), auth(), body.dump(), "application/json");
  }
  httplib::Result get(const std::string& path) { return client_->Get(path.c_str(), auth()); }

  // Posts one snapshot and returns the parsed reply. A non-200 status is reported with EXPECT so
  // the test continues. Parsing without exceptions turns a non-JSON body into a discarded value
  // instead of throwing, and a missing reply gives an empty json.
  json upload(const std::string& filename, const std::string& bytes,
              std::optional<bool> set_current = std::nullopt) {
    auto res = post("/api/v1/snapshots", snapshotBody(filename, bytes, set_current));
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body, nullptr, false);
  }

  json manifest() {
    auto res = get("/api/v1/sync");
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    return json::parse(res->body, nullptr, false);
  }

  // The current bytes of a save, fetched the way the agent does: through the
  // download path the manifest hands out.
  std::string downloadCurrent(const std::string& filename) {
    // Both lists are searched, and the first entry with a matching filename is fetched through its
    // download_path. Comparing X-Sha256 with the manifest digest on the way means every caller
    // also checks that header.
    json m = manifest();
    for (const char* list : {"characters", "shared_stashes"}) {
      for (const json& e : m[list]) {
        if (e["filename"] != filename) continue;
        auto res = get(e["download_path"].get<std::string>());
        EXPECT_TRUE(res);
        if (!res) return {};
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("X-Sha256"), e["sha256"].get<std::string>());
        return res->body;
      }
    }
    // Reached only when neither list has an entry with this filename.
    ADD_FAILURE() << filename << " not in the manifest";
    return {};
  }

  TempDir tmp_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(DevserverTest, UploadIsListedAndDownloadsWithItsDigest) {
  // Level 27 is expected back from the reply, and the name "Hero" is expected to come from the
  // filename without its extension.
  std::string hero = characterBytes(0x24, 27);
  json reply = upload("Hero.d2s", hero);
  EXPECT_EQ(reply["status"], "stored");
  EXPECT_EQ(reply["character"], (json{{"name", "Hero"}, {"level", 27}}));
  EXPECT_FALSE(reply.contains("shared_stash"));

  json m = manifest();
  ASSERT_EQ(m["characters"].size(), 1u);
  EXPECT_EQ(m["shared_stashes"], json::array());
  const json& e = m["characters"][0];
  EXPECT_EQ(e["name"], "Hero");
  EXPECT_EQ(e["mode"], "hardcore");
  EXPECT_EQ(e["filename"], "Hero.d2s");
  EXPECT_EQ(e["sha256"], sha256Hex(hero));
  EXPECT_EQ(e["size"], hero.size());
  EXPECT_EQ(e["source_machine"], "test-mac");
  // These are the expected values for a save that no one holds and that has no sidecars. Note that
  // sidecars_download_path is an empty string rather than absent.
  EXPECT_TRUE(e["held_by"].is_null());
  EXPECT_TRUE(e["synced_at"].is_string());
  EXPECT_EQ(e["sidecars"], json::array());
  EXPECT_EQ(e["sidecars_download_path"], "");
  std::string path = e["download_path"];
  // Only two things about the download path are checked: it lies under the API and it carries a
  // query string. Its exact form is left open.
  EXPECT_TRUE(path.starts_with("/api/v1/")) << path;
  EXPECT_NE(path.find('?'), std::string::npos) << path;

  auto res = get(path);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, hero);
  EXPECT_EQ(res->get_header_value("X-Sha256"), sha256Hex(hero));

  // The same bytes again change nothing.
  EXPECT_EQ(upload("Hero.d2s", hero)["status"], "unchanged");
}

TEST_F(DevserverTest, SharedStashesAreListedApart) {
  std::string stash = "xxJMaaJMbbJM";
  // A stash file is reported under "shared_stash" with a mode and an item count, and never under
  // "character".
  json reply = upload("SharedStashHardCoreV2.d2i", stash);
  EXPECT_EQ(reply["shared_stash"], (json{{"mode", "hardcore"}, {"item_count", 3}}));
  EXPECT_FALSE(reply.contains("character"));
  // An upper-case ".D2I" extension is accepted, and an empty file is stored. Its mode is expected
  // to be softcore, matching its filename.
  EXPECT_EQ(upload("SharedStashSoftCoreV2.D2I", "")["shared_stash"]["mode"], "softcore");

  json m = manifest();
  EXPECT_EQ(m["characters"], json::array());
  ASSERT_EQ(m["shared_stashes"].size(), 2u);
  EXPECT_EQ(downloadCurrent("SharedStashHardCoreV2.d2i"), stash);
  // The empty stash downloads as an empty body, so a zero-length save makes the full round trip.
  EXPECT_EQ(downloadCurrent("SharedStashSoftCoreV2.D2I"), "");
}

TEST_F(DevserverTest, SetCurrentFalseKeepsTheCurrentSave) {
  std::string first = characterBytes(0, 1);
  std::string other = characterBytes(0, 2);
  upload("Hero.d2s", first);
  // The differing bytes are stored, so the status is "stored" rather than "unchanged", yet the
  // manifest still points at the first version. The later upload with true moves the current save
  // to the second version.
  EXPECT_EQ(upload("Hero.d2s", other, false)["status"], "stored");
  EXPECT_EQ(downloadCurrent("Hero.d2s"), first);
  upload("Hero.d2s", other, true);
  EXPECT_EQ(downloadCurrent("Hero.d2s"), other);
}

TEST_F(DevserverTest, RefusedUploadsAnswerWithAnErrorAndStoreNothing) {
  std::string bytes = characterBytes(0, 5);
  json wrong_digest = snapshotBody("Hero.d2s", bytes);
  wrong_digest["sha256"] = sha256Hex("other");
  json bad_base64 = snapshotBody("Hero.d2s", bytes);
  bad_base64["raw_base64"] = "not base64!";
  // The body keeps the true digest for "ab", and only raw_base64 is replaced by an unpadded
  // string. The refusal must therefore come from the encoding, not from the digest check.
  json unpadded = snapshotBody("Hero.d2s", "ab");
  unpadded["raw_base64"] = "YWI";
  json no_filename = snapshotBody("Hero.d2s", bytes);
  no_filename.erase("filename");
  json bad_flag = snapshotBody("Hero.d2s", bytes);
  bad_flag["set_current"] = "yes";
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // Each body differs from a valid one in a single respect. Content problems, including ".d2s"
  // with no name before the extension, answer 422. Text that is not a JSON object answers 400.
  // Every refusal must carry a non-empty "error" string.
  const Case cases[] = {
      {"digest mismatch", wrong_digest.dump(), 422},
      {"malformed base64", bad_base64.dump(), 422},
      {"unpadded base64", unpadded.dump(), 422},
      {"other extension", snapshotBody("Hero.txt", bytes).dump(), 422},
      {"extension only", snapshotBody(".d2s", bytes).dump(), 422},
      {"missing filename", no_filename.dump(), 422},
      {"set_current not a boolean", bad_flag.dump(), 422},
      {"not JSON", "{\"raw_base64\":", 400},
      {"JSON array", "[]", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client_->Post("/api/v1/snapshots", auth(), c.body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    json reply = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << res->body;
    EXPECT_FALSE(reply.value("error", "").empty()) << res->body;
  }
  // After all nine refusals the manifest is the empty pair of lists and the blobs folder is empty,
  // so no refusal stored anything partly.
  EXPECT_EQ(manifest(), (json{{"characters", json::array()}, {"shared_stashes", json::array()}}));
  EXPECT_EQ(listTree(dataDir() + "/blobs"), std::vector<std::string>{});
}

TEST_F(DevserverTest, ApiRequiresTheExactBearerToken) {
  struct Case {
    const char* name;
    httplib::Headers headers;
  };
  // Token matching must be exact. A token differing only in one letter's case, a prefix, a longer
  // token, an empty token, another scheme, a missing "Bearer " and a repeated header are all
  // refused.
  const Case cases[] = {
      {"no header", {}},
      {"wrong token", auth("secret-tokeN")},
      {"token prefix", auth("secret")},
      {"longer token", auth(std::string(kToken) + "x")},
      {"empty token", auth("")},
      {"other scheme", {{"Authorization", std::string("Basic ") + kToken}}},
      {"bare token", {{"Authorization", kToken}}},
      {"two headers", {{"Authorization", "Bearer x"}, {"Authorization", "Bearer x"}}},
  };
  // The download target names a save that does not exist, so getting 401 rather than a lookup
  // result shows the token is checked first.
  const char* paths[] = {"/api/v1/sync", "/api/v1/characters/Hero/sidecars",
                         "/api/v1/saves/Hero.d2s/download"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : paths) {
      SCOPED_TRACE(path);
      auto res = client_->Get(path, c.headers);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 401);
      EXPECT_EQ(json::parse(res->body, nullptr, false),
                (json{{"error", "invalid or missing token"}}));
    }
    // The log is cleared before each POST so that it holds exactly the refused upload.
    server_->clearRequests();
    const std::string body = snapshotBody("Hero.d2s", "x").dump();
    auto res = client_->Post("/api/v1/snapshots", c.headers, body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401);
    // A small refused body is still kept, to show what was sent.
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(server_->requests()[0].body, body);
  }
  EXPECT_EQ(listTree(dataDir() + "/blobs"), std::vector<std::string>{});
}

TEST_F(DevserverTest, EverythingSurvivesARestart) {
  std::string hero = characterBytes(0, 9);
  std::string older = characterBytes(0, 8);
  std::string map = "map bytes";
  // Two versions of Hero are uploaded so that the restarted server must remember which one is
  // current, not only which saves exist.
  upload("Hero.d2s", older);
  upload("Hero.d2s", hero);
  upload("SharedStashSoftCoreV2.d2i", "JM");
  ASSERT_EQ(put("/api/v1/characters/Hero/sidecars",
                json{{"source_machine", "m"}, {"files", {sidecarFile("Hero.map", map)}}})
                ->status,
            200);
  json before = manifest();

  restartServer();

  // The whole manifest must compare equal across the restart, including synced_at times and
  // download paths.
  EXPECT_EQ(manifest(), before);
  EXPECT_EQ(downloadCurrent("Hero.d2s"), hero);
  EXPECT_EQ(downloadCurrent("SharedStashSoftCoreV2.d2i"), "JM");
  auto res = get("/api/v1/characters/Hero/sidecars");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["files"], json::array({sidecarFile("Hero.map", map)}));
  // Uploads after the restart add to what was kept.
  upload("Other.d2s", characterBytes(0, 1));
  EXPECT_EQ(manifest()["characters"].size(), 2u);
}

TEST_F(DevserverTest, UnreadableIndexStopsStartAndIsKept) {
  // The fixture's server is stopped first so that it is not running on the same folder while each
  // case rewrites index.json.
  server_->stop();
  const std::string index = dataDir() + "/index.json";
  struct Case {
    const char* name;
    std::string content;
  };
  // Each index is unusable in a different way: JSON cut off mid-array, "saves" as an object
  // instead of an array, a sha256 that is not a hex digest, and a version other than 1.
  const Case cases[] = {
      {"cut short", "{\"version\": 1, \"saves\": ["},
      {"wrong shape", "{\"version\": 1, \"saves\": {}, \"backups\": [], \"sidecars\": []}"},
      {"bad digest",
       "{\"version\": 1, \"backups\": [], \"sidecars\": [], \"saves\": [{\"filename\": \"a.d2s\", "
       "\"name\": \"a\", \"mode\": \"\", \"variant\": \"\", \"sha256\": \"../../x\", \"size\": 1, "
       "\"synced_at\": \"\", \"source_machine\": \"\"}]}"},
      {"unknown version", "{\"version\": 2, \"saves\": [], \"backups\": [], \"sidecars\": []}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(index, c.content);
    // A fresh Server is made for each case, with no token set. start must fail, name the index in
    // lastError, and leave the file byte for byte as the case wrote it.
    Options options;
    options.data_dir = dataDir();
    Server server(options);
    EXPECT_FALSE(server.start());
    EXPECT_NE(server.lastError().find("index"), std::string::npos) << server.lastError();
    EXPECT_EQ(testing::readFileOrEmpty(index), c.content);
  }
}

TEST_F(DevserverTest, FaultsAnswerInsteadOfTheService) {
  // With times set to 1, this fault answers a single request with its own status, body and content
  // type. The next sync reaches the real handler.
  server_->addFault({.method = "GET",
                     .path_prefix = "/api/v1/sync",
                     .status = 502,
                     .body = "<html>bad gateway</html>",
                     .content_type = "text/html",
                     .times = 1});
  // Matching is by prefix, so "/api/v1/snap" covers "/api/v1/snapshots". No times is given, and
  // the test clears the fault before it expects a real upload to succeed.
  server_->addFault({.method = "POST",
                     .path_prefix = "/api/v1/snap",
                     .status = 422,
                     .body = R"({"error":"refused"})"});

  auto res = get("/api/v1/sync");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502);
  EXPECT_EQ(res->body, "<html>bad gateway</html>");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
  // Used up after one answer.
  EXPECT_EQ(get("/api/v1/sync")->status, 200);

  res = post("/api/v1/snapshots", snapshotBody("Hero.d2s", "x"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_EQ(res->body, R"({"error":"refused"})");
  // The 422 came from the fault, so the upload never reached the handler and nothing is listed.
  EXPECT_EQ(manifest()["characters"], json::array());

  server_->clearFaults();
  EXPECT_EQ(post("/api/v1/snapshots", snapshotBody("Hero.d2s", "x"))->status, 200);
}

TEST_F(DevserverTest, RequestsAreRefusedBeforeTheirBodyIsRead) {
  // Each request promises a body (above the 1 MiB that a refused request may
  // still send) and sends none of it: only a reply given before the body is
  // read can arrive.
  const std::string good = std::string("Authorization: Bearer ") + kToken + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  // The lengths are 300 MiB (314572800), 1 MiB plus one byte (1048577) and 32 MiB plus one byte
  // (33554433). The first three cases are refused for the token. The last three are refused for a
  // length over the cap, no length at all, and a length that is not a number.
  const Case cases[] = {
      {"no token, 300 MB", "POST /api/v1/snapshots HTTP/1.1\r\nContent-Length: 314572800\r\n", 401},
      {"wrong token",
       "PUT /api/v1/characters/Hero/sidecars HTTP/1.1\r\nContent-Length: 1048577\r\n"
       "Authorization: Bearer nope\r\n",
       401},
      {"admin without token", "POST /__admin/fault HTTP/1.1\r\nContent-Length: 1048577\r\n", 401},
      {"token, body above the cap",
       "POST /api/v1/snapshots HTTP/1.1\r\nContent-Length: 33554433\r\n" + good, 413},
      {"token, no length",
       "POST /api/v1/snapshots HTTP/1.1\r\nTransfer-Encoding: chunked\r\n" + good, 411},
      {"length not a number", "POST /api/v1/snapshots HTTP/1.1\r\nContent-Length: 12x\r\n" + good,
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->clearRequests();
    // A new connection is opened per case. readToEnd returns only once the server closes, so each
    // refusal must also close the connection.
    RawConnection conn(server_->port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send(c.head + "Host: 127.0.0.1\r\n\r\n"));
    std::string reply = conn.readToEnd();
    EXPECT_EQ(statusOf(reply), c.status) << reply;
    EXPECT_FALSE(json::parse(bodyOf(reply), nullptr, false).value("error", "").empty()) << reply;
    // The refused request is still logged, with body_size 0 because no byte of its body was read.
    auto seen = server_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body_size, 0u);
  }
  // A body at the cap is still read (and here refused for what it holds).
  auto res =
      client_->Post("/api/v1/snapshots", auth(), std::string(32 << 20, '{'), "application/json");
  ASSERT_TRUE(res);
  // 32 << 20 is 33554432 bytes, exactly the cap. It is read in full, and since it is all '{' it
  // fails as JSON with 400 rather than 413.
  EXPECT_EQ(res->status, 400);
}

TEST_F(DevserverTest, RememberedRequestsAreBounded) {
  server_->clearRequests();
  // The 5 << 20 byte body (5242880) is above the 4 << 20 (4194304) kept per request. body_size
  // records the full size, while body holds only the first 4 MiB.
  const std::string big(5 << 20, 'x');
  ASSERT_TRUE(client_->Post("/api/v1/snapshots", auth(), big, "application/json"));
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body_size, big.size());
  EXPECT_EQ(seen[0].body, big.substr(0, 4 << 20));

  // With the POST already logged, 1005 GETs bring the total to 1006 requests. The log keeps the
  // newest 1000, dropping the POST and n=0 to n=4, so the oldest entry left is n=5 and the newest
  // n=1004.
  for (int i = 0; i < 1005; ++i) {
    ASSERT_TRUE(client_->Get(("/api/v1/sync?n=" + std::to_string(i)).c_str(), auth()));
  }
  seen = server_->requests();
  ASSERT_EQ(seen.size(), 1000u);
  EXPECT_EQ(seen.front().query, "n=5");
  EXPECT_EQ(seen.back().query, "n=1004");
}

TEST_F(DevserverTest, SlowSendersDoNotStarveOthers) {
  // Sixteen peers send a request a byte at a time and never finish it; each
  // byte comes well within the read timeout, so each keeps its worker.
  std::vector<std::unique_ptr<RawConnection>> slow;
  // Each connection sends an unfinished header line and stays open, holding whatever the server
  // gives an unfinished request.
  for (int i = 0; i < 16; ++i) {
    slow.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send("GET /api/v1/sync HTTP/1.1\r\nX-Slow: "));
  }
  std::atomic<bool> done{false};
  // One byte goes to every slow connection each 100 ms. This keeps them active without ever
  // completing a request head.
  std::thread trickle([&] {
    while (!done) {
      for (auto& conn : slow) (void)conn->send("a");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // A separate client makes the one real request while the sixteen connections are still open.
  httplib::Client client(server_->baseUrl());
  client.set_read_timeout(std::chrono::seconds(60));  // a guard, not a measure
  auto res = client.Get("/api/v1/sync", auth());
  // The thread is stopped and joined before any ASSERT can return. Otherwise a joinable
  // std::thread would be destroyed, which terminates the process, and the thread would still be
  // using slow.
  done = true;
  trickle.join();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
}

TEST_F(DevserverTest, FaultValuesAreChecked) {
  struct Case {
    const char* name;
    json fault;
    const char* reason;
  };
  // Each fault has one bad member, and reason is the member name the error text must contain. The
  // bad values include status out of range (99999, and 101 as an informational code), text where a
  // number or boolean belongs, a delay that is fractional, negative or above one day (86400000
  // ms), times of zero or below or beyond int (2^40), a negative truncate_after, CR LF inside
  // content_type, and a blank in the method.
  const Case cases[] = {
      {"status far too large", {{"status", 99999}}, "status"},
      {"informational status", {{"status", 101}}, "status"},
      {"status as text", {{"status", "500"}}, "status"},
      {"delay of 1e30", {{"delay_ms", 1e30}}, "delay_ms"},
      {"delay with a fraction", {{"delay_ms", 1.5}}, "delay_ms"},
      {"negative delay", {{"delay_ms", -1}}, "delay_ms"},
      {"delay above a day", {{"delay_ms", 86400001}}, "delay_ms"},
      {"negative times", {{"times", -5}}, "times"},
      {"times zero", {{"times", 0}}, "times"},
      {"times beyond int", {{"times", 1LL << 40}}, "times"},
      {"negative cut", {{"truncate_after", -2}}, "truncate_after"},
      {"header in content type", {{"content_type", "text/plain\r\nX-Evil: 1"}}, "content_type"},
      {"blank in method", {{"method", "G ET"}}, "method"},
      {"delay_only as text", {{"delay_only", "yes"}}, "delay_only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = post("/__admin/fault", c.fault);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    std::string error = json::parse(res->body, nullptr, false).value("error", "");
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
  // None of them was added.
  EXPECT_EQ(get("/api/v1/sync")->status, 200);

  // The C++ API refuses the same kinds of values by throwing std::invalid_argument. The sync that
  // follows shows neither fault was added.
  Fault bad_status;
  bad_status.status = 99999;
  EXPECT_THROW(server_->addFault(bad_status), std::invalid_argument);
  Fault negative_delay;
  negative_delay.delay = std::chrono::milliseconds(-1);
  EXPECT_THROW(server_->addFault(negative_delay), std::invalid_argument);
  EXPECT_EQ(get("/api/v1/sync")->status, 200);
}

// A delay_only fault waits its 50 ms and then lets the real handler answer, so the reply is the
// ordinary manifest.
TEST_F(DevserverTest, DelayOnlyFaultAnswersNormally) {
  Fault fault;
  fault.path_prefix = "/api/v1/sync";
  fault.delay = std::chrono::milliseconds(50);
  fault.times = 1;
  fault.delay_only = true;
  server_->addFault(fault);
  auto res = get("/api/v1/sync");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(json::parse(res->body).contains("characters"));
}

TEST_F(DevserverTest, StopCutsADelayShort) {
  // Long beside a stop, which takes milliseconds, yet short enough that a
  // stop that waited it out fails the test in half a minute with a message,
  // not at the test's time limit.
  constexpr auto kDelay = std::chrono::seconds(30);
  // kPatience bounds three waits: for the request to reach the server, for stop to return, and for
  // the pending request to finish.
  constexpr auto kPatience = std::chrono::seconds(10);
  Fault fault;
  fault.path_prefix = "/api/v1/sync";
  fault.delay = kDelay;
  server_->addFault(fault);
  // launch::async runs the request on its own thread. The future's destructor waits for that
  // thread, which is why the server must be stopped before pending is destroyed.
  auto pending = std::async(std::launch::async, [this] {
    httplib::Client client(server_->baseUrl());
    client.set_read_timeout(std::chrono::minutes(2));  // a guard, not a measure
    return client.Get("/api/v1/sync", auth());
  });
  // Whatever fails below, the server stops before `pending` is waited for.
  struct StopFirst {
    Server& server;
    // Declared after pending, stop_first is destroyed before it. The server is therefore stopped
    // even when an ASSERT returns early; otherwise the future's destructor would wait out the 30 s
    // delay.
    ~StopFirst() { server.stop(); }
  } stop_first{*server_};
  // The request is recorded before its delay starts.
  const auto recorded_by = std::chrono::steady_clock::now() + kPatience;
  // Polls in 1 ms steps until the log shows the request. Since requests are recorded before their
  // delay starts, this means the delay is under way.
  while (server_->requests().empty() && std::chrono::steady_clock::now() < recorded_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(server_->requests().empty()) << "the request never reached the server";
  const auto stop_began = std::chrono::steady_clock::now();
  // A further stop follows in stop_first's destructor and another in TearDown, so the test relies
  // on stops after the first returning normally.
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_began, kPatience)
      << "the stop waited for the delay";
  // ready means the request has finished, whether with a reply or with an error.
  EXPECT_EQ(pending.wait_for(kPatience), std::future_status::ready)
      << "the delayed request is still waiting after the stop";
}

TEST_F(DevserverTest, PullDisabledAnswers503WithTheMessage) {
  // While pulls are disabled, the manifest route answers 503 with the message as "error".
  server_->setPullDisabled(true, "maintenance until noon");
  auto res = get("/api/v1/sync");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(json::parse(res->body), (json{{"error", "maintenance until noon"}}));
  // Only the manifest is switched off.
  EXPECT_EQ(post("/api/v1/snapshots", snapshotBody("Hero.d2s", "x"))->status, 200);

  // Once re-enabled, the manifest lists the snapshot uploaded while pulls were off.
  server_->setPullDisabled(false);
  EXPECT_EQ(manifest()["characters"].size(), 1u);
}

TEST_F(DevserverTest, PullDisabledAnswersWithOrWithoutAnErrorMember) {
  struct Case {
    const char* name;
    std::function<void()> disable;
    json body;
  };
  // An empty message still yields an "error" member holding "", while no message yields an empty
  // object. Over the control route, a message alone is enough to disable pulls.
  const Case cases[] = {
      {"message", [&] { server_->setPullDisabled(true, "later"); }, {{"error", "later"}}},
      {"empty message", [&] { server_->setPullDisabled(true, ""); }, {{"error", ""}}},
      {"no message", [&] { server_->setPullDisabled(true); }, json::object()},
      {"control, message",
       [&] {
         // An ASSERT inside the lambda returns only from the lambda. A failing control post is
         // reported, but the case still goes on to the GET.
         ASSERT_EQ(post("/__admin/pull", {{"message", "x"}})->status, 200);
       },
       {{"error", "x"}}},
      {"control, no message",
       [&] {
         ASSERT_EQ(post("/__admin/pull", {{"disabled", true}})->status, 200);
       },
       json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.disable();
    auto res = get("/api/v1/sync");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);
    EXPECT_EQ(json::parse(res->body, nullptr, false), c.body);
    // Pulls are re-enabled after each case so that every disable starts from an enabled server.
    server_->setPullDisabled(false);
  }
  // "disabled" must be a JSON boolean: 1 is refused and pulls stay enabled.
  EXPECT_EQ(post("/__admin/pull", {{"disabled", 1}})->status, 400);
  EXPECT_EQ(get("/api/v1/sync")->status, 200);
}

TEST_F(DevserverTest, DownloadDigestHeaderCanBeWrongOrAbsent) {
  std::string hero = characterBytes(0, 3);
  std::string other = characterBytes(0, 4);
  upload("Hero.d2s", hero);
  upload("Other.d2s", other);
  // The header a download of each save carries; "<absent>" when none.
  auto headers = [&] {
    std::string out;
    const json m = manifest();
    // Builds "filename=value " for each character in manifest order. The expected strings
    // therefore assume Hero is listed before Other.
    for (const json& e : m["characters"]) {
      auto res = get(e["download_path"].get<std::string>());
      EXPECT_TRUE(res && res->status == 200);
      if (!res) continue;
      out += e["filename"].get<std::string>() + "=" +
             (res->has_header("X-Sha256") ? res->get_header_value("X-Sha256") : "<absent>") + " ";
    }
    return out;
  };
  const std::string wrong(64, '0');
  EXPECT_EQ(headers(), "Hero.d2s=" + sha256Hex(hero) + " Other.d2s=" + sha256Hex(other) + " ");

  // A per-file override replaces the digest header for Hero only; Other keeps its true digest.
  server_->setDownloadSha256("Hero.d2s", wrong);
  EXPECT_EQ(headers(), "Hero.d2s=" + wrong + " Other.d2s=" + sha256Hex(other) + " ");
  // An empty filename with nullopt applies to the other saves. Hero keeps its own override, while
  // Other's header is dropped and shows as "<absent>".
  server_->setDownloadSha256("", std::nullopt);
  EXPECT_EQ(headers(), "Hero.d2s=" + wrong + " Other.d2s=<absent> ");
  // Clearing removes both the per-file override and the one set with an empty filename.
  server_->clearDownloadSha256();
  EXPECT_EQ(headers(), "Hero.d2s=" + sha256Hex(hero) + " Other.d2s=" + sha256Hex(other) + " ");

  // Over the control route, a null sha256 drops the header, and a string is sent as given, even
  // one like "ABC" that is not a digest.
  ASSERT_EQ(
      post("/__admin/download-sha256", {{"filename", "Other.d2s"}, {"sha256", nullptr}})->status,
      200);
  ASSERT_EQ(post("/__admin/download-sha256", {{"filename", "Hero.d2s"}, {"sha256", "ABC"}})->status,
            200);
  EXPECT_EQ(headers(), "Hero.d2s=ABC Other.d2s=<absent> ");
  // A value containing CR LF is refused with 400, so it can never become a second header line.
  EXPECT_EQ(post("/__admin/download-sha256", {{"sha256", "a\r\nX-Evil: 1"}})->status, 400);
  ASSERT_EQ(post("/__admin/clear-download-sha256", json::object())->status, 200);
  EXPECT_EQ(headers(), "Hero.d2s=" + sha256Hex(hero) + " Other.d2s=" + sha256Hex(other) + " ");
}

TEST_F(DevserverTest, TruncatedRepliesBreakOffAfterTheirHeaders) {
  std::string hero = characterBytes(0, 3);
  upload("Hero.d2s", hero);
  const std::string download = manifest()["characters"][0]["download_path"];
  struct Case {
    const char* name;
    Fault fault;
    std::string target;
    std::string length;  // the Content-Length announced
    std::string body;    // what arrives before the connection closes
  };
  // The fault's own body is 17 characters long, so 17 is announced, and truncate_after 5 leaves
  // only the first five characters.
  Fault own_body;
  own_body.path_prefix = "/api/v1/sync";
  own_body.status = 200;
  own_body.body = R"({"characters":[]})";
  own_body.truncate_after = 5;
  // delay_only combined with truncate_after cuts the normal handler's reply: the save bytes are
  // announced at full size but break off after 10.
  Fault normal_reply;
  normal_reply.path_prefix = "/api/v1/saves/";
  normal_reply.delay_only = true;
  normal_reply.truncate_after = 10;
  // With truncate_after 0, the head is sent and no body byte follows.
  Fault nothing;
  nothing.path_prefix = "/api/v1/saves/";
  nothing.delay_only = true;
  nothing.truncate_after = 0;
  const Case cases[] = {
      {"the fault's own body", own_body, "/api/v1/sync", "17", R"({"cha)"},
      {"the normal reply", normal_reply, download, std::to_string(hero.size()), hero.substr(0, 10)},
      {"no body at all", nothing, download, std::to_string(hero.size()), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults are cleared per case so that only the case's own fault matches.
    server_->clearFaults();
    server_->addFault(c.fault);
    RawConnection conn(server_->port());
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.send("GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                          "Authorization: Bearer " + kToken + "\r\n\r\n"));
    std::string reply = conn.readToEnd();
    EXPECT_EQ(statusOf(reply), 200) << reply;
    EXPECT_NE(reply.find("Content-Length: " + c.length + "\r\n"), std::string::npos) << reply;
    EXPECT_EQ(bodyOf(reply), c.body);
  }
  // The agent's kind of client sees a reply that broke off.
  auto res = get(download);
  // The last case's fault is still in place. The library client receives fewer bytes than
  // Content-Length announced and returns no Result.
  EXPECT_FALSE(res);
}

TEST_F(DevserverTest, SidecarsRoundTripAndAppearInTheManifest) {
  upload("Hero.d2s", characterBytes(0, 3));
  // The length 5 is given explicitly so that the leading zero byte is kept rather than ending the
  // string.
  std::string map0 = std::string("\0\1map", 5);
  std::string map1 = "second";
  auto res = put("/api/v1/characters/Hero/sidecars",
                 json{{"source_machine", "m"},
                      {"files", {sidecarFile("Hero.map", map0), sidecarFile("Hero.ma0", map1)}}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  // The reply gives a status for each file, in upload order.
  EXPECT_EQ(json::parse(res->body), (json{{"status", "ok"},
                                          {"files",
                                           {{{"filename", "Hero.map"}, {"status", "stored"}},
                                            {{"filename", "Hero.ma0"}, {"status", "stored"}}}}}));

  json entry = manifest()["characters"][0];
  EXPECT_EQ(entry["sidecars"],
            (json{{{"filename", "Hero.map"}, {"sha256", sha256Hex(map0)}, {"size", 5}},
                  {{"filename", "Hero.ma0"}, {"sha256", sha256Hex(map1)}, {"size", 6}}}));
  res = get(entry["sidecars_download_path"].get<std::string>());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body)["files"],
            (json{sidecarFile("Hero.map", map0), sidecarFile("Hero.ma0", map1)}));

  // A second upload of the same content is reported unchanged.
  res = put("/api/v1/characters/Hero/sidecars", json{{"files", {sidecarFile("Hero.map", map0)}}});
  // This upload omits source_machine and is still accepted; the matching content reports
  // "unchanged".
  EXPECT_EQ(json::parse(res->body)["files"][0]["status"], "unchanged");
}

TEST_F(DevserverTest, RefusedSidecarUploadNamesTheFileAndStoresNone) {
  json good = sidecarFile("Hero.map", "good");
  json wrong_digest = sidecarFile("Hero.ma1", "bytes");
  wrong_digest["sha256"] = sha256Hex("other bytes");
  json bad_base64 = sidecarFile("Hero.ma2", "bytes");
  bad_base64["raw_base64"] = "@@@@";
  struct Case {
    const char* name;
    json file;
    int status;
  };
  const Case cases[] = {
      {"digest mismatch", wrong_digest, 409},
      {"malformed base64", bad_base64, 422},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each request pairs a valid file with one bad one. The whole upload is refused, with 409 for
    // a digest mismatch and 422 for undecodable base64, and the reply names the bad file.
    auto res = put("/api/v1/characters/Hero/sidecars", json{{"files", {good, c.file}}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    json reply = json::parse(res->body);
    EXPECT_EQ(reply["filename"], c.file["filename"]);
    EXPECT_FALSE(reply["error"].get<std::string>().empty());
  }
  // Afterwards no sidecar is listed, not even the valid first file.
  auto res = get("/api/v1/characters/Hero/sidecars");
  EXPECT_EQ(json::parse(res->body), (json{{"files", json::array()}}));
}

TEST_F(DevserverTest, CharacterNamesTravelEscapedInPaths) {
  std::string bytes = characterBytes(0, 4);
  upload("Sir Hero.d2s", bytes);
  // The character name travels percent-encoded and must be decoded to "Sir Hero" to match the
  // save's name.
  auto res = put("/api/v1/characters/Sir%20Hero/sidecars",
                 json{{"files", {sidecarFile("Sir Hero.map", "m")}}});
  ASSERT_EQ(res->status, 200) << res->body;
  json entry = manifest()["characters"][0];
  // The manifest hands out the sidecar path encoded in the same way.
  EXPECT_EQ(entry["sidecars_download_path"], "/api/v1/characters/Sir%20Hero/sidecars");
  EXPECT_EQ(entry["sidecars"].size(), 1u);
  EXPECT_EQ(downloadCurrent("Sir Hero.d2s"), bytes);
  // "%2" is an incomplete escape and is refused with 400.
  EXPECT_EQ(get("/api/v1/characters/Sir%2/sidecars")->status, 400);
}

TEST_F(DevserverTest, HostileFileNamesNeverBecomePaths) {
  std::string bytes = characterBytes(0, 6);
  // Names with ".." segments or a leading slash are taken as plain names: each is stored and
  // downloads by that same name.
  for (const char* name : {"../x.d2s", "../../../../tmp/y.d2s", "/abs.d2s"}) {
    SCOPED_TRACE(name);
    upload(name, bytes);
    EXPECT_EQ(downloadCurrent(name), bytes);
  }
  // The sidecar route accepts encoded slashes in the character name and a ".." file name as well.
  auto res = put("/api/v1/characters/..%2F..%2Fevil/sidecars",
                 json{{"files", {sidecarFile("../../z.map", "z")}}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // Only the index and the digest-named blobs exist, all inside the folder.
  std::vector<std::string> expected = {"/data/blobs/" + sha256Hex(bytes),
                                       "/data/blobs/" + sha256Hex("z"), "/data/index.json"};
  // The three saves share one content and so one blob. Together with the sidecar's blob and the
  // index, these three files must be everything under tmp_.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listTree(tmp_.path()), expected);
}

TEST_F(DevserverTest, UpdatesAreServedFromTheirFolderWithoutToken) {
  ::mkdir(tmp_.file("updates").c_str(), 0755);
  testing::writeFile(tmp_.file("updates/manifest.json"), R"({"version":"v0.6.0"})");
  testing::writeFile(tmp_.file("updates/agent.zip"), std::string("PK\3\4zip", 7));
  // secret.txt sits one level above the update folder. Any reply containing "outside" would mean a
  // request reached it.
  testing::writeFile(tmp_.file("secret.txt"), "outside");

  // No Authorization header is sent: update files are served without the token, and .json is
  // served as application/json.
  auto res = client_->Get("/updates/manifest.json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"version":"v0.6.0"})");
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  res = client_->Get("/updates/agent.zip");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, std::string("PK\3\4zip", 7));

  // A missing file, ".." both plain and encoded, and the folder itself with and without a trailing
  // slash must all answer 404 without the outside file's content.
  for (const char* path : {"/updates/missing.zip", "/updates/../secret.txt",
                           "/updates/..%2Fsecret.txt", "/updates/", "/updates"}) {
    SCOPED_TRACE(path);
    res = client_->Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body.find("outside"), std::string::npos);
  }
}

TEST_F(DevserverTest, RequestsAreRecordedAsSent) {
  server_->clearRequests();
  // The path is expected to keep its %20 escape, and the query is expected to be stored
  // separately, without the "?".
  client_->Get("/api/v1/saves/A%20B.d2s/download?sha=abc&x=1", auth());
  post("/api/v1/snapshots", snapshotBody("Hero.d2s", "x"));
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/api/v1/saves/A%20B.d2s/download");
  EXPECT_EQ(seen[0].query, "sha=abc&x=1");
  // The header is sent as "Authorization" and looked up in lower case, so lookup ignores case.
  EXPECT_EQ(seen[0].header("authorization"), std::string("Bearer ") + kToken);
  // REMOTE_ADDR was never sent by the client, so it must read back as empty.
  EXPECT_EQ(seen[0].header("REMOTE_ADDR"), "");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(seen[1].body)["filename"], "Hero.d2s");
}

TEST_F(DevserverTest, AdminEndpointsNeedTheToken) {
  // A wrong token is refused on the control routes too, and pulls stay enabled.
  auto res =
      client_->Post("/__admin/pull", auth("wrong"), R"({"disabled":true})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(get("/api/v1/sync")->status, 200);

  ASSERT_EQ(post("/__admin/pull", json{{"disabled", true}, {"message", "off"}})->status, 200);
  res = get("/api/v1/sync");
  EXPECT_EQ(res->status, 503);
  EXPECT_EQ(json::parse(res->body)["error"], "off");
  ASSERT_EQ(post("/__admin/pull", json{{"disabled", false}})->status, 200);

  // A fault added over the control route answers once with 500 and "boom", and then the real
  // manifest answers again.
  ASSERT_EQ(
      post("/__admin/fault",
           json{{"path_prefix", "/api/v1/sync"}, {"status", 500}, {"body", "boom"}, {"times", 1}})
          ->status,
      200);
  res = get("/api/v1/sync");
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "boom");
  EXPECT_EQ(get("/api/v1/sync")->status, 200);

  // A 418 fault with no path prefix is added without checking its reply. clear-faults must then
  // remove it so that sync answers 200.
  post("/__admin/fault", json{{"status", 418}});
  ASSERT_EQ(post("/__admin/clear-faults", json::object())->status, 200);
  EXPECT_EQ(get("/api/v1/sync")->status, 200);
}

TEST(DevserverTlsTest, ServesHttpsWithTheGivenCertificate) {
  TempDir tmp;
  auto certs = testing::makeTestCertificates(tmp.path());
  // makeTestCertificates returns a value or an error, and the error's message is printed when it
  // fails.
  ASSERT_TRUE(certs) << certs.error().message();
  Options options;
  options.data_dir = tmp.file("data");
  options.token = kToken;
  options.cert_file = certs->cert_file;
  options.key_file = certs->key_file;
  Server server(options);
  ASSERT_TRUE(server.start()) << server.lastError();
  ASSERT_TRUE(server.baseUrl().starts_with("https://127.0.0.1:")) << server.baseUrl();

  httplib::Client client(server.baseUrl());
  // The client trusts only the test CA and verifies the server, so the request succeeds only if
  // the server presents the given certificate.
  client.set_ca_cert_path(certs->ca_file.c_str());
  client.enable_server_certificate_verification(true);
  std::string bytes = characterBytes(0, 12);
  auto res = client.Post("/api/v1/snapshots", {{"Authorization", std::string("Bearer ") + kToken}},
                         snapshotBody("Hero.d2s", bytes).dump(), "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  res = client.Get("/api/v1/sync", {{"Authorization", std::string("Bearer ") + kToken}});
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["characters"][0]["sha256"], sha256Hex(bytes));

  // A certificate that cannot be loaded stops start, with the reason.
  options.key_file = certs->ca_file;
  // Passing the CA file as the key cannot load, so start fails with a reason that mentions the
  // certificate.
  Server broken(options);
  EXPECT_FALSE(broken.start());
  EXPECT_NE(broken.lastError().find("certificate"), std::string::npos) << broken.lastError();
}

TEST(DevserverCommandLineTest, ParsesFlagsAndRefusesBadOnes) {
  // The empty second argument is the environment token. "-t" after --token is taken as that flag's
  // value even though it begins with a dash.
  auto cl = parseCommandLine(
      {"--data", "/d", "--port", "8080", "--token", "-t", "--updates", "/u", "--cert", "c.pem",
       "--key", "k.pem", "--host", "::1", "--pull-disabled", "later"},
      "");
  ASSERT_TRUE(cl) << cl.error().message();
  EXPECT_EQ(cl->options.data_dir, "/d");
  EXPECT_EQ(cl->options.port, 8080);
  EXPECT_EQ(cl->options.token, "-t");
  EXPECT_EQ(cl->options.update_dir, "/u");
  EXPECT_EQ(cl->options.cert_file, "c.pem");
  EXPECT_EQ(cl->options.key_file, "k.pem");
  EXPECT_EQ(cl->options.host, "::1");
  EXPECT_TRUE(cl->pull_disabled);
  EXPECT_EQ(cl->pull_message, "later");

  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // Each case must be refused: no data folder, a port that is not a whole number, 65536 (one past
  // the 16-bit range), a flag without its value, an unknown flag, and --cert without --key.
  const Case bad[] = {
      {"no data folder", {"--port", "1"}},
      {"port not a number", {"--data", "/d", "--port", "80x"}},
      {"port too large", {"--data", "/d", "--port", "65536"}},
      {"missing value", {"--data"}},
      {"unknown flag", {"--data", "/d", "--bogus", "1"}},
      {"certificate without key", {"--data", "/d", "--cert", "c.pem"}},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parseCommandLine(c.args, ""));
  }
}

TEST(DevserverCommandLineTest, TokenComesFromFlagThenEnvironmentThenChance) {
  // The flag wins over the environment, and the environment is used when there is no flag. With
  // neither, a token is generated and marked as such. It is at least 32 characters, differs
  // between two calls, and differs from the default Options token.
  EXPECT_EQ(parseCommandLine({"--data", "/d", "--token", "flag"}, "env")->options.token, "flag");
  EXPECT_EQ(parseCommandLine({"--data", "/d"}, "env")->options.token, "env");
  auto first = parseCommandLine({"--data", "/d"}, "");
  auto second = parseCommandLine({"--data", "/d"}, "");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->token_generated);
  EXPECT_GE(first->options.token.size(), 32u);
  EXPECT_NE(first->options.token, second->options.token);
  EXPECT_NE(first->options.token, Options{}.token);
}

// The program: announces its address once bound and stops cleanly on SIGTERM.
TEST(DevserverProgramTest, AnnouncesItsAddressAndStopsOnSigterm) {
  TempDir tmp;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end of the pipe becomes the child's stdout, and the read end is closed in the child.
  // Once the parent closes out[1], only the child can write, so read sees end-of-file if the child
  // exits before printing.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string data = tmp.file("data");
  // Port 0 lets the system choose a free port. The announced line must carry the real one, hence
  // the check against ":0".
  std::vector<std::string> args = {
      VAULTMERE_DEVSERVER_BIN, "--data", data, "--port", "0", "--token", "tok"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);

  // Reads byte by byte up to the first newline, so only the announcement line is consumed.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  const std::string prefix = "vaultmere-devserver listening on http://127.0.0.1:";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  EXPECT_NE(line, prefix + "0");

  httplib::Client client(line.substr(line.find("http://")));
  auto res = client.Get("/api/v1/sync", {{"Authorization", "Bearer tok"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // After SIGTERM, the child must exit normally with status 0 rather than die by the signal.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vaultmere::devserver
