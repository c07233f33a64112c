// The rig of the crash-safety tests: one agent's folders, the stand-in
// service in this process, and stand-in osascript and pgrep on PATH. The
// built agent runs against it, is killed or has its file-system calls fail,
// and the rig reads back what is on disk and what reached the service.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_process.hpp"
#include "client.hpp"
#include "crypto.hpp"
#include "devserver.hpp"
#include "http.hpp"
#include "stub_commands.hpp"
#include "test_util.hpp"
#include "zip_builder.hpp"

namespace vaultmere::testing {

inline constexpr const char* kSave = "Hero.d2s";
inline constexpr const char* kMap = "Hero.map";
inline constexpr const char* kCharacter = "Hero";

inline std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtoull(text, nullptr, 10);
}

inline bool isTempName(const std::string& name) {
  return name.starts_with(".vaultmere-") || name.ends_with(".tmp") || name.starts_with(".tmp-") ||
         name.starts_with(".config-") || name.starts_with(".vm-update");
}

// A distinct complete save per number.
inline std::string version(int n) {
  return makeCharacter(200 + static_cast<std::size_t>(n % 40) * 8, static_cast<char>('A' + n % 26));
}
// A distinct map file per number.
inline std::string mapVersion(int n) {
  return "map " + std::to_string(n) + std::string(64 + static_cast<std::size_t>(n % 17) * 16, 'm');
}

class CrashRig {
 public:
  explicit CrashRig(const std::string& poll = "2") {
    home_ = tmp_.file("home");
    saves_ = tmp_.file("saves");
    bin_ = tmp_.file("bin");
    config_dir_ = home_ + "/.config/vaultmere-agent";
    for (const auto& dir : {home_, saves_, bin_, config_dir_}) {
      std::filesystem::create_directories(dir);
    }
    // Pulls and updates are confirmed; a conflict gets the answer in
    // conflict-answer (none there: the dialog fails). Any other question, such as the start-up one
    // asked when the configuration could not be read, is cancelled, as a
    // player who finds it unexpected would, so no answer becomes a setting.
    writeScript(bin_ + "/osascript",
                "case \"$2\" in\n"
                "  *'Server has newer saves'*) echo Pull ;;\n"
                "  *'A new version of Vaultmere Agent'*) echo Update ;;\n"
                "  *'changed on this machine and on the server'*) cat " +
                    shellQuote(conflictAnswerPath()) +
                    " ;;\n"
                    "  *) exit 1 ;;\n"
                    "esac");
    writeChildrenOnlyPgrep(bin_ + "/pgrep");
    devserver::Options options;
    options.data_dir = tmp_.file("service");
    options.token = "tok";
    options.update_dir = tmp_.file("updates");
    std::filesystem::create_directories(options.update_dir);
    updates_ = options.update_dir;
    server_ = std::make_unique<devserver::Server>(options);
    if (!server_->start()) throw std::runtime_error(server_->lastError());
    url_ = server_->baseUrl();
    writeFile(config_dir_ + "/config.json",
              "{\"url\": \"" + url_ + "\", \"token\": \"tok\", \"saves_dir\": \"" + saves_ +
                  "\", \"poll_interval\": " + poll +
                  ", \"sync_mode\": \"two_way\", \"sync_map_files\": true}");
  }
  ~CrashRig() { server_->stop(); }
  CrashRig(const CrashRig&) = delete;
  CrashRig& operator=(const CrashRig&) = delete;

  [[nodiscard]] std::vector<std::string> env() const {
    return {"HOME=" + home_, "PATH=" + bin_ + ":/usr/local/bin:/usr/bin:/bin",
            "VAULTMERE_UPDATE_URL=" + url_ + "/updates/manifest.json"};
  }
  [[nodiscard]] std::string conflictAnswerPath() const { return bin_ + "/conflict-answer"; }
  // What the player answers to a conflict: "Keep local", "Use server", or
  // empty for a dialog that fails.
  void answerConflicts(const std::string& button) const {
    if (button.empty()) {
      std::filesystem::remove(conflictAnswerPath());
    } else {
      writeFile(conflictAnswerPath(), button + "\n");
    }
  }

