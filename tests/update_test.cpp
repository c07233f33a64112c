// The self-update: version grammar and order, the manifest and archive
// choice, the digest and address checks, the bounded downloads against the
// stand-in service, the installation with a failure at each step, the
// clean-up at start, and the offer on the watch loop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto.hpp"
#include "devserver.hpp"
#include "files.hpp"
#include "http.hpp"
#include "os.hpp"
#include "platform_darwin_install.hpp"
#include "test_util.hpp"
#include "update.hpp"
#include "watcher_fixture.hpp"
#include "zip_builder.hpp"

namespace vaultmere {
namespace {

using testing::buildBundleZip;
using testing::buildZip;
using testing::readFileOrEmpty;
using testing::TempDir;
using testing::writeFile;

// ---- Manifest, archive choice, digest, addresses ----

TEST(UpdateManifest, ParsesAndRefusesIncompleteManifests) {
  // One well-formed archive entry shared by the cases, so each case differs only in its version
  // and its list of files; the success case checks this entry's address and its size of 7.
  const std::string file = R"({"os":"darwin","url":"https://h/a.zip","sha256":"ab","size":7})";
  struct Case {
    const char* name;
    std::string json;
    const char* error;  // null for success
  };
  // A version that is blank after trimming is refused although a padded one is kept as given,
  // unknown keys such as "released_at" and "extra" are ignored, and with both faults present the
  // version is reported first.
  const std::vector<Case> cases = {
      {"complete", R"({"version":" v1.5.0 ","released_at":"x","extra":1,"files":[)" + file + "]}",
       nullptr},
      {"blank version", R"({"version":" ","files":[)" + file + "]}", "manifest missing version"},
      {"no version", R"({"files":[)" + file + "]}", "manifest missing version"},
      {"empty files", R"({"version":"1.5.0","files":[]})", "manifest has no files"},
      {"blank version and no files", R"({"version":"","files":[]})", "manifest missing version"},
      {"not JSON", "<html>", ""},
      {"not an object", "[1]", ""},
      {"cut short", R"({"version":"1.5.0","files":[)" + file, ""},
      {"wrong type", R"({"version":150,"files":[)" + file + "]}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parseUpdateManifest(c.json);
    if (c.error == nullptr) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->Version, " v1.5.0 ");  // kept untrimmed
      ASSERT_EQ(m->Files.size(), 1u);
      EXPECT_EQ(m->Files[0].URL, "https://h/a.zip");
      EXPECT_EQ(m->Files[0].Size, 7);
    } else {
      ASSERT_FALSE(m);
      // An empty expected message means only the failure is checked; the wording for malformed or
      // mistyped JSON is left to the parser.
      if (*c.error != '\0') {
        EXPECT_EQ(m.error().message(), c.error);
      }
    }
  }
}

TEST(UpdateManifest, ChoosesTheFirstArchiveForThePlatform) {
  // Only OS, Arch and Name are set, since the choice is made on the first two and the name tells
  // which entry won.
  auto file = [](const char* os, const char* arch, const char* name) {
    UpdateFile f;
    f.OS = os;
    f.Arch = arch;
    f.Name = name;
    return f;
  };
  // An empty list of architectures lets a Mac take a darwin archive of any architecture, as the
  // "mac: linux first" case shows with "arm64".
  const UpdatePlatform mac{"darwin", {}};
  // A Linux platform lists every name its processor goes by, so "x86_64" matches archives marked
  // either "amd64" or "x86_64".
  const UpdatePlatform pc{"linux", updateArchNames("x86_64")};
  const UpdatePlatform deck_arm{"linux", updateArchNames("aarch64")};
  struct Case {
    const char* name;
    UpdatePlatform platform;
    std::vector<UpdateFile> files;
    std::optional<std::string> want;
  };
  // Entries are tried in order and the first match wins; OS and architecture must match exactly,
  // with letter case, and an empty platform matches nothing, not even an entry whose OS is empty.
  const std::vector<Case> cases = {
      {"mac: linux first", mac,
       {file("linux", "amd64", "l"), file("darwin", "arm64", "d1"), file("darwin", "", "d2")}, "d1"},
      {"mac: letter case counts", mac, {file("Darwin", "", "D"), file("macos", "", "m")},
       std::nullopt},
      {"mac: none", mac, {file("windows", "", "w")}, std::nullopt},
      {"pc: darwin first, Debian's name", pc,
       {file("darwin", "amd64", "d"), file("linux", "amd64", "l")}, "l"},
      {"pc: the kernel's name", pc, {file("linux", "x86_64", "l")}, "l"},
      {"pc: other processors passed over", pc,
       {file("linux", "arm64", "a"), file("linux", "aarch64", "a2"), file("linux", "x86_64", "x")},
       "x"},
      {"pc: first of two", pc, {file("linux", "x86_64", "x"), file("linux", "amd64", "a")}, "x"},
      {"pc: an archive without arch is not taken", pc, {file("linux", "", "l")}, std::nullopt},
      {"pc: letter case counts", pc, {file("Linux", "amd64", "L"), file("linux", "AMD64", "A")},
       std::nullopt},
      {"arm: Debian's name", deck_arm, {file("linux", "amd64", "x"), file("linux", "arm64", "a")},
       "a"},
      {"arm: the kernel's name", deck_arm, {file("linux", "aarch64", "a")}, "a"},
      {"arm: none", deck_arm, {file("linux", "x86_64", "x")}, std::nullopt},
      {"no platform (unknown machine)", UpdatePlatform{}, {file("", "", "e"), file("linux", "", "l")},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateManifest m;
    m.Version = "1.0.0";
    m.Files = c.files;
    auto chosen = chooseArtifact(m, c.platform);
    // Names are compared instead of booleans so that a failure shows which archive, if any, was
    // picked.
    EXPECT_EQ(chosen ? std::optional(chosen->Name) : std::nullopt, c.want);
  }
}

TEST(UpdateManifest, NamesAMachinesArchitectureAsArchivesDo) {
  using Names = std::vector<std::string>;
  // x86_64 and aarch64 are in the choice's table above.
  EXPECT_EQ(updateArchNames("arm64"), (Names{"arm64", "aarch64"}));
  // A name without a known alias maps to itself alone.
  EXPECT_EQ(updateArchNames("riscv64"), (Names{"riscv64"}));
#if defined(__APPLE__)
  // On a Mac the host platform takes darwin archives of any architecture.
  EXPECT_EQ(hostUpdatePlatform(), (UpdatePlatform{"darwin", {}}));
#else
  // This machine's own name is among those it takes.
  const UpdatePlatform host = hostUpdatePlatform();
  // Elsewhere the host is Linux, and its list must include the name the running processor reports.
  EXPECT_EQ(host.os, "linux");
  auto machine = processorName();
  ASSERT_TRUE(machine);
  EXPECT_NE(std::ranges::find(host.arches, *machine), host.arches.end());
#endif
}

TEST(UpdateChecks, DigestComparesWithoutLetterCase) {
  const std::string digest = sha256Hex("archive");
  std::string upper = digest;
  // Uppercasing the hex digest shows that checkSHA256 ignores the letter case of the expected
  // value.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_TRUE(checkSHA256("archive", digest));
  EXPECT_TRUE(checkSHA256("archive", upper));
  // An empty expected digest fails, and the message has the form "sha256 mismatch: got <actual>,
  // want <expected>", here with nothing after "want ".
  auto empty = checkSHA256("archive", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "sha256 mismatch: got " + digest + ", want ");
  EXPECT_FALSE(checkSHA256("archive", " " + digest));  // not trimmed
}

TEST(UpdateChecks, AddressesMustBeHttpsExceptOnLoopback) {
  struct Case {
    const char* url;
    const char* manifest;  // null: checking a manifest address
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://downloads.example/m.json", nullptr, true},
      {"http://127.0.0.1:8080/m.json", nullptr, true},
      {"http://localhost/m.json", nullptr, true},
      {"http://[::1]:9/m.json", nullptr, true},
      {"http://downloads.example/m.json", nullptr, false},
      {"http://127.0.0.1.evil.example/m.json", nullptr, false},
      {"ftp://127.0.0.1/m.json", nullptr, false},
      {"not a url", nullptr, false},
      {"https://cdn.example/a.zip", "https://downloads.example/m.json", true},
      {"http://cdn.example/a.zip", "https://downloads.example/m.json", false},
      {"http://127.0.0.1/a.zip", "https://downloads.example/m.json", false},
      {"http://127.0.0.1/a.zip", "http://127.0.0.1/m.json", true},
      {"http://cdn.example/a.zip", "http://127.0.0.1/m.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // A null manifest selects the manifest check; otherwise the archive address is judged together
    // with the manifest it came from.
    const Status st = c.manifest ? checkArtifactURL(c.url, c.manifest) : checkManifestURL(c.url);
    EXPECT_EQ(st.has_value(), c.ok);
  }
}

// ---- Downloads against the stand-in service ----

class UpdateDownload : public ::testing::Test {
 protected:
  // Each test gets its own service whose update folder is served under "/updates/"; a failed start
  // stops the test there.
  void SetUp() override {
    std::filesystem::create_directories(updates_);
    devserver::Options options;
    options.data_dir = tmp_.file("data");
    options.update_dir = updates_;
    server_ = std::make_unique<devserver::Server>(options);
    ASSERT_TRUE(server_->start()) << server_->lastError();
  }
  void TearDown() override { server_->stop(); }
  // Builds the address of a file in the served update folder.
  std::string url(const std::string& file) const {
    return server_->baseUrl() + "/updates/" + file;
  }

  // Declared before updates_ because members are built in order and updates_ is derived from tmp_.
  TempDir tmp_;
  const std::string updates_ = tmp_.file("updates");
  std::unique_ptr<devserver::Server> server_;
  HttpClient http_;
};

TEST_F(UpdateDownload, FetchesTheManifestWithTheAgentsHeadersOnly) {
  writeFile(updates_ + "/manifest.json",
            R"({"version":"1.5.0","files":[{"os":"darwin","url":"x"}]})");
  auto m = fetchUpdateManifest(url("manifest.json"), http_);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Version, "1.5.0");
  // The service records every request, so one entry means the fetch made a single request.
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("User-Agent"), "vaultmere-agent/v0.5.2");
  EXPECT_EQ(seen[0].header("Accept-Language"), "en");
  // An empty Authorization value shows the fetch carries no credential, only the identifying
  // headers above.
  EXPECT_EQ(seen[0].header("Authorization"), "");
}

TEST_F(UpdateDownload, FailsOnStatusSizeAndDeadline) {
  // Padding the body with kMaxUpdateManifestBytes characters puts the file over the manifest limit
  // by the JSON around the padding.
  writeFile(updates_ + "/big.json",
            R"({"version":"1.5.0","pad":")" + std::string(kMaxUpdateManifestBytes, 'x') + "\"}");
  writeFile(updates_ + "/exact", std::string(100, 'x'));

