// Installing a downloaded update on Linux: the archive's program in place of
// the running bare executable, through the same staged, flushed and renamed
// replacement as a bare copy on macOS (replaceExecutable).
//
// The Linux archive is a zip of the install tree; its program is the regular
// file entry with an executable bit named "bin/vaultmere-agent", at the top
// or below one folder of any name ("vaultmere-agent-0.6.0/bin/...").
//
// Runs on the watch loop's thread; nothing else writes the executable.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "files.hpp"

namespace vaultmere {

// Streams to `sink` the data of the archive's program; "no bin/vaultmere-agent
// found in update archive" when there is none (links and special entries are
// passed over). The sink's error ends the copy.
[[nodiscard]] Status streamLinuxBinary(std::string_view bytes,
                                       const std::function<Status(std::string_view)>& sink);

// Replaces the executable at `exec_path` with the archive's program (mode
// 0755). A folder this user cannot write (a package's /usr/bin) fails first,
// before anything is written, with a text that says so. Does not relaunch.
[[nodiscard]] Status installLinuxExecutable(const std::string& exec_path, std::string_view bytes,
                                            const FileOps& fs);

// Install, then start the new copy with `relaunch_args` and end the process
// with status 0; on failure nothing has changed and the error comes back.
[[nodiscard]] Status applyLinuxUpdate(const std::string& exec_path, std::string_view bytes,
                                      const std::vector<std::string>& relaunch_args);

}  // namespace vaultmere
