/*
 * Implements the test helpers: a temporary folder, environment-variable overrides, file helpers,
 * fixture save bytes, a JSON member lookup and a log sink. TempDir and ScopedEnv undo their effect
 * in their destructors, so the object's lifetime bounds the change. LogCapture installs itself as
 * the process-wide log sink when built and clears the sink when destroyed, so a second instance
 * replaces the first. Its lines are appended and read under one mutex.
 */
#include "test_util.hpp"

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "log.hpp"

namespace vaultmere::testing {

// An unset or empty TMPDIR falls back to /tmp. mkdtemp rewrites the trailing XXXXXX in place,
// hence the mutable string and reading path_ only after the call.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/vaultmere-test-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

// Errors go into ec instead of throwing, since a destructor must not throw, and any error ends the
// permission pass.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

// Remembers whether the variable existed and its old value, so the destructor can tell an unset
// variable from one set to empty.
ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = old;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
  active_ = true;
}

ScopedEnv ScopedEnv::unset(std::string name) {
  ScopedEnv env;
  env.name_ = std::move(name);
  if (const char* old = std::getenv(env.name_.c_str())) {
    env.had_ = true;
    env.old_ = old;
  }
  ::unsetenv(env.name_.c_str());
  env.active_ = true;
  return env;
}

// The source is deactivated so that only one destructor restores the variable.
ScopedEnv::ScopedEnv(ScopedEnv&& other) noexcept
    : name_(std::move(other.name_)),
      had_(other.had_),
      old_(std::move(other.old_)),
      active_(other.active_) {
  other.active_ = false;
}

ScopedEnv::~ScopedEnv() {
  if (!active_) return;
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Existing content is truncated. The stream is checked after writing, so a failed open throws as
// well.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A missing file yields an empty string, because a stream that failed to open supplies no bytes.
std::string readFileOrEmpty(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat does not follow symbolic links, so a dangling link counts as existing.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void setMtime(const std::string& path, std::int64_t seconds) {
  struct timeval tv[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ::utimes(path.c_str(), tv);
}

namespace {
// Stores v little-endian, with byte i holding bits 8i to 8i+7. For example, 200 is written as C8
// 00 00 00.
void putLe32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
}  // namespace

// Each field is written only when it fits. Size 200 gets the magic word at offset 0 and 200 at
// offset 8. Sizes below 4 are pure fill.
std::string makeCharacter(std::size_t size, char fill) {
  std::string s(size, fill);
  if (size >= 4) putLe32(s, 0, 0xAA55AA55);
  if (size >= 12) putLe32(s, 8, static_cast<std::uint32_t>(size));
  return s;
}

// Each section is len zero bytes, with the magic word at offset 0 and its 16-bit length
// little-endian at offsets 16 and 17. That is why lengths must be at least 18.
std::string makeStash(const std::vector<std::uint16_t>& sections) {
  std::string out;
  for (std::uint16_t len : sections) {
    std::string sec(len, '\0');
    putLe32(sec, 0, 0xAA55AA55);
    sec[16] = static_cast<char>(len & 0xFF);
    sec[17] = static_cast<char>(len >> 8);
    out += sec;
  }
  return out;
}

// Parsing without exceptions turns invalid JSON into a discarded value, which is not an object, so
// nothing is returned.
std::optional<std::string> jsonStringMember(const std::string& body, const std::string& name) {
  const auto v = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return std::nullopt;
  const auto m = v.find(name);
  if (m == v.end() || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

LogCapture::LogCapture() { setLogSink(&LogCapture::sink, this); }
LogCapture::~LogCapture() { setLogSink(nullptr, nullptr); }

// Only lines longer than nine characters lose their prefix. The mutex guards lines_ against
// loggers on other threads.
void LogCapture::sink(std::string_view line, void* ctx) {
  auto* self = static_cast<LogCapture*>(ctx);
  // Drop the "hh:mm:ss " prefix and the newline.
  std::string text(line.size() > 9 ? line.substr(9) : line);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  std::lock_guard lock(self->mu_);
  self->lines_.push_back(std::move(text));
}

// Returns a copy taken under the lock, so callers iterate without holding the mutex.
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

int LogCapture::count(const std::string& line) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& l : lines_) n += (l == line);
  return n;
}

bool LogCapture::contains(const std::string& fragment) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.find(fragment) != std::string::npos) return true;
  }
  return false;
}

}  // namespace vaultmere::testing
