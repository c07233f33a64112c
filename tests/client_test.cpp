// The API client against the stand-in service over real HTTP.
#include "client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <tuple>

#include "crypto.hpp"
#include "devserver.hpp"
#include "hostile_server.hpp"
#include "json.hpp"
#include "test_util.hpp"

namespace vaultmere::testing {
namespace {

// One line for everything a snapshot reply decoded to.
std::string render(const SnapshotResponse& r) {
  // Absent records render as "-", so one string comparison covers every member; a missing
  // character and a zero-level character stay distinguishable.
  return "Error=" + r.Error + ";Status=" + r.Status + ";char=" +
         (r.Character ? r.Character->Name + "/" + std::to_string(r.Character->Level) : "-") +
         ";stash=" +
         (r.SharedStash ? r.SharedStash->Mode + "/" + std::to_string(r.SharedStash->ItemCount)
                        : "-");
}

// Each test gets a fresh service on its own temp data directory, started in SetUp and stopped in
// TearDown, so uploads and scripted replies never leak between tests.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::Options opts;
    opts.data_dir = tmp_.file("data");
    opts.token = "tok";
    server_ = std::make_unique<devserver::Server>(opts);
    // ASSERT in SetUp makes a failed start abort the test before any client call reaches a dead
    // port.
    ASSERT_TRUE(server_->start());
  }
  // Some tests stop the server themselves, so stop() here runs a second time.
  void TearDown() override { server_->stop(); }

  // base_suffix is appended verbatim to the service URL, letting tests add a base path or query
  // (e.g. "/base/?tenant=7") and check which exchanges keep it; the default token matches the one
  // the service was started with.
  Client client(const std::string& base_suffix = "", const std::string& token = "tok") {
    return Client(server_->baseUrl() + base_suffix, token,
                  std::make_shared<HttpClient>(HttpOptions{std::chrono::seconds(15)}));
  }
  // The EXPECT flags a test that recorded nothing, and the empty SeenRequest lets the caller keep
  // going instead of reading back() on an empty list.
  devserver::SeenRequest lastRequest() {
    auto all = server_->requests();
    EXPECT_FALSE(all.empty());
    return all.empty() ? devserver::SeenRequest{} : all.back();
  }

  TempDir tmp_;
  std::unique_ptr<devserver::Server> server_;
};

