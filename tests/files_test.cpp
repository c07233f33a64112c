/*
 * Tests for the file helpers: atomic writes through a temporary file beside the target, bounded
 * reads by path or by name in an open folder, folder listings, file status with saturated times,
 * and lexical path handling. `FilesTest` gives each test a fresh folder from `mkdtemp` and a umask
 * of 022, and restores both afterwards. Step failures are forced by wrapping single members of a
 * `FileOps` copy, and the `outcome` helpers turn a `Status` or `Result` into one text so table
 * cases compare with a plain string.
 */
#include "files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <utility>

#include "os.hpp"

namespace vaultmere {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "files-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // A fixed umask makes the folder modes predictable: the 0755 expected for created folders
    // comes from it. The old value is restored in TearDown.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::error_code ec;
    // The `error_code` overloads keep cleanup from throwing. Owner rights are added back first so
    // `remove_all` can enter the folder even if a test narrowed its mode.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  // The folder's entries, sorted, as one text: "a b/ c".
  static std::string listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      // A trailing slash marks folders, so a leftover folder and a leftover file read differently,
      // as in "target/" below.
      names.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
  }

  static unsigned mode(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    // Keeps the permission and setuid/setgid/sticky bits and drops the file-type bits; a missing
    // path gives 0.
    return st.st_mode & 07777;
  }

  fs::path dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, AtomicWriteCreatesFoldersAndPrivateFile) {
  const fs::path target = dir_ / "a" / "b" / "config.json";
  // The second pass replaces the file the first pass made, so both the create path and the replace
  // path are checked for mode and leftovers.
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "sync" : "no sync");
    const std::string content = sync ? "second" : "first";
    ASSERT_TRUE(writeFileAtomic(target, content, {.temp_prefix = ".config-", .sync = sync}));
    auto back = readFile(target, 1 << 20);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, content);
    // The file is 0600 even though umask 022 would allow 0644.
    EXPECT_EQ(mode(target), 0600u);
    EXPECT_EQ(mode(dir_ / "a"), 0755u);
    EXPECT_EQ(mode(dir_ / "a" / "b"), 0755u);
    EXPECT_EQ(listing(dir_ / "a" / "b"), "config.json");
  }
}

TEST_F(FilesTest, AtomicWriteReplacesOnlyTheTarget) {
  const fs::path target = dir_ / "Hero.d2s";
  { std::ofstream(target) << "old"; }
  fs::permissions(target, fs::perms(0644));
  // The explicit length keeps the embedded NUL; without it the string would end at "new".
  ASSERT_TRUE(writeFileAtomic(target, std::string("new\0bytes", 9)));
  EXPECT_EQ(*readFile(target, 1 << 20), std::string("new\0bytes", 9));
  // The replacement is the new private file, not the old one rewritten.
  EXPECT_EQ(mode(target), 0600u);
  EXPECT_EQ(listing(dir_), "Hero.d2s");
}

TEST_F(FilesTest, FailedRenameLeavesTargetAndNoTemporaryFile) {
  // A non-empty folder cannot be replaced by a file.
  const fs::path target = dir_ / "target";
  fs::create_directory(target);
  { std::ofstream(target / "keep") << "kept"; }
  // Renaming a file over a non-empty folder fails, and the error must name the rename step.
  auto st = writeFileAtomic(target, "data", {.temp_prefix = ".vaultmere-"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("rename"), std::string::npos) << st.error().message();
  // A leftover ".vaultmere-" temporary would show up here beside "target/".
  EXPECT_EQ(listing(dir_), "target/");
  EXPECT_EQ(*readFile(target / "keep", 1 << 20), "kept");
}

TEST_F(FilesTest, FailedWriteLeavesTargetAndNoTemporaryFile) {
  // A file-size limit makes the write fail part-way, as a full disk does.
  const fs::path target = dir_ / "Hero.d2s";
  { std::ofstream(target) << "old"; }
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // With SIGXFSZ ignored, going past the size limit makes the write return an error instead of
  // killing the test process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // 1024 bytes is below the 4096 being written, so the write fails part-way.
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = writeFileAtomic(target, std::string(4096, 'x'), {.sync = true});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st);
  EXPECT_EQ(*readFile(target, 1 << 20), "old");
  EXPECT_EQ(listing(dir_), "Hero.d2s");
}

