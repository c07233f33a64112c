/*
 * Drives SetupConfig end to end through a fixture that answers its dialogs from a FakeDialogs
 * record and captures its output and error text in string streams. Each test seeds or removes the
 * configuration file, calls run with command-line arguments, then checks three things: the outcome
 * (a Config, an EarlyExit with a status, or an error), which dialogs were asked with what, and the
 * bytes left on disk and printed. configOf and exitStatusOf each accept one alternative of the
 * outcome and turn any other into a failed expectation. Table-driven tests reset dialogs_ and out_
 * per case because the fixture persists across iterations.
 */
#include "startup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "config.hpp"
#include "config_fixture.hpp"
#include "flags.hpp"

namespace vaultmere {
namespace {

using testing::describe;
using testing::exists;
using testing::slurp;
using testing::spit;

// The dialogs as plain state: what they answer and what they were asked.
struct FakeDialogs {
  // Default answers make both prompts succeed; a test assigns std::unexpected here to act as a
  // cancelled dialog, or an empty string to act as an empty answer.
  Result<std::string> token_answer = std::string("tok-123");
  Result<std::string> saves_answer = std::string("/Users/me/Saves");
  // Returned by default_saves_dir and then offered as the picker's suggested folder, which
  // FirstRunAsksBothAndWritesFile sees in saves_asked.
  std::string default_saves = "/default/saves";
  std::vector<std::string> token_asked;  // the server URL of each token prompt
  std::vector<std::string> saves_asked;  // the suggested folder of each picker
};

// config_path_ and agent_dir_ come from ConfigHomeFixture and are the file and folder SetupConfig
// reads, writes and clears in these tests.
class StartupTest : public testing::ConfigHomeFixture {
 protected:
  // The lambdas capture this and read dialogs_ only when a prompt fires, so a test must set the
  // answers before calling run; each prompt also records the argument it was given. out and err
  // point at the fixture's streams, which keep text from earlier runs until a test clears them.
  Result<SetupOutcome> run(std::vector<std::string> args) {
    StartupDeps deps{
        .prompt_token =
            [this](const std::string& url) {
              dialogs_.token_asked.push_back(url);
              return dialogs_.token_answer;
            },
        .default_saves_dir = [this] { return dialogs_.default_saves; },
        .prompt_saves_dir =
            [this](const std::string& initial) {
              dialogs_.saves_asked.push_back(initial);
              return dialogs_.saves_answer;
            },
        .out = &out_,
        .err = &err_,
    };
    return SetupConfig(args, deps);
  }

  // The configuration that a run gave, or a failed assertion.
  Config configOf(const Result<SetupOutcome>& outcome) {
    // GoogleTest evaluates the streamed message only when the expectation fails, so error() is
    // read only on an outcome that holds an error.
    EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
    // An empty Config lets the caller keep comparing after a failed run instead of reading a
    // missing value.
    if (!outcome) return {};
    // get_if yields null when the outcome holds an EarlyExit, which is reported as "ended early".
    const Config* config = std::get_if<Config>(&*outcome);
    EXPECT_NE(config, nullptr) << "ended early";
    return config ? *config : Config{};
  }

  // Returns -1 when there is no early exit, a value no test expects, since the expected statuses
  // are 0 or 2.
  int exitStatusOf(const Result<SetupOutcome>& outcome) {
    EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
    if (!outcome) return -1;
    const EarlyExit* early = std::get_if<EarlyExit>(&*outcome);
    EXPECT_NE(early, nullptr) << "did not end early";
    return early ? early->status : -1;
  }

  // The exact line a run prints after writing the file, newline included; tests compare the whole
  // of out_ against it.
  std::string savedLine() const { return "Configuration saved to " + config_path_ + "\n"; }