TEST_F(ClientTest, ApiErrorMessageTable) {
  // 4096 bytes is well past the 120-byte cut, so only the cut decides the expected text.
  const std::string page(4096, 'p');
  struct Case {
    const char* name;
    long status;
    std::string body;
    std::string want;
  };
  // The error member is matched without regard to case and used only when it is a non-empty text;
  // in every other case the raw body follows "HTTP <status> - ", cut to 120 bytes. In the last
  // case 119 ASCII bytes plus a two-byte character give 121 bytes, so the cut keeps only the first
  // byte of that character.
  const Case cases[] = {
      {"error member", 401, R"({"error":"invalid token"})", "HTTP 401 - invalid token"},
      {"error member in other case", 422, R"({"Error":"bad save"})", "HTTP 422 - bad save"},
      {"empty error member", 422, R"({"error":""})", R"(HTTP 422 - {"error":""})"},
      {"numeric error member", 422, R"({"error":5})", R"(HTTP 422 - {"error":5})"},
      {"html page cut at 120 bytes", 500, page, "HTTP 500 - " + page.substr(0, 120)},
      {"empty body", 502, "", "HTTP 502 - "},
      {"cut by bytes, not characters", 500, std::string(119, 'a') + "\u00e9x",
       "HTTP 500 - " + std::string(119, 'a') + "\xc3"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags any failure with the case name, since every case runs in the same loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(apiErrorMessage(c.status, c.body), c.want);
  }
}

// The base URL carries both a path and a query, so each exchange shows which of the two it keeps.
TEST_F(ClientTest, RequestUrlsKeepOrDropTheBasePathAndQueryAsEachExchangeNeeds) {
  Client c = client("/base/?tenant=7");
  ASSERT_TRUE(c.uploadSnapshot("Hero.d2s", makeCharacter(16), sha256Hex(makeCharacter(16)),
                               std::nullopt, "mac")
                  .has_value());
  auto snap = lastRequest();
  // The snapshot upload drops the base path but keeps the base query.
  EXPECT_EQ(snap.path, "/api/v1/snapshots");
  EXPECT_EQ(snap.query, "tenant=7");

  (void)c.FetchManifest();
  auto sync = lastRequest();
  // The manifest fetch drops both the base path and the base query.
  EXPECT_EQ(sync.path, "/api/v1/sync");
  EXPECT_EQ(sync.query, "");
  EXPECT_EQ(sync.header("Content-Type"), "");  // GET carries no content type

  (void)c.Download("/api/v1/saves/x/download?sha=abc&v=1");
  auto dl = lastRequest();
  // A download uses the path it is given, with that path's own query, and no base path or base
  // query is added.
  EXPECT_EQ(dl.path, "/api/v1/saves/x/download");
  EXPECT_EQ(dl.query, "sha=abc&v=1");

  (void)c.UploadSidecars("Sir Hero", {}, "mac");
  auto side = lastRequest();
  EXPECT_EQ(side.method, "PUT");
  // Sidecar uploads keep the base path and base query, and the character name is percent-escaped
  // into one segment.
  EXPECT_EQ(side.path, "/base/api/v1/characters/Sir%20Hero/sidecars");
  EXPECT_EQ(side.query, "tenant=7");
  EXPECT_EQ(side.header("Content-Type"), "application/json");

  (void)c.UploadSidecars("..", {}, "mac");
  // A name of ".." is resolved as a dot segment after joining, climbing out of "characters".
  EXPECT_EQ(lastRequest().path, "/base/api/v1/sidecars");
}

TEST_F(ClientTest, BaseUrlWithoutPathGivesApiPaths) {
  // With no path on the base URL the sidecar path starts at the root.
  Client c = client();
  (void)c.UploadSidecars("Hero", {}, "mac");
  EXPECT_EQ(lastRequest().path, "/api/v1/characters/Hero/sidecars");
}

TEST_F(ClientTest, SidecarUploadPathTakesTheNameAsAnEscapedSegmentAndIsCleaned) {
  Client c = client("/base");
  struct Case {
    const char* name;
    std::string character;
    std::string want;  // the path as sent, still escaped
  };
  // The expected paths are those sent after dot segments are resolved. For "never above the root"
  // the five ".." segments remove characters, v1, api and base, and the fifth stops at the root,
  // leaving "/x/sidecars". "a%2Fb" keeps its escape as one segment, while a bare slash splits the
  // name.
  const Case cases[] = {
      {"blank", "Sir Hero", "/base/api/v1/characters/Sir%20Hero/sidecars"},
      {"dot-dot climbs one segment", "..", "/base/api/v1/sidecars"},
      {"dot goes", ".", "/base/api/v1/characters/sidecars"},
      {"escaped slash stays one segment", "a%2Fb", "/base/api/v1/characters/a%2Fb/sidecars"},
      {"slash splits", "a/b", "/base/api/v1/characters/a/b/sidecars"},
      {"never above the root", "../../../../../x", "/x/sidecars"},
      {"percent starting no escape", "100%zz", "/base/api/v1/characters/100%25zz/sidecars"},
      {"query and fragment characters", "a?b#c", "/base/api/v1/characters/a%3Fb%23c/sidecars"},
      {"bytes above 127", "H\xc3\xa9ro", "/base/api/v1/characters/H%C3%A9ro/sidecars"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    (void)c.UploadSidecars(tc.character, {}, "mac");
    auto req = lastRequest();
    EXPECT_EQ(req.method, "PUT");
    EXPECT_EQ(req.path, tc.want);
    // None of these carry a query, because the base URL here has none.
    EXPECT_EQ(req.query, "");
  }
}

TEST_F(ClientTest, DownloadPathMustStayOnTheServiceHost) {
  Client c = client();
  // None of these paths starts with a slash; each must be refused while the request is built, for
  // both download calls.
  for (const char* path : {"@evil.example/x", "evil.example/x", ""}) {
    SCOPED_TRACE(path);
    auto r = c.Download(path);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("failed to create request: "))
        << r.error().message();
    auto s = c.DownloadSidecars(path);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().message().starts_with("failed to create request: "))
        << s.error().message();
  }
  // The refusal happens before any connection, so the service saw no request at all.
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(ClientTest, UnparseableBaseUrlFailsBeforeAnyNetworkActivity) {
  // The base URL is checked before anything is sent, and both upload and fetch report the same
  // "invalid API URL" prefix.
  Client c("::not a url::", "tok", std::make_shared<HttpClient>());
  auto up = c.uploadSnapshot("Hero.d2s", "x", "y", std::nullopt, "m");
  ASSERT_FALSE(up.has_value());
  EXPECT_TRUE(up.error().message().starts_with("invalid API URL: ")) << up.error().message();
  auto m = c.FetchManifest();
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().message().starts_with("invalid API URL: "));
}

TEST_F(ClientTest, SetCurrentIsAbsentUnlessGiven) {
  Client c = client();
  const std::string raw = makeCharacter(20);
  (void)c.uploadSnapshot("Hero.d2s", raw, sha256Hex(raw), std::nullopt, "m");
  // An unset optional leaves the member out of the JSON entirely rather than sending null.
  EXPECT_EQ(lastRequest().body.find("set_current"), std::string::npos);
  (void)c.uploadSnapshot("Hero.d2s", raw, sha256Hex(raw), false, "m");
  // An explicit false is sent as a literal false, so the service can tell "not given" from
  // "false".
  EXPECT_NE(lastRequest().body.find("\"set_current\":false"), std::string::npos);
}