TEST_F(FilesTest, UnwritableFolderFailsAndLeavesTarget) {
  // Root passes permission checks, so the folder's mode would not stop the write.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  const fs::path target = dir_ / "ro" / "state.json";
  fs::create_directory(dir_ / "ro");
  { std::ofstream(target) << "old"; }
  // Mode 0555 forbids creating the temporary file. It is reset to 0755 before the asserts so
  // TearDown can still remove the folder.
  fs::permissions(dir_ / "ro", fs::perms(0555));
  auto st = writeFileAtomic(target, "new");
  fs::permissions(dir_ / "ro", fs::perms(0755));
  ASSERT_FALSE(st);
  EXPECT_EQ(*readFile(target, 1 << 20), "old");
  EXPECT_EQ(listing(dir_ / "ro"), "state.json");
}

// Each step of an `AtomicFile` failing in turn: before the rename the target
// keeps its content and the temporary file is gone; a failed folder flush
// comes after the rename, with the new content in place.
TEST_F(FilesTest, AtomicFileStepFailures) {
  struct Case {
    const char* name;
    const char* op;  // the operation that fails: "chmod", "sync" (call 1: data, 2: folder), "rename"
    int call;
    WriteStep step;
    const char* content;  // the target's afterwards
  };
  // The first three steps fail before the rename, so the target keeps "old". The folder flush is
  // the second `sync` call and comes after the rename, so the target already holds "new" while
  // `commit` still fails.
  const Case cases[] = {
      {"permission", "chmod", 1, WriteStep::write, "old"},
      {"data flush", "sync", 1, WriteStep::sync, "old"},
      {"rename", "rename", 1, WriteStep::rename, "old"},
      {"folder flush", "sync", 2, WriteStep::sync_folder, "new"},
  };
  const fs::path target = dir_ / "agent";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(target) << "old"; }
    FileOps ops = systemFileOps();
    int calls = 0;
    const std::string op = c.op;
    // Counts the calls to the wrapped operation and fails only the `c.call`-th; for example,
    // "sync" with call 2 lets the data flush through and fails the folder flush.
    auto hit = [&] { return ++calls == c.call; };
    const auto injected = [&] { return fail(op + " failed (injected)"); };
    if (op == "chmod") {
      // The real operation is captured by value before the member is replaced, so the wrapper
      // calls the system version rather than itself.
      ops.chmod = [&, real = ops.chmod](const std::string& p, mode_t m) {
        return hit() ? injected() : real(p, m);
      };
    } else if (op == "sync") {
      ops.sync = [&, real = ops.sync](int fd, const std::string& n) {
        return hit() ? injected() : real(fd, n);
      };
    } else {
      ops.rename = [&, real = ops.rename](const std::string& a, const std::string& b) {
        return hit() ? injected() : real(a, b);
      };
    }
    auto file = AtomicFile::create(
        target, {.temp_prefix = ".up-", .sync = true, .sync_folder = true, .mode = 0755}, ops);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->write("new"));
    auto st = file->commit();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), op + " failed (injected)");
    EXPECT_EQ(file->failedStep(), c.step);
    EXPECT_EQ(*readFile(target, 1 << 20), c.content);
    // In every case only "agent" remains: no ".up-" temporary is left behind.
    EXPECT_EQ(listing(dir_), "agent");
  }
}

