/*
 * Builds the usage text and parses the devserver argument list into a CommandLine. Every flag
 * except help takes the next argument as its value, and a repeated flag overwrites the earlier
 * one. After the loop it requires --data and checks that --cert and --key come together. It then
 * settles the token from the flag, else the environment, else 16 random bytes written as 32
 * lowercase hexadecimal digits.
 */
#include "cli.hpp"

#include <openssl/rand.h>

#include <charconv>

namespace vaultmere::devserver {

std::string usageText() {
  return "usage: vaultmere-devserver --data DIR [--host H] [--port N] [--token T]\n"
         "                           [--updates DIR] [--cert FILE --key FILE]\n"
         "                           [--pull-disabled MESSAGE]\n"
         "  --data DIR       folder that keeps the uploads across restarts (required)\n"
         "  --host H         address to listen on (default 127.0.0.1)\n"
         "  --port N         port; 0 picks a free one (default 0)\n"
         "  --token T        bearer token for /api and /__admin requests (default: the\n"
         "                   environment's VAULTMERE_DEVSERVER_TOKEN, else a random one)\n"
         "  --updates DIR    folder served under /updates/\n"
         "  --cert, --key    serve HTTPS with this certificate and key (PEM)\n"
         "  --pull-disabled  answer the sync manifest with 503 and this message\n"
         "Faults at run time: POST /__admin/fault {method, path_prefix, status (200-599),\n"
         "body, content_type, delay_ms (0-86400000), times (-1 or more than 0), delay_only,\n"
         "truncate_after}, POST /__admin/clear-faults, POST /__admin/pull {disabled,\n"
         "message}, POST /__admin/download-sha256 {filename, sha256 (null: no header)},\n"
         "POST /__admin/clear-download-sha256; all with the bearer token.\n";
}

Result<CommandLine> parseCommandLine(const std::vector<std::string>& args,
                                     const std::string& env_token) {
  CommandLine cl;
  bool token_given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Help returns at once and skips every later check, so "--help" alone succeeds without --data.
    if (flag == "-h" || flag == "--help") {
      cl.help = true;
      return cl;
    }
    // A last flag without a value and an unknown last flag give the same error here.
    if (i + 1 >= args.size()) return fail("flag needs a value or is unknown: " + flag);
    const std::string& value = args[++i];
    if (flag == "--data") {
      cl.options.data_dir = value;
    } else if (flag == "--host") {
      cl.options.host = value;
    } else if (flag == "--port") {
      int port = -1;
      // The whole value must be consumed and must lie in 0 to 65535. So "80x", "-1" and "70000"
      // are all refused.
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
        return fail("invalid port: " + value);
      }
      cl.options.port = port;
    } else if (flag == "--token") {
      cl.options.token = value;
      token_given = true;
    } else if (flag == "--updates") {
      cl.options.update_dir = value;
    } else if (flag == "--cert") {
      cl.options.cert_file = value;
    } else if (flag == "--key") {
      cl.options.key_file = value;
    } else if (flag == "--pull-disabled") {
      cl.pull_disabled = true;
      cl.pull_message = value;
    } else {
      return fail("unknown flag: " + flag);
    }
  }
  // These checks run after the loop, so the order of the flags does not matter.
  if (cl.options.data_dir.empty()) return fail("--data is required");
  if (cl.options.cert_file.empty() != cl.options.key_file.empty()) {
    return fail("--cert and --key go together");
  }
  // An explicit --token wins over the environment, even when its value is empty.
  if (!token_given) {
    if (!env_token.empty()) {
      cl.options.token = env_token;
    } else {
      unsigned char random[16];
      if (RAND_bytes(random, sizeof random) != 1) return fail("cannot make a random token");
      std::string token;
      for (unsigned char b : random) {
        // The high nibble goes first: the byte 0xA7 becomes "a7".
        token.push_back("0123456789abcdef"[b >> 4]);
        token.push_back("0123456789abcdef"[b & 0x0f]);
      }
      cl.options.token = token;
      // This is set only on the random path.
      cl.token_generated = true;
    }
  }
  return cl;
}

}  // namespace vaultmere::devserver
