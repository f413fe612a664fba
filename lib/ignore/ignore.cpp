/*
 * Turns ignore-file text into an ordered list of compiled patterns and answers a path with the
 * flags of the first one that matches. Load and Parse feed a line reader to the parser, which
 * expands each line into one or more patterns; an include recurses and appends to the same list,
 * so its patterns take the place of the include line. Only a parse that succeeds to the end
 * reaches Install, which swaps the list in under the mutex that Match, the getters and the cleaner
 * thread also take.
 */
#include "ignore/ignore.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <optional>
#include <set>

#include "fs/root.h"
#include "osutil/osutil.h"
#include "util/format.h"

namespace qm::ignore {

namespace {

// A line with its line end may be at most this long.
constexpr size_t kMaxLine = 65536;

// Includes are parsed by recursion, and included files may be synchronised ones that a peer
// can chain as long as it likes: past this depth the include fails instead of the stack.
constexpr int kMaxIncludeDepth = 64;

// A line ignores what it matches unless a "!" prefix clears this bit.
constexpr uint8_t kDefaultResult = Result::kIgnored;

// Supplies up to n bytes into buf; 0 at the end of the input.
using ReadFn = std::function<qm::Result<size_t>(char* buf, size_t n)>;

class LineReader {
 public:
  explicit LineReader(ReadFn read) : read_(std::move(read)) {}

  // Next line without its LF (and a CR before it); false at the end of input.
  qm::Result<bool> Next(std::string& line) {
    line.clear();
    for (;;) {
      if (pos_ == len_) {
        // A last line without LF is still delivered: "a\nb" yields "a", then "b", and the
        // following call returns false because line was cleared on entry.
        if (eof_) return !line.empty();
        auto n = read_(buf_.data(), buf_.size());
        if (!n) return Unexpected(n.error());
        pos_ = 0;
        len_ = *n;
        if (len_ == 0) {
          eof_ = true;
          return !line.empty();
        }
      }
      const char* start = buf_.data() + pos_;
      const void* nl = memchr(start, '\n', len_ - pos_);
      size_t take = nl ? static_cast<const char*>(nl) - start : len_ - pos_;
      // Tested before appending, so line never grows past the limit however long the input runs.
      // The LF counts: 65535 characters plus LF pass, 65536 plus LF do not.
      if (line.size() + take + (nl ? 1 : 0) > kMaxLine) {
        return Unexpected(Errorf("line %d longer than %d bytes", lineno_ + 1, kMaxLine));
      }
      line.append(start, take);
      pos_ += take;
      if (nl) {
        pos_++;
        lineno_++;
        // Done on the assembled line, so a CR and LF split across two reads are still removed
        // together.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
    }
  }

 private:
  ReadFn read_;
  std::vector<char> buf_ = std::vector<char>(32768);  // on the heap: includes nest
  size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  int lineno_ = 0;
};


std::string DirOf(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return osutil::Clean(p.substr(0, slash));
}

// The name of path beneath root (both clean), or nothing when path is not beneath it.
std::optional<std::string> RelativeTo(const std::string& root, const std::string& path) {
  // "." has no prefix to strip, so the paths that leave it are recognised by form. A name such as
  // "..x" is still beneath it.
  if (root == ".") {
    if (path == "." || path == ".." || path.starts_with("../") || path.starts_with("/")) {
      return std::nullopt;
    }
    return path;
  }
  // The closing slash keeps siblings out: with root "/a/b", "/a/bc/x" is refused while "/a/b/x"
  // gives "x".
  std::string prefix = root == "/" ? "/" : root + "/";
  if (!path.starts_with(prefix) || path.size() == prefix.size()) return std::nullopt;
  return path.substr(prefix.size());
}

// One parse: the folder root that includes must stay beneath, and every file read so far.
struct ParseState {
  std::string root;
  std::optional<fs::Root> root_dir;  // opened on the first include
  // Names are never removed, so a second include of a file fails even when the first has already
  // finished, not just when includes form a cycle.
  std::set<std::string> seen;
  int depth = 0;  // includes being parsed
};

Error ParseIgnoreFile(LineReader& in, const std::string& name, ParseState& st,
                      std::vector<Pattern>& out);

Error LoadIgnoreFile(const std::string& path, ParseState& st, std::vector<Pattern>& out) {
  if (st.seen.contains(path)) return Errorf("Multiple include of ignore file %q", path);
  if (st.depth >= kMaxIncludeDepth)
    return Errorf("includes nested deeper than %d", kMaxIncludeDepth);
  // Recorded before the file is parsed, so a file that includes itself, directly or through
  // others, meets the test above.
  st.seen.insert(path);
  auto rel = RelativeTo(st.root, path);
  if (!rel) return Errorf("%s is outside the folder", Quote(path));
  if (!st.root_dir) {
    auto r = fs::OpenRoot(st.root);
    if (!r) return r.error();
    st.root_dir.emplace(std::move(*r));
  }
  auto f = st.root_dir->Open(*rel);
  if (!f) return f.error();
  fs::File file = std::move(*f);
  LineReader reader([&file](char* buf, size_t n) -> qm::Result<size_t> {
    return file.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), n));
  });
  // Lowered again on failure too, as the error is held until after the decrement.
  st.depth++;
  Error err = ParseIgnoreFile(reader, path, st, out);
  st.depth--;
  return err;
}

