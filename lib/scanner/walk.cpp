#include "scanner/walk.h"

#include <sys/stat.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "scanner/counter.h"
#include "scanner/debug.h"
#include "scanner/hasher.h"
#include "osutil/osutil.h"
#include "scanner/progress.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::scanner {

namespace {

constexpr uint32_t kPermCompareMask = 0777;

using Clock = std::chrono::system_clock;

// The names of the folder's own bookkeeping, never indexed.
bool IsBookkeeping(const std::string& rel) {
  size_t slash = rel.rfind('/');
  std::string_view base =
      slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
  return base == ".qmignore" || base == ".qmfolder" || rel.starts_with(".qmversions");
}

bool IsASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool ValidUTF8(std::string_view s) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    p += n;
    left -= n;
  }
  return true;
}

std::string NFC(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
      &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(s);
  std::string r(reinterpret_cast<const char*>(out), n);
  std::free(out);
  return r;
}

void SetModTime(FileInfo& f, fs::Time t) {
  struct timespec ts = fs::TimespecFromTime(t);
  f.ModifiedS = ts.tv_sec;
  f.ModifiedNs = static_cast<int32_t>(ts.tv_nsec);
}

bool SameModTime(const FileInfo& f, fs::Time t) {
  struct timespec ts = fs::TimespecFromTime(t);
  return f.ModifiedS == ts.tv_sec && f.ModifiedNs == ts.tv_nsec;
}

class RootLstater final : public fs::Lstater {
 public:
  explicit RootLstater(const fs::Root& root) : root_(root) {}
  qm::Result<fs::FileInfo> Lstat(std::string_view name) const override { return root_.Lstat(name); }

 private:
  fs::Root root_;
};

const Error ErrCancelled("cancelled");

class walker final : public Walker {
 public:
  walker(Config cfg, fs::Root root) : cfg_(std::move(cfg)), root_(std::move(root)) {
    if (!cfg_.Lstater) {
      own_lstater_ = std::make_unique<RootLstater>(root_);
      cfg_.Lstater = own_lstater_.get();
    }
  }

  ~walker() override {
    Cancel();
    // The pool is made by the collector, so it goes last.
    if (walking_.joinable()) walking_.join();
    if (collector_.joinable()) collector_.join();
    hashers_.reset();
  }

  Chan<FileInfo>& Output() override { return out_; }

  void Start() {
    walking_ = std::jthread([this] { WalkAll(); });

    if (cfg_.ProgressTickIntervalS < 0) {
      hashers_ = std::make_unique<parallelHasher>(root_, cfg_.BlockSize, cfg_.Hashers, out_, files_,
                                                  nullptr, std::nullopt, Cancels(), walk_done_);
    } else {
      int interval = cfg_.ProgressTickIntervalS == 0 ? 2 : cfg_.ProgressTickIntervalS;
      // Armed from the start of the walk; a tick due while walking waits in the timer's
      // channel and is delivered when hashing starts.
      ticker_ = std::make_unique<Timer>(std::chrono::seconds(interval));
      collector_ = std::jthread([this, interval] { Collect(std::chrono::seconds(interval)); });
    }
  }

 private:
  // Our own cancel, for the destructor; every wait also watches the caller's.
  void Cancel() {
    std::call_once(cancelled_, [this] { cancel_.Close(); });
  }

  // Hands f to ch unless the walk is cancelled first.
  bool Hand(const Chan<FileInfo>& ch, FileInfo f) { return HandOn(ch, std::move(f), Cancels()); }

  // The caller's channel is watched directly, so its Close takes effect at once.
  CancelSet Cancels() const { return {cfg_.Cancel, cancel_}; }

  void WalkAll() {
    start_ = Clock::now();
    std::vector<std::string> subs = cfg_.Subs;
    if (subs.empty()) subs.push_back(".");
    for (const std::string& sub : subs) {
      std::string name = osutil::Clean(sub);
      if (name != "." && fs::CheckName(name)) {
        l().Debugln("error:", Quote(sub), fs::CheckName(name));
        continue;
      }
      last_dir_.clear();
      Error err = root_.Walk(name, [this](const std::string& n, const fs::FileInfo& info,
                                          Error err) { return Visit(n, info, err); });
      if (err && !err.Is(ErrCancelled)) l().Debugln("walk error:", err);
    }
    (void)to_hash_.Flush(Cancels());  // cancelled: what is held is dropped
    files_.Close();
    walk_done_.Close();
  }