  auto missing = fetchUpdateManifest(url("none.json"), http_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "HTTP 404");

  EXPECT_FALSE(fetchUpdateManifest(url("big.json"), http_));

  // httpGet takes a deadline, an address, the client and a byte limit; a 100-byte body passes a
  // limit of 100 and fails at 99, so the limit is inclusive.
  auto exact = httpGet(std::chrono::seconds(5), url("exact"), http_, 100);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), 100u);
  EXPECT_FALSE(httpGet(std::chrono::seconds(5), url("exact"), http_, 99));

  // A 204 reply without a body counts as success with empty content.
  devserver::Fault no_content;
  no_content.path_prefix = "/updates/empty";
  no_content.status = 204;
  server_->addFault(no_content);
  auto empty = httpGet(std::chrono::seconds(5), url("empty"), http_, 100);
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, "");

  devserver::Fault slow;
  slow.path_prefix = "/updates/slow";
  // The service holds the reply for 30 s, and a 300 ms deadline must make the call fail instead of
  // waiting.
  slow.delay = std::chrono::seconds(30);
  slow.delay_only = true;
  server_->addFault(slow);
  EXPECT_FALSE(httpGet(std::chrono::milliseconds(300), url("slow"), http_, 100));
}

// ---- Installation ----

// Which installer operation fails, at which of its calls (1-based).
struct InstallFault {
  const char* op;  // "rename", "sync", "chmod" or null for none
  // Counts from 1, so the default makes the first call of the chosen operation fail.
  int call = 1;
};