Error AddPattern(std::string line, const std::string& name, ParseState& st,
                 std::vector<Pattern>& out) {
  // Prefixes may come in any order but each counts once; a repeat ends the loop and stays in the
  // glob, so "!!a" negates the pattern "!a".
  uint8_t flags = kDefaultResult;
  bool seen_not = false, seen_fold = false, seen_del = false;
  for (;;) {
    if (!seen_not && line.starts_with("!")) {
      seen_not = true;
      flags &= ~Result::kIgnored;
      line.erase(0, 1);
    } else if (!seen_fold && line.starts_with("(?i)")) {
      seen_fold = true;
      flags |= Result::kFoldCase;
      line.erase(0, 4);
    } else if (!seen_del && line.starts_with("(?d)")) {
      seen_del = true;
      flags |= Result::kDeletable;
      line.erase(0, 4);
    } else {
      break;
    }
  }
  // Folding the line here, before it is compiled, is half of the case-insensitive comparison;
  // Match folds the path with the same function.
  if (flags & Result::kFoldCase) line = FoldCase(line);

  auto add = [&](std::string text, std::string_view glob) -> Error {
    auto g = Glob::Compile(glob);
    if (!g) return Errorf("invalid pattern %q in ignore file (%v)", text, g.error());
    out.push_back({std::move(text), std::move(*g), Result(flags)});
    return {};
  };

  if (line.starts_with("/")) {
    std::string glob = line.substr(1);
    return add(line, glob);
  }
  if (line.starts_with("**/")) {
    if (Error err = add(line, line)) return err;
    std::string rest = line.substr(3);
    return add(rest, rest);
  }
  if (line.starts_with("#include ")) {
    std::string inc = line.substr(9);
    // Resolved against the including file's directory: "../y" in "/r/sub/x" becomes "/r/y".
    // Cleaning makes different spellings of one path equal in seen.
    std::string path = osutil::Clean(DirOf(name) + "/" + inc);
    if (Error err = LoadIgnoreFile(path, st, out)) return Errorf("include of %q: %v", inc, err);
    return {};
  }
  if (Error err = add(line, line)) return err;
  std::string deep = "**/" + line;
  return add(deep, deep);
}

