// What the loop's workers (`Pusher`, `Puller`, `Updater`) work over: the
// rooms the `Watcher` owns, lent by reference. Everything referred to must
// outlive the workers; they are used on the watch loop's thread only.
#pragma once

#include <string>

namespace vaultmere {

class Client;
class LoopState;
class Settings;
class StatusBoard;
struct Seams;

struct LoopContext {
  LoopState& loop;
  StatusBoard& board;
  Client& client;
  const Seams& seams;
  const Settings& settings;
  // This machine's name, as the service is told it.
  const std::string& machine;
};

}  // namespace vaultmere
