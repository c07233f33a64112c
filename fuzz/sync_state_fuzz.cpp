// sync_state.json as the agent loads it before the watch loop starts. The
// loader only takes a path, so the input goes through a real file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_target.hpp"
#include "sync_state.hpp"

namespace sync_state_fuzz {

// One folder per process, made on first use and removed at exit.
const std::string& scratchDir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp == '/' ? tmp : "/tmp") +
                          "/vaultmere-fuzz-sync-state-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    static std::string removal;
    removal = pattern;
    std::atexit([] {
      std::remove((removal + "/sync_state.json").c_str());
      rmdir(removal.c_str());
    });
    return pattern;
  }();
  return dir;
}

bool putFile(const std::string& path, std::string_view bytes) {
  // A fresh file each time: ext4 flushes a file that was truncated and
  // rewritten when it is closed, which costs milliseconds per input.
  std::remove(path.c_str());
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

}  // namespace sync_state_fuzz

VAULTMERE_FUZZ_TARGET(sync_state) {
  using namespace vaultmere;
  const std::string path = sync_state_fuzz::scratchDir() + "/sync_state.json";
  if (!sync_state_fuzz::putFile(path, fuzzText(data, size))) return 0;
  SyncState state = LoadSyncState(path);
  FUZZ_CHECK(state.path() == path);

  // What was loaded, written as the agent writes it, loads back the same; a
  // damaged file gave an empty state, which must round-trip as empty too.
  // (The text goes through putFile: `save` flushes to disk, which would slow
  // the fuzzer a hundredfold.)
  FUZZ_CHECK(sync_state_fuzz::putFile(path, encodeSyncState(state.files())));
  SyncState again = LoadSyncState(path);
  FUZZ_CHECK(again.files() == state.files());
  return 0;
}
