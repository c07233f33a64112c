#include "config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "files.hpp"
#include "json.hpp"
#include "log.hpp"
#include "os.hpp"

namespace vaultmere {
namespace {

constexpr const char* kAgentDirName = "vaultmere-agent";
// A real configuration is a few hundred bytes; anything near this is not one.
constexpr std::uint64_t kMaxConfigSize = 1 << 20;

}  // namespace

Result<std::string> ConfigDir() {
  auto base = userConfigDir();
  if (!base) return fail(base.error());
  return joinPath(*base, kAgentDirName);
}

Result<std::string> GetConfigPath() {
  auto dir = ConfigDir();
  if (!dir) return dir;
  return joinPath(*dir, "config.json");
}

Result<std::string> LogPath() {
  auto dir = ConfigDir();
  if (!dir) return dir;
  return joinPath(*dir, "agent.log");
}

std::string encodeConfig(const Config& config) {
  JsonValue obj{JsonObject{}};
  obj.add("url", config.URL);
  obj.add("token", config.Token);
  obj.add("saves_dir", config.SavesDir);
  obj.add("poll_interval", config.PollInterval);
  obj.add("sync_mode", config.SyncMode);
  if (config.SyncMapFiles) obj.add("sync_map_files", *config.SyncMapFiles);
  if (config.StartAtLogin) obj.add("start_at_login", true);
  return writeJson(obj, 2) + "\n";
}

namespace {

void configFields(JsonFields& f, Config& c) {
  f.field("url", c.URL);
  f.field("token", c.Token);
  f.field("saves_dir", c.SavesDir);
  f.field("poll_interval", c.PollInterval);
  f.field("sync_mode", c.SyncMode);
  f.field("sync_map_files", c.SyncMapFiles);
  f.field("start_at_login", c.StartAtLogin);
}

}  // namespace

Result<Config> decodeConfig(std::string_view text) {
  // Read as the service's replies are, but the agent writes this file as
  // valid UTF-8: a byte that is not is damage, not something to repair.
  return decodeJsonRecord<Config, configFields>(
      text, {.repair_utf8 = false,
             .not_object_error = "json: cannot decode non-object into configuration"});
}

Result<std::string> ReadConfigFile(const std::string& path) {
  return readFile(path, kMaxConfigSize);
}

Result<Config> LoadConfig(const std::string& path) {
  auto text = ReadConfigFile(path);
  if (!text) return fail(text.error());
  return decodeConfig(*text);
}

Status SaveConfig(const std::string& path, const Config& config) {
  // JSON has no spelling for these; writing one would leave a file that can
  // never be read back.
  if (auto number = formatJsonNumber(config.PollInterval); !number) return fail(number.error());
  return writeFileAtomic(path, encodeConfig(config), {.temp_prefix = std::string(kConfigTempPrefix), .sync = false});
}

void setupFileLog() {
  auto path = LogPath();
  if (!path) return;
  if (!makeDirs(parentDir(*path))) return;
  // Close-on-exec keeps the log out of the dialogs and helpers the agent runs.
  Fd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return;
  std::FILE* file = ::fdopen(fd.get(), "w");
  if (file == nullptr) return;
  fd.release();  // the stream owns it now
  setLogFile(file);
}

}  // namespace vaultmere
