// The process-wide line logger.
//
// Every line is "hh:mm:ss " (local time of day) + message, with a newline
// added when the message has none. One call writes one whole line, whatever
// thread calls. Until `setLogFile` is called, lines go to standard error only.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace vaultmere {

// Writes one line: the message as `displayText` shows it, uncut (a trailing
// line feed is dropped first), so a line break or control character in it is
// escaped, never written raw.
void logLine(std::string_view message);

// Runs `job`; anything it throws is logged as "<what> failed: <text>" (the
// text escaped to one line) and goes no further. For the top of a thread or
// loop job, where an exception would otherwise end the whole agent.
void runLogged(std::string_view what, const std::function<void()>& job);

// Points the logger at an open file: each line is written first to the file
// and, only when that write succeeded in full, to standard error through a
// writer that ignores its failures. The logger takes ownership of the file.
void setLogFile(std::FILE* file);

// Replaces the standard-error half, for tests; null restores standard error.
// The sink must ignore its own failures.
using LogSink = void (*)(std::string_view line, void* ctx);
void setLogSink(LogSink sink, void* ctx);

// A writer that passes the bytes on to the descriptor, ignores the result and
// reports the whole length as written.
std::size_t swallowingWrite(int fd, std::string_view bytes);

}  // namespace vaultmere