TEST_F(FilesTest, AtomicFileLeftUncommittedLeavesNoTrace) {
  const fs::path target = dir_ / "state.json";
  { std::ofstream(target) << "old"; }
  {
    // With an empty suffix, the length check below expects the temporary name to be the prefix
    // plus six characters, as in the compared text.
    auto file = AtomicFile::create(target, {.temp_prefix = ".state-", .temp_suffix = ""});
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE(file->write("half"));
    EXPECT_TRUE(fs::path(file->tempPath()).filename().string().starts_with(".state-"));
    EXPECT_EQ(listing(dir_).size(), std::string("state.json .state-XXXXXX").size());
    // Moved: only the new owner removes the temporary file.
    AtomicFile moved = std::move(*file);
  }
  // The uncommitted file went out of scope, so the target is untouched and the temporary file is
  // removed.
  EXPECT_EQ(*readFile(target, 1 << 20), "old");
  EXPECT_EQ(listing(dir_), "state.json");
}

TEST_F(FilesTest, FolderPathThroughAFileFails) {
  { std::ofstream(dir_ / "file") << "x"; }
  EXPECT_FALSE(writeFileAtomic(dir_ / "file" / "sub" / "x.json", "new"));
  // A regular file in the way fails; an existing folder succeeds, as checked below.
  EXPECT_FALSE(makeDirs(dir_ / "file"));
  EXPECT_TRUE(makeDirs(dir_ / "new" / ".." / "new2" / "c"));
  EXPECT_TRUE(fs::is_directory(dir_ / "new2" / "c"));
  EXPECT_TRUE(makeDirs(dir_ / "new2"));
}

// What a read came to, as one comparable text: "ok <bytes>" or the error kind.
std::string outcome(const Status& st, const std::string& bytes) {
  // An empty successful read gives "ok " with the trailing space.
  if (st) return "ok " + bytes;
  for (auto [kind, text] : {std::pair{ErrorKind::not_found, "not_found"},
                            std::pair{ErrorKind::not_regular, "not_regular"},
                            std::pair{ErrorKind::too_large, "too_large"}}) {
    // The first matching kind wins; any other error shows its message, such as the growth refusal
    // checked further down.
    if (st.error().is(kind)) return text;
  }
  return "error " + st.error().message();
}

std::string outcome(const Result<std::string>& r) {
  // A successful `Result` maps to an empty `Status` with its value; an error is rewrapped so both
  // overloads share one format.
  return r ? outcome(Status{}, *r) : outcome(std::unexpected(r.error()), "");
}

// Anything that is not a regular file, or is larger than the caller allows,
// is refused without blocking and without reading; both ways in (a path, a
// name in an open folder with a reused buffer) behave the same.
TEST_F(FilesTest, ReaderTakesRegularFilesWithinTheLimitOnly) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::uint64_t limit;
    const char* expected;
  };
  // Builds a maker that writes `content` in binary mode to the given path.
  auto text = [](std::string content) {
    return [content](const fs::path& p) { std::ofstream(p, std::ios::binary) << content; };
  };
  const Case cases[] = {
      {"regular", text("hello"), 100, "ok hello"},
      {"empty", text(""), 100, "ok "},
      {"exactly the limit", text("12345"), 5, "ok 12345"},
      {"over the limit", text("123456"), 5, "too_large"},
      {"link to a regular file",
       [](const fs::path& p) {
         std::ofstream(p.string() + ".target") << "linked";
         fs::create_symlink(p.string() + ".target", p);
       },
       100, "ok linked"},
      {"missing", [](const fs::path&) {}, 100, "not_found"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, 100,
       "not_regular"},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, 100, "not_regular"},
      {"link to the zero device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       100, "not_regular"},
      {"sparse 15 TiB",
       [](const fs::path& p) {
         std::ofstream(p).close();
         // 15 << 40 bytes is 15 TiB but sparse, so it takes no disk. With an 8 MiB limit, the size
         // must be refused before any read.
         ASSERT_EQ(::truncate(p.c_str(), 15LL << 40), 0);
       },
       8 << 20, "too_large"},
  };
  auto folder = Folder::open(dir_);
  ASSERT_TRUE(folder);
  // The buffer starts with stale text, so a result that fails to replace it would show in the "ok"
  // cases.
  std::string reused = "left over from an earlier file";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(dir_ / c.name);
    EXPECT_EQ(outcome(readFile(dir_ / c.name, c.limit)), c.expected);
    // The same case read by name in the open folder must give the same outcome as the path read.
    const Status st = readFileInto(folder->fd(), c.name, c.limit, reused);
    EXPECT_EQ(outcome(st, reused), c.expected);
  }
}

