/*
 * Defines each sentinel once, giving it one identity throughout the program.
 */
#include "util/errors.h"

namespace qm {

const Error ErrClosed("use of closed stream");
const Error ErrTimeout("i/o timeout");
const Error ErrEOF("EOF");
const Error ErrUnexpectedEOF("unexpected EOF");

}  // namespace qm
