/*
 * Handles path text, file changes, globbing and syncing for ordinary paths. Clean works on the
 * text alone, and Dir and Join rest on it; renames and copies use Dir to find the directory whose
 * mode WritableDir may have to change. A glob runs from Glob through GlobInto and GlobDir to
 * Match, which cuts the pattern with ScanChunk and tests each piece with MatchChunk. The rename
 * lock and the PATHEXT set are shared between calls.
 */
#include "osutil/osutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>

#include "fs/root.h"
#include "util/format.h"
#include "util/unique_fd.h"

namespace qm::osutil {

const Error ErrNoHome("No home directory found - set $HOME (or the platform equivalent).");
const Error ErrBadPattern("syntax error in pattern");

// ---- paths ----

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  // The kept elements are views into path and are joined only at the end. "a/../../b" pushes "a",
  // pops it, keeps the second ".." because nothing is left to pop, and gives "../b".
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
      // skip
    } else if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        // A rooted path drops a ".." that would climb above "/", so "/../a" becomes "/a".
        out.push_back(elem);
      }
    } else {
      out.push_back(elem);
    }
    i = j + 1;
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += '/';
    result += out[k];
  }
  if (result.empty()) return ".";
  return result;
}

std::string Dir(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return ".";
  // The slash stays in the part given to Clean, so "/x" yields "/" and not an empty string. A
  // trailing slash makes the whole path the directory: "a/b/" gives "a/b".
  return Clean(path.substr(0, pos + 1));
}

std::string Join(std::string_view a, std::string_view b) {
  // Two empty parts give an empty string, where Clean alone would give ".".
  if (a.empty()) return b.empty() ? std::string() : Clean(b);
  if (b.empty()) return Clean(a);
  return Clean(std::string(a) + "/" + std::string(b));
}

namespace {
// Trailing slashes are dropped first, so "a/b/" gives "b", while "/" stays "/".
std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(pos + 1));
}
}  // namespace

// ---- name forms ----

std::string NormalizedFilename(std::string_view path) {
  if (path.empty()) return std::string();
  utf8proc_uint8_t* out = nullptr;
  // Composes the text, so that "e" followed by a combining acute accent becomes the single
  // character. The library allocates out with malloc, hence the std::free once the bytes are
  // copied.
  utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(path.data()),
                   static_cast<utf8proc_ssize_t>(path.size()), &out,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(path);
  std::string result(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return result;
}

std::string NativeFilename(std::string_view name) { return std::string(name); }

Result<fs::FileInfo> Lstat(std::string_view path) {
  std::string p(path);
  // c_str() would end at an embedded NUL, and the call would then look at a different, shorter
  // path.
  if (p.find('\0') != std::string::npos) {
    return Unexpected(Error::PathError("lstat", Quote(p), EINVAL));
  }
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return Unexpected(Error::PathError("lstat", p, errno));
  return fs::FileInfo(Base(p), st);
}

// ---- renames and copies ----

namespace {

// Gives dir the owner-write bit for the life of the object and puts the exact old mode back.
class WritableDir {
 public:
  explicit WritableDir(const std::string& dir) : dir_(dir) {
    struct stat st;
    if (::stat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0200) == 0) {
      old_ = st.st_mode & 07777;
      changed_ = ::chmod(dir_.c_str(), old_ | 0200) == 0;
    }
  }
  ~WritableDir() {
    if (changed_) (void)::chmod(dir_.c_str(), old_);
  }
  WritableDir(const WritableDir&) = delete;
  WritableDir& operator=(const WritableDir&) = delete;

 private:
  std::string dir_;
  mode_t old_ = 0;
  bool changed_ = false;
};

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// True when the entry at b is the file that a names. b is not followed: a link at b that
// points at a is an entry of its own, which a copy replaces.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  // Inode numbers are unique only within one device, so both fields must agree. If either path
  // cannot be examined the answer is false.
  return ::stat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

Error RenameError(const std::string& from, const std::string& to, int err) {
  return Error::PathError("rename", from + " " + to, err);
}

}  // namespace