  [[nodiscard]] std::string local(const std::string& name = kSave) const {
    return readFileOrEmpty(saves_ + "/" + name);
  }
  [[nodiscard]] std::optional<std::string> backup(const std::string& name = kSave) const {
    const std::string path = config_dir_ + "/backups/" + name;
    if (!fileExists(path)) return std::nullopt;
    return readFileOrEmpty(path);
  }
  // Every file in the backups folder: NAME and the older NAME.1, NAME.2, ...
  [[nodiscard]] std::map<std::string, std::string> allBackups() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(config_dir_ + "/backups", ec)) {
      out[e.path().filename().string()] = readFileOrEmpty(e.path().string());
    }
    return out;
  }
  [[nodiscard]] std::string log() const { return readFileOrEmpty(config_dir_ + "/agent.log"); }

  [[nodiscard]] Client otherMachine() const {
    return Client(url_, "tok", std::make_shared<HttpClient>(HttpOptions{std::chrono::seconds(15)}));
  }
  // Another machine makes `bytes` the service's current copy.
  void serviceHolds(const std::string& bytes) const {
    auto sent = otherMachine().uploadSnapshot(kSave, bytes, sha256Hex(bytes), std::nullopt, "pc2");
    if (!sent || !sent->Error.empty()) throw std::runtime_error("upload as another machine failed");
  }
  // Another machine sends `bytes` as the character's map file.
  void serviceHoldsMap(const std::string& bytes) const {
    auto sent = otherMachine().UploadSidecars(
        kCharacter, {{kMap, sha256Hex(bytes), base64Encode(bytes)}}, "pc2");
    if (!sent || !sent->Error.empty()) {
      throw std::runtime_error("map upload as another machine failed");
    }
  }
  // The digests of the service's current save and map file, empty when none.
  [[nodiscard]] std::pair<std::string, std::string> serviceCurrent() const {
    auto manifest = otherMachine().FetchManifest();
    if (!manifest) return {"(unreachable)", "(unreachable)"};
    for (const auto& e : manifest->Characters) {
      if (e.Filename != kSave) continue;
      std::string map;
      for (const auto& s : e.Sidecars) {
        if (s.Filename == kMap) map = s.SHA256;
      }
      return {e.SHA256, map};
    }
    return {};
  }

  // The local files as given (empty: none), and the sync state recording
  // `record` (name -> the content last synced), all written long ago so that
  // the game guard takes no session for running.
  void localHolds(const std::map<std::string, std::string>& files,
                  const std::map<std::string, std::string>& record) const {
    for (const auto& [name, bytes] : files) {
      const std::string path = saves_ + "/" + name;
      if (bytes.empty()) {
        std::filesystem::remove(path);
        continue;
      }
      writeFile(path, bytes);
    }
    std::string state = "{";
    for (const auto& [name, bytes] : record) {
      state += std::string(state.size() > 1 ? "," : "") + "\n  \"" + name + "\": \"" +
               sha256Hex(bytes) + "\"";
    }
    writeFile(config_dir_ + "/sync_state.json", state + "\n}");
    settle();
  }
  // This machine holds `bytes`, last synced as such.
  void localSynced(const std::string& bytes) const {
    localHolds({{kSave, bytes}}, {{kSave, bytes}});
  }

  // A pulled file is new on disk, and the game guard refuses to write over a
  // save changed in the last minutes as a session in progress: no game runs
  // here, so every file is dated back before each start.
  void settle() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(saves_, ec)) {
      if (e.is_regular_file()) setMtime(e.path().string(), 1'600'000'000);
    }
  }

  // Temporary files in the folders the agent writes.
  [[nodiscard]] std::vector<std::string> tempFiles(
      const std::vector<std::string>& more = {}) const {
    std::vector<std::string> found;
    std::vector<std::string> dirs = {saves_, config_dir_, config_dir_ + "/backups"};
    dirs.insert(dirs.end(), more.begin(), more.end());
    for (const auto& dir : dirs) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (isTempName(name)) found.push_back(e.path().string());
      }
    }
    return found;
  }

  // What the service was sent since the last call: the digests of the
  // snapshots and the bytes of the map files. The service keeps only its
  // latest requests, so a long run collects them as it goes.
  std::pair<std::vector<std::string>, std::vector<std::string>> takeUploads() {
    auto taken = std::make_pair(uploadedDigests(), uploadedMaps());
    server_->clearRequests();
    return taken;
  }

  // The digests of every snapshot the service was sent.
  [[nodiscard]] std::vector<std::string> uploadedDigests() const {
    std::vector<std::string> out;
    for (const auto& r : server_->requests()) {
      if (r.method != "POST" || r.path != "/api/v1/snapshots") continue;
      out.push_back(jsonStringMember(r.body, "sha256").value_or("(unreadable)"));
    }
    return out;
  }
  // The bytes of every map file the service was sent, decoded.
  [[nodiscard]] std::vector<std::string> uploadedMaps() const {
    std::vector<std::string> out;
    const std::string member = "\"raw_base64\":\"";
    for (const auto& r : server_->requests()) {
      if (r.method != "PUT" || !r.path.ends_with("/sidecars")) continue;
      for (std::size_t at = r.body.find(member); at != std::string::npos;
           at = r.body.find(member, at + 1)) {
        const std::size_t from = at + member.size();
        const std::size_t end = r.body.find('"', from);
        auto bytes = base64Decode(r.body.substr(from, end - from));
        out.push_back(bytes ? *bytes : "(undecodable)");
      }
    }
    return out;
  }

  [[nodiscard]] bool logged(const std::string& line) const {
    return log().find(line) != std::string::npos;
  }
  [[nodiscard]] bool pulled(const std::string& bytes) const {
    return logged(std::string(kSave) + ": pulled from server (" + sha256Hex(bytes).substr(0, 7) +
                  ")");
  }

  // Runs the agent until `done` holds (or the wait ends), then quits it;
  // whether it quit and `done` held.
  bool runUntil(const std::function<bool()>& done) {
    settle();
    AgentProcess agent({}, env());
    bool held = agent.waitUntil(done, std::chrono::seconds(60));
    agent.send("quit");
    if (!agent.wait()) return false;
    return held || done();
  }
  // Whether the sync state records `bytes` as a file's last synced content.
  [[nodiscard]] bool recorded(const std::string& bytes) const {
    return readFileOrEmpty(config_dir_ + "/sync_state.json").find(sha256Hex(bytes)) !=
           std::string::npos;
  }
  // Runs the agent until the service's copy `current` is in place and
  // recorded: pulled now, or found in place (a kill came after the write)
  // and adopted.
  bool runToCompletion(const std::string& current) {
    return runUntil([&] { return local() == current && (pulled(current) || recorded(current)); });
  }

  TempDir tmp_;
  std::string home_, saves_, bin_, config_dir_, url_, updates_;
  std::unique_ptr<devserver::Server> server_;
};

