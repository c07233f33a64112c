/*
 * Runs the development server from the command line: parses the arguments, with the token falling
 * back to an environment variable, starts a Server, prints its address, then blocks until SIGINT
 * or SIGTERM and stops the server.
 */
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cli.hpp"
#include "devserver.hpp"

int main(int argc, char** argv) {
  using namespace vaultmere::devserver;
  const char* env_token = std::getenv("VAULTMERE_DEVSERVER_TOKEN");
  auto cl =
      parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), env_token ? env_token : "");
  if (!cl) {
    std::cerr << "vaultmere-devserver: " << cl.error().message() << "\n" << usageText();
    // Exit status is 2 for a bad command line, 1 for a server that fails to start, and 0 for help
    // or a normal stop.
    return 2;
  }
  if (cl->help) {
    std::cerr << usageText();
    return 0;
  }

  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals wait for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Server server(cl->options);
  if (cl->pull_disabled) server.setPullDisabled(true, cl->pull_message);
  if (!server.start()) {
    std::cerr << "vaultmere-devserver: " << server.lastError() << "\n";
    return 1;
  }
  if (cl->token_generated) {
    std::cerr << "vaultmere-devserver: no token given; this run's token is " << cl->options.token
              << "\n";
  }
  std::cout << "vaultmere-devserver listening on " << server.baseUrl() << std::endl;

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server.stop();
  return 0;
}