// A file that grows after it was opened is read up to the size seen then
// plus a margin, never without bound, and never past the caller's limit.
TEST_F(FilesTest, ReaderBoundsAFileThatGrowsWhileRead) {
  const fs::path path = dir_ / "grows";
  const std::string refused_growth =
      "error read " + path.string() + ": file keeps growing while read";
  struct Case {
    const char* name;
    std::size_t growth;
    std::uint64_t limit;
    std::string expected;  // empty: the whole grown file is read
  };
  const Case cases[] = {
      {"a little", 100, 1 << 20, ""},
      {"up to the margin", kReadGrowthMargin, 1 << 20, ""},
      {"past the margin", kReadGrowthMargin + 1, 1 << 20, refused_growth},
      {"past the limit", 101, 1000, "too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(path, std::ios::binary) << std::string(900, 'a'); }
    auto reader = FileReader::open(AT_FDCWD, path.string(), c.limit);
    ASSERT_TRUE(reader);
    // The size is the one seen at open, before the append below.
    EXPECT_EQ(reader->size(), 900u);
    { std::ofstream(path, std::ios::binary | std::ios::app) << std::string(c.growth, 'b'); }
    std::string out;
    const Status st = reader->readRest(out);
    const std::string whole = std::string(900, 'a') + std::string(c.growth, 'b');
    EXPECT_EQ(outcome(st, out), c.expected.empty() ? "ok " + whole : c.expected);
  }
}

TEST_F(FilesTest, ReaderGivesTheHeadThenTheRest) {
  { std::ofstream(dir_ / "save", std::ios::binary) << "0123456789abcdef"; }
  auto reader = FileReader::open(AT_FDCWD, (dir_ / "save").string(), 100);
  ASSERT_TRUE(reader);
  // "stale" is replaced, not appended to; after `readRest`, `out` holds the whole 16-byte file.
  std::string out = "stale";
  ASSERT_TRUE(reader->readSome(12, out));
  EXPECT_EQ(out, "0123456789ab");
  ASSERT_TRUE(reader->readRest(out));
  EXPECT_EQ(out, "0123456789abcdef");
  // A head longer than the file stops at its end.
  auto shorter = FileReader::open(AT_FDCWD, (dir_ / "save").string(), 100);
  ASSERT_TRUE(shorter);
  // Asking for 64 bytes gives all 16 and no error.
  ASSERT_TRUE(shorter->readSome(64, out));
  EXPECT_EQ(out, "0123456789abcdef");
}

TEST_F(FilesTest, FolderListsNamesInByteOrder) {
  // The names differ from case-insensitive order: 'B' (0x42) sorts before '_' (0x5F), which sorts
  // before 'a' (0x61).
  for (const char* name : {"b", "B", "a.d2s", "_x"}) std::ofstream(dir_ / name) << "x";
  fs::create_directory(dir_ / "sub");
  auto opened = Folder::open(dir_);
  ASSERT_TRUE(opened);
  Folder folder = std::move(*opened);  // the moved-to handle owns the folder alone
  // Two passes show that the same handle can list its folder again.
  for (int pass = 0; pass < 2; ++pass) {
    auto names = folder.names();
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"B", "_x", "a.d2s", "b", "sub"}));
  }
  auto missing = Folder::open((dir_ / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::not_found));
  // The message is "open <path>: " followed by the system error text.
  EXPECT_EQ(missing.error().message(),
            "open " + (dir_ / "missing").string() + ": No such file or directory");
}