// One line of strace's output: the thread, the call, and the whole text.
struct TracedCall {
  std::string thread, name, text;
};

inline std::vector<TracedCall> readTrace(const std::string& path) {
  std::vector<TracedCall> calls;
  std::istringstream in(readFileOrEmpty(path));
  for (std::string line; std::getline(in, line);) {
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    const std::size_t start = line.find_first_not_of(' ', space);
    const std::size_t paren = line.find('(', start);
    // "<... openat resumed>" finishes a call already counted.
    if (start == std::string::npos || paren == std::string::npos || line[start] == '<') continue;
    calls.push_back({line.substr(0, space), line.substr(start, paren - start), line});
  }
  return calls;
}

inline constexpr const char* kFsCalls =
    "write,pwrite64,fsync,fdatasync,close,rename,renameat,renameat2,openat,mkdir,mkdirat,unlink,"
    "unlinkat,fchmod,fchmodat,chmod";

// Quits a traced agent. strace killed leaves its tracee running: when the
// agent does not quit, it goes first.
inline void stopTraced(AgentProcess& agent) {
  agent.send("quit");
  if (agent.waitUntil([&] { return agent.exited(); }, std::chrono::seconds(5))) {
    (void)agent.wait();
    return;
  }
  std::istringstream children(readFileOrEmpty("/proc/" + std::to_string(agent.pid()) + "/task/" +
                                              std::to_string(agent.pid()) + "/children"));
  for (pid_t child = 0; children >> child;) ::kill(child, SIGKILL);
  ::kill(agent.pid(), SIGKILL);
  (void)agent.wait();
}