TEST_F(ClientTest, SnapshotRepliesOfEveryShape) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool is_error;
    std::string want;  // error text prefix, or "Error=...;Status=...;char=...;stash=..."
  };
  // Decoding failures of a 2xx body are errors, but a non-2xx reply is folded into the Error
  // member with an empty Status. Member names match without regard to case ("STATUS"), unknown
  // members such as "x" are ignored, and a null record stays absent.
  const Case cases[] = {
      {"empty 200", 200, "", true, "failed to parse response JSON: "},
      {"not JSON", 200, "<html>ok</html>", true, "failed to parse response JSON: "},
      {"array", 200, "[1,2]", true, "failed to parse response JSON: "},
      {"wrong member type", 200, R"({"status":5})", true, "failed to parse response JSON: "},
      {"status and error", 200, R"({"status":"stored","error":"quota"})", false,
       "Error=quota;Status=stored;char=-;stash=-"},
      {"character", 201, R"({"STATUS":"stored","character":{"name":"Hero","level":80},"x":1})",
       false, "Error=;Status=stored;char=Hero/80;stash=-"},
      {"stash", 200, R"({"status":"ok","shared_stash":{"mode":"softcore","item_count":12}})", false,
       "Error=;Status=ok;char=-;stash=softcore/12"},
      {"null character", 200, R"({"status":"ok","character":null})", false,
       "Error=;Status=ok;char=-;stash=-"},
      {"refused 422", 422, R"({"error":"bad"})", false,
       "Error=HTTP 422 - bad;Status=;char=-;stash=-"},
  };
  Client c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clearing first keeps one case's scripted reply from catching the next request.
    server_->clearFaults();
    server_->addFault({.method = "POST",
                       .path_prefix = "/api/v1/snapshots",
                       .status = tc.status,
                       .body = tc.body});
    // The service's reply is scripted here, so the filename and digest never need to be real.
    auto r = c.uploadSnapshot("Hero.d2s", "x", "y", std::nullopt, "m");
    if (tc.is_error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message().starts_with(tc.want)) << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // render() puts every decoded member on one line, so a stray value in any of them fails the
    // case.
    EXPECT_EQ(render(*r), tc.want);
  }
}

// No service is involved; the decoder itself is checked on raw bodies.
TEST(ReplyDecoding, SnapshotRepliesApplyMembersInDocumentOrderAndRepairText) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;  // render() of the reply, or "error: " and the error text
  };
  // Members apply in document order and names match without regard to case, so the last one wins.
  // A later record replaces the earlier one whole (B has no level, giving 0), null removes a
  // record but leaves a text untouched, and every invalid byte becomes its own U+FFFD.
  const Case cases[] = {
      {"later member of other case overrides", R"({"error":"","ERROR":"refused"})",
       "Error=refused;Status=;char=-;stash=-"},
      {"later empty member clears", R"({"Error":"refused","error":""})",
       "Error=;Status=;char=-;stash=-"},
      {"later nested record replaces whole",
       R"({"character":{"name":"A","level":3},"Character":{"name":"B"}})",
       "Error=;Status=;char=B/0;stash=-"},
      {"later null removes the record", R"({"character":{"name":"A"},"character":null})",
       "Error=;Status=;char=-;stash=-"},
      {"null leaves a text as it was", R"({"status":"ok","status":null})",
       "Error=;Status=ok;char=-;stash=-"},
      {"bad byte in a name",
       "{\"status\":\"stored\",\"character\":{\"name\":\"H\xe9ro\",\"level\":9}}",
       "Error=;Status=stored;char=H\uFFFDro/9;stash=-"},
      {"each bad byte its own replacement", "{\"status\":\"\xff\xfe\xc3\"}",
       "Error=;Status=\uFFFD\uFFFD\uFFFD;char=-;stash=-"},
      {"overlong and surrogate forms", "{\"status\":\"\xc0\xaf|\xed\xa0\x80\"}",
       "Error=;Status=\uFFFD\uFFFD|\uFFFD\uFFFD\uFFFD;char=-;stash=-"},
      {"valid text kept as sent", "{\"status\":\"line\\nbreak \xc3\xa9\xf0\x9f\x92\xbe\"}",
       "Error=;Status=line\nbreak \u00e9\U0001F4BE;char=-;stash=-"},
      {"undeclared members skipped however nested",
       R"({"extra":{"a":[1,{"b":[[[]]]}],"error":"not me"},"status":"ok"})",
       "Error=;Status=ok;char=-;stash=-"},
      {"type error in a skipped member is no error", R"({"x":{"level":"high"},"status":"ok"})",
       "Error=;Status=ok;char=-;stash=-"},
      {"integer with a fraction", R"({"character":{"level":1.5}})",
       "error: json: cannot unmarshal number into field \"level\" of type int64"},
      {"integer beyond int64", R"({"character":{"level":9223372036854775808}})",
       "error: json: cannot unmarshal number into field \"level\" of type int64"},
      {"record that is a text", R"({"character":"Hero"})",
       "error: json: cannot unmarshal string into field \"character\" of type object"},
      {"top level array", "[1]", "error: json: cannot unmarshal array into a record"},
      {"top level null", "null", "error: json: cannot unmarshal null into a record"},
      {"syntax error after a repaired byte names the source offset", "{\"status\":\"\xe9\"x}",
       "error: invalid character 'x' at offset 14"},
      {"cut short", R"({"status":"ok")", "error: unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeSnapshotResponse(c.body);
    // A failure is rendered as "error: " plus its text, so both outcomes compare against one
    // expected string.
    EXPECT_EQ(r ? render(*r) : "error: " + r.error().message(), c.want);
  }
}

