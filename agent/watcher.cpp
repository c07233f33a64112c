// The watcher record: construction and the idle job.
#include "watcher.hpp"

#include "os.hpp"

namespace vaultmere {

namespace {

SyncState loadState() {
  auto path = SyncStatePath();
  return LoadSyncState(path ? *path : "");
}

}  // namespace

Watcher::Watcher(Config config, std::shared_ptr<Client> client, Seams seams)
    : seams_(std::move(seams)),
      client_(std::move(client)),
      settings_(std::move(config)),
      loop_(loadState()) {
  auto host = hostName();
  machine_ = host ? *host : "unknown";
}

void Watcher::idle() { trimIdleMemory(); }

}  // namespace vaultmere
