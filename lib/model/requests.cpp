// Serving block requests from peers and asking peers for blocks on the puller's behalf.
#include <sys/stat.h>

#include <cstring>

#include "fs/dirid.h"
#include "fs/root.h"
#include "model/model.h"
#include "osutil/osutil.h"
#include "protocol/connection.h"
#include "scanner/tempname.h"
#include "symlinks/symlinks.h"
#include "util/format.h"
#include "versioner/names.h"

namespace qm::model {

namespace {

// The folder-relative names that belong to the folder's own bookkeeping and are never served:
// the marker, the ignore file and anything in the versions directory.
bool internalName(std::string_view rel) {
  const std::string_view first = rel.substr(0, rel.find('/'));
  if (first == config::kMarkerName || first == versioner::kVersionsDirName) return true;
  return rel == ".qmignore";
}

// The error of an open or read of a request's file, as the peer sees it.
Error answerFor(const Error& err) {
  if (err.Is(fs::ErrSymlinkInPath) || err.Is(fs::ErrInvalidName)) return protocol::ErrInvalid;
  if (IsNotExist(err)) return protocol::ErrNoSuchFile;
  return protocol::ErrGeneric;
}

// Whether the index entry allows serving the named kind of content.
bool servable(const std::optional<db::FileInfoTruncated>& f, bool link) {
  if (!f || f->IsDeleted() || f->IsInvalid()) return false;
  if (link) return f->IsSymlink();
  return !f->IsSymlink() && !f->IsDirectory();
}

}  // namespace

Error readOffsetIntoBuf(const fs::Root& root, std::string_view name, int64_t offset,
                        std::span<uint8_t> buf) {
  auto f = root.Open(name);
  if (!f) {
    l().Debugln("readOffsetIntoBuf.Open", logger::Quoted(root.FullPath(name)), f.error());
    return f.error();
  }
  if (Error err = f->ReadFullAt(buf, offset)) {
    l().Debugln("readOffsetIntoBuf.ReadAt", logger::Quoted(root.FullPath(name)), err);
    return err;
  }
  return {};
}

Result<fs::Root> Model::servedRoot(const std::string& folder, const std::string& path) {
  // A look at the path tells whether it still names the directory held: a folder moved or
  // replaced under its path gets a new root, exactly as opening it afresh for every request
  // would give.
  const auto now = fs::IdentityOf(path);
  {
    sync::MutexLock lock(*servedRootsMut_);
    auto it = servedRoots_.find(folder);
    if (now && it != servedRoots_.end() && it->second.path == path &&
        fs::DirIdentity{it->second.dev, it->second.ino} == *now) {
      return it->second.root;
    }
  }
  auto root = fs::OpenRoot(path);
  if (!root) return root;
  auto id = fs::IdentityOf(*root);
  if (!id) return *root;  // served from, but not kept
  sync::MutexLock lock(*servedRootsMut_);
  servedRoots_.insert_or_assign(folder, servedRootEntry{path, *root, id->dev, id->ino});
  return *root;
}

Error Model::Request(DeviceID device, std::string folder, std::string name, int64_t offset,
                     std::span<const uint8_t> hash, bool fromTemporary, std::span<uint8_t> buf) {
  (void)hash;  // the requester verifies every block it receives
  if (offset < 0) return protocol::ErrInvalid;

  if (!folderSharedWith(folder, device)) {
    l().Warnf("Request from %s for file %q in unshared folder %q", device, name, folder);
    return protocol::ErrNoSuchFile;
  }

  if (device != protocol::LocalDeviceID) {
    l().Debugf("%v REQ(in): %s: %q / %q o=%d s=%d t=%v", String(), device, folder, name, offset,
               buf.size(), fromTemporary);
  }

  // Only what serving needs is taken out of the configuration: copying all of it would cost
  // more than the rest of a small request.
  std::string folderPath;
  bool disableTempIndexes = false;
  std::shared_ptr<ignore::Matcher> matcher;
  std::shared_ptr<db::FileSet> files;
  {
    sync::ReadLock lock(*fmut_);
    if (auto it = folderCfgs_.find(folder); it != folderCfgs_.end()) {
      folderPath = it->second.Path();
      disableTempIndexes = it->second.DisableTempIndexes;
    }
    if (auto it = folderIgnores_.find(folder); it != folderIgnores_.end()) matcher = it->second;
    if (auto it = folderFiles_.find(folder); it != folderFiles_.end()) files = it->second;
  }

  // Lexical containment first: a name that climbs out of the folder is refused as such.
  const std::string full = osutil::Clean(folderPath + "/" + name);
  const bool inside =
      !folderPath.empty() &&
      (full == folderPath ||
       (full.starts_with(folderPath) &&
        (folderPath.back() == '/' || full[folderPath.size()] == '/')));
  if (!inside) {
    l().Debugf("%v Invalid REQ(in) tries to escape: %s: %q / %q o=%d s=%d", String(), device,
               folder, name, offset, buf.size());
    return protocol::ErrInvalid;
  }
  std::string rel = full.size() == folderPath.size()
                        ? std::string(".")
                        : full.substr(folderPath.size() + (folderPath.back() == '/' ? 0 : 1));

  if (matcher && matcher->Match(rel).IsIgnored()) {
    l().Debugf("%v REQ(in) for ignored file: %s: %q / %q o=%d s=%d", String(), device, folder,
               name, offset, buf.size());
    return protocol::ErrNoSuchFile;
  }
  // Until the folder's patterns have loaded we cannot tell what is ignored; nothing is served.
  if (!matcher || !matcher->Loaded() || !files) return protocol::ErrNoSuchFile;
  if (rel == "." || internalName(rel)) return protocol::ErrNoSuchFile;

  auto root = servedRoot(folder, folderPath);
  if (!root) return answerFor(root.error());

  // Only what the local index announces is served, and only as the kind it announces: the
  // record stored under exactly this name, read without its block list (which a large file
  // makes long). A name that the store holds in another form (not NFC) is no record of it.
  std::optional<db::FileInfoTruncated> entry = files->GetTruncated(protocol::LocalDeviceID, rel);
  if (entry && entry->Name != rel) entry.reset();

  const bool wantTemp = fromTemporary && !disableTempIndexes;
  if (!wantTemp && !servable(entry, true)) {
    // A request for a file the index holds as one: opened without following a link at the
    // name, which tells a link there as the look below would, with one system call less.
    // Anything else the index holds (or nothing) is no file to serve, whatever is on disk.
    if (!servable(entry, false)) return protocol::ErrNoSuchFile;
    Error err = readOffsetIntoBuf(*root, rel, offset, buf);
    if (!err) return {};
    if (err.Errno() == ELOOP && !err.Is(fs::ErrSymlinkInPath)) return protocol::ErrNoSuchFile;
    return answerFor(err);
  }

  if (auto st = root->Lstat(rel); st && st->IsSymlink()) {
    if (!servable(entry, true)) return protocol::ErrNoSuchFile;
    Error err;
    auto [target, kind] = symlinks::Read(*root, rel, &err);
    (void)kind;
    if (err) {
      l().Debugln("symlinks.Read:", err);
      return IsNotExist(err) ? protocol::ErrNoSuchFile : protocol::ErrGeneric;
    }
    if (offset >= static_cast<int64_t>(target.size()) ||
        target.size() - static_cast<size_t>(offset) < buf.size()) {
      l().Debugln("symlink.Reader.ReadAt", "EOF");
      return protocol::ErrGeneric;
    }
    if (!buf.empty()) std::memcpy(buf.data(), target.data() + offset, buf.size());
    return {};
  }

  if (wantTemp && progressEmitter_->pulling(folder, rel)) {
    // A failure here is no answer: the pull may have finished and moved the file into place.
    if (!readOffsetIntoBuf(*root, scanner::defTempNamer.TempName(rel), offset, buf)) return {};
  }

  if (!servable(entry, false)) return protocol::ErrNoSuchFile;
  if (Error err = readOffsetIntoBuf(*root, rel, offset, buf)) return answerFor(err);
  return {};
}

protocol::RequestResult Model::requestGlobal(const DeviceID& device, const std::string& folder,
                                             const std::string& name, int64_t offset, int size,
                                             std::vector<uint8_t> hash, bool fromTemporary) {
  std::shared_ptr<ConnectionRecord> conn;
  {
    sync::ReadLock lock(*pmut_);
    if (auto it = conn_.find(device); it != conn_.end()) conn = it->second;
  }
  std::shared_ptr<protocol::Connection> pc = conn ? conn->Protocol() : nullptr;
  if (!pc) {
    return {{}, Error(Sprintf("requestGlobal: no such device: %s", device))};
  }
  if (shouldDebug()) {
    l().Debugf("%v REQ(out): %s: %q / %q o=%d s=%d h=%s ft=%s", String(), device, folder, name,
               offset, size, HexEncode(hash), fromTemporary ? "true" : "false");
  }
  return pc->Request(folder, name, offset, size, std::move(hash), fromTemporary);
}

}  // namespace qm::model