Error TryRename(std::string_view from_v, std::string_view to_v) {
  const std::string from(from_v), to(to_v);
  if (HasNul(from) || HasNul(to)) return RenameError(Quote(from), Quote(to), EINVAL);
  // The lock is declared before writable and so is released after it: the old directory mode is
  // back before another holder of the lock can start.
  sync::MutexLock lock(fs::RenameLock());
  WritableDir writable(Dir(to));
  // One rename replaces a file at to; there is no moment without a target.
  if (::rename(from.c_str(), to.c_str()) == 0) return Error();
  // Saved at once, since the calls below overwrite errno. If the target is not an empty directory,
  // this first error is the one reported.
  int err = errno;
  if (err == EISDIR || err == ENOTEMPTY || err == EEXIST) {
    struct stat st;
    // rmdir refuses a directory with entries, so only an empty one is ever removed. Moving a file
    // onto an empty directory fails with EISDIR, removes the directory, and succeeds on the second
    // rename.
    if (::lstat(to.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::rmdir(to.c_str()) == 0) {
      if (::rename(from.c_str(), to.c_str()) == 0) return Error();
      err = errno;
    }
  }
  return RenameError(from, to, err);
}

Error Rename(std::string_view from, std::string_view to) { return TryRename(from, to); }

Error Copy(std::string_view from_v, std::string_view to_v) {
  const std::string from(from_v), to(to_v);
  if (HasNul(from) || HasNul(to)) return Error::PathError("copy", Quote(from), EINVAL);
  WritableDir writable(Dir(to));
  // The same file under two names: copying would truncate the source.
  if (SameFile(from, to)) return Error();
  // Removing the old entry first makes the copy a new file. Opening it with O_TRUNC instead would
  // write through a symbolic link or change the other hard links of the old file.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) {
    if (errno != EISDIR || ::rmdir(to.c_str()) != 0) return Error::PathError("remove", to, errno);
  }
  util::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return Error::PathError("open", from, errno);
  // The new file's mode is 0666 less the umask; the mode of from is not carried over.
  util::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!out) return Error::PathError("open", to, errno);
  Error err;
  char buf[65536];
  while (!err) {
    ssize_t n = ::read(in.Get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = Error::PathError("read", from, errno);
      break;
    }
    if (n == 0) break;
    ssize_t done = 0;
    // write may take fewer bytes than asked, so done marks where to go on. An error leaves this
    // loop with err set, which also ends the outer one.
    while (done < n) {
      ssize_t w = ::write(out.Get(), buf + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        err = Error::PathError("write", to, errno);
        break;
      }
      done += w;
    }
  }
  in.Reset();
  // Some file systems report a failed write only at close, so the result counts, but an earlier
  // error takes precedence.
  if (out.Close() != 0 && !err) err = Error::PathError("close", to, errno);
  return err;
}

Error InWritableDir(const std::function<Error(std::string_view)>& fn, std::string_view path_v) {
  const std::string path(path_v);
  const std::string dir = Dir(path);
  struct stat st;
  // Unlike WritableDir, this treats a parent that is missing or no directory as an error, and fn
  // is not run.
  if (::stat(dir.c_str(), &st) != 0) return Error::PathError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("Not a directory: %s", path);
  if ((st.st_mode & 0200) == 0) {
    const mode_t old = st.st_mode & 07777;
    // If chmod fails, fn still runs below with the directory as it is, and its own error tells the
    // outcome.
    if (::chmod(dir.c_str(), old | 0200) == 0) {
      Error result = fn(path);
      (void)::chmod(dir.c_str(), old);
      return result;
    }
  }
  return fn(path);
}

Error MkdirAll(std::string_view path_v, uint32_t mode) {
  std::string path(path_v);
  if (HasNul(path)) return Error::PathError("mkdir", Quote(path), EINVAL);
  struct stat st;
  // stat follows links, so a link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::PathError("mkdir", path, ENOTDIR);
  }
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  size_t j = end;
  while (j > 0 && path[j - 1] != '/') --j;
  // Here j is just past the slash before the last element. "a/b/c" has j = 4 and recurses on
  // "a/b", then on "a"; "a" (j = 0) and "/a" (j = 1) have no parent to create, which ends the
  // recursion.
  if (j > 1) {
    if (Error err = MkdirAll(std::string_view(path).substr(0, j - 1), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    // Another task may have created the directory since the stat above, which counts as success. e
    // keeps the mkdir error, because lstat may change errno.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return Error::PathError("mkdir", path, e);
  }
  return Error();
}

// ---- globbing ----

namespace {

// Decodes one UTF-8 character; an invalid byte counts as one character of its own.
char32_t DecodeRune(std::string_view s, size_t* width) {
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(s.size()), &cp);
  if (n <= 0) {
    *width = 1;
    return 0xFFFD;
  }
  *width = static_cast<size_t>(n);
  return static_cast<char32_t>(cp);
}

// Splits off the next run of stars and the chunk up to the next star outside a class.
void ScanChunk(std::string_view& pattern, bool* star, std::string_view* chunk) {
  *star = false;
  while (!pattern.empty() && pattern.front() == '*') {
    pattern.remove_prefix(1);
    *star = true;
  }
  bool in_range = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '[') {
      in_range = true;
    } else if (c == ']') {
      in_range = false;
    } else if (c == '*' && !in_range) {
      break;
    }
  }
  *chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

