#include "startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "flags.hpp"
#include "version.hpp"

namespace vaultmere {
namespace {

constexpr double kDefaultPollInterval = 2;

Config freshConfig() {
  Config config;
  config.URL = kDefaultServerURL;
  config.PollInterval = kDefaultPollInterval;
  return config;
}

// Whether no file can be at `path`: it is missing, or a folder on its way
// is missing or is a file.
bool nothingAt(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

Result<SetupOutcome> SetupConfig(std::span<const std::string> args, const StartupDeps& deps) {
  auto flags = ParseFlags(args);
  if (!flags) {
    *deps.err << flags.error().stderr_text << std::flush;
    return EarlyExit{flags.error().status};
  }

  // Before the path lookup, so that it works without a home folder.
  if (flags->version) {
    *deps.out << "vaultmere-agent " << Version << "\n" << std::flush;
    return EarlyExit{0};
  }

  auto path = GetConfigPath();
  if (!path) return wrapErr("failed to get config path", path.error());

  if (flags->clear_token) {
    // The whole file goes, not only the token; a missing file is already the
    // wanted outcome.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return wrapErr("failed to clear token/config", Error::fromErrno("remove " + *path, errno));
    }
    *deps.out << "Configuration and token cleared successfully.\n" << std::flush;
    return EarlyExit{0};
  }

  // A missing, malformed or hopelessly large file is a first run: the file
  // will be rewritten whole. One that is there but cannot be read (no
  // permission, a failing disk) may hold a good configuration: asking the
  // questions again would write over it, so start-up stops instead.
  std::optional<Config> loaded;
  if (!flags->config) {
    auto text = ReadConfigFile(*path);
    if (text) {
      if (auto config = decodeConfig(*text)) loaded = std::move(*config);
    } else if (!text.error().is(ErrorKind::not_found) && !text.error().is(ErrorKind::too_large) &&
               !text.error().is(ErrorKind::not_regular) && !nothingAt(*path)) {
      return wrapErr("failed to read configuration", text.error());
    }
  }
  Config config = loaded ? *loaded : freshConfig();

  if (!flags->url.empty()) {
    config.URL = flags->url;
  } else if (config.URL.empty()) {
    config.URL = kDefaultServerURL;
  }
  if (flags->poll > 0) {
    config.PollInterval = flags->poll;
  } else if (!(config.PollInterval > 0)) {  // NaN too
    config.PollInterval = kDefaultPollInterval;
  }
  if (!flags->saves_dir.empty()) config.SavesDir = flags->saves_dir;
  config.SyncMode = config.NormalisedSyncMode();

  // A loaded file is not rewritten for what flags or defaults changed; those
  // live in memory until the next full save.
  bool save = !loaded.has_value();

  if (config.Token.empty()) {
    auto token = deps.prompt_token(config.URL);
    if (!token) return wrapErr("failed to prompt for token", token.error());
    if (token->empty()) return fail("token cannot be empty");
    config.Token = *token;
    save = true;
  }

  if (config.SavesDir.empty()) {
    auto dir = deps.prompt_saves_dir(deps.default_saves_dir());
    if (!dir) return wrapErr("failed to prompt for saves directory", dir.error());
    if (dir->empty()) return fail("saves directory cannot be empty");
    config.SavesDir = *dir;
    save = true;
  }

  if (save) {
    if (auto saved = SaveConfig(*path, config); !saved) {
      return wrapErr("failed to save configuration", saved.error());
    }
    *deps.out << "Configuration saved to " << *path << "\n" << std::flush;
  }
  return config;
}

}  // namespace vaultmere
