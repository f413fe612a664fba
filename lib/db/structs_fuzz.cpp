// Stored records decode from any bytes without crashing, and what decodes encodes back to a
// record that decodes to the same value.
#include <cstddef>
#include <cstdint>
#include <span>

#include "db/structs.h"
#include "util/panic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);

  qm::db::VersionList vl;
  if (!vl.Unmarshal(in)) {
    std::string bytes = vl.Marshal();
    qm::db::VersionList back;
    if (back.Unmarshal(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) ||
        !(back == vl)) {
      qm::Panic("version list does not survive its own encoding");
    }
  }

  qm::db::FileInfoTruncated tf;
  if (!tf.Unmarshal(in)) {
    std::string bytes = tf.Marshal();
    qm::db::FileInfoTruncated back;
    if (back.Unmarshal(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) ||
        !(back == tf)) {
      qm::Panic("truncated record does not survive its own encoding");
    }
  }
  return 0;
}