// Returns the real file operations with at most one of them wrapped, so that exactly its call-th
// use fails with "<op> failed (injected)" and every other use reaches the real operation.
FileOps faultyFs(InstallFault fault) {
  FileOps fs = systemFileOps();
  if (fault.op == nullptr) return fs;
  // The count lives on the heap so that every copy of the wrapper shares one counter.
  auto calls = std::make_shared<int>(0);
  // Every call is counted, so calls after the failing one pass through again.
  auto hit = [calls, fault] { return ++*calls == fault.call; };
  const std::string op = fault.op;
  auto injected = [op] { return fail(op + " failed (injected)"); };
  if (op == "rename") {
    // The real operation is captured before fs.rename is replaced, so the wrapper calls the system
    // version and not itself.
    fs.rename = [real = fs.rename, hit, injected](const std::string& a, const std::string& b) {
      return hit() ? injected() : real(a, b);
    };
  } else if (op == "sync") {
    fs.sync = [real = fs.sync, hit, injected](int fd, const std::string& name) {
      return hit() ? injected() : real(fd, name);
    };
  } else if (op == "chmod") {
    fs.chmod = [real = fs.chmod, hit, injected](const std::string& p, mode_t m) {
      return hit() ? injected() : real(p, m);
    };
  }
  return fs;
}