Error ParseIgnoreFile(LineReader& in, const std::string& name, ParseState& st,
                      std::vector<Pattern>& out) {
  std::string raw;
  for (;;) {
    auto more = in.Next(raw);
    if (!more) return Wrap(Sprintf("reading %s", Quote(name)), more.error());
    if (!*more) return {};
    std::string line(TrimSpace(raw));
    if (line.empty() || line.starts_with("//")) continue;

    Error err;
    if (line.starts_with("#")) {
      err = AddPattern(line, name, st, out);
    } else if (line.ends_with("/**")) {
      err = AddPattern(line, name, st, out);
    } else if (line.ends_with("/")) {
      err = AddPattern(line + "**", name, st, out);
    } else {
      err = AddPattern(line, name, st, out);
      if (!err) err = AddPattern(line + "/**", name, st, out);
    }
    if (err) return err;
  }
}

}  // namespace

std::string Pattern::String() const {
  std::string s = pattern;
  // Each prefix goes in front of the last, so "!" is added first to end up innermost:
  // "(?d)(?i)!x".
  if (!(result.bits() & Result::kIgnored)) s = "!" + s;
  if (result.bits() & Result::kFoldCase) s = "(?i)" + s;
  if (result.bits() & Result::kDeletable) s = "(?d)" + s;
  return s;
}

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + 32) : static_cast<char>(b);
      i++;
      continue;
    }
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      out += s[i];
      i++;
      continue;
    }
    utf8proc_uint8_t enc[4];
    // The lower-case form can have a different encoded length than the original, so input advances
    // by n and output grows by m.
    auto m = utf8proc_encode_char(utf8proc_tolower(cp), enc);
    out.append(reinterpret_cast<const char*>(enc), m);
    i += n;
  }
  return out;
}

std::string HashPatterns(const std::vector<Pattern>& patterns) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (const Pattern& p : patterns) {
    std::string line = p.String();
    // The separator keeps lists such as "ab", "c" and "a", "bc" apart. Order affects the digest
    // too, as it must when the first match wins.
    line += '\n';
    EVP_DigestUpdate(ctx, line.data(), line.size());
  }
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  return HexEncode(std::span<const uint8_t>(digest, len));
}

bool Cache::Get(const std::string& path, Clock::time_point now, Result& out) {
  auto it = entries_.find(path);
  if (it == entries_.end()) return false;
  // A hit renews the entry, so Clean measures age from last use and not from insertion. The class
  // has no lock of its own; Matcher calls it with mut_ held.
  it->second.access = now;
  out = it->second.result;
  return true;
}

void Cache::Set(const std::string& path, Result r, Clock::time_point now) {
  entries_[path] = {r, now};
}

void Cache::Clean(Clock::time_point now, Clock::duration max_age) {
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.access > max_age; });
}

Matcher::Matcher(bool with_cache)
    : Matcher(
          with_cache, [] { return Clock::now(); }, std::chrono::hours(1)) {}

Matcher::Matcher(bool with_cache, std::function<Clock::time_point()> now,
                 Clock::duration clean_every)
    : with_cache_(with_cache), now_(std::move(now)), mut_(sync::NewMutex()) {
  // Without a cache there is nothing to expire and no thread is started.
  if (with_cache_) {
    cleaner_ = std::jthread(
        [this, clean_every](std::stop_token stop) { CleanLoop(std::move(stop), clean_every); });
  }
}

// Joins the cleaner before any member it uses is destroyed.
Matcher::~Matcher() { Stop(); }

void Matcher::Stop() {
  // Serialises concurrent callers so that one joins; a later call finds the thread no longer
  // joinable and returns.
  std::lock_guard lk(stop_mut_);
  if (cleaner_.joinable()) {
    cleaner_.request_stop();
    cleaner_.join();
  }
}

void Matcher::CleanLoop(std::stop_token stop, Clock::duration every) {
  std::unique_lock lk(wake_mut_);
  while (!stop.stop_requested()) {
    // The predicate is constantly false, so the wait ends by timeout or stop request and returns
    // false for both; the second test tells them apart.
    if (wake_.wait_for(lk, stop, every, [] { return false; }) || stop.stop_requested()) break;
    std::lock_guard g(*mut_);
    if (matches_) matches_->Clean(now_(), kCacheMaxAge);
  }
}

