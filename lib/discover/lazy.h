// Operands of debug lines that are turned into text only when the line is written: a debug
// call whose facility is off must cost next to nothing on the lookup and receive paths.
#pragma once

#include <string>
#include <utility>

namespace qm::discover {

template <typename F>
struct lazyText {
  F f;
  std::string String() const { return f(); }
};
template <typename F>
lazyText(F) -> lazyText<F>;

}  // namespace qm::discover