// Every entry below `root`, in name order, "path mode =content" for files.
std::string listing(const std::string& root) {
  std::vector<std::string> lines;
  // Walks the whole tree, so staging folders, backups and escaped files all show up in the
  // listing.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = e.path().string();
    struct stat st {};
    ::lstat(path.c_str(), &st);
    std::string line = path.substr(root.size() + 1) + " " +
                       std::to_string(st.st_mode & 0777);  // decimal, compared only
    if (S_ISREG(st.st_mode)) line += " =" + readFileOrEmpty(path);
    lines.push_back(line);
  }
  // Sorted because the walk's order is unspecified, which lets two listings be compared as
  // strings.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class Install : public ::testing::Test {
 protected:
  // Lays out an installed bundle with its program at mode 0755 and a plist, plus a bare program at
  // 0755 beside it, all inside one temporary folder.
  void SetUp() override {
    std::filesystem::create_directories(bundle_ + "/Contents/MacOS");
    writeFile(exe_, "old-binary");
    ::chmod(exe_.c_str(), 0755);
    writeFile(bundle_ + "/Contents/Info.plist", "old-plist");
    writeFile(bare_, "old-bare");
    ::chmod(bare_.c_str(), 0755);
  }

  TempDir tmp_;
  // The temporary root holds both the bundle and the bare program, so a listing of it covers both
  // installations.
  const std::string apps_ = tmp_.path();
  const std::string bundle_ = tmp_.file("Vaultmere Agent.app");
  const std::string exe_ = bundle_ + "/Contents/MacOS/vaultmere-agent";
  const std::string bare_ = tmp_.file("vaultmere-agent");
  // The new archive: a bundle whose program holds "new-binary"; the swap test shows its plist
  // holds "<plist/>".
  const std::string zip_ = buildBundleZip("Vaultmere Agent.app", "vaultmere-agent", "new-binary");
};

TEST_F(Install, SwapsTheBundleAndKeepsTheOldOneAsBackup) {
  // A backup already present is replaced whole, so its "stale" folder must be gone afterwards.
  std::filesystem::create_directories(bundle_ + ".vm-backup/stale");
  auto st = installMacBundle(bundle_, zip_, systemFileOps());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readFileOrEmpty(exe_), "new-binary");
  EXPECT_EQ(readFileOrEmpty(bundle_ + "/Contents/Info.plist"), "<plist/>");
  // The old bundle survives as "<bundle>.vm-backup".
  EXPECT_EQ(readFileOrEmpty(bundle_ + ".vm-backup/Contents/MacOS/vaultmere-agent"), "old-binary");
  EXPECT_FALSE(testing::fileExists(bundle_ + ".vm-backup/stale"));
  struct stat st_exe {};
  ASSERT_EQ(::stat(exe_.c_str(), &st_exe), 0);
  EXPECT_EQ(st_exe.st_mode & 07777, 0755u);
  // Staging entries named ".vm-update-" in the bundle's folder must be gone after a successful
  // install.
  for (const auto& e : std::filesystem::directory_iterator(apps_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".vm-update-")) << e.path();
  }
}

