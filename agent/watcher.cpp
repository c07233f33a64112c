// The watcher record: construction and the idle job.
#include "watcher.hpp"

#include "os.hpp"

namespace vaultmere {

namespace {

// Falls back to "unknown" when the host name cannot be read, so building a watcher never fails on
// it.
std::string machineName() {
  auto host = hostName();
  return host ? *host : "unknown";
}

}  // namespace

// Members are built in declaration order: settings_ before loop_, which reads its saves folder,
// and board_, loop_ and client_ before the workers that take them through LoopContext. Reordering
// the fields would hand workers unbuilt parts.
Watcher::Watcher(Config config, std::shared_ptr<Client> client, Seams seams)
    : seams_(std::move(seams)),
      client_(std::move(client)),
      machine_(machineName()),
      settings_(std::move(config)),
      loop_(settings_.savesDir(), loadSyncStateOrEmpty()),
      pusher_(LoopContext{loop_, board_, *client_, seams_, settings_, machine_}),
      puller_(LoopContext{loop_, board_, *client_, seams_, settings_, machine_}, pusher_),
      updater_(LoopContext{loop_, board_, *client_, seams_, settings_, machine_}) {}

void Watcher::idle() { trimIdleMemory(); }

}  // namespace vaultmere
