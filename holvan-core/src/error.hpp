// Error values shared by every module: a message, a chain of causes and an
// optional kind that callers can test for anywhere in the chain.
#pragma once

#include "expected_compat.hpp"
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace holvan {

// Kinds that callers need to recognise; most errors are `other`.
enum class ErrorKind {
  other,
  io,           // an operating-system I/O failure
  not_found,    // a named thing does not exist
  revision_changed,  // the app refused an update: its document changed since the state the update was built on
  permission,   // access refused
  invalid,      // input that does not parse or does not fit
  database,     // the embedded database failed
  damaged,      // a stored file is cut short or holds no database of ours
  no_space,     // the disk (or the quota) has no room left
};

class Error {
 public:
  struct Link {
    std::string message;
    ErrorKind kind = ErrorKind::other;
  };

  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other);

  // An operating-system error (errno value) as a cause.
  static Error from_errno(int err);
  static Error from_error_code(const std::error_code& ec);

  // Wraps this error as the cause of a new outer message.
  [[nodiscard]] Error context(std::string message, ErrorKind kind = ErrorKind::other) &&;
  [[nodiscard]] Error context(std::string message, ErrorKind kind = ErrorKind::other) const&;

  // The outermost message (the short form).
  const std::string& message() const { return chain_.front().message; }
  // Every link, outermost first.
  const std::vector<Link>& chain() const { return chain_; }
  // True when any link of the chain carries the kind.
  bool is(ErrorKind kind) const;
  // The message, then "Caused by:" and one line per cause, innermost last.
  std::string long_form() const;
  // Every message of the chain joined by ": " (for one-line logs).
  std::string joined() const;

 private:
  std::vector<Link> chain_{Link{}};
};

// The app's refusal of a stale update ("Imara refused the update: " and the
// app's own text). Callers that may try again test for the kind, never the text.
Error revision_changed(std::string app_text);

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected(Error(std::move(message), kind));
}

// The error with one more cause under its innermost one: what the person can
// do about it ("remove it and sign in again"). Every text and kind stays.
inline Error with_way_out(const Error& error, std::string way_out) {
  Error out(std::move(way_out));
  const auto& chain = error.chain();
  for (auto link = chain.rbegin(); link != chain.rend(); ++link)
    out = std::move(out).context(link->message, link->kind);
  return out;
}

// Adds context to a failed result; a success passes through.
template <typename T>
Result<T> with_context(Result<T> r, std::string message, ErrorKind kind = ErrorKind::other) {
  if (!r) return std::unexpected(std::move(r).error().context(std::move(message), kind));
  return r;
}

}  // namespace holvan

// Propagates a failure out of the enclosing function; yields the value otherwise.
#define HV_TRY(expr)                                                   \
  ({                                                                   \
    auto&& hv_try_result_ = (expr);                                    \
    if (!hv_try_result_) [[unlikely]]                                  \
      return std::unexpected(std::move(hv_try_result_).error());      \
    std::move(*hv_try_result_);                                        \
  })

// The same for results without a value.
#define HV_TRYV(expr)                                                  \
  do {                                                                 \
    auto&& hv_try_result_ = (expr);                                    \
    if (!hv_try_result_) [[unlikely]]                                  \
      return std::unexpected(std::move(hv_try_result_).error());      \
  } while (0)