// One class bound; ErrBadPattern at the end of the chunk or at "-" / "]".
Result<char32_t> ClassChar(std::string_view& chunk) {
  if (chunk.empty() || chunk.front() == '-' || chunk.front() == ']') {
    return Unexpected(ErrBadPattern);
  }
  size_t w;
  char32_t r = DecodeRune(chunk, &w);
  chunk.remove_prefix(w);
  // A bound can never end a chunk, as at least "]" must follow. On success the caller may
  // therefore read chunk.front() without a test.
  if (chunk.empty()) return Unexpected(ErrBadPattern);
  return r;
}

// Matches chunk against the start of s; the rest of s when it matched.
Result<std::optional<std::string_view>> MatchChunk(std::string_view chunk, std::string_view s) {
  // Once failed is set, s is no longer touched, but the chunk is still parsed to its end so that a
  // malformed class is reported even when the text already differs.
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk.front()) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          size_t w;
          r = DecodeRune(s, &w);
          s.remove_prefix(w);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk.front() == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        while (true) {
          // "]" closes the class only after at least one range; straight after "[" or "[^" it goes
          // to ClassChar and is a bad pattern.
          if (!chunk.empty() && chunk.front() == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = ClassChar(chunk);
          if (!lo) return Unexpected(lo.error());
          char32_t hi = *lo;
          if (chunk.front() == '-') {
            chunk.remove_prefix(1);
            auto h = ClassChar(chunk);
            if (!h) return Unexpected(h.error());
            hi = *h;
          }
          // A single character is a range with equal ends. For "[a-cx]" the ranges are a to c and
          // x to x, so "b" matches in the first.
          if (*lo <= r && r <= hi) match = true;
          ++nrange;
        }
        // The class fails when a plain one found no match, or a negated one found one.
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s.front() == '/') failed = true;
          size_t w;
          DecodeRune(s, &w);
          s.remove_prefix(w);
        }
        chunk.remove_prefix(1);
        break;
      default:
        if (!failed) {
          // Literals are compared byte by byte, which suffices for multi-byte characters because
          // every byte must agree.
          if (chunk.front() != s.front()) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return std::optional<std::string_view>();
  return std::optional<std::string_view>(s);
}

bool HasMeta(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// The names of dir matching pattern, in byte order; failures add nothing.
Error GlobDir(const std::string& dir, std::string_view pattern, std::vector<std::string>& out) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Error();
  std::vector<std::string> names;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n(ent->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // readdir promises no order, so the names are sorted to give a repeatable result.
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    auto m = Match(pattern, n);
    if (!m) return m.error();
    // Join also cleans, so a match in "." comes back as "a" and not "./a".
    if (*m) out.push_back(Join(dir, n));
  }
  return Error();
}

Error GlobInto(std::string_view pattern, std::vector<std::string>& out) {
  if (!HasMeta(pattern)) {
    struct stat st;
    // lstat lets a dangling link count as existing, and the pattern is returned as written, not
    // cleaned.
    if (::lstat(std::string(pattern).c_str(), &st) == 0) out.emplace_back(pattern);
    return Error();
  }
  // Without cleaning, a trailing slash would leave an empty last element.
  std::string cleaned = Clean(pattern);
  std::string dir, file;
  auto pos = cleaned.rfind('/');
  if (pos == std::string::npos) {
    dir = ".";
    file = cleaned;
  } else {
    dir = pos == 0 ? "/" : cleaned.substr(0, pos);
    file = cleaned.substr(pos + 1);
  }
  if (!HasMeta(dir)) return GlobDir(dir, file, out);
  std::vector<std::string> dirs;
  if (Error err = GlobInto(dir, dirs)) return err;
  for (const auto& d : dirs) {
    if (Error err = GlobDir(d, file, out)) return err;
  }
  return Error();
}

}  // namespace

