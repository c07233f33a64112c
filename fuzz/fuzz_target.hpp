// What every fuzz target shares.
//
// A target file defines its entry point with VAULTMERE_FUZZ_TARGET(name) and
// keeps its helpers in a namespace of its own. Built by scripts/fuzz.sh, the
// entry point is libFuzzer's LLVMFuzzerTestOneInput. The replay test includes
// every target file into one g++ translation unit with VAULTMERE_FUZZ_REPLAY
// defined; there each entry point is a plain function `fuzz_<name>`, so the
// seed corpora run in CI without clang.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#ifdef VAULTMERE_FUZZ_REPLAY
#define VAULTMERE_FUZZ_TARGET(name) int fuzz_##name(const std::uint8_t* data, std::size_t size)
// Defined by the replay test: records a test failure and returns.
void fuzzCheckFailed(const char* condition, const char* file, int line);
#else
#include <cstdio>
#include <cstdlib>
#define VAULTMERE_FUZZ_TARGET(name) \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
// A broken invariant must stop the fuzzer as a crash does, so the input is
// kept as crash-*.
inline void fuzzCheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz invariant failed: %s\n", file, line, condition);
  std::abort();
}
#endif

// An invariant of the code under test; cheap, and never about performance.
#define FUZZ_CHECK(condition)                                          \
  do {                                                                 \
    if (!(condition)) fuzzCheckFailed(#condition, __FILE__, __LINE__); \
  } while (false)

inline std::string_view fuzzText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text cut at each '\n'; a final newline ends the last line and adds none.
inline std::vector<std::string_view> fuzzLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}