TEST_F(Install, EveryFailedBundleStepLeavesTheInstalledBundleAsItWas) {
  struct Case {
    const char* name;
    std::string zip;
    InstallFault fault;
  };
  // Overwrites three bytes of the program's content inside the archive, leaving its length and
  // layout unchanged.
  const std::string damaged = [&] {
    std::string z = zip_;
    z.replace(z.find("new-binary"), 3, "NEW");
    return z;
  }();
  // Each fault case uses the good archive, so the only cause of failure is the injected call;
  // "rename" 1 and 2 are the two moves of the swap, and the archive cases cover truncation, an
  // entry escaping with "..", missing parts, a linked program and a missing executable bit.
  const std::vector<Case> cases = {
      {"first file flush", zip_, {"sync", 1}},
      // 2 files, then the staging folder and the bundle's 3 folders.
      {"last folder flush", zip_, {"sync", 6}},
      {"first mode change", zip_, {"chmod", 1}},
      {"moving the old bundle aside", zip_, {"rename", 1}},
      {"moving the new bundle in", zip_, {"rename", 2}},
      {"damaged entry", damaged, {}},
      {"truncated archive", zip_.substr(0, zip_.size() - 30), {}},
      {"unsafe entry", buildZip({{"Vaultmere Agent.app/x", "1"}, {"../escape", "2"}}), {}},
      {"no bundle", buildZip({{"Contents/MacOS/vaultmere-agent", "x"}}), {}},
      {"bundle without a program", buildZip({{"Vaultmere Agent.app/Contents/Info.plist", "p"}}),
       {}},
      {"program stored as a link",
       buildZip({{"Vaultmere Agent.app/Contents/MacOS/vaultmere-agent", "/bin/sh",
                  S_IFLNK | 0777}}),
       {}},
      {"program without an executable bit",
       buildZip({{"Vaultmere Agent.app/Contents/MacOS/vaultmere-agent", "x", S_IFREG | 0644}}),
       {}},
  };
  // One snapshot taken before any case; every case must leave exactly this tree, which rules out
  // both partial swaps and staging leftovers.
  const std::string before = listing(apps_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh faultyFs per case starts its counter at zero.
    EXPECT_FALSE(installMacBundle(bundle_, c.zip, faultyFs(c.fault)));
    EXPECT_EQ(listing(apps_), before);
    // The "../escape" entry must not have been written next to the bundle.
    EXPECT_FALSE(testing::fileExists(tmp_.file("escape")));
  }
}

TEST_F(Install, ReplacesABareExecutable) {
  ::chmod(bare_.c_str(), 0700);
  // The bare program is replaced with the program from inside the archive's bundle.
  auto st = installMacRaw(bare_, zip_, systemFileOps());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(readFileOrEmpty(bare_), "new-binary");
  struct stat st_exe {};
  ASSERT_EQ(::stat(bare_.c_str(), &st_exe), 0);
  EXPECT_EQ(st_exe.st_mode & 07777, 0755u);
}

TEST_F(Install, EveryFailedExecutableStepLeavesTheExecutableAsItWas) {
  struct Case {
    const char* name;
    std::string zip;
    InstallFault fault;
  };
  // The bare install renames once, so only one rename case exists; an archive without a bundle
  // folder and a program stored as a link are both refused.
  const std::vector<Case> cases = {
      {"flush", zip_, {"sync", 1}},
      {"mode change", zip_, {"chmod", 1}},
      {"rename", zip_, {"rename", 1}},
      {"no executable", buildZip({{"Contents/MacOS/vaultmere-agent", "x"}}), {}},
      {"executable stored as a link",
       buildZip({{"A.app/Contents/MacOS/vaultmere-agent", "/bin/sh", S_IFLNK | 0777}}), {}},
      {"truncated archive", zip_.substr(0, zip_.size() / 2), {}},
      {"damaged entry", [&] {
         std::string z = zip_;
         z.replace(z.find("new-binary"), 3, "NEW");
         return z;
       }(), {}},
  };
  const std::string before = listing(apps_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(installMacRaw(bare_, c.zip, faultyFs(c.fault)));
    EXPECT_EQ(listing(apps_), before);
  }
}