  std::string Full(const std::string& rel) const { return root_.FullPath(rel); }

  Error Visit(const std::string& rel, const fs::FileInfo& info, Error err) {
    // Files held back while every hasher was busy go to the first hasher that is free, even
    // while the walk passes only unchanged entries.
    to_hash_.Offer();
    Error skip = info.IsDir() ? fs::ErrSkipDir : Error();
    if (err) {
      // A directory whose contents cannot be listed is still an entry of its own; its contents
      // keep whatever records they have.
      if (info.IsDir() && rel != last_dir_) {
        Error e = VisitEntry(rel, info);
        if (e && !e.Is(fs::ErrSkipDir)) return e;
        // A directory the walk would not go into anyway (ignored, bookkeeping, an unusable
        // name) has no contents to miss, so its listing error is no news.
        if (e) {
          l().Debugln("error:", Full(rel), info.Name(), err);
          return skip;
        }
      }
      LogEntryError(rel, info, err);
      return skip;
    }
    if (info.IsDir()) last_dir_ = rel;
    return VisitEntry(rel, info);
  }

  void LogEntryError(const std::string& rel, const fs::FileInfo& info, const Error& err) {
    if (IsNotExist(err)) {
      l().Debugln("error:", Full(rel), info.Name(), err);
    } else {
      // Not gone, only unreadable: worth telling the user, and never a deletion.
      l().Infof("Scanner (folder %q): cannot read %q: %v", cfg_.Folder, rel, err);
    }
  }

  Error VisitEntry(const std::string& rel, const fs::FileInfo& walk_info) {
    Error skip = walk_info.IsDir() ? fs::ErrSkipDir : Error();
    if (rel == ".") return {};

    // The request's lstat gives the times the overlay wants reported. It is handed the walk's
    // own lstat, made relative to the directory being listed, so an overlay that only adjusts
    // times costs no second resolution of the name; without an overlay the walk's answer is
    // the one.
    qm::Result<fs::FileInfo> linfo = walk_info;
    if (!own_lstater_) linfo = cfg_.Lstater->LstatSeen(rel, walk_info);
    if (!linfo) {
      if (!IsNotExist(linfo.error())) LogEntryError(rel, walk_info, linfo.error());
      return skip;
    }
    const fs::FileInfo& info = *linfo;

    if (cfg_.TempNamer && cfg_.TempNamer->IsTemporary(rel)) {
      l().Debugln("temporary:", Quote(rel));
      // Compared by age, so that a lifetime too long to add to a time cannot overflow.
      if (info.IsRegular() && start_ - info.ModTime() > cfg_.TempLifetime) {
        Error rerr = root_.Remove(rel);
        if (!rerr)
          l().Debugln("removing temporary:", Quote(rel), info.ModTime().time_since_epoch().count());
      }
      return {};
    }

    if (IsBookkeeping(rel) || (cfg_.Matcher && cfg_.Matcher->Match(rel).IsIgnored())) {
      l().Debugln("ignored:", Quote(rel));
      return skip;
    }

    bool ascii = IsASCII(rel);
    if (!ascii && !ValidUTF8(rel)) {
      l().Warnf("File name %q is not in UTF8 encoding; skipping.", rel);
      return skip;
    }

    std::string name = rel;
    std::string nfc = ascii ? rel : NFC(rel);
    if (nfc != rel) {
      if (!cfg_.AutoNormalize) {
        l().Warnf("File name %q is not in the correct UTF8 normalization form; skipping.", rel);
        return skip;
      }
      auto there = cfg_.Lstater->Lstat(nfc);
      if (!there && IsNotExist(there.error())) {
        // Never replaces anything that appeared at the NFC name meanwhile.
        if (Error rerr = root_.RenameNoReplace(rel, nfc)) {
          l().Infof("Error normalizing UTF8 encoding of file %q: %v", rel, rerr);
          return skip;
        }
        l().Infof("Normalized UTF8 encoding of file name %q.", rel);
        name = nfc;
      } else {
        l().Infof("File %q has UTF8 encoding conflict with another file; ignoring.", rel);
        return skip;
      }
    }

    if (info.IsSymlink()) {
      Error e = LinkStep(name);
      return e.Is(ErrCancelled) ? e : Error();
    }
    if (info.IsDir()) return DirStep(name, info);
    if (info.IsRegular()) return FileStep(name, info);
    return {};
  }

  bool Current(const std::string& name, FileInfo& cur) {
    return cfg_.CurrentFiler && cfg_.CurrentFiler->CurrentFile(name, cur);
  }

