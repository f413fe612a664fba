// Any input decoded as any message must fail cleanly or give a record that survives an
// encode and decode unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/messages.h"

namespace {

template <typename M>
void Check(std::span<const uint8_t> input) {
  M m;
  if (m.Unmarshal(input)) return;
  auto bytes = m.Marshal();
  if (!bytes || bytes->size() != m.ProtoSize()) std::abort();
  M again;
  if (again.Unmarshal(*bytes) || !(again == m)) std::abort();
  (void)m.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::protocol;
  if (size == 0) return 0;
  // The first byte picks the message type, so each input exercises one decoder fully.
  std::span<const uint8_t> input(data + 1, size - 1);
  switch (data[0] % 18) {
    case 0:
      Check<Hello>(input);
      break;
    case 1:
      Check<Header>(input);
      break;
    case 2:
      Check<ClusterConfig>(input);
      break;
    case 3:
      Check<Folder>(input);
      break;
    case 4:
      Check<Device>(input);
      break;
    case 5:
      Check<Index>(input);
      break;
    case 6:
      Check<IndexUpdate>(input);
      break;
    case 7:
      Check<FileInfo>(input);
      break;
    case 8:
      Check<BlockInfo>(input);
      break;
    case 9:
      Check<Vector>(input);
      break;
    case 10:
      Check<Counter>(input);
      break;
    case 11:
      Check<Request>(input);
      break;
    case 12:
      Check<Response>(input);
      break;
    case 13:
      Check<DownloadProgress>(input);
      break;
    case 14:
      Check<FileDownloadProgressUpdate>(input);
      break;
    case 15:
      Check<Ping>(input);
      break;
    case 16:
      Check<Close>(input);
      break;
    default:
      (void)skipBep(input);
      break;
  }
  return 0;
}