TEST(UpdateLeftovers, RemovesStagingEntriesAndTheBackupOnly) {
  // Runs the same layout twice: once with the program inside a bundle, once as a bare program
  // beside it.
  for (const bool in_bundle : {true, false}) {
    SCOPED_TRACE(in_bundle ? "bundle" : "bare executable");
    TempDir dir;
    const std::string bundle = dir.file("Vaultmere Agent.app");
    const std::string exe = in_bundle ? bundle + "/Contents/MacOS/vaultmere-agent"
                                      : dir.file("vaultmere-agent");
    std::filesystem::create_directories(parentDir(exe));
    writeFile(exe, "x");
    // Staging entries may be folders or files; ".vm-updater" shares only part of the prefix and
    // must be kept.
    std::filesystem::create_directories(dir.file(".vm-update-123/Vaultmere Agent.app"));
    writeFile(dir.file(".vm-update-456"), "tmp");
    writeFile(dir.file(".vm-updater"), "keep");
    std::filesystem::create_directories(bundle + ".vm-backup/Contents");

    // Given the program's path, the clean-up finds the folder holding the bundle or the bare
    // program and clears it there.
    cleanUpdateLeftovers(exe);

    EXPECT_FALSE(testing::fileExists(dir.file(".vm-update-123")));
    EXPECT_FALSE(testing::fileExists(dir.file(".vm-update-456")));
    EXPECT_TRUE(testing::fileExists(dir.file(".vm-updater")));
    EXPECT_TRUE(testing::fileExists(exe));
    // The backup belongs to a bundle installation only.
    EXPECT_EQ(testing::fileExists(bundle + ".vm-backup"), !in_bundle);
  }
}

TEST(UpdateRelaunch, KeepsTheArgumentsButThoseThatWouldStopARun) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* name;
    Args args;
    Args want;
  };
  // Flags that take a value consume the next word, so "-version" after "-url" is kept as its
  // value; "-config", "--clear-token" and "-version=false" are dropped, the first word that is not
  // a flag ends flag handling, and "--" is kept but ends it too.
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"values kept", {"-url", "http://h", "--poll=5", "-saves-dir", "/s"},
       {"-url", "http://h", "--poll=5", "-saves-dir", "/s"}},
      {"one-shot flags dropped",
       {"-config", "-url", "-version", "--clear-token", "-version=false", "-poll", "-1"},
       {"-url", "-version", "-poll", "-1"}},
      {"after the flags nothing is a flag", {"-poll", "3", "rest", "-config"},
       {"-poll", "3", "rest", "-config"}},
      {"after --", {"-config", "--", "-version"}, {"--", "-version"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(relaunchArgs(c.args), c.want);
  }
}

// ---- The offer on the watch loop ----

class UpdateOfferTest : public testing::WatcherFixture {
 protected:
  // Replaces the updater's platform hooks with recorders, so every dialog, notice and install is
  // captured as text instead of being shown or run.
  void SetUp() override {
    WatcherFixture::SetUp();
    updates_ = tmp_.file("updates");
    seams_.currentVersion = "1.4.0";
    // The offer behaves alike whatever the platform; these manifests list Mac archives.
    seams_.updatePlatform = {"darwin", {}};
    // Records the question and answers with answer_, which may also be an error.
    seams_.confirmUpdate = [this](const std::string& v) -> Result<bool> {
      asked_.push_back("update " + v);
      return answer_;
    };
    seams_.confirmUpdateFound = [this](const std::string& latest,
                                       const std::string& running) -> Result<bool> {
      asked_.push_back("found " + latest + " running " + running);
      return answer_;
    };
    seams_.showMessage = [this](const std::string& m) -> Status {
      notices_.push_back(m);
      return {};
    };
    seams_.execPath = [this]() -> Result<std::string> { return exec_path_; };
    // Each call takes the next answer from game_, and an empty list means the game is not running.
    seams_.gameRunning = [this](const std::string&, std::chrono::system_clock::time_point) {
      const bool running = !game_.empty() && game_.front();
      if (!game_.empty()) game_.erase(game_.begin());
      return std::pair<bool, std::string>{running, running ? "the game is open" : ""};
    };
    // Always fails, so no test installs anything; the recorded line holds the path, archive name
    // and downloaded bytes.
    seams_.applyUpdate = [this](const std::string& path, const UpdateFile& file,
                                const std::string& bytes) -> Status {
      installed_.push_back(path + " " + file.Name + " " + bytes);
      return fail("disk full");
    };
  }

