// Errors as values: a short lower-case context with an optional wrapped cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vaultmere {

// What a caller may branch on. Everything that needs no special handling is
// `other`; callers never branch on message text.
enum class ErrorKind {
  other,
  not_found,      // a file or folder that does not exist (ENOENT)
  pull_disabled,  // the service switched pulls off (the client's PullDisabledError)
  cancelled,      // a dialog the user dismissed, or a command that exited non-zero
  body_read,      // a reply arrived but its body broke off, passed its bound or could not be held
  not_regular,    // a FIFO, device, folder or socket where a regular file was to be read
  too_large,      // a file over the limit its reader accepts
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other);

  // "context: cause", with the cause reachable through `is` and `cause`.
  static Error wrap(std::string_view context, Error cause);
  // From errno, as "context: strerror"; ENOENT gives `not_found`.
  static Error fromErrno(std::string_view context, int err);
  // The client's PullDisabledError: its text is the message with nothing added.
  static Error pullDisabled(std::string message);

  // The whole text, causes included.
  [[nodiscard]] std::string message() const;
  [[nodiscard]] ErrorKind kind() const { return kind_; }
  [[nodiscard]] const Error* cause() const { return cause_.get(); }
  // True when this error or any error it wraps is of the kind.
  [[nodiscard]] bool is(ErrorKind kind) const;

 private:
  std::string text_;
  ErrorKind kind_;
  std::shared_ptr<const Error> cause_;
};

// The error's whole text made safe for one log line: it can carry what a
// server or a file sent. Cut to 1000 bytes, as `displayText` cuts.
[[nodiscard]] std::string errText(const Error& err);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error err) { return std::unexpected(std::move(err)); }

inline std::unexpected<Error> wrapErr(std::string_view context, Error cause) {
  return std::unexpected(Error::wrap(context, std::move(cause)));
}

}  // namespace vaultmere
