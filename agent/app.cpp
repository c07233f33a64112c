#include "app.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "client.hpp"
#include "config.hpp"
#include "http.hpp"
#include "log.hpp"
#include "startup.hpp"
#include "tray.hpp"
#include "watcher.hpp"

namespace vaultmere {

int runAgent(const std::vector<std::string>& args, MenuBar& menu_bar) {
  // The log goes to agent.log before anything else, so even -version empties it.
  setupFileLog();

  auto outcome = SetupConfig(args, defaultStartupDeps());
  if (!outcome) {
    logLine("Configuration error: " + outcome.error().message());
    return 1;
  }
  if (const auto* early = std::get_if<EarlyExit>(&*outcome)) return early->status;
  auto config = std::make_shared<Config>(std::get<Config>(std::move(*outcome)));

  // Update leftovers and the login item are looked after here once those
  // features exist.

  struct stat st {};
  if (::stat(config->SavesDir.c_str(), &st) != 0) {
    const Error err = Error::fromErrno("stat " + config->SavesDir, errno);
    logLine("Saves directory does not exist: " + config->SavesDir + " (error: " + err.message() +
            ")");
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    logLine("Saves directory path is not a directory: " + config->SavesDir);
    return 1;
  }

  auto http = std::make_shared<HttpClient>(HttpOptions{std::chrono::seconds(15)});
  auto client = std::make_shared<Client>(config->URL, config->Token, std::move(http));
  auto watcher = std::make_shared<Watcher>(config, client);
  RunTray(menu_bar, watcher, client);
  return 0;
}

}  // namespace vaultmere