// A copy of the built agent run as a bare executable (as on Linux), and an
// update for it on the rig's service: a script that notes that it ran.
class UpdateRig {
 public:
  explicit UpdateRig(CrashRig& rig) : rig_(rig) {
    base_ = rig.tmp_.file("opt");
    ran = rig.tmp_.file("new-version-ran");
    old_exe = readFileOrEmpty(agentBinary());
    new_exe = "#!/bin/sh\necho \"ran $*\" >> " + shellQuote(ran) + "\n";
    const std::string version = "v99.0.0";
    title = "Update to " + version + "\u2026";
    // The archive this platform's agent takes: a bundle on macOS, an install
    // tree for the machine's processor elsewhere.
#if defined(__APPLE__)
    const std::string archive = buildBundleZip("Vaultmere Agent.app", "vaultmere-agent", new_exe);
    const std::string platform = R"("os":"darwin")";
#else
    const std::string archive = buildLinuxZip("vaultmere-agent", new_exe);
    struct utsname names {};
    ::uname(&names);
    const std::string platform = R"("os":"linux","arch":")" + std::string(names.machine) + "\"";
#endif
    writeFile(rig.updates_ + "/agent.zip", archive);
    writeFile(rig.updates_ + "/manifest.json",
              R"({"version":")" + version + R"(","files":[{)" + platform +
                  R"(,"name":"agent.zip","url":")" + rig.url_ + R"(/updates/agent.zip","sha256":")" +
                  sha256Hex(archive) + "\"}]}");
  }

  // The old executable alone in a folder of its own, and a fresh log. A new
  // folder each time: the new version an update relaunched may start late,
  // and its shell must not find the old program at its path and read it as
  // a script.
  void installOld() {
    dir = base_ + "-" + std::to_string(++installs_);
    exe = dir + "/vaultmere-agent";
    std::filesystem::create_directories(dir);
    writeFile(exe, old_exe);
    ::chmod(exe.c_str(), 0755);
    std::filesystem::remove(rig_.config_dir_ + "/agent.log");
  }
  [[nodiscard]] std::string installed() const { return readFileOrEmpty(exe); }
  // What else is in the executable's folder.
  [[nodiscard]] std::vector<std::string> besideExe() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path() != exe) names.push_back(e.path().filename().string());
    }
    return names;
  }
  // Chooses the offered update once the menu shows it (a click reaches the
  // menu only while the dispatcher waits, so it is repeated); whether the
  // download began.
  bool chooseUpdate(AgentProcess& agent, std::chrono::milliseconds limit) const {
    const bool offered = agent.waitUntil(
        [&] {
          return agent.exited() || agent.menuBlock().find("- " + title + "\n") != std::string::npos;
        },
        limit);
    if (!offered || agent.exited()) return false;
    for (int attempt = 0; attempt < 30; ++attempt) {
      agent.send("click " + title);
      if (agent.waitUntil([&] { return rig_.logged("Downloading update") || agent.exited(); },
                          std::chrono::seconds(1))) {
        return true;
      }
    }
    return false;
  }
  // Whether the executable starts and does what its version does.
  [[nodiscard]] bool runs(const std::string& bytes) const {
    struct stat st {};
    if (::stat(exe.c_str(), &st) != 0 || (st.st_mode & 0111) != 0111) return false;
    if (bytes == new_exe) {
      AgentProcess check(exe, {"check"}, rig_.env());
      (void)check.wait();
      return readFileOrEmpty(ran).find("ran check\n") != std::string::npos;
    }
    AgentProcess check(exe, {"-version"}, rig_.env());
    (void)check.wait();
    return check.out().starts_with("vaultmere-agent ");
  }

  std::string dir, exe, ran, old_exe, new_exe, title;

 private:
  CrashRig& rig_;
  std::string base_;
  int installs_ = 0;
};

}  // namespace vaultmere::testing