Error Matcher::Load(const std::string& path) {
  // The file lives in the folder, where a peer may put a link: never read through one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    Error err = Error::PathError("open", path, errno);
    // No file is a valid state (no patterns); a file we cannot read is not, and must not
    // unignore everything it would have covered.
    if (IsNotExist(err)) Install({});
    return err;
  }
  fs::File file(fd, path);
  LineReader reader([&file](char* buf, size_t n) -> qm::Result<size_t> {
    return file.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), n));
  });
  std::string name = osutil::Clean(path);
  // The file's own directory becomes the root for includes, and its name starts out in seen so
  // that no include can read it again.
  ParseState st{DirOf(name), std::nullopt, {name}};
  std::vector<Pattern> patterns;
  if (Error err = ParseIgnoreFile(reader, name, st, patterns)) return err;
  Install(std::move(patterns));
  return {};
}

Error Matcher::Parse(std::istream& in, const std::string& name) {
  LineReader reader([&in](char* buf, size_t n) -> qm::Result<size_t> {
    // A short read at the end sets the stream's fail bit, which is no error here: gcount reports
    // what arrived, and zero ends the input.
    in.read(buf, static_cast<std::streamsize>(n));
    if (in.bad()) return Unexpected(Error("read error"));
    return static_cast<size_t>(in.gcount());
  });
  std::string clean = osutil::Clean(name);
  ParseState st{DirOf(clean), std::nullopt, {clean}};
  std::vector<Pattern> patterns;
  if (Error err = ParseIgnoreFile(reader, clean, st, patterns)) return err;
  Install(std::move(patterns));
  return {};
}

void Matcher::Install(std::vector<Pattern> patterns) {
  std::string hash = HashPatterns(patterns);
  std::lock_guard lk(*mut_);
  // Set even when the hash is unchanged. The first install always passes the test below, because
  // cur_hash_ starts empty and a digest never is.
  loaded_ = true;
  if (hash == cur_hash_) return;  // same patterns: the cached results stay valid
  cur_hash_ = std::move(hash);
  patterns_ = std::move(patterns);
  // Old answers came from the old patterns, so the cache is replaced together with them under one
  // lock.
  if (with_cache_) matches_ = std::make_unique<Cache>();
}

Result Matcher::Match(std::string_view path) {
  std::lock_guard lk(*mut_);
  if (patterns_.empty()) return Result();
  std::string key;
  if (matches_) {
    key.assign(path);
    Result cached;
    if (matches_->Get(key, now_(), cached)) return cached;
  }
  // Folded at most once per call, and only if a case-insensitive pattern is reached.
  std::optional<std::string> folded;
  Result res;
  for (const Pattern& p : patterns_) {
    bool hit;
    if (p.result.IsCaseFolded()) {
      if (!folded) folded = FoldCase(path);
      hit = p.match.Match(*folded);
    } else {
      hit = p.match.Match(path);
    }
    if (hit) {
      res = p.result;
      // The first hit decides, so exceptions must come first: "!a.txt" before "*.txt" leaves a.txt
      // unignored, while the reverse order ignores it.
      break;
    }
  }
  // Misses are stored as well, as an empty result, which spares unmatched paths the full scan next
  // time.
  if (matches_) matches_->Set(key, res, now_());
  return res;
}

std::vector<std::string> Matcher::Patterns() {
  std::lock_guard lk(*mut_);
  std::vector<std::string> out;
  out.reserve(patterns_.size());
  // Lists the expanded patterns, not the file's lines, so one line can appear as up to four
  // entries.
  for (const Pattern& p : patterns_) out.push_back(p.String());
  return out;
}

std::string Matcher::Hash() {
  std::lock_guard lk(*mut_);
  return cur_hash_;
}

bool Matcher::Loaded() {
  std::lock_guard lk(*mut_);
  return loaded_;
}

}  // namespace qm::ignore