TEST(ReplyDecoding, ListsFollowTheSameRules) {
  // The later "CHARACTERS" list replaces "characters" whole. Its null element decodes to an empty
  // record, the later "NAME" overrides "name", the later null held_by clears the optional, and a
  // null shared_stashes gives an empty list.
  auto m = decodeManifest(
      R"({"characters":[{"name":"Old"}],"CHARACTERS":[null,{"name":"A","NAME":"B","held_by":"x",)"
      "\"held_by\":null,\"sidecars\":[{\"filename\":\"B\xff.map\"}]}],\"shared_stashes\":null}");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ(m->Characters.size(), 2u);
  EXPECT_EQ(m->Characters[0].Name, "");
  EXPECT_EQ(m->Characters[1].Name, "B");
  EXPECT_FALSE(m->Characters[1].HeldBy.has_value());
  ASSERT_EQ(m->Characters[1].Sidecars.size(), 1u);
  EXPECT_EQ(m->Characters[1].Sidecars[0].Filename, "B\uFFFD.map");
  EXPECT_TRUE(m->SharedStashes.empty());

  // A number in place of a record fails the whole manifest, and the error names the list member.
  auto bad = decodeManifest(R"({"characters":[5]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "json: cannot unmarshal number into field \"characters\" of type object");

  // Hostile shapes are refused, whether declared or skipped.
  std::string many_records = R"({"characters":[)";
  // The body is only about 1.2 MB, but 400001 empty records decode to more than the 32 MiB limit.
  // The limit is on the decoded size, not on the body length.
  for (int i = 0; i < 400000; ++i) many_records += "{},";
  many_records += "{}]}";
  // 1001 nested arrays inside an undeclared member still hit the depth limit; skipping a member
  // does not skip the check.
  std::string deep_skipped = R"({"x":)" + std::string(1001, '[') + std::string(1001, ']') + "}";
  for (const auto& [name, body, want] :
       {std::tuple{"records far beyond the reply's size", many_records,
                   "json: document decodes to more than 32 MiB"},
        std::tuple{"deep nesting in a skipped member", deep_skipped, "exceeded max depth"}}) {
    SCOPED_TRACE(name);
    auto r = decodeManifest(body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), want);
  }

  // The refusal texts read the same way.
  EXPECT_EQ(apiErrorMessage(409, "{\"error\":\"\",\"Error\":\"H\xe9ro taken\"}"),
            "HTTP 409 - H\uFFFDro taken");
  // Here the later empty "ERROR" clears the message, so the raw body is used instead.
  EXPECT_EQ(apiErrorMessage(409, R"({"error":"taken","ERROR":""})"),
            R"(HTTP 409 - {"error":"taken","ERROR":""})");
}

// One body goes through both sidecar decoders, showing that their shared members obey the same
// order, case and repair rules.
TEST(ReplyDecoding, SidecarRepliesApplyMembersInDocumentOrderAndRepairText) {
  auto render_up = [](const SidecarUploadResponse& r) {
    std::string out = "Status=" + r.Status + ";Error=" + r.Error + ";Filename=" + r.Filename + ";[";
    for (const auto& f : r.Files) out += f.Filename + ":" + f.Status + ",";
    return out + "]";
  };
  auto render_down = [](const SidecarDownloadResponse& r) {
    std::string out = "[";
    for (const auto& f : r.Files) out += f.Filename + " " + f.SHA256 + " " + f.RawBase64 + ",";
    return out + "]";
  };
  struct Case {
    const char* name;
    std::string body;
    std::string want_up;    // the upload reply rendered, or "error: ..."
    std::string want_down;  // the download reply rendered, or "error: ..."
  };
  // A later "FILES" list replaces the earlier two-element list whole. Members a reply type does
  // not declare are left out, so the download render shows empty digest and base64 fields for
  // C.map.
  const Case cases[] = {
      {"every member",
       R"({"status":"ok","files":[{"filename":"H.map","status":"stored",)"
       R"("sha256":"ab","raw_base64":"eA=="}],"error":"","filename":"H.map"})",
       "Status=ok;Error=;Filename=H.map;[H.map:stored,]", "[H.map ab eA==,]"},
      {"later list of other case replaces whole",
       R"({"files":[{"filename":"A.map"},{"filename":"B.map"}],"FILES":[{"Filename":"C.map"}]})",
       "Status=;Error=;Filename=;[C.map:,]", "[C.map  ,]"},
      {"later member of other case overrides", R"({"error":"refused","Error":""})",
       "Status=;Error=;Filename=;[]", "[]"},
      {"null list is empty", R"({"files":null})", "Status=;Error=;Filename=;[]", "[]"},
      {"bad bytes repaired", "{\"files\":[{\"filename\":\"H\xff.map\",\"status\":\"\xc3\"}]}",
       "Status=;Error=;Filename=;[H\uFFFD.map:\uFFFD,]", "[H\uFFFD.map  ,]"},
      {"list that is an object", R"({"files":{}})",
       "error: json: cannot unmarshal object into field \"files\" of type array",
       "error: json: cannot unmarshal object into field \"files\" of type array"},
      {"element that is a text", R"({"files":["H.map"]})",
       "error: json: cannot unmarshal string into field \"files\" of type object",
       "error: json: cannot unmarshal string into field \"files\" of type object"},
      {"not JSON", "<html>", "error: invalid character '<' at offset 1",
       "error: invalid character '<' at offset 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto up = decodeSidecarUploadResponse(c.body);
    EXPECT_EQ(up ? render_up(*up) : "error: " + up.error().message(), c.want_up);
    auto down = decodeSidecarDownloadResponse(c.body);
    EXPECT_EQ(down ? render_down(*down) : "error: " + down.error().message(), c.want_down);
  }
}

// The server is stopped after the client is built, so the connection itself fails.
TEST_F(ClientTest, StoppedServiceIsATransportError) {
  Client c = client();
  server_->stop();
  auto r = c.uploadSnapshot("Hero.d2s", "x", "y", std::nullopt, "m");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("HTTP request failed: ")) << r.error().message();
  // The same failure reads the same every time, so it can be logged once.
  EXPECT_EQ(r.error().message().find(" after "), std::string::npos) << r.error().message();
  auto again = c.uploadSnapshot("Hero.d2s", "x", "y", std::nullopt, "m");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), r.error().message());
}

