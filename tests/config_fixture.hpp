// A temporary folder that stands in for the user's home and configuration
// folders, for the tests of start-up and the configuration file.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "config.hpp"

namespace vaultmere::testing {

inline std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

inline void setEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

inline unsigned permissions(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The whole record on one line, so that one assertion checks every field.
inline std::string describe(const Config& c) {
  std::ostringstream s;
  s << "url=" << c.URL << " token=" << c.Token << " saves=" << c.SavesDir
    << " poll=" << c.PollInterval << " mode=" << c.SyncMode
    << " map=" << (c.SyncMapFiles ? (*c.SyncMapFiles ? "true" : "false") : "unset")
    << " login=" << (c.StartAtLogin ? "true" : "false");
  return s.str();
}

// HOME and XDG_CONFIG_HOME point into a fresh temporary folder for the
// duration of a test, with umask 022 so that folder modes are predictable.
class ConfigHomeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = getEnv("HOME");
    saved_xdg_ = getEnv("XDG_CONFIG_HOME");
    saved_umask_ = ::umask(022);
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vaultmere-cfg-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ + "/home";
    std::filesystem::create_directories(home_);
    setEnv("HOME", home_);
#ifdef __APPLE__
    setEnv("XDG_CONFIG_HOME", std::nullopt);
    config_home_ = home_ + "/Library/Application Support";
#else
    config_home_ = root_ + "/xdg";
    setEnv("XDG_CONFIG_HOME", config_home_);
#endif
    agent_dir_ = config_home_ + "/vaultmere-agent";
    config_path_ = agent_dir_ + "/config.json";
  }

  void TearDown() override {
    setEnv("HOME", saved_home_);
    setEnv("XDG_CONFIG_HOME", saved_xdg_);
    ::umask(saved_umask_);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::string root_;
  std::string home_;
  std::string config_home_;
  std::string agent_dir_;
  std::string config_path_;

 private:
  std::optional<std::string> saved_home_;
  std::optional<std::string> saved_xdg_;
  mode_t saved_umask_ = 022;
};

}  // namespace vaultmere::testing
