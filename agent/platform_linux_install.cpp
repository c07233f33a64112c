#include "platform_linux_install.hpp"

#include <unistd.h>

#include "platform_darwin_install.hpp"

namespace vaultmere {

namespace {

constexpr std::string_view kProgram = "bin/vaultmere-agent";

bool isProgramName(std::string_view name) {
  if (name == kProgram) return true;
  // One folder above bin/, as an archive of a named tree holds it.
  if (!name.ends_with(kProgram)) return false;
  const std::string_view top = name.substr(0, name.size() - kProgram.size());
  return top.size() > 1 && top.back() == '/' && top.find('/') == top.size() - 1;
}

}  // namespace

Status streamLinuxBinary(std::string_view bytes,
                         const std::function<Status(std::string_view)>& sink) {
  return streamExecutableEntry(bytes, isProgramName,
                               "no bin/vaultmere-agent found in update archive", sink);
}

Status installLinuxExecutable(const std::string& exec_path, std::string_view bytes,
                              const FileOps& fs) {
  // An agent installed by the package manager lies in a folder only root
  // writes; the package manager, not the agent, replaces it.
  const std::string folder = parentDir(exec_path);
  if (::access(folder.c_str(), W_OK) != 0) {
    return fail("cannot replace " + exec_path + ": " + folder +
                " is not writable by this user; an agent installed from a package is updated "
                "through the package manager");
  }
  return replaceExecutable(exec_path, bytes, fs, streamLinuxBinary);
}

Status applyLinuxUpdate(const std::string& exec_path, std::string_view bytes,
                        const std::vector<std::string>& relaunch_args) {
  if (auto st = installLinuxExecutable(exec_path, bytes, systemFileOps()); !st) return st;
  restartExecutable(exec_path, relaunch_args);
}

}  // namespace vaultmere