TEST_F(ClientTest, HostileRepliesGiveEachExchangeItsOwnReadFailure) {
  // The header promises 100 bytes and 10 are sent before the close, so the transport reports 90
  // bytes remaining.
  const std::string cut = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"status\":";
  // One byte over the 16 MiB (16777216-byte) cap on JSON replies; the cap applies to the declared
  // length.
  const std::string huge = "HTTP/1.1 200 OK\r\nContent-Length: 16777217\r\n\r\n";
  // One byte over the larger 32 MiB cap that only save downloads get.
  const std::string huge_save = "HTTP/1.1 200 OK\r\nContent-Length: 33554433\r\n\r\n";
  struct Case {
    const char* name;
    std::string reply;
    std::function<std::string(Client&)> exchange;
    std::string want;
  };
  // A success becomes "no error", so an exchange that should have failed shows up as a text
  // mismatch rather than a crash.
  auto error_of = [](const auto& result) {
    return result ? std::string("no error") : result.error().message();
  };
  // Each exchange prefixes the same transport text with its own context ("response", "manifest",
  // "sidecar download" and so on), so a log line says which exchange broke.
  const Case cases[] = {
      {"snapshot body cut short", cut,
       [&](Client& c) {
         return error_of(c.uploadSnapshot("Hero.d2s", "x", "y", std::nullopt, "m"));
       },
       "failed to read response body: transfer closed with 90 bytes remaining to read"},
      {"snapshot body over 16 MiB", huge,
       [&](Client& c) {
         return error_of(c.uploadSnapshot("Hero.d2s", "x", "y", std::nullopt, "m"));
       },
       "failed to read response body: reply body larger than 16777216 bytes"},
      {"manifest body cut short", cut, [&](Client& c) { return error_of(c.FetchManifest()); },
       "failed to read manifest body: transfer closed with 90 bytes remaining to read"},
      {"manifest body over 16 MiB", huge, [&](Client& c) { return error_of(c.FetchManifest()); },
       "failed to read manifest body: reply body larger than 16777216 bytes"},
      {"sidecar upload body over 16 MiB", huge,
       [&](Client& c) { return error_of(c.UploadSidecars("Hero", {}, "m")); },
       "failed to read sidecar response body: reply body larger than 16777216 bytes"},
      {"sidecar download body over 16 MiB", huge,
       [&](Client& c) { return error_of(c.DownloadSidecars("/s")); },
       "failed to read sidecar download body: reply body larger than 16777216 bytes"},
      {"download body cut short", cut, [&](Client& c) { return error_of(c.Download("/d")); },
       "failed to read download body: transfer closed with 90 bytes remaining to read"},
      {"download body over 32 MiB", huge_save,
       [&](Client& c) { return error_of(c.Download("/d")); },
       "failed to read download body: reply body larger than 33554432 bytes"},
      {"no reply at all", "", [&](Client& c) { return error_of(c.FetchManifest()); },
       "HTTP request failed: Empty reply from server"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh HostileServer per case sends the canned bytes and then closes, so one case's
    // connection never serves another.
    testing::HostileServer hostile(tc.reply, testing::HostileServer::After::close);
    ASSERT_GT(hostile.port(), 0);
    Client c(hostile.baseUrl(), "tok",
             std::make_shared<HttpClient>(HttpOptions{std::chrono::seconds(15)}));
    EXPECT_EQ(tc.exchange(c), tc.want);
  }
}

TEST_F(ClientTest, UploadsRedirectedToAnotherOriginAreNotTakenForStored) {
  const std::string raw = makeCharacter(32);
  // A non-empty sidecar list, so the redirected PUT would carry a body.
  const std::vector<SidecarFile> files{{"Hero.map", sha256Hex("m"), base64Encode("m")}};
  struct Case {
    const char* name;
    std::string target;  // path on the stand-in service the redirect names
    std::function<std::string(Client&)> exchange;
    std::string context;
  };
  // Both uploads are redirected to the matching path on the real service; following the redirect
  // would have stored the data there.
  const Case cases[] = {
      {"snapshot", "/api/v1/snapshots",
       [&](Client& c) {
         auto r = c.uploadSnapshot("Hero.d2s", raw, sha256Hex(raw), std::nullopt, "m");
         return r ? "stored: " + render(*r) : r.error().message();
       },
       "HTTP request failed"},
      {"sidecars", "/api/v1/characters/Hero/sidecars",
       [&](Client& c) {
         auto r = c.UploadSidecars("Hero", files, "m");
         return r ? "stored: error=" + r->Error : r.error().message();
       },
       "sidecar upload request failed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string location = server_->baseUrl() + tc.target;
    testing::HostileServer hostile(
        [&](const std::string&) {
          // 307 keeps the method and body when followed, so a client that followed it would resend
          // the upload to the new origin.
          return "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location +
                 "\r\nContent-Length: 0\r\n\r\n";
        },
        testing::HostileServer::After::close);
    ASSERT_GT(hostile.port(), 0);
    Client c(hostile.baseUrl(), "tok",
             std::make_shared<HttpClient>(HttpOptions{std::chrono::seconds(15)}));
    // The refusal names the redirect's origin (scheme, host and port), behind the exchange's own
    // context prefix.
    EXPECT_EQ(tc.exchange(c), tc.context +
                                  ": refused redirect of an upload to another origin (http://"
                                  "127.0.0.1:" +
                                  std::to_string(server_->port()) + ")");
    // The real service received nothing, so the upload was refused rather than followed and then
    // reported.
    EXPECT_TRUE(server_->requests().empty());
  }
}

TEST_F(ClientTest, DownloadRedirectedToAnotherHostIsFollowedWithoutTheToken) {
  // Both reply handlers and the checks below share the captured head strings, so every access
  // holds this lock.
  std::mutex mu;
  std::string target_head;
  testing::HostileServer target(
      [&](const std::string& head) {
        std::lock_guard lock(mu);
        target_head = head;
        // The digest header comes from the redirect target, not from the first host.
        return std::string("HTTP/1.1 200 OK\r\nX-Sha256: abc\r\nContent-Length: 5\r\n\r\nbytes");
      },
      testing::HostileServer::After::close);
  ASSERT_GT(target.port(), 0);
  // "localhost" names another host than the service's "127.0.0.1".
  const std::string location = "http://localhost:" + std::to_string(target.port()) + "/blob";
  std::string service_head;
  testing::HostileServer service(
      [&](const std::string& head) {
        std::lock_guard lock(mu);
        service_head = head;
        return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n";
      },
      testing::HostileServer::After::close);
  ASSERT_GT(service.port(), 0);
  // A distinctive token makes it easy to search for in the captured heads.
  Client c(service.baseUrl(), "secret-token",
           std::make_shared<HttpClient>(HttpOptions{std::chrono::seconds(15)}));
  auto d = c.Download("/api/v1/saves/Hero.d2s/download?sha=abc");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->bytes, "bytes");
  EXPECT_EQ(d->sha256_header, "abc");
  std::lock_guard lock(mu);
  // The service itself must get the bearer token.
  EXPECT_NE(service_head.find("Bearer secret-token"), std::string::npos) << service_head;
  EXPECT_NE(target_head.find("GET /blob "), std::string::npos) << target_head;
  // The redirect target receives the GET for /blob, but the token must not go with it.
  EXPECT_EQ(target_head.find("secret-token"), std::string::npos) << target_head;
}

TEST_F(ClientTest, ManifestFetchTellsAPullSwitchedOffFromOtherFailures) {
  Client c = client();
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool pull_disabled;
    std::string want;
  };
  // Only a 503 sets the pull_disabled kind. The message is the error member when it is a non-empty
  // text, and a fixed default otherwise. Other statuses give "manifest fetch failed: " with the
  // usual HTTP text, and a bad 200 body gives a parse error.
  const Case cases[] = {
      {"503 with message", 503, R"({"error":"pulls paused for maintenance"})", true,
       "pulls paused for maintenance"},
      {"503 empty", 503, "", true, "server pull is temporarily unavailable"},
      {"503 not JSON", 503, "Service Unavailable", true, "server pull is temporarily unavailable"},
      {"503 empty error", 503, R"({"error":""})", true, "server pull is temporarily unavailable"},
      {"503 error not a text", 503, R"({"error":7})", true,
       "server pull is temporarily unavailable"},
      {"502", 502, "Bad Gateway", false, "manifest fetch failed: HTTP 502 - Bad Gateway"},
      {"500 with error member", 500, R"({"error":"database down"})", false,
       "manifest fetch failed: HTTP 500 - database down"},
      {"200 cut JSON", 200, "{", false, "failed to parse manifest JSON: "},
      {"200 not JSON", 200, "<html>proxy login</html>", false,
       "failed to parse manifest JSON: invalid character '<'"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    server_->clearFaults();
    server_->addFault(
        {.method = "GET", .path_prefix = "/api/v1/sync", .status = tc.status, .body = tc.body});
    auto r = c.FetchManifest();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().is(ErrorKind::pull_disabled), tc.pull_disabled);
    EXPECT_TRUE(r.error().message().starts_with(tc.want)) << r.error().message();
    // For a 503 the message must be exact, with no prefix, since it is shown as it stands.
    if (tc.pull_disabled) {
      EXPECT_EQ(r.error().message(), tc.want);
    }
  }
}

