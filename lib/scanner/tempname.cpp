/*
 * Temporary names are built by wrapping the last path element, or a digest of the whole name, in a
 * prefix and suffix. Recognition looks for the prefix alone, so it needs no stored state.
 */
#include "scanner/tempname.h"

#include <openssl/evp.h>

#include "osutil/osutil.h"
#include "util/format.h"

namespace qm::scanner {

// Initialized at compile time, so other static initializers can use it in any order.
constinit const tempNamer defTempNamer("~quillmere~");

namespace {

std::string MD5Hex(std::string_view data) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  return HexEncode(std::span<const uint8_t>(digest, len));
}

}  // namespace

std::string tempNamer::TempName(std::string_view name) const {
  size_t slash = name.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "." : name.substr(0, slash);
  std::string element(slash == std::string_view::npos ? name : name.substr(slash + 1));
  // The digest covers the whole name, so equal long names in different directories differ.
  if (element.size() > kMaxElement) element = MD5Hex(name);
  std::string tmp = std::string(prefix_) + element + ".tmp";
  // A name without a slash got "." as its directory; Clean removes that "./" again.
  return osutil::Clean(std::string(dir) + "/" + tmp);
}

bool tempNamer::IsTemporary(std::string_view name) const {
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return base.starts_with(prefix_);
}

}  // namespace qm::scanner
