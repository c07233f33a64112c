#include "files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

namespace vaultmere {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "files-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }

  // The folder's entries, sorted, as one text: "a b/ c".
  static std::string listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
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
    return st.st_mode & 07777;
  }

  fs::path dir_;
  mode_t old_umask_ = 0;
};

TEST_F(FilesTest, AtomicWriteCreatesFoldersAndPrivateFile) {
  const fs::path target = dir_ / "a" / "b" / "config.json";
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "sync" : "no sync");
    const std::string content = sync ? "second" : "first";
    ASSERT_TRUE(writeFileAtomic(target, content, {.temp_prefix = ".config-", .sync = sync}));
    auto back = readFile(target);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, content);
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
  ASSERT_TRUE(writeFileAtomic(target, std::string("new\0bytes", 9)));
  EXPECT_EQ(*readFile(target), std::string("new\0bytes", 9));
  // The replacement is the new private file, not the old one rewritten.
  EXPECT_EQ(mode(target), 0600u);
  EXPECT_EQ(listing(dir_), "Hero.d2s");
}

TEST_F(FilesTest, FailedRenameLeavesTargetAndNoTemporaryFile) {
  // A non-empty folder cannot be replaced by a file.
  const fs::path target = dir_ / "target";
  fs::create_directory(target);
  { std::ofstream(target / "keep") << "kept"; }
  auto st = writeFileAtomic(target, "data", {.temp_prefix = ".vaultmere-"});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("rename"), std::string::npos) << st.error().message();
  EXPECT_EQ(listing(dir_), "target/");
  EXPECT_EQ(*readFile(target / "keep"), "kept");
}

TEST_F(FilesTest, FailedWriteLeavesTargetAndNoTemporaryFile) {
  // A file-size limit makes the write fail part-way, as a full disk does.
  const fs::path target = dir_ / "Hero.d2s";
  { std::ofstream(target) << "old"; }
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  small.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = writeFileAtomic(target, std::string(4096, 'x'), {.sync = true});
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st);
  EXPECT_EQ(*readFile(target), "old");
  EXPECT_EQ(listing(dir_), "Hero.d2s");
}

TEST_F(FilesTest, UnwritableFolderFailsAndLeavesTarget) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  const fs::path target = dir_ / "ro" / "state.json";
  fs::create_directory(dir_ / "ro");
  { std::ofstream(target) << "old"; }
  fs::permissions(dir_ / "ro", fs::perms(0555));
  auto st = writeFileAtomic(target, "new");
  fs::permissions(dir_ / "ro", fs::perms(0755));
  ASSERT_FALSE(st);
  EXPECT_EQ(*readFile(target), "old");
  EXPECT_EQ(listing(dir_ / "ro"), "state.json");
}

TEST_F(FilesTest, FolderPathThroughAFileFails) {
  { std::ofstream(dir_ / "file") << "x"; }
  EXPECT_FALSE(writeFileAtomic(dir_ / "file" / "sub" / "x.json", "new"));
  EXPECT_FALSE(makeDirs(dir_ / "file"));
  EXPECT_TRUE(makeDirs(dir_ / "new" / ".." / "new2" / "c"));
  EXPECT_TRUE(fs::is_directory(dir_ / "new2" / "c"));
  EXPECT_TRUE(makeDirs(dir_ / "new2"));
}

TEST_F(FilesTest, ReadFileErrors) {
  auto missing = readFile(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::not_found));
  auto folder = readFile(dir_);
  ASSERT_FALSE(folder);
  EXPECT_FALSE(folder.error().is(ErrorKind::not_found));
  { std::ofstream(dir_ / "empty"); }
  EXPECT_EQ(readFile(dir_ / "empty").value_or("x"), "");
}

TEST(FilesPath, Clean) {
  struct Case {
    const char* input;
    const char* expected;
  };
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
  const Case parents[] = {
      {"a/b/c", "a/b"}, {"c", "."}, {"/c", "/"}, {"/", "/"}, {"a/b/", "a/b"}, {"", "."},
  };
  for (const auto& c : parents) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parentDir(c.input), c.expected);
  }
  EXPECT_EQ(joinPath("a", "b"), "a/b");
  EXPECT_EQ(joinPath("a/", "/b"), "a/b");
  EXPECT_EQ(joinPath("/saves", "Hero.d2s"), "/saves/Hero.d2s");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(joinPath("a", ""), "a");
  EXPECT_EQ(joinPath("", ""), "");
}

}  // namespace
}  // namespace vaultmere