TEST_F(ClientTest, PullSwitchedOffByTheServiceIsKnownThroughAnyWrapping) {
  Client c = client();
  for (const auto& [name, message, want] :
       {std::tuple{"with an error member", std::optional<std::string>("pulls are off tonight"),
                   "pulls are off tonight"},
        std::tuple{"without one", std::optional<std::string>(),
                   "server pull is temporarily unavailable"}}) {
    SCOPED_TRACE(name);
    // Here the service's own pull switch is used instead of a scripted reply, with and without a
    // message.
    server_->setPullDisabled(true, message);
    auto r = c.FetchManifest();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), want);
    // Wrapping twice adds context to the message while is() still finds the kind underneath.
    const Error wrapped = Error::wrap("pull aborted", Error::wrap("evaluate", r.error()));
    EXPECT_TRUE(wrapped.is(ErrorKind::pull_disabled));
    EXPECT_EQ(wrapped.message(), std::string("pull aborted: evaluate: ") + want);
  }
  // After the switch is turned back off, the same client fetches successfully; no state from the
  // refusal sticks.
  server_->setPullDisabled(false);
  auto on = c.FetchManifest();
  ASSERT_TRUE(on.has_value()) << on.error().message();

  // Other failures are never taken for a pull switched off.
  server_->stop();
  // A transport failure must not carry the pull_disabled kind, or callers would wait for a pull to
  // come back instead of reporting the outage.
  auto down = c.FetchManifest();
  ASSERT_FALSE(down.has_value());
  EXPECT_FALSE(down.error().is(ErrorKind::pull_disabled));
}

