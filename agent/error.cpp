/*
 * Implements errors as a chain. Each Error keeps its own text and kind and may own the Error it
 * wraps, and message and is walk that chain from the outer error inward.
 */
#include "error.hpp"

#include <cerrno>
#include <cstring>

#include "text.hpp"

namespace vaultmere {

Error::Error(std::string message, ErrorKind kind) : text_(std::move(message)), kind_(kind) {}

Error Error::wrap(std::string_view context, Error cause) {
  Error e{std::string(context), ErrorKind::other};
  // Shared and const, so copies of an Error share one chain and none can change another's cause.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::fromErrno(std::string_view context, int err) {
  std::string text(context);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  // Only ENOENT is told apart; EACCES, for example, still gives `other`.
  return Error(std::move(text), err == ENOENT ? ErrorKind::not_found : ErrorKind::other);
}

Error Error::pullDisabled(std::string message) {
  return Error(std::move(message), ErrorKind::pull_disabled);
}

std::string Error::message() const {
  if (!cause_) return text_;
  return text_ + ": " + cause_->message();
}

bool Error::is(ErrorKind kind) const {
  // Checks the whole chain: wrapping a not_found cause still answers true for not_found, though
  // the wrapper itself is `other`.
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

std::string errText(const Error& err) { return displayText(err.message(), 1000); }

}  // namespace vaultmere
