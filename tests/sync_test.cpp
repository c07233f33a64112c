// The name rules, the digest check and the safe writes of pulled files.
#include "sync.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "crypto.hpp"
#include "test_util.hpp"

namespace vaultmere::testing {
namespace {

// sanitizeFilename returns the name unchanged with true, or an empty string with false. The table
// pins the rules: a .d2s or .d2i extension in any case, at most 255 bytes (251 + 4), no leading
// dot, separator, control byte or trailing dot, blank or zero-width space, no reserved device stem
// even before another dot, and valid UTF-8 without overlong forms.
TEST(SyncNames, SaveNames) {
  struct Case {
    std::string name;
    bool accepted;
  };
  const Case cases[] = {
      {"Hero.d2s", true},
      {"Hero.D2S", true},
      {"Stash.d2i", true},
      {"a.b.d2s", true},
      {"COM0.d2s", true},
      {"COM10.d2s", true},
      {"CONSOLE.d2s", true},
      {"H\xc3\xa9ro.d2s", true},  // é, valid UTF-8
      {"\xef\xbc\xa8"
       "ero.d2s",
       true},  // a full-width H is just a letter
      {"a\xe2\x88\x95"
       "b.d2s",
       true},                                   // a division slash is no separator
      {std::string(251, 'a') + ".d2s", true},   // 255 bytes
      {std::string(252, 'a') + ".d2s", false},  // 256 bytes: no file system takes it
      {"", false},
      {"..", false},
      {".Hero.d2s", false},
      {"a/b.d2s", false},
      {"a\\b.d2s", false},
      {"He\tro.d2s", false},
      {"He\nro.d2s", false},
      {"Hero\x7f.d2s", false},
      {"Hero.txt", false},
      {"Hero", false},
      {"Hero.d2s.", false},             // trailing dot
      {"Hero.d2s ", false},             // trailing blank
      {"Hero.d2s\xe2\x80\x8b", false},  // trailing zero-width space
      {"CON.d2s", false},
      {"nul.d2i", false},
      {"Com7.d2s", false},
      {"Lpt1.x.d2s", false},
      {"H\xe9ro.d2s", false},       // not UTF-8: a Mac volume refuses it
      {"Hero\xc0\xae.d2s", false},  // overlong "."
      // What a reply's non-UTF-8 byte is read as: refused, not written as
      // another name.
      {"H\xef\xbf\xbdro.d2s", false},
      {"Hero\u202egpj.d2s", true},  // shown escaped, but a name the disk takes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    const auto [out, ok] = sanitizeFilename(c.name);
    EXPECT_EQ(ok, c.accepted);
    // Accepted names come back byte for byte; nothing is rewritten or normalised.
    EXPECT_EQ(out, c.accepted ? c.name : "");
  }
}

TEST(SyncNames, DeviceNames) {
  // Matching ignores case and covers the exact stem only; COM and LPT count only with a single
  // digit 1 to 9, so COM0, COM10, NUL1 and CONSOLE are ordinary names.
  for (const char* stem : {"CON", "prn", "Aux", "nul", "com1", "COM9", "Lpt9", "lpt1"}) {
    EXPECT_TRUE(isReservedDeviceName(stem)) << stem;
  }
  for (const char* stem : {"COM0", "COM10", "CONSOLE", "LPT", "CO", "", "NUL1", "COMx"}) {
    EXPECT_FALSE(isReservedDeviceName(stem)) << stem;
  }
}

TEST(SyncNames, SidecarNames) {
  // A sidecar extension is ".map" or ".ma" plus one digit, in any case, and needs the leading dot.
  for (const char* ext : {".map", ".MAP", ".ma0", ".Ma9"}) EXPECT_TRUE(validSidecarExt(ext)) << ext;
  for (const char* ext : {"", ".ma", ".maa", ".ma10", "map", ".mapx", ".d2s"}) {
    EXPECT_FALSE(validSidecarExt(ext)) << ext;
  }
  struct Case {
    const char* name;
    const char* base;
    bool accepted;
  };
  // sanitizeSidecarFilename requires the stem to equal base exactly and case-sensitively, with a
  // single extension. A base that is not itself a valid name (a path, empty, or CON) refuses every
  // sidecar.
  const Case cases[] = {
      {"Hero.map", "Hero", true},        {"Hero.MA3", "Hero", true},   {"hero.map", "Hero", false},
      {"Hero.old.map", "Hero", false},   {"Other.map", "Hero", false}, {"Hero.d2s", "Hero", false},
      {"../Hero.map", "../Hero", false}, {".map", "", false},          {"CON.map", "CON", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [out, ok] = sanitizeSidecarFilename(c.name, c.base);
    EXPECT_EQ(ok, c.accepted);
    EXPECT_EQ(out, c.accepted ? std::string(c.name) : "");
  }
}

TEST(SyncDigest, VerifySHA) {
  const std::string bytes = "save bytes";
  const std::string sha = sha256Hex(bytes);
  std::string upper = sha;
  // The cast to unsigned char keeps toupper defined for every byte.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other = sha256Hex("other");
  struct Case {
    const char* name;
    std::vector<std::string> expected;
    std::string error;  // empty: passes
  };
  // Empty expected digests are skipped, so all-empty passes, and hex case is ignored. On a
  // mismatch the message names the expected digest that differed, whichever position it held.
  const Case cases[] = {
      {"both match", {sha, sha}, ""},
      {"upper case matches", {upper, ""}, ""},
      {"empty header skipped", {sha, ""}, ""},
      {"all empty pass", {"", ""}, ""},
      {"manifest differs",
       {other, sha},
       "sha mismatch for Hero.d2s: got " + sha + " != expected " + other},
      {"header differs",
       {sha, other},
       "sha mismatch for Hero.d2s: got " + sha + " != expected " + other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = verifySHA("Hero.d2s", bytes, c.expected);
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// What the saves folder and the backups folder hold, as one text:
// "saves: Hero.d2s=<content>; backups: Hero.d2s=<content>" (no entry: "-").
class SafeWriteTest : public ::testing::Test {
 protected:
  // Only the saves folder is created, so a test can see whether a write made the backups folder.
  void SetUp() override {
    saves_ = tmp_.file("saves");
    backups_ = tmp_.file("config/backups");
    std::filesystem::create_directories(saves_);
  }
  // Returns "-" for a missing folder, otherwise sorted, comma-joined entries, with folders as
  // "name/" and files as "name=content". Because '.' sorts before '=', "Hero.d2s.1=v1" is listed
  // ahead of "Hero.d2s=v2".
  static std::string listing(const std::string& dir) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return "-";
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string name = e.path().filename().string();
      entries.push_back(e.is_directory() ? name + "/"
                                         : name + "=" + readFileOrEmpty(e.path().string()));
    }
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const auto& entry : entries) out += (out.empty() ? "" : ",") + entry;
    return out;
  }
  std::string state() const {
    return "saves: " + listing(saves_) + "; backups: " + listing(backups_);
  }

  TempDir tmp_;
  std::string saves_;
  std::string backups_;
};

TEST_F(SafeWriteTest, NewFileIsWrittenWithoutABackup) {
  ASSERT_TRUE(writeAtomic(saves_, backups_, "Hero.d2s", "new").has_value());
  // With nothing to replace, no backup is taken and the backups folder is not even made.
  EXPECT_EQ(state(), "saves: Hero.d2s=new; backups: -");  // no backups folder made
  struct stat st {};
  ASSERT_EQ(::stat((saves_ + "/Hero.d2s").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SafeWriteTest, ReplacedContentIsBackedUpFirstAndTheEarlierBackupsMoveDown) {
  writeFile(saves_ + "/Hero.d2s", "v1");
  ASSERT_TRUE(writeAtomic(saves_, backups_, "Hero.d2s", "v2").has_value());
  EXPECT_EQ(state(), "saves: Hero.d2s=v2; backups: Hero.d2s=v1");
  ASSERT_TRUE(writeAtomic(saves_, backups_, "Hero.d2s", "v3").has_value());
  // The newest backup keeps the save's own name, and the one it displaces moves to ".1".
  EXPECT_EQ(state(), "saves: Hero.d2s=v3; backups: Hero.d2s.1=v1,Hero.d2s=v2");
  // The newest and five earlier ones; the oldest goes first.
  for (int v = 4; v <= 9; ++v) {
    ASSERT_TRUE(writeAtomic(saves_, backups_, "Hero.d2s", "v" + std::to_string(v)).has_value());
  }
  // Nine versions written: v9 is the save, v8 the newest backup, v7 to v3 hold .1 to .5, and v2
  // and v1 have been dropped, so five numbered backups are kept.
  EXPECT_EQ(state(),
            "saves: Hero.d2s=v9; backups: Hero.d2s.1=v7,Hero.d2s.2=v6,Hero.d2s.3=v5,"
            "Hero.d2s.4=v4,Hero.d2s.5=v3,Hero.d2s=v8");
}

// An agent stopped between moving the backups down and writing the new one
// still has the newest backup under the save's own name.
TEST_F(SafeWriteTest, ABackupThatCannotBeWrittenLeavesTheNewestInItsName) {
  writeFile(saves_ + "/Hero.d2s", "v1");
  ASSERT_TRUE(writeAtomic(saves_, backups_, "Hero.d2s", "v2").has_value());
  FileOps ops = systemFileOps();
  const std::string newest = backups_ + "/Hero.d2s";
  // Only the rename into the newest backup's own name fails. The moved-down copy .1=v1 already
  // exists while the plain name still holds v1, and the save stays v2, so no version is lost.
  ops.rename = [&](const std::string& from, const std::string& to) -> Status {
    if (to == newest) return fail("rename: injected");
    return systemFileOps().rename(from, to);
  };
  ASSERT_FALSE(writeAtomic(saves_, backups_, "Hero.d2s", "v3", ops).has_value());
  EXPECT_EQ(state(), "saves: Hero.d2s=v2; backups: Hero.d2s.1=v1,Hero.d2s=v1");
  // The next backup finds them as any other.
  ASSERT_TRUE(writeAtomic(saves_, backups_, "Hero.d2s", "v3").has_value());
  // The next write shifts both v1 copies down to .1 and .2 as it would any other backups.
  EXPECT_EQ(state(), "saves: Hero.d2s=v3; backups: Hero.d2s.1=v1,Hero.d2s.2=v1,Hero.d2s=v2");
}

TEST_F(SafeWriteTest, FailuresLeaveTheTargetAndNoTemporaryFile) {
  // A folder where the save belongs cannot be read for its backup.
  std::filesystem::create_directories(saves_ + "/Dir.d2s");
  // The backup is taken before any temporary file, so failing to read a folder as a save stops
  // everything and no backups folder appears.
  auto st = writeAtomic(saves_, backups_, "Dir.d2s", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("backup of Dir.d2s failed: "))
      << st.error().message();
  EXPECT_EQ(state(), "saves: Dir.d2s/; backups: -");

  // A backups folder that cannot be made stops the write before the target changes.
  writeFile(saves_ + "/Hero.d2s", "old");
  writeFile(tmp_.file("blocker"), "");
  // A plain file as the backups folder's parent makes the folder impossible to create; the target
  // keeps "old".
  st = writeAtomic(saves_, tmp_.file("blocker/backups"), "Hero.d2s", "new");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("backup of Hero.d2s failed: "))
      << st.error().message();
  EXPECT_EQ(listing(saves_), "Dir.d2s/,Hero.d2s=old");

  // A missing saves folder: the temporary file cannot be made.
  st = writeAtomic(tmp_.file("missing"), backups_, "Hero.d2s", "new");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("could not create temp file: "))
      << st.error().message();
}

// A full disk: a small memory file system, where the system lets the test mount one.
TEST_F(SafeWriteTest, FullDiskLeavesTheTargetAndNoTemporaryFile) {
  const std::string small = tmp_.file("small");
  std::filesystem::create_directories(small);
  const std::string mount = "mount -t tmpfs -o size=64k tmpfs " + small + " 2>/dev/null";
  // Skips rather than fails when the mount command returns non-zero; Unmount's destructor then
  // unmounts on every way out of the test.
  if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a small file system here";
  struct Unmount {
    std::string dir;
    ~Unmount() { (void)std::system(("umount " + dir).c_str()); }
  } unmount{small};
  writeFile(small + "/Hero.d2s", "old");
  // One MiB cannot fit in 64 KiB. The backup goes to backups_, outside the small mount, so it
  // succeeds before the temporary write fails.
  auto st = writeAtomic(small, backups_, "Hero.d2s", std::string(1 << 20, 'x'));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("could not write temp file: "))
      << st.error().message();
  EXPECT_EQ(listing(small), "Hero.d2s=old");     // no ".vaultmere-" file left
  EXPECT_EQ(listing(backups_), "Hero.d2s=old");  // the copy made first stays
}

// A pulled save, as the pull writes one: verified, then written.
Status pullSave(const std::string& saves, const std::string& backups, const std::string& name,
                const std::string& bytes, const std::string& manifest, const std::string& header) {
  // verifyPull checks the name against the rule and the bytes against both digests, and only a
  // verified result reaches pullWrite; fail turns its error into a Status.
  auto verified = verifyPull(NameRule::save(), name, bytes, manifest, header);
  if (!verified) return fail(verified.error());
  return pullWrite(saves, backups, *verified);
}

TEST(NameRuleTest, ASaveOrTheMapFilesOfOneCharacter) {
  struct Case {
    std::string base;  // empty: the save rule
    std::string name;
    bool allowed;
  };
  const Case cases[] = {
      {"", "Hero.d2s", true},       {"", "Shared.D2I", true},    {"", "Hero.map", false},
      {"", "../Hero.d2s", false},   {"Hero", "Hero.map", true},  {"Hero", "Hero.MA3", true},
      {"Hero", "Other.map", false}, {"Hero", "Hero.d2s", false}, {"Hero", "hero.map", false},
      {"Hero", "Hero.mab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " " + c.name);
    // NameRule::save accepts save names; sidecarOf(base) accepts only that character's sidecars,
    // so ".mab" is refused since the last character must be a digit.
    const NameRule rule = c.base.empty() ? NameRule::save() : NameRule::sidecarOf(c.base);
    EXPECT_EQ(rule.allows(c.name), c.allowed);
  }
}

TEST(VerifyPullTest, AMapFileMeetsTheDownloadsCap) {
  // 32 MiB, that is 33554432 bytes. With a correct digest the size alone decides: exactly the cap
  // passes, one more byte fails as too_large.
  const std::size_t cap = std::size_t{32} << 20;
  for (std::size_t size : {cap, cap + 1}) {
    SCOPED_TRACE(size);
    const std::string bytes(size, 'm');
    auto verified =
        verifyPull(NameRule::sidecarOf("Hero"), "Hero.map", bytes, sha256Hex(bytes), "");
    EXPECT_EQ(verified.has_value(), size == cap);
    if (!verified) {
      EXPECT_TRUE(verified.error().is(ErrorKind::too_large));
    }
  }
}

TEST_F(SafeWriteTest, PullWriteChecksNameAndDigestsBeforeWriting) {
  const std::string bytes = "pulled";
  const std::string sha = sha256Hex(bytes);
  const std::string wrong = sha256Hex("other");
  writeFile(saves_ + "/Hero.d2s", "local");
  struct Case {
    const char* name;
    std::string file;
    std::string manifest;
    std::string header;
    std::string error;  // empty: written
  };
  // Unlike verifySHA alone, a pull refuses an empty manifest digest, hence "expected " with
  // nothing after it. An empty header digest is still allowed, as the final successful pull shows.
  const Case cases[] = {
      {"unsafe name", "../Hero.d2s", sha, sha, "rejected unsafe filename \"../Hero.d2s\""},
      {"no manifest digest", "Hero.d2s", "", "",
       "sha mismatch for Hero.d2s: got " + sha + " != expected "},
      {"malformed manifest digest", "Hero.d2s", "abc", sha,
       "sha mismatch for Hero.d2s: got " + sha + " != expected abc"},
      {"manifest digest differs", "Hero.d2s", wrong, "",
       "sha mismatch for Hero.d2s: got " + sha + " != expected " + wrong},
      {"header digest differs", "Hero.d2s", sha, wrong,
       "sha mismatch for Hero.d2s: got " + sha + " != expected " + wrong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = pullSave(saves_, backups_, c.file, bytes, c.manifest, c.header);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
    // Every refusal happens before writing: the local file is unchanged and no backups folder
    // exists.
    EXPECT_EQ(state(), "saves: Hero.d2s=local; backups: -");
  }
  // Success replaces the local save and keeps its previous content as the newest backup.
  ASSERT_TRUE(pullSave(saves_, backups_, "Hero.d2s", bytes, sha, "").has_value());
  EXPECT_EQ(state(), "saves: Hero.d2s=pulled; backups: Hero.d2s=local");
}

}  // namespace
}  // namespace vaultmere::testing