// Every member of a manifest entry, on one line.
std::string render(const ManifestEntry& e) {
  // Missing optional held_by renders as "-" and every member appears in a fixed order, so one
  // comparison checks the whole entry.
  std::string out = e.Name + "|" + e.Mode + "|" + e.Variant + "|" + e.Filename + "|" + e.SHA256 +
                    "|" + std::to_string(e.Size) + "|" + e.SyncedAt + "|" + e.SourceMachine + "|" +
                    (e.HeldBy ? "held:" + *e.HeldBy : "-") + "|" + e.DownloadPath + "|[";
  for (const auto& s : e.Sidecars) {
    out += s.Filename + " " + s.SHA256 + " " + std::to_string(s.Size) + ";";
  }
  return out + "]|" + e.SidecarsDownloadPath;
}

TEST_F(ClientTest, ManifestDecodesEveryMemberOfEveryEntry) {
  const std::string sha(64, 'a');
  // The size 8589934592 is 2^33, beyond 32 bits, so it checks that Size keeps the full 64-bit
  // value. The sidecar digest "AB" checks that the case is kept as sent, and "unknown" checks that
  // undeclared members are ignored.
  server_->addFault(
      {.method = "GET",
       .path_prefix = "/api/v1/sync",
       .status = 200,
       .body = R"({"characters":[{"name":"Hero","mode":"hardcore","variant":"expansion",)"
               R"("filename":"Hero.d2s","sha256":")" +
               sha +
               R"(","size":8589934592,"synced_at":"2024-05-01T10:00:00Z",)"
               R"("source_machine":"mac-2","held_by":"mac-3",)"
               R"("download_path":"/api/v1/saves/Hero.d2s/download?sha=a",)"
               R"("sidecars":[{"filename":"Hero.map","sha256":"AB","size":3},)"
               R"({"filename":"Hero.ma0","sha256":"cd","size":0}],)"
               R"("sidecars_download_path":"/api/v1/characters/Hero/sidecars",)"
               R"("unknown":{"x":[1]}}],)"
               R"("shared_stashes":[{"filename":"Stash.d2i","held_by":null}]})"});
  auto m = client().FetchManifest();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ(m->Characters.size(), 1u);
  EXPECT_EQ(render(m->Characters[0]),
            "Hero|hardcore|expansion|Hero.d2s|" + sha +
                "|8589934592|2024-05-01T10:00:00Z|mac-2|held:mac-3|"
                "/api/v1/saves/Hero.d2s/download?sha=a|[Hero.map AB 3;Hero.ma0 cd 0;]|"
                "/api/v1/characters/Hero/sidecars");
  ASSERT_EQ(m->SharedStashes.size(), 1u);
  // The stash entry gives only a filename and a null held_by, so every other member keeps its
  // default: empty texts, size 0 and no sidecars.
  EXPECT_EQ(render(m->SharedStashes[0]), "|||Stash.d2i||0|||-||[]|");
}

TEST_F(ClientTest, ManifestListsUploadedSavesAndDownloadsVerifyByHeader) {
  Client c = client();
  const std::string hero = makeCharacter(64);
  const std::string stash = makeStash({64});
  // Uploads go through the real service here, so the manifest is built from stored saves, not a
  // scripted body.
  ASSERT_TRUE(c.uploadSnapshot("Hero.d2s", hero, sha256Hex(hero), std::nullopt, "m"));
  ASSERT_TRUE(c.uploadSnapshot("Stash.d2i", stash, sha256Hex(stash), std::nullopt, "m"));
  auto m = c.FetchManifest();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ(m->Characters.size(), 1u);
  ASSERT_EQ(m->SharedStashes.size(), 1u);
  EXPECT_EQ(m->Characters[0].Filename, "Hero.d2s");
  EXPECT_EQ(m->Characters[0].SHA256, sha256Hex(hero));
  // The download path is taken from the manifest unchanged and fetched as given.
  auto d = c.Download(m->Characters[0].DownloadPath);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->bytes, hero);
  // The digest header matches the uploaded bytes when the service stores them normally.
  EXPECT_EQ(d->sha256_header, sha256Hex(hero));
}

