// Sentinel errors of the runtime groundwork, compared with Error::Is.
#pragma once

#include "util/error.h"

namespace qm {

// The stream (or other resource) was closed by its owner; operations on it fail with this.
extern const Error ErrClosed;
// A deadline or time-out passed before the operation could finish.
extern const Error ErrTimeout;
// The peer ended the stream: no more bytes will come.
extern const Error ErrEOF;
// The stream ended in the middle of something that had to be read whole.
extern const Error ErrUnexpectedEOF;

}  // namespace qm
