// One steady-state scan of a saves folder (every save stable and already
// uploaded) against the physical limit of the same work: a plain loop that
// lists the folder, stats, reads and hashes every file. Compare the two
// figures of one run; the ratio is the target, not the absolute times.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "app.hpp"
#include "client.hpp"
#include "crypto.hpp"
#include "devserver.hpp"
#include "http.hpp"
#include "watcher.hpp"

namespace {

using namespace vaultmere;

std::string makeSave(std::size_t size, int seed) {
  std::string s(size, static_cast<char>('a' + seed % 26));
  const std::uint32_t magic = 0xAA55AA55;
  const auto len = static_cast<std::uint32_t>(size);
  for (int i = 0; i < 4; ++i) {
    s[i] = static_cast<char>((magic >> (8 * i)) & 0xFF);
    s[8 + i] = static_cast<char>((len >> (8 * i)) & 0xFF);
  }
  s[20] = static_cast<char>(seed);
  return s;
}

struct Folder {
  std::string root;
  std::string saves;
  explicit Folder(int count) {
    char templ[] = "/tmp/vaultmere-bench-XXXXXX";
    root = ::mkdtemp(templ);
    saves = root + "/saves";
    std::filesystem::create_directories(saves);
    for (int i = 0; i < count; ++i) {
      std::ofstream(saves + "/Hero" + std::to_string(i) + ".d2s", std::ios::binary)
          << makeSave(8192, i);
    }
  }
  ~Folder() { std::filesystem::remove_all(root); }
};

void BM_PlainLoop(benchmark::State& state) {
  Folder folder(static_cast<int>(state.range(0)));
  std::string buf;
  for (auto _ : state) {
    DIR* d = ::opendir(folder.saves.c_str());
    int dfd = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      struct stat st {};
      ::fstatat(dfd, e->d_name, &st, 0);
      int fd = ::openat(dfd, e->d_name, O_RDONLY);
      buf.resize(static_cast<std::size_t>(st.st_size));
      ssize_t n = ::read(fd, buf.data(), buf.size());
      ::close(fd);
      benchmark::DoNotOptimize(
          sha256Hex(std::string_view(buf.data(), static_cast<std::size_t>(n))));
    }
    ::closedir(d);
  }
}

void BM_SteadyScan(benchmark::State& state) {
  Folder folder(static_cast<int>(state.range(0)));
  ::setenv("XDG_CONFIG_HOME", (folder.root + "/config").c_str(), 1);
  devserver::Options opts;
  opts.data_dir = folder.root + "/server";
  opts.token = "bench";
  devserver::Server server(opts);
  if (!server.start()) {
    state.SkipWithError("cannot start the stand-in service");
    return;
  }
  auto config = std::make_shared<Config>();
  config->URL = server.baseUrl();
  config->Token = "bench";
  config->SavesDir = folder.saves;
  config->PollInterval = 2;
  auto client =
      std::make_shared<Client>(config->URL, config->Token,
                               std::make_shared<HttpClient>(HttpOptions{std::chrono::seconds(15)}));
  Watcher w(*config, client, realSeams());
  LoopJobs& loop = w;  // this thread stands in for the watch loop's
  loop.scanIfActive();
  loop.scanIfActive();  // uploads everything; from here on every scan is steady
  if (server.requests().size() != static_cast<std::size_t>(state.range(0))) {
    state.SkipWithError("set-up uploads failed");
    return;
  }
  for (auto _ : state) loop.scanIfActive();
  server.stop();
}

BENCHMARK(BM_PlainLoop)->Arg(20)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SteadyScan)->Arg(20)->Arg(100)->Arg(500)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  initHttpGlobal();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
