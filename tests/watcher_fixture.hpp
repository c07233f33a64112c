// A watcher wired to a real stand-in service on loopback, a temporary saves
// folder and a temporary home, for the push-side and loop tests.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app.hpp"
#include "client.hpp"
#include "config.hpp"
#include "devserver.hpp"
#include "test_util.hpp"
#include "watcher.hpp"

namespace vaultmere::testing {

// What the watcher reported, in order, rendered as text ("status 0 Synced Hero.d2s").
class Reports {
 public:
  void attach(Watcher& w);
  void attach(StatusBoard& board);
  [[nodiscard]] std::vector<std::string> all() const;
  [[nodiscard]] int count(const std::string& line) const;
  void clear();
  // Waits (at most 20 s, a guard against a hang) until the line has been
  // reported at least `times` times; whether it was.
  bool waitFor(const std::string& line, int times = 1);

 private:
  struct Funcs {
    StatusFunc status;
    NewerFunc newer;
    ActivityFunc activity;
    UpdateFunc update;
  };
  // The four report callbacks, each adding its line.
  Funcs funcs();
  void add(std::string line);
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The rooms a watcher owns, built by the test, and the push and pull workers
// over them, held directly. The test's thread stands in for the watch loop's.
struct Workers {
  Workers(const Config& config, std::shared_ptr<Client> client, const Seams& seams);

  LoopContext context() { return {loop, board, *client, seams, settings, machine}; }

  const Seams seams;
  const std::shared_ptr<Client> client;
  const std::string machine;
  Settings settings;
  StatusBoard board;
  LoopState loop;
  Pusher pusher;
  Puller puller;
  Updater updater;
};

// The loop's jobs, run on the test's thread, which stands in for the watch
// loop's while no loop runs.
inline void scan(Workers& w) {
  if (!w.board.paused()) w.pusher.scan();
}
inline void scan(Watcher& w) { static_cast<LoopJobs&>(w).scanIfActive(); }
inline bool changeDir(Watcher& w, const std::string& path) {
  return static_cast<LoopJobs&>(w).applyDirChange(path);
}

class WatcherFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Builds the watcher (after the test has adjusted `config_` and `seams_`).
  Watcher& watcher();
  // Builds the workers instead, the same way.
  Workers& workers();
  std::string save(const std::string& name) const { return saves_ + "/" + name; }
  // Snapshot uploads the service has seen.
  std::vector<devserver::SeenRequest> uploads() const;

  TempDir tmp_;
  std::unique_ptr<ScopedEnv> home_env_;
  std::unique_ptr<ScopedEnv> xdg_env_;
  std::string home_;
  std::string saves_;
  std::unique_ptr<devserver::Server> server_;
  std::shared_ptr<Config> config_;
  // The real parts; tests replace what they need before `watcher()`.
  Seams seams_;
  std::shared_ptr<Client> client_;
  std::unique_ptr<Watcher> watcher_;
  std::unique_ptr<Workers> workers_;
  Reports reports_;
  LogCapture log_;
};

}  // namespace vaultmere::testing
