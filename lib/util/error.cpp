/*
 * Represents an error as a shared pointer to an immutable node that links to the node of its
 * cause. The address of the node is the identity, so copies compare equal while two errors with
 * the same text do not. Errno and Is walk the links from the outermost error inwards, and the
 * predicates at the end rest on Errno.
 */
#include "util/error.h"

#include <cerrno>
#include <cstring>

namespace qm {

namespace {
// message() returns a reference, so the no-error case needs a string that outlives the call.
const std::string kEmpty;

std::string StrError(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  // System texts start with a capital ("No such file or directory"); our messages don't.
  std::string text(strerror_r(errnum, buf, sizeof buf));
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}
}  // namespace

Error::Error(std::string message) : rep_(std::make_shared<Rep>(Rep{std::move(message), {}, 0})) {}

Error Error::FromErrno(int errnum, std::string message) {
  return Error(std::make_shared<Rep>(Rep{std::move(message), {}, errnum}));
}

Error Error::PathError(std::string_view op, std::string_view path, int errnum) {
  return FromErrno(errnum, fmt::format("{} {}: {}", op, path, StrError(errnum)));
}

const std::string& Error::message() const { return rep_ ? rep_->message : kEmpty; }

Error Error::cause() const { return rep_ ? Error(rep_->cause) : Error(); }

int Error::Errno() const {
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    // Nodes made by Wrap carry 0 and are passed over, so the number of the wrapped error shows
    // through.
    if (r->errnum != 0) return r->errnum;
  }
  return 0;
}

bool Error::Is(const Error& target) const {
  // A target that is no error matches only no error.
  if (!target.rep_) return !rep_;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

Error Wrap(std::string_view context, const Error& cause) {
  if (!cause) return Error();
  // The cause's text is copied into the new message, so message() need not walk the chain.
  return Error(std::make_shared<Error::Rep>(
      Error::Rep{fmt::format("{}: {}", context, cause.message()), cause.rep_, 0}));
}

bool IsNotExist(const Error& err) {
  int e = err.Errno();
  return e == ENOENT || e == ENOTDIR;
}

bool IsExist(const Error& err) {
  int e = err.Errno();
  return e == EEXIST || e == ENOTEMPTY;
}

bool IsPermission(const Error& err) {
  int e = err.Errno();
  return e == EACCES || e == EPERM;
}

}  // namespace qm