  // Publishes `version` with an archive holding `archive` whose listed digest
  // is `digest` (the true one when empty).
  void publish(const std::string& version, const std::string& archive = "zip-bytes",
               std::string digest = "") {
    // An empty digest is replaced by the real one, so only a given digest can cause a mismatch.
    if (digest.empty()) digest = sha256Hex(archive);
    writeFile(updates_ + "/a.zip", archive);
    // The archive address is absolute on the test service, so the download goes through its
    // recorded requests.
    writeFile(updates_ + "/manifest.json",
              R"({"version":")" + version + R"(","files":[{"os":"darwin","name":"a.zip","url":")" +
                  server_->baseUrl() + R"(/updates/a.zip","sha256":")" + digest + "\"}]}");
  }

  Updater& updater() { return workers().updater; }
  // Counts only requests for the archive, not for the manifest.
  int archiveDownloads() const {
    int n = 0;
    for (const auto& r : server_->requests()) n += r.path == "/updates/a.zip";
    return n;
  }

  std::string updates_;
  Result<bool> answer_ = true;
  std::vector<std::string> asked_;
  std::vector<std::string> notices_;
  std::vector<std::string> installed_;
  std::vector<bool> game_;  // answers of the game test, in order; then not running
  // The default path lies inside a bundle under /Applications.
  Result<std::string> exec_path_ = std::string("/Applications/Vaultmere Agent.app/Contents/MacOS/a");
};

TEST_F(UpdateOfferTest, ManualCheckWithoutANewerVersionSaysSo) {
  // An equal version, an older one with a "v" prefix and an unparsable one are all reported as up
  // to date.
  for (const char* latest : {"1.4.0", "v1.3.0", "not-a-version"}) {
    SCOPED_TRACE(latest);
    notices_.clear();
    publish(latest);
    updater().runManualCheck();
    EXPECT_EQ(notices_, std::vector<std::string>{"You're on the latest version (" +
                                                 std::string(latest) + ")."});
  }
  EXPECT_TRUE(asked_.empty());
  // Reports read "update <state> <version>"; in these tests state 0 means no offer, 1 an offer and
  // 2 a failed offer, and no "update 0" report is sent here.
  EXPECT_EQ(reports_.count("update 0 "), 0);
}

TEST_F(UpdateOfferTest, AFailedCheckOrADevBuildOffersNothing) {
  updater().runManualCheck();  // no manifest published: HTTP 404
  EXPECT_EQ(notices_, std::vector<std::string>{"Could not check for updates \u2014 see log."});
  EXPECT_TRUE(log_.contains("Update check failed: HTTP 404"));

  // The workers are reset after the change so that a fresh updater sees the dev version.
  seams_.currentVersion = "dev";
  workers_.reset();
  publish("1.5.0");
  updater().checkForUpdate();
  updater().checkForUpdate();
  // Two checks of a dev build log the refusal once and make no offer.
  EXPECT_EQ(log_.count("Update check disabled (dev build)"), 1);
  EXPECT_EQ(reports_.count("update 1 1.5.0"), 0);
}

TEST_F(UpdateOfferTest, TheMenuIsToldOnlyWhenTheOfferChanges) {
  publish("1.5.0");
  updater().checkForUpdate();
  updater().checkForUpdate();
  // An unchanged offer is reported once, though each check logs it.
  EXPECT_EQ(reports_.count("update 1 1.5.0"), 1);
  EXPECT_EQ(log_.count("Update check: found 1.5.0 (running 1.4.0) \u2014 offering in the menu"),
            2);

  // A failing check keeps the offer.
  std::filesystem::remove(updates_ + "/manifest.json");
  updater().checkForUpdate();
  updater().runUpdate();
  EXPECT_EQ(asked_, std::vector<std::string>{"update 1.5.0"});

  // A manifest no newer than the running version withdraws the offer, and after that runUpdate
  // asks nothing.
  publish("1.4.0");
  updater().checkForUpdate();
  EXPECT_EQ(reports_.count("update 0 "), 1);
  asked_.clear();
  updater().runUpdate();
  EXPECT_TRUE(asked_.empty());
}