  FakeDialogs dialogs_;
  std::ostringstream out_;
  std::ostringstream err_;
};

// With no file and no flags both dialogs are asked once: the token prompt gets kDefaultServerURL
// and the picker gets default_saves. The other fields take their defaults (poll 2, mode push), and
// the file written equals encodeConfig of the returned record.
TEST_F(StartupTest, FirstRunAsksBothAndWritesFile) {
  Config config = configOf(run({}));
  EXPECT_EQ(describe(config),
            "url=https://sync.vaultmere.app token=tok-123 saves=/Users/me/Saves poll=2 mode=push "
            "map=unset login=false");
  EXPECT_EQ(dialogs_.token_asked, std::vector<std::string>{kDefaultServerURL});
  EXPECT_EQ(dialogs_.saves_asked, std::vector<std::string>{"/default/saves"});
  EXPECT_EQ(slurp(config_path_), encodeConfig(config));
  // Owner read and write only, since the file holds the token.
  EXPECT_EQ(testing::permissions(config_path_), 0600u);
  EXPECT_EQ(out_.str(), savedLine());
  EXPECT_EQ(err_.str(), "");
}

// Both "-flag value" and "-flag=value" forms are accepted. -saves-dir supplies the folder, so the
// picker is never shown, and the token prompt receives the -url value rather than the default
// server.
TEST_F(StartupTest, FirstRunTakesFlagsIntoFile) {
  Config config =
      configOf(run({"-url", "https://self.host", "-saves-dir", "/flag/saves", "-poll=0.5"}));
  EXPECT_EQ(describe(config),
            "url=https://self.host token=tok-123 saves=/flag/saves poll=0.5 mode=push "
            "map=unset login=false");
  EXPECT_EQ(dialogs_.token_asked, std::vector<std::string>{"https://self.host"});
  EXPECT_TRUE(dialogs_.saves_asked.empty());
  EXPECT_EQ(slurp(config_path_), encodeConfig(config));
}

// A loaded file with a token and a folder is used as it is, adjusted in memory
// only: the file on disk stays byte for byte what it was.
TEST_F(StartupTest, LoadedCompleteConfigIsNotRewritten) {
  struct Case {
    const char* name;
    const char* file;
    std::vector<std::string> args;
    const char* expected;
  };
  // Each case shows a normalisation applied in memory only: -poll values of -1 and 0 keep the
  // file's interval, an interval of 0 or below becomes 2, a sync_mode not spelled exactly
  // "two_way" becomes push, and a missing url becomes the default server.
  const std::vector<Case> cases = {
      {"used as it is",
       R"({"url":"https://u","token":"t","saves_dir":"/s","poll_interval":5,"sync_mode":"two_way",)"
       R"("sync_map_files":false,"start_at_login":true})",
       {},
       "url=https://u token=t saves=/s poll=5 mode=two_way map=false login=true"},
      {"flags override",
       R"({"url":"https://u","token":"t","saves_dir":"/s","poll_interval":5,"sync_mode":"push"})",
       {"-poll", "7", "-url", "https://other", "-saves-dir", "/else"},
       "url=https://other token=t saves=/else poll=7 mode=push map=unset login=false"},
      {"poll of -1 or 0 leaves the interval alone",
       R"({"url":"https://u","token":"t","saves_dir":"/s","poll_interval":5,"sync_mode":"push"})",
       {"-poll", "-1", "-poll=0"},
       "url=https://u token=t saves=/s poll=5 mode=push map=unset login=false"},
      {"zero interval becomes 2",
       R"({"url":"https://u","token":"t","saves_dir":"/s","poll_interval":0,"sync_mode":"push"})",
       {},
       "url=https://u token=t saves=/s poll=2 mode=push map=unset login=false"},
      {"negative interval becomes 2",
       R"({"url":"https://u","token":"t","saves_dir":"/s","poll_interval":-3})",
       {},
       "url=https://u token=t saves=/s poll=2 mode=push map=unset login=false"},
      {"mode with capitals becomes push",
       R"({"url":"https://u","token":"t","saves_dir":"/s","poll_interval":2,"sync_mode":"Two_Way"})",
       {},
       "url=https://u token=t saves=/s poll=2 mode=push map=unset login=false"},
      {"empty url becomes the default",
       R"({"token":"t","saves_dir":"/s"})",
       {},
       "url=https://sync.vaultmere.app token=t saves=/s poll=2 mode=push map=unset login=false"},
  };
  // All cases share one fixture, so each rewrites the file and clears the recorded prompts and
  // output before running.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(config_path_, c.file);
    dialogs_ = {};
    out_.str("");
    EXPECT_EQ(describe(configOf(run(c.args))), c.expected);
    // The file must match the seeded text byte for byte even where flags or normalisation changed
    // the returned values.
    EXPECT_EQ(slurp(config_path_), c.file);
    EXPECT_TRUE(dialogs_.token_asked.empty());
    EXPECT_TRUE(dialogs_.saves_asked.empty());
    EXPECT_EQ(out_.str(), "");
  }
}

// Once something is asked, the whole record in memory is written, flag and
// default changes included.
TEST_F(StartupTest, MissingTokenIsAskedAndWholeRecordSaved) {
  // The file lacks a token and carries a zero interval and an unknown mode "X", so the token
  // prompt is the only question asked.
  spit(config_path_, R"({"url":"https://u","saves_dir":"/s","poll_interval":0,"sync_mode":"X"})");
  // -poll 9 overrides the zero interval; the rewritten file then holds poll 9 and mode push along
  // with the new token, not just the token.
  Config config = configOf(run({"-poll", "9"}));
  EXPECT_EQ(describe(config),
            "url=https://u token=tok-123 saves=/s poll=9 mode=push map=unset login=false");
  EXPECT_EQ(dialogs_.token_asked, std::vector<std::string>{"https://u"});
  EXPECT_TRUE(dialogs_.saves_asked.empty());
  EXPECT_EQ(slurp(config_path_), encodeConfig(config));
  EXPECT_EQ(out_.str(), savedLine());
}

// A poll interval given as a string, a non-JSON body and a truncated object are each treated as if
// no file existed: both dialogs are asked once, defaults fill the rest, and the file is
// overwritten.
TEST_F(StartupTest, UnreadableFileCountsAsFirstRun) {
  struct Case {
    const char* name;
    const char* file;
  };
  const std::vector<Case> cases = {
      {"poll interval as a string",
       R"({"url":"https://u","token":"t","saves_dir":"/s","poll_interval":"5"})"},
      {"not JSON", "url=https://u\ntoken=t\n"},
      {"truncated", R"({"url":"https://u","token":"t","saves_dir":"/s")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spit(config_path_, c.file);
    dialogs_ = {};
    out_.str("");
    Config config = configOf(run({}));
    EXPECT_EQ(describe(config),
              "url=https://sync.vaultmere.app token=tok-123 saves=/Users/me/Saves poll=2 "
              "mode=push map=unset login=false");
    EXPECT_EQ(dialogs_.token_asked.size(), 1u);
    EXPECT_EQ(dialogs_.saves_asked.size(), 1u);
    EXPECT_EQ(slurp(config_path_), encodeConfig(config));
    EXPECT_EQ(out_.str(), savedLine());
  }
}

// -config discards every loaded value, so the token is asked again for the default server rather
// than the file's url, and mode, interval and login flag return to defaults. -saves-dir still
// applies, so no picker is shown.
TEST_F(StartupTest, ConfigFlagDropsEarlierSettings) {
  spit(config_path_, R"({"url":"https://u","token":"old","saves_dir":"/s","poll_interval":9,)"
                     R"("sync_mode":"two_way","sync_map_files":false,"start_at_login":true})");
  Config config = configOf(run({"-config", "-saves-dir", "/new"}));
  EXPECT_EQ(describe(config),
            "url=https://sync.vaultmere.app token=tok-123 saves=/new poll=2 mode=push map=unset "
            "login=false");
  EXPECT_EQ(dialogs_.token_asked, std::vector<std::string>{kDefaultServerURL});
  EXPECT_TRUE(dialogs_.saves_asked.empty());
  EXPECT_EQ(slurp(config_path_), encodeConfig(config));
  EXPECT_EQ(out_.str(), savedLine());
}

// The old file has an empty token and an empty saves_dir, so the run needs both answers.
TEST_F(StartupTest, FailedQuestionLeavesFileAsItWas) {
  const std::string old_file = R"({"url":"https://u","token":"","saves_dir":""})";
  struct Case {
    const char* name;
    Result<std::string> token;
    Result<std::string> saves;
    const char* expected;
    bool cancelled;
  };
  // ErrorKind::cancelled separates a dismissed dialog from an empty answer. The expected messages
  // show that SetupConfig prefixes the dialog's own message with "failed to prompt for token: " or
  // "failed to prompt for saves directory: ".
  const Error cancel_token("dialog canceled or failed: exit status 1", ErrorKind::cancelled);
  const Error cancel_picker("folder picker canceled or failed: exit status 1",
                            ErrorKind::cancelled);
  const std::vector<Case> cases = {
      {"token dialog cancelled", std::unexpected(cancel_token), std::string("/s"),
       "failed to prompt for token: dialog canceled or failed: exit status 1", true},
      {"empty token", std::string(""), std::string("/s"), "token cannot be empty", false},
      {"folder picker cancelled", std::string("t"), std::unexpected(cancel_picker),
       "failed to prompt for saves directory: folder picker canceled or failed: exit status 1",
       true},
      {"no folder chosen", std::string("t"), std::string(""), "saves directory cannot be empty",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each failure is run without and with an earlier file: the earlier file must come through
    // unchanged, and without one no file may appear.
    for (bool with_file : {false, true}) {
      SCOPED_TRACE(with_file ? "with file" : "without file");
      // Clearing agent_dir_ removes whatever the previous iteration left, so the "without file"
      // run starts from nothing.
      std::filesystem::remove_all(agent_dir_);
      if (with_file) spit(config_path_, old_file);
      dialogs_ = {};
      dialogs_.token_answer = c.token;
      dialogs_.saves_answer = c.saves;
      out_.str("");

      auto outcome = run({});
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message(), c.expected);
      EXPECT_EQ(outcome.error().is(ErrorKind::cancelled), c.cancelled);
      if (with_file) {
        EXPECT_EQ(slurp(config_path_), old_file);
      } else {
        EXPECT_FALSE(exists(config_path_));
      }
      // Nothing is printed because nothing was saved.
      EXPECT_EQ(out_.str(), "");
    }
  }
}

// A plain file in the agent folder's place makes the save fail; the blocking file must keep its
// content.
TEST_F(StartupTest, UnwritableConfigurationIsAnError) {
  // A file where the agent's folder should be.
  spit(agent_dir_, "not a folder");
  auto outcome = run({});
  ASSERT_FALSE(outcome.has_value());
  // rfind searching from position 0 can only match at the start, so it returns 0 exactly when the
  // message begins with the prefix.
  EXPECT_EQ(outcome.error().message().rfind("failed to save configuration: ", 0), 0u)
      << outcome.error().message();
  EXPECT_EQ(slurp(agent_dir_), "not a folder");
  EXPECT_EQ(out_.str(), "");
}

// -clear-token ends with status 0 before any prompt and deletes only the configuration file,
// leaving sync_state.json beside it. A second run, with nothing left to delete, still reports
// success.
TEST_F(StartupTest, ClearTokenRemovesOnlyConfigFile) {
  spit(config_path_, R"({"token":"t"})");
  spit(agent_dir_ + "/sync_state.json", "{}\n");
  EXPECT_EQ(exitStatusOf(run({"-clear-token"})), 0);
  EXPECT_EQ(out_.str(), "Configuration and token cleared successfully.\n");
  EXPECT_FALSE(exists(config_path_));
  EXPECT_TRUE(exists(agent_dir_ + "/sync_state.json"));
  EXPECT_TRUE(dialogs_.token_asked.empty());

  out_.str("");
  EXPECT_EQ(exitStatusOf(run({"-clear-token"})), 0);  // nothing left to delete
  EXPECT_EQ(out_.str(), "Configuration and token cleared successfully.\n");
}

// A non-empty folder at the configuration path cannot be removed, so clearing fails with the
// prefixed error and the folder stays.
TEST_F(StartupTest, ClearTokenFailureIsAnError) {
  std::filesystem::create_directories(config_path_ + "/inside");
  auto outcome = run({"-clear-token"});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message().rfind("failed to clear token/config: ", 0), 0u)
      << outcome.error().message();
  EXPECT_TRUE(exists(config_path_ + "/inside"));
  EXPECT_EQ(out_.str(), "");
}

// -version succeeds with HOME and XDG_CONFIG_HOME unset, so it is handled before the configuration
// path is looked up, and it takes precedence over -clear-token.
TEST_F(StartupTest, VersionNeedsNoHomeAndTouchesNothing) {
  testing::setEnv("HOME", std::nullopt);
  testing::setEnv("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(exitStatusOf(run({"-version", "-clear-token"})), 0);
  EXPECT_EQ(out_.str(), "vaultmere-agent v0.5.2\n");
  EXPECT_TRUE(dialogs_.token_asked.empty());
}

// Flag order does not matter: with -version last, only the version is printed and the file is
// kept.
TEST_F(StartupTest, VersionComesBeforeClearToken) {
  spit(config_path_, R"({"token":"t"})");
  EXPECT_EQ(exitStatusOf(run({"-clear-token", "-version"})), 0);
  EXPECT_EQ(out_.str(), "vaultmere-agent v0.5.2\n");
  EXPECT_TRUE(exists(config_path_));
}

// An empty HOME with no XDG_CONFIG_HOME leaves no configuration path, which fails before
// -clear-token acts and before any prompt.
TEST_F(StartupTest, NoHomeFolderIsAnError) {
  testing::setEnv("HOME", "");
  testing::setEnv("XDG_CONFIG_HOME", std::nullopt);
  auto outcome = run({"-clear-token"});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message().rfind("failed to get config path: ", 0), 0u)
      << outcome.error().message();
  EXPECT_TRUE(dialogs_.token_asked.empty());
}

// A malformed value or unknown flag ends with status 2 and -h with status 0. In every case the
// usage text goes to the error stream, and nothing is printed, asked or written.
TEST_F(StartupTest, CommandLineErrorsEndEarly) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"malformed poll", {"-poll", "abc"}, 2},
      {"unknown flag", {"-token", "x"}, 2},
      {"help", {"-h"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only err_ is cleared per case; out_ is expected to stay empty throughout.
    err_.str("");
    EXPECT_EQ(exitStatusOf(run(c.args)), c.status);
    EXPECT_NE(err_.str().find(flagsUsage()), std::string::npos) << err_.str();
    EXPECT_EQ(out_.str(), "");
    EXPECT_TRUE(dialogs_.token_asked.empty());
    EXPECT_FALSE(exists(config_path_));
  }
}

}  // namespace
}  // namespace vaultmere
