// Extraction of update archives into real temporary folders: what lands on
// disk, with which modes, and what is refused.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform_darwin_install.hpp"
#include "test_util.hpp"
#include "zip.hpp"
#include "zip_builder.hpp"

namespace vaultmere {
namespace {

using testing::buildBundleZip;
using testing::buildZip;
using testing::TempDir;
using testing::ZipItem;

// Everything below `root`, one line per entry in name order: "dir/ 755" or
// "file 644 =data"; links show as "link -> target".
std::string tree(const std::string& root) {
  std::vector<std::string> lines;
  std::error_code ec;
  // The error-code form ends the walk on an error instead of throwing; an unreadable root yields
  // an empty string.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    // Strips the root and its separator, so "<root>/A.app" becomes "A.app".
    const std::string rel = path.substr(root.size() + 1);
    // lstat reports a link itself rather than the file it points to.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    char mode[8];
    // Keeps the permission and special bits in octal; for example, 0100755 becomes "755".
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
    if (S_ISDIR(st.st_mode)) {
      lines.push_back(rel + "/ " + mode);
    } else if (S_ISLNK(st.st_mode)) {
      lines.push_back(rel + " link");
    } else {
      lines.push_back(rel + " " + mode + " =" + testing::readFileOrEmpty(path));
    }
  }
  // Sorting makes the output independent of the order the directory walk returns entries.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The archive with the stored data of its first entry holding `from` changed
// to `to` (same length), as a flipped bit on the way would.
std::string damage(std::string zip, const std::string& from, const std::string& to) {
  // Finds the first match anywhere in the archive bytes; this works only because buildZip stores
  // data uncompressed.
  const auto at = zip.find(from);
  if (at == std::string::npos) throw std::runtime_error("data not found in archive");
  // Replaces the same number of bytes, so offsets and sizes stay valid and only the CRC check can
  // fail; for example, "second-entry-data" becomes "second-entry-DATA".
  zip.replace(at, to.size(), to);
  return zip;
}

struct ExtractCase {
  const char* name;
  std::vector<ZipItem> items;
  // An empty string matches any message, since find("") returns 0.
  const char* error;  // a part of the expected error; null for success
  const char* tree;   // what the folder holds afterwards
};

TEST(UnzipInto, ExtractsInsideTheFolderWithRecordedModes) {
  // Expected rules: modes are rebuilt so that 04755 and 0777 become 755 and 0666 becomes 644.
  // Links and FIFOs become 644 files. Directories, including the recorded 0700, and those created
  // on the way are 755. A leading slash is dropped. An escaping name fails, but entries extracted
  // before it stay, as "ok" shows.
  const std::vector<ExtractCase> cases = {
      {"bundle with modes",
       {{"A.app/", "", S_IFDIR | 0700},
        {"A.app/Contents/MacOS/agent", "bin", S_IFREG | 0755},
        {"A.app/Contents/secret", "s", S_IFREG | 0600}},
       nullptr,
       "A.app/ 755\nA.app/Contents/ 755\nA.app/Contents/MacOS/ 755\n"
       "A.app/Contents/MacOS/agent 755 =bin\nA.app/Contents/secret 600 =s\n"},
      {"absolute name lands inside", {{"/x", "abs"}}, nullptr, "x 644 =abs\n"},
      {"backslash is a plain character",
       {{"..\\..\\x", "b"}},
       nullptr,
       "..\\..\\x 644 =b\n"},
      {"special bits are dropped",
       {{"suid", "1", S_IFREG | 04755}, {"sgid", "2", S_IFREG | 02750},
        {"sticky", "3", S_IFREG | 01777}},
       nullptr,
       "sgid 750 =2\nsticky 755 =3\nsuid 755 =1\n"},
      {"nobody but the owner may write",
       {{"all", "a", S_IFREG | 0777}, {"rw", "b", S_IFREG | 0666}, {"gw", "c", S_IFREG | 0775}},
       nullptr,
       "all 755 =a\ngw 755 =c\nrw 644 =b\n"},
      {"a link becomes a plain, non-executable file",
       {{"l", "/etc/passwd", S_IFLNK | 0777}, {"f", "x", S_IFIFO | 0755}},
       nullptr,
       "f 644 =x\nl 644 =/etc/passwd\n"},
      {"no recorded mode", {{"dos.txt", "d", 0}}, nullptr, "dos.txt 644 =d\n"},
      {"no type bits is a file", {{"bare", "b", 0640}}, nullptr, "bare 640 =b\n"},
      {"a directory named as the root", {{"./", "", S_IFDIR | 0755}, {"f", "x"}}, nullptr,
       "f 644 =x\n"},
      {"parent step escapes", {{"ok", "1"}, {"../x", "evil"}}, "unsafe path in archive: ../x",
       "ok 644 =1\n"},
      {"escape through a bundle", {{"a.app/../../x", "evil"}},
       "unsafe path in archive: a.app/../../x", ""},
      {"a file named as the root", {{"a/..", "evil"}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outer;
    const std::string dest = outer.file("stage");
    std::filesystem::create_directory(dest);
    // Each case gets its own fresh "stage" folder inside an outer temporary folder.
    auto st = unzipInto(buildZip(c.items), dest, systemFileOps());
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
    EXPECT_EQ(tree(dest), c.tree);
    // Nothing landed beside the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outer.path()),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST(UnzipInto, RefusesDamagedAndOversizedArchives) {
  // The two data strings are 16 and 17 bytes, 33 in all.
  const std::string good = buildZip({{"a", "first-entry-data"}, {"b", "second-entry-data"}});
  struct Case {
    const char* name;
    std::string zip;
    ExtractLimits limits;
  };
  const std::vector<Case> cases = {
      {"bad CRC", damage(good, "second-entry-data", "second-entry-DATA"), {}},
      {"cut short", good.substr(0, good.size() / 2), {}},
      {"not a zip", "PK\x03\x04 this is not an archive", {}},
      {"inflates past the limit", good, {.bytes = 20}},
      {"too many entries", good, {.entries = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    auto st = unzipInto(c.zip, dest.path(), systemFileOps(), c.limits);
    // Only failure is checked here, not any message.
    EXPECT_FALSE(st);
  }
}

TEST(FindDotApp, TakesTheFirstBundleFolderByName) {
  TempDir dir;
  // B.app is created before A.app, so the result depends on name order, not creation order.
  std::filesystem::create_directories(dir.file("B.app"));
  std::filesystem::create_directories(dir.file("A.app"));
  // A regular file named like a bundle, sorting first, must be passed over.
  testing::writeFile(dir.file("0.app"), "a file, not a bundle");
  std::filesystem::create_directories(dir.file("C.APP"));
  auto found = findDotApp(dir.path());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, dir.file("A.app"));

  TempDir empty;
  // A bare Contents folder is not a bundle.
  std::filesystem::create_directories(empty.file("Contents"));
  auto none = findDotApp(empty.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no .app bundle found in update archive");
}

TEST(StreamBundleBinary, StreamsTheFirstExecutableBelowABundle) {
  struct Case {
    const char* name;
    std::string zip;
    const char* data;  // null when refused
  };
  // The good bundle also serves as the source for the damaged case, whose CRC no longer matches.
  const std::string zip = buildBundleZip("New.app", "agent", "new-binary");
  const std::vector<Case> cases = {
      {"bundle", zip, "new-binary"},
      // Contents/ at the top level has no folder above it.
      {"no bundle folder", buildZip({{"Contents/MacOS/agent", "x", S_IFREG | 0755}}), nullptr},
      {"damaged", damage(zip, "new-binary", "NEW-binary"), nullptr},
      {"a link is passed over",
       buildZip({{"A.app/Contents/MacOS/link", "/bin/sh", S_IFLNK | 0777},
                 {"A.app/Contents/MacOS/agent", "real", S_IFREG | 0755}}),
       "real"},
      {"only a link", buildZip({{"A.app/Contents/MacOS/agent", "/bin/sh", S_IFLNK | 0755}}),
       nullptr},
      {"not executable", buildZip({{"A.app/Contents/MacOS/agent", "x", S_IFREG | 0644}}),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    // The sink collects every chunk; returning success lets streaming go on.
    auto st = streamBundleBinary(c.zip, [&out](std::string_view chunk) -> Status {
      out.append(chunk);
      return {};
    });
    if (c.data != nullptr) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(out, c.data);
    } else {
      EXPECT_FALSE(st);
    }
  }
  // An archive with a bundle but no MacOS binary fails with its own message.
  auto none = streamBundleBinary(buildZip({{"A.app/Contents/Info.plist", "p"}}),
                                 [](std::string_view) -> Status { return {}; });
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no Contents/MacOS/ binary found in update archive");
}

}  // namespace
}  // namespace vaultmere
