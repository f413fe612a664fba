/*
 * Converts file names as calls pass between the local side and a connection. Outgoing calls
 * rewrite names to wire form before reaching the inner connection, and incoming ones rewrite them
 * to local form before reaching the inner model. Incoming requests are also screened, so a
 * rejected name ends the call early.
 */
#include "protocol/nativenames.h"

#include "osutil/osutil.h"

namespace qm::protocol {

namespace {

// Local form to wire form: "/" is already the separator here, so only NFC.
void toWire(std::vector<FileInfo>& files) {
  for (FileInfo& f : files) f.Name = osutil::NormalizedFilename(f.Name);
}

// Wire form to local form: the identity here, and no normalisation on receipt.
void fixupFiles(std::vector<FileInfo>& files) {
  for (FileInfo& f : files) f.Name = osutil::NativeFilename(f.Name);
}

}  // namespace

// Walks the name element by element: "a/../b" is refused at its second element, and "a/" at the
// empty one after the slash, while "..a" passes because only whole elements are compared.
bool unsafeReceivedName(std::string_view name) {
  if (name.empty() || name.front() == '/') return true;
  if (name.find('\0') != std::string_view::npos) return true;
  size_t start = 0;
  while (true) {
    size_t end = name.find('/', start);
    std::string_view elem =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (elem.empty() || elem == "." || elem == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

Error wireFormatConnection::Index(std::string folder, std::vector<FileInfo> files) {
  // The vector was taken by value, so names are rewritten in this call's own copy, and this must
  // happen before it is moved on.
  toWire(files);
  return inner_->Index(std::move(folder), std::move(files));
}

Error wireFormatConnection::IndexUpdate(std::string folder, std::vector<FileInfo> files) {
  toWire(files);
  return inner_->IndexUpdate(std::move(folder), std::move(files));
}

// Uses the same normalisation as Index, so a file is requested under the spelling in which it
// would be announced.
RequestResult wireFormatConnection::Request(std::string folder, std::string name, int64_t offset,
                                            int size, std::vector<uint8_t> hash,
                                            bool from_temporary) {
  return inner_->Request(std::move(folder), osutil::NormalizedFilename(name), offset, size,
                         std::move(hash), from_temporary);
}

void nativeModel::Index(DeviceID device, std::string folder, std::vector<FileInfo> files) {
  fixupFiles(files);
  inner_->Index(device, std::move(folder), std::move(files));
}

void nativeModel::IndexUpdate(DeviceID device, std::string folder, std::vector<FileInfo> files) {
  fixupFiles(files);
  inner_->IndexUpdate(device, std::move(folder), std::move(files));
}

Error nativeModel::Request(DeviceID device, std::string folder, std::string name, int64_t offset,
                           std::span<const uint8_t> hash, bool from_temporary,
                           std::span<uint8_t> buf) {
  // Checked on the name as received, before conversion; on refusal buf is left unwritten.
  if (unsafeReceivedName(name)) return ErrInvalid;
  return inner_->Request(device, std::move(folder), osutil::NativeFilename(name), offset, hash,
                         from_temporary, buf);
}

}  // namespace qm::protocol
