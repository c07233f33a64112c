// Shared helpers for the tests: temporary folders, environment overrides,
// save-file fixtures and a log capture.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vaultmere::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with unset, removes) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  static ScopedEnv unset(std::string name);
  ~ScopedEnv();
  ScopedEnv(ScopedEnv&&) noexcept;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  ScopedEnv() = default;
  std::string name_;
  bool had_ = false;
  std::string old_;
  bool active_ = false;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFileOrEmpty(const std::string& path);
bool fileExists(const std::string& path);
// Sets a file's modification time (seconds since the epoch).
void setMtime(const std::string& path, std::int64_t seconds);

// A character save that passes the header check: magic word, length word at 8.
std::string makeCharacter(std::size_t size, char fill = 'x');
// A shared stash of sections of the given lengths (each >= 18 bytes).
std::string makeStash(const std::vector<std::uint16_t>& sections);

// The string member `name` of a JSON object such as a request body; nothing
// when the body is no JSON object or the member is absent or not a string.
std::optional<std::string> jsonStringMember(const std::string& body, const std::string& name);

// Collects log lines (without the time prefix) while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  [[nodiscard]] std::vector<std::string> lines() const;
  [[nodiscard]] int count(const std::string& line) const;
  [[nodiscard]] bool contains(const std::string& fragment) const;

 private:
  static void sink(std::string_view line, void* ctx);
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace vaultmere::testing
