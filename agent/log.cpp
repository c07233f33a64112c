#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <mutex>
#include <string>

#include "text.hpp"

namespace vaultmere {

namespace {

// The logger is process-wide by design: every unit logs without being handed
// a logger. `mu` guards all of the fields and serialises the writes, so each
// line leaves whole.
struct Logger {
  std::mutex mu;
  std::FILE* file = nullptr;
  LogSink sink = nullptr;
  void* sink_ctx = nullptr;
};

Logger& logger() {
  static Logger instance;
  return instance;
}

std::string timePrefix() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char buf[16] = "00:00:00 ";
  if (::localtime_r(&now, &local) != nullptr) {
    std::strftime(buf, sizeof buf, "%H:%M:%S ", &local);
  }
  return buf;
}

}  // namespace

std::size_t swallowingWrite(int fd, std::string_view bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return bytes.size();
}

void logLine(std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string line = timePrefix();
  // One line per call, whatever the text holds: a configuration value or a
  // reply with a line break in it cannot forge a line of its own, nor a
  // control sequence reach the terminal that shows the log.
  line += displayText(message, std::string::npos);
  line += '\n';

  Logger& l = logger();
  std::lock_guard lock(l.mu);
  if (l.file != nullptr) {
    // Flushed per line so a crash, or a reader of the file, sees every line.
    const std::size_t written = std::fwrite(line.data(), 1, line.size(), l.file);
    const bool flushed = std::fflush(l.file) == 0;
    if (written != line.size() || !flushed) {
      std::clearerr(l.file);
      return;
    }
  }
  if (l.sink != nullptr) {
    l.sink(line, l.sink_ctx);
  } else {
    swallowingWrite(STDERR_FILENO, line);
  }
}

void setLogFile(std::FILE* file) {
  Logger& l = logger();
  std::FILE* old = nullptr;
  {
    std::lock_guard lock(l.mu);
    old = l.file;
    l.file = file;
  }
  if (old != nullptr && old != file) std::fclose(old);
}

void setLogSink(LogSink sink, void* ctx) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  l.sink = sink;
  l.sink_ctx = sink != nullptr ? ctx : nullptr;
}

void runLogged(std::string_view what, const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    logLine(std::string(what) + " failed: " + displayText(e.what()));
  } catch (...) {
    logLine(std::string(what) + " failed: unknown error");
  }
}

}  // namespace vaultmere
