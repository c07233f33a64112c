// The format checks every scanned save passes before it is uploaded.
#include <string>

#include "fuzz_target.hpp"
#include "saves.hpp"

VAULTMERE_FUZZ_TARGET(save_checks) {
  using namespace vaultmere;
  const std::string bytes(fuzzText(data, size));

  // The length word must match the whole file, so a character file with one
  // more byte is never valid.
  if (validCharacter(bytes)) FUZZ_CHECK(!validCharacter(bytes + '\0'));

  // A stash is a chain of whole sections: two valid stashes back to back are
  // one valid stash, and a valid stash cut by one byte is not.
  if (validStash(bytes)) {
    FUZZ_CHECK(validStash(bytes + bytes));
    FUZZ_CHECK(!validStash(bytes.substr(0, bytes.size() - 1)));
  }
  return 0;
}