TEST_F(ClientTest, ManifestRecordsDecodeLeniently) {
  // The second record spells "Name" with a capital and has no filename or sidecars, which still
  // decodes; only type mismatches fail.
  auto m = decodeManifest(
      R"({"characters":[{"name":"Hero","filename":"Hero.d2s","held_by":null,"size":5,)"
      R"("sidecars":[{"filename":"Hero.map","sha256":"AB","size":3}]},)"
      R"({"Name":"Two","held_by":"mac-2"}]})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_TRUE(m->SharedStashes.empty());
  ASSERT_EQ(m->Characters.size(), 2u);
  EXPECT_FALSE(m->Characters[0].HeldBy.has_value());
  EXPECT_EQ(m->Characters[1].HeldBy, std::optional<std::string>("mac-2"));
  ASSERT_EQ(m->Characters[0].Sidecars.size(), 1u);
  EXPECT_EQ(m->Characters[0].Sidecars[0].Filename, "Hero.map");
  // A list member that is an object is still refused.
  EXPECT_FALSE(decodeManifest(R"({"characters":{}})").has_value());
}

TEST_F(ClientTest, DownloadPassesTheDigestHeaderOnAsTheServiceSentIt) {
  Client c = client();
  const std::string hero = makeCharacter(48);
  ASSERT_TRUE(c.uploadSnapshot("Hero.d2s", hero, sha256Hex(hero), std::nullopt, "m"));
  auto m = c.FetchManifest();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ(m->Characters.size(), 1u);
  const std::string path = m->Characters[0].DownloadPath;
  ASSERT_NE(path.find('?'), std::string::npos) << path;
  struct Case {
    const char* name;
    // The nested optional has three states: no outer value keeps the service's default, an inner
    // empty optional stops the header being sent, and an inner text is sent as the header.
    std::optional<std::optional<std::string>> setting;  // none: the service's default
    std::string want;
  };
  // A wrong digest is passed on unchanged; checking it against the bytes is left to the caller.
  const Case cases[] = {
      {"true digest", std::nullopt, sha256Hex(hero)},
      {"wrong digest, not judged here", std::optional<std::string>(std::string(64, '0')),
       std::string(64, '0')},
      {"absent", std::optional<std::string>(), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clearing first returns the service to its default header for the next case.
    server_->clearDownloadSha256();
    if (tc.setting) server_->setDownloadSha256("Hero.d2s", *tc.setting);
    auto d = c.Download(path);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->bytes, hero);
    EXPECT_EQ(d->sha256_header, tc.want);
  }
}

TEST_F(ClientTest, DownloadWithoutDigestHeaderGivesEmptyText) {
  Client c = client();
  // A scripted 200 with no digest header; the client reports an empty text instead of failing.
  server_->addFault({.method = "GET", .path_prefix = "/plain", .status = 200, .body = "bytes"});
  auto d = c.Download("/plain");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->bytes, "bytes");
  EXPECT_EQ(d->sha256_header, "");
  server_->addFault({.method = "GET",
                     .path_prefix = "/gone",
                     .status = 404,
                     .body = R"({"error":"no such save"})"});
  auto gone = c.Download("/gone");
  ASSERT_FALSE(gone.has_value());
  // A non-2xx download is an error result with the "download failed: " prefix, unlike snapshot and
  // sidecar uploads.
  EXPECT_EQ(gone.error().message(), "download failed: HTTP 404 - no such save");
}

TEST_F(ClientTest, SidecarsRoundTripAndRefusalNamesTheFile) {
  Client c = client();
  const std::string map = "map-bytes";
  // The digest is computed over the raw bytes, while the payload travels base64-encoded.
  std::vector<SidecarFile> files{{"Hero.map", sha256Hex(map), base64Encode(map)}};
  auto up = c.UploadSidecars("Hero", files, "m");
  ASSERT_TRUE(up.has_value()) << up.error().message();
  EXPECT_EQ(up->Error, "");
  auto down = c.DownloadSidecars("/api/v1/characters/Hero/sidecars");
  ASSERT_TRUE(down.has_value()) << down.error().message();
  ASSERT_EQ(down->Files.size(), 1u);
  EXPECT_EQ(down->Files[0].Filename, "Hero.map");
  EXPECT_EQ(down->Files[0].SHA256, sha256Hex(map));
  // The decoded base64 must match the original bytes exactly.
  EXPECT_EQ(base64Decode(down->Files[0].RawBase64), std::optional<std::string>(map));

  // The prefix "/api/v1/characters" catches the sidecar PUT for any character name.
  server_->addFault({.method = "PUT",
                     .path_prefix = "/api/v1/characters",
                     .status = 409,
                     .body = R"({"error":"digest mismatch","filename":"Hero.ma0"})"});
  auto refused = c.UploadSidecars("Hero", files, "m");
  // A 409 refusal still decodes to a value; the refusal text goes in Error and the file the
  // service named goes in Filename.
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Error, "HTTP 409 - digest mismatch");
  EXPECT_EQ(refused->Filename, "Hero.ma0");
}

TEST_F(ClientTest, TokenIsReplacedWholeForLaterRequests) {
  Client c = client("", "old");
  // The service was started with token "tok", so "old" gets a 401 reply, which comes back in Error
  // instead of as an error result.
  auto r = c.uploadSnapshot("Hero.d2s", "x", sha256Hex("x"), std::nullopt, "m");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Error, "HTTP 401 - invalid or missing token");
  // SetToken replaces the token for all later requests on the same client.
  c.SetToken("tok");
  (void)c.FetchManifest();
  EXPECT_EQ(lastRequest().header("Authorization"), "Bearer tok");
  // An empty token still sends the scheme and its blank (the wire may trim it).
  c.SetToken("");
  // authGet only builds the request, so the header can be checked before anything reaches the
  // wire.
  auto req = c.authGet("/api/v1/sync");
  ASSERT_TRUE(req.has_value());
  // Authorization is the first header, and its value keeps the "Bearer " scheme even when the
  // token is empty.
  EXPECT_EQ(req->headers.front(),
            (std::pair<std::string, std::string>{"Authorization", "Bearer "}));
}

}  // namespace
}  // namespace vaultmere::testing
