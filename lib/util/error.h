// Error values shared by every package.
//
// An Error is either "no error" (the default) or a message with an identity. Copies share the
// identity, so sentinel errors (ErrClosed, ErrTimeout, ...) are compared with Is(), never by
// text. Wrapping adds context in front of the message and keeps the cause reachable:
//
//   Error err = Wrap("reading header", cause);   // "reading header: <cause>"
//   if (err.Is(ErrTimeout)) ...
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A new error with its own identity.
  explicit Error(std::string message);
  // A new error carrying a system error number (errno), e.g. from a failed open().
  static Error FromErrno(int errnum, std::string message);
  // "op path: strerror" with the errno kept, like a failed system call on a path.
  static Error PathError(std::string_view op, std::string_view path, int errnum);

  // True when this holds an error.
  explicit operator bool() const { return rep_ != nullptr; }
  bool ok() const { return rep_ == nullptr; }

  // The full message; empty for no error.
  const std::string& message() const;
  // The wrapped error, or no error.
  Error cause() const;
  // The first errno found along the cause chain, or 0.
  int Errno() const;

  // True when this error or any error it wraps has the identity of target.
  bool Is(const Error& target) const;
  // Identity comparison of this error itself (not its causes).
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }
  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    int errnum = 0;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  friend Error Wrap(std::string_view context, const Error& cause);

  std::shared_ptr<const Rep> rep_;
};

// "context: cause"; the result Is() the cause. Wrapping no error gives no error.
Error Wrap(std::string_view context, const Error& cause);

// True for the errors that mean a file or directory is not there (ENOENT, ENOTDIR).
bool IsNotExist(const Error& err);
bool IsExist(const Error& err);
bool IsPermission(const Error& err);

// Results: std::expected with the shared Error, marked so that a result cannot be dropped
// unread. It converts both ways with std::expected<T, Error>, so the monadic operations
// (and_then, transform) and plain expected values can be returned where a Result is expected.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

inline std::unexpected<Error> Unexpected(Error err) {
  return std::unexpected<Error>(std::move(err));
}

}  // namespace qm

// fmt prints an Error as its message ("<nil>" for no error, as %v would).
template <>
struct fmt::formatter<qm::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const qm::Error& err, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(err ? std::string_view(err.message()) : "<nil>",
                                                    ctx);
  }
};
