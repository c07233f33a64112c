// The self-update's install on Linux: which entry of an archive is the
// program, the executable replaced with its mode held to 0755, and an
// install folder this user cannot write (a package's) refused before
// anything is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "files.hpp"
#include "platform_linux_install.hpp"
#include "test_util.hpp"
#include "zip_builder.hpp"

namespace vaultmere {
namespace {

using testing::buildZip;
using testing::readFileOrEmpty;
using testing::TempDir;
using testing::writeFile;

// Every entry of `dir`, "name mode =content", in name order.
std::string listing(const std::string& dir) {
  // Entries are read with lstat, so a link is described rather than followed. The mode is masked
  // with 07777, which drops the file-type bits and keeps permissions plus set-user-ID,
  // set-group-ID and sticky. The number is printed in decimal, so a 0755 file reads as
  // "vaultmere-agent 493 =new-binary".
  std::vector<std::string> lines;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    lines.push_back(e.path().filename().string() + " " + std::to_string(st.st_mode & 07777) +
                    " =" + readFileOrEmpty(e.path().string()));
  }
  // directory_iterator gives no fixed order, so the lines are sorted to make two listings
  // comparable as strings.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Each case gets a fresh folder holding an old binary at 0700, then runs the installer on it. A
// success must leave only the new content at 0755. A failure must leave the folder exactly as it
// was, with no extra or changed entry.
TEST(LinuxUpdateInstall, TakesTheProgramOfTheInstallTreeOnly) {
  constexpr const char* kNoProgram = "no bin/vaultmere-agent found in update archive";
  const std::string tree = testing::buildLinuxZip("vaultmere-agent-0.6.0", "new-binary");
  struct Case {
    const char* name;
    std::string zip;
    // An empty string means the install must fail, but its message is not checked; this is used
    // for the truncated archive.
    std::optional<std::string> error;  // absent: installed, holding "new-binary"
  };
  // Only bin/vaultmere-agent is accepted, at the top or under exactly one folder, and only as a
  // regular file with an executable bit. The 04777 case still has to end at 0755, so a recorded
  // mode is not carried over.
  const std::vector<Case> cases = {
      {"tree below one folder", tree, std::nullopt},
      {"tree at the top", buildZip({{"bin/vaultmere-agent", "new-binary", S_IFREG | 0755}}),
       std::nullopt},
      {"recorded set-user-ID and writable by all",
       buildZip({{"bin/vaultmere-agent", "new-binary", S_IFREG | 04777}}), std::nullopt},
      {"a Mac bundle",
       testing::buildBundleZip("Vaultmere Agent.app", "vaultmere-agent", "new-binary"),
       kNoProgram},
      {"two folders deep", buildZip({{"a/b/bin/vaultmere-agent", "new-binary", S_IFREG | 0755}}),
       kNoProgram},
      {"another name", buildZip({{"bin/vaultmere-agent2", "new-binary", S_IFREG | 0755}}),
       kNoProgram},
      {"stored as a link", buildZip({{"bin/vaultmere-agent", "/bin/sh", S_IFLNK | 0777}}),
       kNoProgram},
      {"without an executable bit",
       buildZip({{"bin/vaultmere-agent", "new-binary", S_IFREG | 0644}}), kNoProgram},
      {"truncated archive", tree.substr(0, tree.size() / 2), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string exe = dir.file("vaultmere-agent");
    writeFile(exe, "old-binary");
    ::chmod(exe.c_str(), 0700);
    // The old binary is still at 0700 (448) here. A failure that wrote, chmodded or left a file
    // behind would change this snapshot.
    const std::string before = listing(dir.path());
    auto st = installLinuxExecutable(exe, c.zip, systemFileOps());
    // A case with no error expects a successful install.
    if (!c.error) {
      ASSERT_TRUE(st) << st.error().message();
      // std::to_string(0755) gives "493", matching the decimal that listing prints.
      EXPECT_EQ(listing(dir.path()), "vaultmere-agent " + std::to_string(0755) + " =new-binary\n");
      continue;
    }
    ASSERT_FALSE(st);
    if (!c.error->empty()) {
      EXPECT_EQ(st.error().message(), *c.error);
    }
    EXPECT_EQ(listing(dir.path()), before);
  }
}

// A package's /usr/bin: the folder is not the user's to write. Root writes
// anywhere, so a test run as root tries as "nobody".
TEST(LinuxUpdateInstall, AFolderThisUserCannotWriteIsRefusedBeforeAnyWrite) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // The enclosing folder is set to 0755 first, so a user other than its owner can still reach bin
  // and the executable inside it.
  const std::string bin = dir.file("bin");
  std::filesystem::create_directories(bin);
  const std::string exe = bin + "/vaultmere-agent";
  writeFile(exe, "old-binary");
  ::chmod(exe.c_str(), 0755);
  ::chmod(bin.c_str(), 0555);
  // The snapshot is taken after bin has become 0555, so it records the state the refusal must
  // leave untouched.
  const std::string before = listing(bin);
  const std::string zip = testing::buildLinuxZip("t", "new-binary");

  // The install runs in a forked child because dropping root's identity with setuid cannot be
  // undone in the process that does it. The pipe carries the child's outcome back to the parent.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The identity is changed only when running as root. Exit code 2 reports that the change
    // failed, and the parent turns that into "could not become nobody".
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    auto st = installLinuxExecutable(exe, zip, systemFileOps());
    const std::string text = st ? "installed" : st.error().message();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buf[512];
  // This reads until end-of-file, which arrives only after every write end is closed. That is why
  // the parent closes its own write end before reading.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "could not become nobody";
  EXPECT_EQ(text, "cannot replace " + exe + ": " + bin +
                      " is not writable by this user; an agent installed from a package is "
                      "updated through the package manager");
  // bin is then set back to 0755, because entries in a folder without write permission cannot be
  // removed.
  EXPECT_EQ(listing(bin), before);
  ::chmod(bin.c_str(), 0755);
}

}  // namespace
}  // namespace vaultmere
