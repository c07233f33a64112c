/*
 * Builds the harness for the watcher tests. SetUp makes a temporary home and saves folder, points
 * HOME at that home, unsets XDG_CONFIG_HOME, starts a loopback devserver that expects a token, and
 * fills a Config and Client aimed at it. watcher() and workers() are lazy: each builds from
 * whatever config_ and seams_ hold at its first call, then wires the result to Reports so every
 * callback becomes a text line. Reports keeps its lines behind a mutex and wakes waiters through a
 * condition variable, so the test thread can wait for lines that a loop thread adds.
 */
#include "watcher_fixture.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace vaultmere::testing {

// Each lambda captures this, so the Reports must outlive whatever holds these callbacks.
Reports::Funcs Reports::funcs() {
  return {
      [this](State s, const std::string& text) {
        // Enums are rendered as integers, so state 0 with "Synced Hero.d2s" gives "status 0 Synced
        // Hero.d2s".
        add("status " + std::to_string(static_cast<int>(s)) + " " + text);
      },
      [this](int n) { add("newer " + std::to_string(n)); },
      [this](bool on) { add(on ? "activity on" : "activity off"); },
      [this](updateUIState s, const std::string& version) {
        add("update " + std::to_string(static_cast<int>(s)) + " " + version);
      },
  };
}

void Reports::attach(Watcher& w) {
  // A fresh set of lambdas is made for each attach, because the moves below empty this one.
  Funcs f = funcs();
  w.SetStatusFunc(std::move(f.status));
  w.SetNewerFunc(std::move(f.newer));
  w.SetActivityFunc(std::move(f.activity));
  w.SetUpdateFunc(std::move(f.update));
}

void Reports::attach(StatusBoard& board) {
  Funcs f = funcs();
  board.setStatusFunc(std::move(f.status));
  board.setNewerFunc(std::move(f.newer));
  board.setActivityFunc(std::move(f.activity));
  board.setUpdateFunc(std::move(f.update));
}

void Reports::add(std::string line) {
  {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Notifying after the lock is released means a woken waiter does not block again on the mutex at
  // once.
  cv_.notify_all();
}

bool Reports::waitFor(const std::string& line, int times) {
  std::unique_lock lock(mu_);
  // The predicate is checked before the first wait, so lines already reported count. After 20 s it
  // returns false if the count is still below `times`.
  return cv_.wait_for(lock, std::chrono::seconds(20),
                      [&] { return std::count(lines_.begin(), lines_.end(), line) >= times; });
}

std::vector<std::string> Reports::all() const {
  std::lock_guard lock(mu_);
  // Returns a copy taken under the lock, so the caller can iterate while another thread keeps
  // adding lines.
  return lines_;
}

int Reports::count(const std::string& line) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& l : lines_) n += (l == line);
  return n;
}

void Reports::clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

void WatcherFixture::SetUp() {
  // Tests look for the saved config under this home, at .config/vaultmere-agent/config.json.
  home_ = tmp_.file("home");
  ::mkdir(home_.c_str(), 0755);
  home_env_ = std::make_unique<ScopedEnv>("HOME", home_);
  xdg_env_ = std::make_unique<ScopedEnv>(ScopedEnv::unset("XDG_CONFIG_HOME"));
  saves_ = tmp_.file("saves");
  ::mkdir(saves_.c_str(), 0755);

  devserver::Options opts;
  opts.data_dir = tmp_.file("server-data");
  opts.token = "test-token";
  opts.update_dir = tmp_.file("updates");
  ::mkdir(opts.update_dir.c_str(), 0755);
  server_ = std::make_unique<devserver::Server>(opts);
  ASSERT_TRUE(server_->start());

  // Starts from the real seams, so only the update URL is redirected here; tests swap other seams
  // before calling watcher().
  seams_ = realSeams();
  // Never the real download host.
  seams_.updateURL = server_->baseUrl() + "/updates/manifest.json";
  config_ = std::make_shared<Config>();
  config_->URL = server_->baseUrl();
  config_->Token = "test-token";
  config_->SavesDir = saves_;
  // Two seconds is the interval the tests expect when the config gives none that is usable
  // (2'000'000'000 ns).
  config_->PollInterval = 2;
  config_->SyncMode = "push";
  client_ =
      std::make_shared<Client>(config_->URL, config_->Token,
                               std::make_shared<HttpClient>(HttpOptions{std::chrono::seconds(15)}));
}

// Fields are initialized in declaration order, not list order. Every field that context()
// references (loop, board, client, seams, settings, machine) is declared before pusher, so the
// workers receive initialized references. The board is default-constructed.
Workers::Workers(const Config& config, std::shared_ptr<Client> c, const Seams& s)
    : seams(s),
      client(std::move(c)),
      machine("test-machine"),
      settings(config),
      loop(config.SavesDir, loadSyncStateOrEmpty()),
      pusher(context()),
      puller(context(), pusher),
      updater(context()) {}

void WatcherFixture::TearDown() {
  // Watcher and workers are dropped first because reports_ is declared after them and would
  // otherwise be destroyed while their callbacks still point at it.
  workers_.reset();
  watcher_.reset();
  if (server_) server_->stop();
}

Watcher& WatcherFixture::watcher() {
  if (!watcher_) {
    // Built only once; a test that changes config_ afterwards must reset watcher_ so the next call
    // rebuilds it.
    watcher_ = std::make_unique<Watcher>(*config_, client_, seams_);
    reports_.attach(*watcher_);
  }
  return *watcher_;
}

Workers& WatcherFixture::workers() {
  if (!workers_) {
    workers_ = std::make_unique<Workers>(*config_, client_, seams_);
    reports_.attach(workers_->board);
  }
  return *workers_;
}

std::vector<devserver::SeenRequest> WatcherFixture::uploads() const {
  std::vector<devserver::SeenRequest> out;
  for (auto& r : server_->requests()) {
    // Only snapshot posts count; each matching request is copied into the result.
    if (r.method == "POST" && r.path == "/api/v1/snapshots") out.push_back(r);
  }
  return out;
}

}  // namespace vaultmere::testing
