// Reads relay messages from arbitrary bytes until the first error; each message read must
// encode again and read back as the same value.
#include <cstdint>
#include <cstdlib>

#include "relay/protocol/internal/bytes_stream.h"
#include "relay/protocol/protocol.h"

using namespace qm::relay::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  internal::BytesStream in(std::vector<uint8_t>(data, data + size), 7);
  for (;;) {
    auto msg = ReadMessage(in);
    if (!msg) break;
    internal::BytesStream out;
    if (WriteMessage(out, *msg)) std::abort();  // decoded fields are within their limits
    if (out.writes.size() != 1) std::abort();
    internal::BytesStream again(out.writes[0]);
    auto back = ReadMessage(again);
    if (!back || *back != *msg || again.consumed() != out.writes[0].size()) std::abort();
  }
  return 0;
}