  bool PermsUnchanged(bool found, const FileInfo& cur, uint32_t mode) const {
    if (cfg_.IgnorePerms || (found && cur.NoPermissions)) return true;
    // Compare what would be sent with what was: bits that are never sent cannot differ.
    return found &&
           (cur.Permissions & kPermCompareMask) == ((mode & maskModePerm) & kPermCompareMask);
  }

  protocol::Vector Bumped(bool found, const FileInfo& cur) const {
    return found ? cur.Version.Update(cfg_.ShortID) : protocol::Vector{}.Update(cfg_.ShortID);
  }

  Error FileStep(const std::string& name, const fs::FileInfo& info) {
    uint32_t mode = info.Perm() & 0777;
    FileInfo cur;
    bool found = Current(name, cur);
    if (found && PermsUnchanged(found, cur, mode) && !cur.IsDeleted() &&
        SameModTime(cur, info.ModTime()) && !cur.IsDirectory() && !cur.IsSymlink() &&
        !cur.IsInvalid() && cur.Size == info.Size()) {
      return {};
    }
    if (l().ShouldDebug("scanner")) {
      l().Debugln("rescan:", cur.String(), fs::TimespecFromTime(info.ModTime()).tv_sec,
                  Sprintf("%o", mode));
    }
    FileInfo f;
    f.Name = name;
    f.Type = protocol::FileInfoTypeFile;
    f.Version = Bumped(found, cur);
    f.Permissions = mode & maskModePerm;
    f.NoPermissions = cfg_.IgnorePerms;
    SetModTime(f, info.ModTime());
    f.Size = info.Size();
    if (l().ShouldDebug("scanner")) l().Debugln("to hash:", Quote(name), f.String());
    if (!to_hash_.Add(std::move(f), Cancels())) return ErrCancelled;
    return {};
  }

  Error DirStep(const std::string& name, const fs::FileInfo& info) {
    uint32_t mode = info.Perm() & 0777;
    FileInfo cur;
    bool found = Current(name, cur);
    if (found && PermsUnchanged(found, cur, mode) && !cur.IsDeleted() && cur.IsDirectory() &&
        !cur.IsSymlink() && !cur.IsInvalid()) {
      return {};
    }
    FileInfo f;
    f.Name = name;
    f.Type = protocol::FileInfoTypeDirectory;
    f.Version = Bumped(found, cur);
    f.Permissions = mode & maskModePerm;
    f.NoPermissions = cfg_.IgnorePerms;
    SetModTime(f, info.ModTime());
    if (l().ShouldDebug("scanner")) l().Debugln("dir:", Quote(name), f.String());
    if (!Hand(out_, std::move(f))) return ErrCancelled;
    return {};
  }

  Error LinkStep(const std::string& name) {
    if (!symlinks::Supported()) return {};
    Error rerr;
    auto [text, kind] = symlinks::Read(root_, name, &rerr);
    if (rerr) {
      l().Debugln("readlink error:", Full(name), rerr);
      return {};
    }
    auto blocks = Blocks(text, cfg_.BlockSize, nullptr);
    if (!blocks) {
      l().Debugln("hash link error:", Full(name), blocks.error());
      return {};
    }
    FileInfo cur;
    bool found = Current(name, cur);
    if (found && !cur.IsDeleted() && cur.IsSymlink() && !cur.IsInvalid() &&
        SymlinkTypeEqual(kind, cur) && BlocksEqual(cur.Blocks, *blocks)) {
      return {};
    }
    FileInfo f;
    f.Name = name;
    f.Type = SymlinkType(kind);
    f.Version = Bumped(found, cur);
    f.NoPermissions = true;
    f.Blocks = std::move(*blocks);
    if (l().ShouldDebug("scanner")) l().Debugln("symlink changedb:", Full(name), f.String());
    if (!Hand(out_, std::move(f))) return ErrCancelled;
    return {};
  }