TEST_F(UpdateOfferTest, AFailedStepEndsTheRunBeforeAnyInstall) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"executable path",
       [&] {
         publish("1.5.0");
         exec_path_ = std::unexpected(Error("no path"));
       },
       "Update aborted: cannot resolve executable path: no path"},
      {"download", [&] { std::filesystem::remove(updates_ + "/a.zip"); },
       "Update download failed: HTTP 404"},
      {"checksum",
       [&] { publish("1.5.0", "zip-bytes", std::string(64, '0')); },
       "Update checksum mismatch for 1.5.0: sha256 mismatch: got " + sha256Hex("zip-bytes") +
           ", want " + std::string(64, '0')},
      {"archive over plain http to another host",
       [&] {
         writeFile(updates_ + "/manifest.json",
                   R"({"version":"1.5.0","files":[{"os":"darwin","url":"http://example.com/a.zip"}]})");
       },
       "Update download failed: update archive address must use https: http://example.com/a.zip"},
  };
  // The cases run in order and the "download" case relies on the manifest published by the first;
  // each run starts with new workers, cleared reports and a plain path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    workers_.reset();
    reports_.clear();
    exec_path_ = std::string("/opt/a");
    c.arrange();
    updater().checkForUpdate();
    updater().runUpdate();
    EXPECT_TRUE(installed_.empty());
    EXPECT_EQ(log_.count(c.line), 1) << ::testing::PrintToString(log_.lines());
    // Each failed step leaves the offer marked as failed.
    EXPECT_EQ(reports_.all().back(), "update 2 1.5.0");
  }
}

TEST_F(UpdateOfferTest, AFailedInstallIsMarkedAndRetriedFromTheMenu) {
  publish("1.5.0");
  updater().checkForUpdate();
  updater().runUpdate();
  // Two tries install twice but log the identical error only once.
  updater().runUpdate();
  EXPECT_EQ(installed_, std::vector<std::string>(
                            2, "/Applications/Vaultmere Agent.app/Contents/MacOS/a a.zip zip-bytes"));
  // The same error twice is logged once.
  EXPECT_EQ(log_.count("Update apply failed: disk full"), 1);
  EXPECT_EQ(reports_.all().back(), "update 2 1.5.0");
  // Found again, the failed offer is offered again.
  updater().checkForUpdate();
  EXPECT_EQ(reports_.all().back(), "update 1 1.5.0");
}

TEST_F(UpdateOfferTest, DefersWhileTheGameRunsOrTheAppIsTranslocated) {
  const std::string game_notice =
      "Vaultmere can't update while Diablo II: Resurrected is running.\n\n"
      "Close the game, then choose Update again.";
  struct Case {
    const char* name;
    std::vector<bool> game;
    std::string exec_path;
    int downloads;
    std::string notice_start;
  };
  // In the second case the game is reported closed at the first query and open at the next, so the
  // archive is downloaded once before the update is deferred; in the others nothing is downloaded.
  const std::vector<Case> cases = {
      {"game running", {true}, "/opt/a", 0, game_notice},
      {"game started during the download", {false, true}, "/opt/a", 1, game_notice},
      {"translocated", {}, "/private/var/folders/x/AppTranslocation/ABC/d/V.app/Contents/MacOS/a",
       0, "macOS is running this app from a temporary read-only location."},
  };
  // Published once; each case starts with new workers, no requests and no notices.
  publish("1.5.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    workers_.reset();
    reports_.clear();
    notices_.clear();
    // Cleared so that archiveDownloads counts only this case's requests.
    server_->clearRequests();
    game_ = c.game;
    exec_path_ = c.exec_path;
    updater().checkForUpdate();
    updater().runUpdate();
    EXPECT_TRUE(installed_.empty());
    EXPECT_EQ(archiveDownloads(), c.downloads);
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_TRUE(notices_[0].starts_with(c.notice_start)) << notices_[0];
    // The offer stands as it was.
    EXPECT_EQ(reports_.all(), std::vector<std::string>{"update 1 1.5.0"});
  }
  // The game hook's reason appears in the deferral log.
  EXPECT_TRUE(log_.contains("Update deferred: the game is open."));
}

TEST_F(UpdateOfferTest, DeclinedOrFailedConfirmationChangesNothing) {
  publish("1.5.0");
  // Declining both the found dialog from the manual check and the update dialog must lead to no
  // download.
  answer_ = false;
  updater().runManualCheck();
  updater().runUpdate();
  EXPECT_EQ(asked_, (std::vector<std::string>{"found 1.5.0 running 1.4.0", "update 1.5.0"}));
  EXPECT_EQ(log_.count("Update to 1.5.0 postponed by user"), 1);
  // A dialog that fails is logged and treated like a refusal, with no download.
  answer_ = std::unexpected(Error("osascript missing"));
  updater().runUpdate();
  EXPECT_TRUE(log_.contains("Update confirmation dialog failed: osascript missing"));
  EXPECT_TRUE(installed_.empty());
  EXPECT_EQ(archiveDownloads(), 0);
}

}  // namespace
}  // namespace vaultmere