// Times far ahead or far back are held at the ends of the range instead of
// overflowing (undefined behaviour the sanitizer build stops on).
TEST(FilesStatus, ModificationTimeSaturates) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t sec;
    std::int64_t nsec;
    std::int64_t expected;
  };
  // 9'223'372'036 s × 10^9 + 854'775'807 ns equals INT64_MAX exactly; one more nanosecond
  // saturates. The negative side mirrors this at INT64_MIN, and -1 s + 999'999'999 ns is -1 ns.
  const Case cases[] = {
      {0, 0, 0},
      {1'700'000'000, 5, 1'700'000'000'000'000'005},
      {-1, 999'999'999, -1},
      {9'223'372'036, 854'775'807, kMax},  // the last representable instant
      {9'223'372'036, 854'775'808, kMax},
      {10'000'000'000, 0, kMax},
      {kMax, 999'999'999, kMax},
      {-9'223'372'036, -854'775'808, kMin},
      {-10'000'000'000, 0, kMin},
      {kMin, 0, kMin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sec) + " s " + std::to_string(c.nsec) + " ns");
    EXPECT_EQ(saturatingNanos(c.sec, c.nsec), c.expected);
  }
}

TEST_F(FilesTest, StatusGivesTypeSizeAndSaturatedTime) {
  const fs::path save = dir_ / "Hero.d2s";
  { std::ofstream(save, std::ios::binary) << "12345"; }
  // UTIME_OMIT leaves the access time alone; only the modification time is set.
  const timespec near[2] = {{0, UTIME_OMIT}, {1'700'000'000, 42}};
  ASSERT_EQ(::utimensat(AT_FDCWD, save.c_str(), near, 0), 0);
  auto info = fileStatusAt(AT_FDCWD, save.string());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, FileType::regular);
  EXPECT_EQ(info->size, 5);
  // 1'700'000'000 s × 10^9 + 42 ns.
  EXPECT_EQ(info->mtime_ns, 1'700'000'000'000'000'042);

  const timespec far[2] = {{0, UTIME_OMIT}, {10'000'000'000, 0}};  // the year 2286
  ASSERT_EQ(::utimensat(AT_FDCWD, save.c_str(), far, 0), 0);
  info = fileStatusAt(AT_FDCWD, save.string());
  ASSERT_TRUE(info);
  // 10^10 s is past the roughly 9.22 × 10^9 s an int64 of nanoseconds can hold, so the time is
  // held at the maximum.
  EXPECT_EQ(info->mtime_ns, std::numeric_limits<std::int64_t>::max());

  auto folder = fileStatusAt(AT_FDCWD, dir_.string());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->type, FileType::directory);
  auto gone = fileStatusAt(AT_FDCWD, (dir_ / "gone").string());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(ErrorKind::not_found));
}

TEST(FilesPath, Clean) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // Empty becomes ".", ".." above the root is dropped, leading ".." on relative paths is kept, and
  // spaces are kept as they are.
  const Case cases[] = {
      {"", "."},       {"/", "/"},           {"a/b/", "a/b"},
      {"a//b", "a/b"}, {"./a/./b/.", "a/b"}, {"a/../b", "b"},
      {"a/..", "."},   {"../a", "../a"},     {"../../a/..", "../.."},
      {"/../a", "/a"}, {"//x//y//", "/x/y"}, {" a ", " a "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(cleanPath(c.input), c.expected);
  }
}

TEST(FilesPath, ParentAndJoin) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // A trailing slash is dropped before the parent is taken; the root is its own parent, and a bare
  // name's parent is ".".
  const Case parents[] = {
      {"a/b/c", "a/b"}, {"c", "."}, {"/c", "/"}, {"/", "/"}, {"a/b/", "a/b"}, {"", "."},
  };
  for (const auto& c : parents) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parentDir(c.input), c.expected);
  }
  EXPECT_EQ(joinPath("a", "b"), "a/b");
  // Slashes at the join are not doubled, and an empty side yields the other side unchanged.
  EXPECT_EQ(joinPath("a/", "/b"), "a/b");
  EXPECT_EQ(joinPath("/saves", "Hero.d2s"), "/saves/Hero.d2s");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(joinPath("a", ""), "a");
  EXPECT_EQ(joinPath("", ""), "");
}

}  // namespace
}  // namespace vaultmere