// Works through the pattern one star and chunk at a time, shortening name as it goes. For "*.txt"
// and "a.txt", the chunk ".txt" fails at the start, matches after skipping "a", and leaves both
// pattern and name empty, so the result is true.
Result<bool> Match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    ScanChunk(pattern, &star, &chunk);
    if (star && chunk.empty()) return name.find('/') == std::string_view::npos;
    auto t = MatchChunk(chunk, name);
    if (!t) return Unexpected(t.error());
    // The last chunk must use up the name. With "*a" and "aba" the first "a" leaves "ba" and is
    // not accepted, so the star search below goes on to the final "a".
    if (t->has_value() && (t->value().empty() || !pattern.empty())) {
      name = t->value();
      continue;
    }
    bool advanced = false;
    if (star) {
      // The star takes i + 1 bytes and stops at "/", which it may not cross. The earliest fit is
      // enough for a chunk with another star after it, since that star can take up the rest.
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto t2 = MatchChunk(chunk, name.substr(i + 1));
        if (!t2) return Unexpected(t2.error());
        if (t2->has_value()) {
          if (pattern.empty() && !t2->value().empty()) continue;
          name = t2->value();
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // No match; still report a malformed remainder of the pattern.
    while (!pattern.empty()) {
      ScanChunk(pattern, &star, &chunk);
      auto t3 = MatchChunk(chunk, "");
      if (!t3) return Unexpected(t3.error());
    }
    return false;
  }
  // Reached once the pattern is used up, so an empty pattern matches only an empty name.
  return name.empty();
}

Result<std::vector<std::string>> Glob(std::string_view pattern) {
  // A malformed pattern is an error even where nothing would be compared with it.
  if (auto m = Match(pattern, ""); !m) return Unexpected(m.error());
  std::vector<std::string> out;
  if (Error err = GlobInto(pattern, out)) return Unexpected(err);
  return out;
}

std::string GlobEscape(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // A lone "]" is ordinary outside a class and needs no brackets.
    if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// ---- home, hiding, roots, executables ----

namespace {
Result<std::string> HomeDir() {
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd pw;
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && *result->pw_dir != '\0') {
    // pw_dir points into buf, so the text must be copied before the function returns.
    return std::string(result->pw_dir);
  }
  return Unexpected(ErrNoHome);
}
}  // namespace

Result<std::string> ExpandTilde(std::string_view path) {
  // "~name" is not expanded. With home "/h", "~/a" gives "/h/a".
  if (path == "~" || path.starts_with("~/")) {
    auto home = HomeDir();
    if (!home) return Unexpected(home.error());
    if (path == "~") return *home;
    return Join(*home, path.substr(2));
  }
  return std::string(path);
}

Error HideFile(std::string_view) { return Error(); }

void HideConsole() {}

Result<std::vector<std::string>> GetFilesystemRoots() { return std::vector<std::string>{"/"}; }

bool IsWindowsExecutable(std::string_view path) {
  // Built on the first call; with PATHEXT unset it stays empty and the answer is always false.
  // Entries keep their dot, so ".EXE;.BAT" gives ".exe" and ".bat", and "Setup.EXE" matches by
  // ".exe".
  static const std::set<std::string> exts = [] {
    std::set<std::string> s;
    if (const char* pathext = std::getenv("PATHEXT")) {
      for (const auto& e : Split(pathext, ";")) {
        if (!e.empty()) s.insert(ToLower(e));
      }
    }
    return s;
  }();
  std::string base = Base(path);
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return false;
  return exts.count(ToLower(base.substr(dot))) > 0;
}

// ---- sync ----

Error SyncFile(std::string_view path) {
  std::string p(path);
  util::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error::PathError("open", p, errno);
  if (::fsync(fd.Get()) != 0) return Error::PathError("sync", p, errno);
  return Error();
}

Error SyncDir(std::string_view path) {
  std::string p(path);
  // O_DIRECTORY makes the open fail for anything but a directory, so a file is not synced by
  // mistake.
  util::UniqueFd fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Error::PathError("open", p, errno);
  if (::fsync(fd.Get()) != 0) return Error::PathError("sync", p, errno);
  return Error();
}

}  // namespace qm::osutil
