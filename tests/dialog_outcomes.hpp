// A dialog's result as one outcome string, for tables of answers.
#pragma once

#include <string>

#include "error.hpp"
#include "seams.hpp"

namespace vaultmere::testing {

// A failed result becomes "error: " plus its message, so a table row can expect an error in the
// same column where other rows expect "yes" or "no".
inline std::string yesNo(const Result<bool>& r) {
  if (!r) return "error: " + r.error().message();
  return *r ? "yes" : "no";
}

inline std::string choice(const Result<ConflictChoice>& r) {
  if (!r) return "error: " + r.error().message();
  switch (*r) {
    case ConflictSkip:
      return "skip";
    case ConflictKeepLocal:
      return "keep local";
    case ConflictUseServer:
      return "use server";
  }
  // Reached only when the value is none of the three named choices.
  return "unknown";
}

// A successful prompt is marked "ok: " so an empty answer still differs from an error.
inline std::string text(const Result<std::string>& r) {
  if (!r) return "error: " + r.error().message();
  return "ok: " + *r;
}

inline std::string status(const Status& st) { return st ? "ok" : "error: " + st.error().message(); }

}  // namespace vaultmere::testing