  void Collect(std::chrono::seconds interval) {
    std::vector<FileInfo> queued;
    int64_t total = 1;  // never zero, so the percentage needs no special case
    while (auto batch = files_.Recv()) {
      for (FileInfo& f : **batch) {
        total += f.Size;
        queued.push_back(std::move(f));
      }
    }

    Chan<FileBatch> to_hash;
    Chan<std::monostate> done;
    byteCounter counter;
    hashers_ = std::make_unique<parallelHasher>(root_, cfg_.BlockSize, cfg_.Hashers, out_, to_hash,
                                                &counter, done, Cancels(), walk_done_);
    std::jthread progress([&] { Progress(counter, total, done, interval); });

    Batcher batches(to_hash, true);
    bool handed = true;
    for (FileInfo& f : queued) {
      l().Debugln("real to hash:", Quote(f.Name));
      if (!(handed = batches.Add(std::move(f), Cancels()))) break;
    }
    if (handed) (void)batches.Flush(Cancels());
    to_hash.Close();
    progress.join();
    // The hashers report to counter until the last of them has ended.
    while (done.Recv()) {
    }
    counter.Close();
  }

  void Progress(byteCounter& counter, int64_t total, const Chan<std::monostate>& done,
                std::chrono::seconds interval) {
    for (;;) {
      bool end = false;
      Select({
          Recv<qm::Clock::TimePoint>(ticker_->C(),
                                     [&](auto) {
                                       int64_t current = counter.Total();
                                       double rate = counter.Rate();
                                       l().Debugf(
                                           "Walk %s %s current progress %d/%d at %.01f MB/s "
                                           "(%d%%)",
                                           cfg_.Dir, FormatList(cfg_.Subs), current, total,
                                           rate / 1024 / 1024, current * 100 / total);
                                       PublishScanProgress(cfg_.Folder, current, total, rate);
                                       ticker_->Reset(interval);
                                     }),
          Recv<std::monostate>(done,
                               [&](auto) {
                                 l().Debugln("Walk progress done", cfg_.Dir, FormatList(cfg_.Subs),
                                             cfg_.BlockSize);
                                 end = true;
                               }),
          Recv<std::monostate>(cancel_, [&](auto) { end = true; }),
          Recv<std::monostate>(cfg_.Cancel, [&](auto) { end = true; }),
      });
      if (end) break;
    }
    ticker_->Stop();
  }

  Config cfg_;
  fs::Root root_;
  std::unique_ptr<fs::Lstater> own_lstater_;
  Clock::time_point start_;
  std::string last_dir_;

  Chan<FileInfo> out_;
  Chan<FileBatch> files_;
  // Used by the walking task only. With progress events the collector keeps every file until
  // the walk ends, so offering it part of a batch would only cost a wake-up per file.
  Batcher to_hash_{files_, cfg_.ProgressTickIntervalS < 0};
  Chan<std::monostate> cancel_;
  Chan<std::monostate> walk_done_;
  std::once_flag cancelled_;
  std::unique_ptr<Timer> ticker_;

  std::jthread walking_;
  std::jthread collector_;
  std::unique_ptr<parallelHasher> hashers_;
};

}  // namespace

protocol::FileInfoType SymlinkType(TargetType t) {
  switch (t) {
    case TargetFile:
      return protocol::FileInfoTypeSymlinkFile;
    case TargetDirectory:
      return protocol::FileInfoTypeSymlinkDirectory;
    case TargetUnknown:
      return protocol::FileInfoTypeSymlinkUnknown;
  }
  Panic("unknown symlink TargetType");
}

bool SymlinkTypeEqual(TargetType t, const FileInfo& f) {
  switch (t) {
    case TargetFile:
      return f.Type == protocol::FileInfoTypeSymlinkFile;
    case TargetDirectory:
      return f.Type == protocol::FileInfoTypeSymlinkDirectory;
    case TargetUnknown:
      return true;
  }
  Panic("unknown symlink TargetType");
}

qm::Result<std::unique_ptr<Walker>> Walk(Config cfg) {
  l().Debugln("Walk", cfg.Dir, FormatList(cfg.Subs), cfg.BlockSize,
              cfg.Matcher ? "matcher" : "no matcher");
  if (cfg.BlockSize <= 0) Panicf("bug: block size %d", cfg.BlockSize);
  if (cfg.Hashers < 1) cfg.Hashers = 1;

  // The root itself must be a directory, not a link to one.
  struct stat st;
  if (::lstat(cfg.Dir.c_str(), &st) != 0) {
    return Unexpected(Error::PathError("lstat", cfg.Dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Unexpected(Error(cfg.Dir + ": not a directory"));
  auto root = fs::OpenRoot(cfg.Dir);
  if (!root) return Unexpected(root.error());
  l().Debugln("checkDir", cfg.Dir, Sprintf("%o", st.st_mode));

  auto w = std::make_unique<walker>(std::move(cfg), std::move(*root));
  w->Start();
  return std::unique_ptr<Walker>(std::move(w));
}

}  // namespace qm::scanner
