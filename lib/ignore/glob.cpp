#include "ignore/glob.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <variant>

#include "util/format.h"
#include "util/utils.h"

namespace qm::ignore {

namespace {

constexpr char32_t kInvalidBase = 0x110000;

// Braces nest by recursion; a line of nothing but "{" must fail to compile, not overflow the
// stack.
constexpr int kMaxBraceDepth = 64;

// Matching costs up to the path length times the live states of the automaton, which each
// wildcard and alternative can add to; past this a line is refused rather than let one ignore
// line slow every scan by orders of magnitude.
constexpr int kMaxWildcards = 1000;

// Invalid input bytes travel as kInvalidBase + byte and go back out as that byte.
void AppendChar(std::string& out, char32_t c) {
  if (c >= kInvalidBase) {
    out += static_cast<char>(c - kInvalidBase);
  } else {
    AppendUTF8(out, c);
  }
}

}  // namespace

// The code point at s[i], advancing i; see DecodeUTF8 for invalid bytes.
static char32_t NextCodePoint(std::string_view s, size_t& i) {
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    i++;
    return b0;
  }
  {
    int len = 0;
    char32_t c = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, c = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, c = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, c = b0 & 0x07, min = 0x10000;
    }
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; k++) {
      auto b = static_cast<uint8_t>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (b & 0x3F);
    }
    if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
    if (!ok) {
      i++;
      return kInvalidBase + b0;
    }
    i += len;
    return c;
  }
}

std::u32string DecodeUTF8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) out += NextCodePoint(s, i);
  return out;
}

// The syntax tree of one pattern, emitted afterwards as an automaton.
struct Node;
using Seq = std::vector<Node>;
struct Node {
  enum Kind { kChar, kAny, kStar, kSuperStar, kClass, kAlt };
  Node(Kind k, char32_t ch = 0) : kind(k), c(ch) {}
  Kind kind;
  char32_t c = 0;
  int cls = 0;
  std::vector<Seq> alts;
};

// A line without braces is a plain sequence of items (characters, "?", classes, stars). Bit i
// of the state says "items before i are matched"; a character moves every set bit whose item
// accepts it one place on, and keeps every set bit whose item is a star accepting it. A star
// may match nothing, so a set bit before a star also sets the bit after it (runs of stars are
// merged, so one such pass is enough). That is a handful of word operations per character for
// every such line.
struct Glob::Bits {
  // Lines with more items than this use the deterministic automaton instead (a path that long
  // is rare, and the tables below grow with the items).
  static constexpr size_t kMaxItems = 4096;

  size_t words = 0;   // per mask
  size_t accept = 0;  // the bit of "everything matched"
  std::vector<uint64_t> star;
  std::vector<uint64_t> step;  // per ASCII character: its consume mask, then its loop mask
  std::vector<uint64_t> wide_step, wide_loop;  // for any other character, before the list below
  // Items that may accept a character outside ASCII beyond "?": (bit, char or -1 - class).
  std::vector<std::pair<uint32_t, int64_t>> wide_items;

  const uint64_t* Consume(char32_t c) const { return &step[(2 * c) * words]; }
  const uint64_t* Loop(char32_t c) const { return &step[(2 * c + 1) * words]; }
};

namespace {

void SetBit(uint64_t* m, size_t bit) { m[bit / 64] |= uint64_t{1} << (bit % 64); }

}  // namespace

class Glob::Compiler {
 public:
  Compiler(std::u32string_view p, Glob& g) : p_(p), g_(g) {}

  Error Compile() {
    Seq top;
    if (Error err = ParseSeq(top, 0)) return err;
    for (const Node& n : top) Emit(n);
    g_.prog_.push_back({kMatch});
    BuildBits(top);

    // The longest run of plain characters outside braces is a cheap first test.
    std::string run;
    bool all_plain = true;
    auto flush = [&] {
      if (run.size() > g_.required_.size()) g_.required_ = run;
      run.clear();
    };
    for (const Node& n : top) {
      if (n.kind == Node::kChar) {
        AppendChar(run, n.c);
      } else {
        all_plain = false;
        flush();
      }
    }
    flush();
    g_.literal_ = all_plain;
    size_t lead = 0;
    while (lead < top.size() && top[lead].kind == Node::kChar)
      AppendChar(g_.prefix_, top[lead++].c);
    if (!all_plain) {
      size_t tail = top.size();
      while (tail > lead && top[tail - 1].kind == Node::kChar) tail--;
      for (size_t i = tail; i < top.size(); i++) AppendChar(g_.suffix_, top[i].c);
    }
    return {};
  }

 private:
  // Parses until the end of input or, inside braces (depth > 0), an unescaped "," or "}".
  Error ParseSeq(Seq& seq, int depth) {
    while (pos_ < p_.size()) {
      char32_t c = p_[pos_];
      if (depth > 0 && (c == ',' || c == '}')) return {};
      pos_++;
      switch (c) {
        case '\\':
          if (pos_ == p_.size()) return Error("trailing escape character");
          seq.push_back({Node::kChar, p_[pos_++]});
          break;
        case '?':
          if (Error err = CountWildcard()) return err;
          seq.push_back({Node::kAny});
          break;
        case '*': {
          bool super = pos_ < p_.size() && p_[pos_] == '*';
          if (super) pos_++;
          // A run of stars matches what its widest member does: "***" is "**", "**" "*" is
          // "**", so the automaton keeps one loop for the whole run.
          if (!seq.empty() &&
              (seq.back().kind == Node::kStar || seq.back().kind == Node::kSuperStar)) {
            if (super) seq.back().kind = Node::kSuperStar;
            break;
          }
          if (Error err = CountWildcard()) return err;
          seq.push_back({super ? Node::kSuperStar : Node::kStar});
          break;
        }
        case '[': {
          Node n{Node::kClass};
          if (Error err = CountWildcard()) return err;
          if (Error err = ParseClass(n.cls)) return err;
          seq.push_back(std::move(n));
          break;
        }
        case '{': {
          if (depth >= kMaxBraceDepth)
            return Errorf("braces nested deeper than %d", kMaxBraceDepth);
          Node n{Node::kAlt};
          for (;;) {
            if (Error err = CountWildcard()) return err;
            Seq alt;
            if (Error err = ParseSeq(alt, depth + 1)) return err;
            n.alts.push_back(std::move(alt));
            if (pos_ == p_.size()) return Error("unclosed brace");
            if (p_[pos_++] == '}') break;
          }
          seq.push_back(std::move(n));
          break;
        }
        default:
          seq.push_back({Node::kChar, c});
      }
    }
    return {};
  }

  Error ParseClass(int& index) {
    Class cls;
    if (pos_ < p_.size() && p_[pos_] == '!') {
      cls.negated = true;
      pos_++;
    }
    auto next = [&](char32_t& out) -> Error {
      if (pos_ == p_.size()) return Error("unclosed character class");
      out = p_[pos_++];
      if (out == '\\') {
        if (pos_ == p_.size()) return Error("unclosed character class");
        out = p_[pos_++];
      }
      return {};
    };
    for (;;) {
      if (pos_ == p_.size()) return Error("unclosed character class");
      if (p_[pos_] == ']') {
        pos_++;
        break;
      }
      char32_t lo = 0;
      if (Error err = next(lo)) return err;
      char32_t hi = lo;
      if (pos_ + 1 < p_.size() && p_[pos_] == '-' && p_[pos_ + 1] != ']') {
        pos_++;
        if (Error err = next(hi)) return err;
        if (hi < lo) {
          std::string text;
          AppendChar(text, lo);
          text += '-';
          AppendChar(text, hi);
          return Errorf("invalid character range %q", text);
        }
      }
      cls.ranges.emplace_back(lo, hi);
    }
    if (cls.ranges.empty()) return Error("empty character class");
    index = static_cast<int>(g_.classes_.size());
    g_.classes_.push_back(std::move(cls));
    return {};
  }

  void BuildBits(const Seq& top) {
    if (top.size() > Bits::kMaxItems) return;
    for (const Node& n : top) {
      if (n.kind == Node::kAlt) return;
    }
    auto b = std::make_shared<Bits>();
    const size_t items = top.size();
    b->accept = items;
    b->words = (items + 1 + 63) / 64;
    const size_t w = b->words;
    b->star.assign(w, 0);
    b->step.assign(2 * 128 * w, 0);
    b->wide_step.assign(w, 0);
    b->wide_loop.assign(w, 0);
    for (size_t i = 0; i < items; i++) {
      const Node& n = top[i];
      switch (n.kind) {
        case Node::kStar:
        case Node::kSuperStar:
          SetBit(b->star.data(), i);
          SetBit(b->wide_loop.data(), i);
          for (char32_t c = 0; c < 128; c++) {
            if (n.kind == Node::kSuperStar || c != '/') {
              SetBit(&b->step[(2 * c + 1) * w], i);
            }
          }
          break;
        case Node::kAny:
          SetBit(b->wide_step.data(), i);
          for (char32_t c = 0; c < 128; c++) {
            if (c != '/') SetBit(&b->step[2 * c * w], i);
          }
          break;
        case Node::kChar:
          if (n.c < 128) {
            SetBit(&b->step[2 * n.c * w], i);
          } else {
            b->wide_items.emplace_back(uint32_t(i), int64_t(n.c));
          }
          break;
        case Node::kClass:
          b->wide_items.emplace_back(uint32_t(i), -1 - int64_t(n.cls));
          for (char32_t c = 0; c < 128; c++) {
            if (c != '/' && g_.classes_[size_t(n.cls)].Has(c)) SetBit(&b->step[2 * c * w], i);
          }
          break;
        case Node::kAlt:
          break;
      }
    }
    g_.bits_ = std::move(b);
  }

  Error CountWildcard() {
    if (++wildcards_ > kMaxWildcards) {
      return Errorf("more than %d wildcards and alternatives", kMaxWildcards);
    }
    return {};
  }

  int Here() const { return static_cast<int>(g_.prog_.size()); }

  void Emit(const Node& n) {
    auto& prog = g_.prog_;
    switch (n.kind) {
      case Node::kChar:
        prog.push_back({Glob::kChar, n.c});
        break;
      case Node::kAny:
        prog.push_back({Glob::kAny});
        break;
      case Node::kClass:
        prog.push_back({Glob::kClass, 0, n.cls});
        break;
      case Node::kStar:
      case Node::kSuperStar: {
        int loop = Here();
        prog.push_back({kSplit, 0, loop + 1, loop + 3});
        prog.push_back({n.kind == Node::kStar ? Glob::kAny : Glob::kAnyChar});
        prog.push_back({kJmp, 0, loop});
        break;
      }
      case Node::kAlt: {
        std::vector<int> jumps;
        for (size_t i = 0; i < n.alts.size(); i++) {
          int split = -1;
          if (i + 1 < n.alts.size()) {
            split = Here();
            prog.push_back({kSplit, 0, split + 1, 0});
          }
          for (const Node& m : n.alts[i]) Emit(m);
          if (split >= 0) {
            jumps.push_back(Here());
            prog.push_back({kJmp});
            prog[split].y = Here();
          }
        }
        for (int j : jumps) prog[j].x = Here();
        break;
      }
    }
  }

  std::u32string_view p_;
  size_t pos_ = 0;
  int wildcards_ = 0;
  Glob& g_;
};

qm::Result<Glob> Glob::Compile(std::string_view pattern) {
  std::u32string p = DecodeUTF8(pattern);
  Glob g;
  g.dfa_ = std::make_shared<Dfa>();
  if (Error err = Compiler(p, g).Compile()) return Unexpected(err);
  return g;
}

bool Glob::Class::Has(char32_t c) const {
  bool in = false;
  for (const auto& [lo, hi] : ranges) {
    if (c >= lo && c <= hi) {
      in = true;
      break;
    }
  }
  return in != negated;
}

bool Glob::Match(std::string_view s) const {
  if (prog_.empty()) return s.empty();
  if (literal_) return s == required_;
  if (!s.starts_with(prefix_) || !s.ends_with(suffix_)) return false;
  if (required_.size() > prefix_.size() && required_.size() > suffix_.size() &&
      s.find(required_) == std::string_view::npos) {
    return false;
  }
  return Run(s);
}

// The deterministic automaton, built lazily from the program: each state is the set of
// program positions alive after some input, and each move is computed once, the first time a
// path needs it. A path then costs one table step per character, whatever the line, and a line
// that would need too many states (or a path that keeps making new ones) flushes the table and
// goes on from where it is, so memory stays bounded and every step stays linear in the
// program.
struct Glob::Dfa {
  static constexpr size_t kMaxStates = 2048;
  static constexpr size_t kMaxStoredPositions = size_t{1} << 18;

  struct State {
    std::vector<int> pcs;  // sorted: the consuming instructions alive, and kMatch
    bool match = false;
    std::array<int32_t, 128> ascii;  // next state by ASCII character, -1 while unknown
    std::unordered_map<char32_t, int32_t> other;
    State() { ascii.fill(-1); }
  };
  struct VecHash {
    size_t operator()(const std::vector<int>& v) const {
      uint64_t h = 1469598103934665603ull;
      for (int x : v) h = (h ^ static_cast<uint32_t>(x)) * 1099511628211ull;
      return static_cast<size_t>(h);
    }
  };

  std::mutex mu;
  std::deque<State> states;  // a deque: references stay valid as states are added
  std::unordered_map<std::vector<int>, int32_t, VecHash> index;
  size_t stored = 0;
  uint64_t epoch = 0;  // counts flushes
  int32_t start = -1;
  std::vector<uint64_t> mark;
  uint64_t gen = 0;
  std::vector<int> stack;

  void Clear() {
    epoch++;
    states.clear();
    index.clear();
    stored = 0;
    start = -1;
  }

  // Adds the closure of pc (following jumps and splits) to out.
  void AddClosure(const std::vector<Inst>& prog, std::vector<int>& out, int pc) {
    stack.push_back(pc);
    while (!stack.empty()) {
      int p = stack.back();
      stack.pop_back();
      if (mark[p] == gen) continue;
      mark[p] = gen;
      const Inst& in = prog[p];
      if (in.op == kJmp) {
        stack.push_back(in.x);
      } else if (in.op == kSplit) {
        stack.push_back(in.y);
        stack.push_back(in.x);
      } else {
        out.push_back(p);
      }
    }
  }

  int32_t Intern(const std::vector<Inst>& prog, std::vector<int>&& pcs) {
    std::sort(pcs.begin(), pcs.end());
    if (auto it = index.find(pcs); it != index.end()) return it->second;
    if (states.size() >= kMaxStates || stored + pcs.size() > kMaxStoredPositions) Clear();
    auto id = static_cast<int32_t>(states.size());
    State& st = states.emplace_back();
    st.pcs = pcs;
    for (int pc : pcs) st.match = st.match || prog[pc].op == kMatch;
    stored += pcs.size();
    index.emplace(std::move(pcs), id);
    return id;
  }

  int32_t Start(const std::vector<Inst>& prog) {
    if (start < 0) {
      std::vector<int> pcs;
      gen++;
      AddClosure(prog, pcs, 0);
      start = Intern(prog, std::move(pcs));
    }
    return start;
  }
};

bool Glob::Run(std::string_view s) const {
  if (bits_) return RunBits(s);
  Dfa& d = *dfa_;
  std::lock_guard lock(d.mu);
  if (d.mark.size() < prog_.size()) d.mark.resize(prog_.size(), 0);
  int32_t cur = d.Start(prog_);
  for (size_t i = 0; i < s.size();) {
    char32_t c = NextCodePoint(s, i);
    Dfa::State* st = &d.states[cur];
    if (st->pcs.empty()) return false;  // nothing alive: no continuation can match
    int32_t next = -1;
    if (c < 128) {
      next = st->ascii[c];
    } else if (auto it = st->other.find(c); it != st->other.end()) {
      next = it->second;
    }
    if (next < 0) {
      std::vector<int> pcs;
      d.gen++;
      for (int pc : st->pcs) {
        const Inst& in = prog_[pc];
        bool ok = false;
        switch (in.op) {
          case kChar:
            ok = in.c == c;
            break;
          case kAny:
            ok = c != '/';
            break;
          case kAnyChar:
            ok = true;
            break;
          case kClass:
            ok = c != '/' && classes_[in.x].Has(c);
            break;
          default:
            break;
        }
        if (ok) d.AddClosure(prog_, pcs, pc + 1);
      }
      uint64_t epoch = d.epoch;
      next = d.Intern(prog_, std::move(pcs));
      if (d.epoch == epoch) {  // else a flush dropped the state we came from
        Dfa::State& from = d.states[cur];
        if (c < 128) {
          from.ascii[c] = next;
        } else {
          from.other.emplace(c, next);
          d.stored++;  // counted against the same budget
        }
      }
    }
    cur = next;
  }
  return d.states[cur].match;
}

bool Glob::RunBits(std::string_view s) const {
  const Bits& b = *bits_;
  const size_t w = b.words;
  thread_local std::vector<uint64_t> state, wide_step, wide_loop;
  state.assign(w, 0);
  state[0] = 1;
  auto close = [&] {
    uint64_t carry = 0;
    for (size_t i = 0; i < w; i++) {
      uint64_t y = state[i] & b.star[i];
      state[i] |= (y << 1) | carry;
      carry = y >> 63;
    }
  };
  close();
  for (size_t pos = 0; pos < s.size();) {
    char32_t c = NextCodePoint(s, pos);
    const uint64_t* consume;
    const uint64_t* loop;
    if (c < 128) {
      consume = b.Consume(c);
      loop = b.Loop(c);
    } else {
      wide_step = b.wide_step;
      for (const auto& [bit, what] : b.wide_items) {
        bool ok = what >= 0 ? char32_t(what) == c : classes_[size_t(-1 - what)].Has(c);
        if (ok) SetBit(wide_step.data(), bit);
      }
      consume = wide_step.data();
      loop = b.wide_loop.data();
    }
    uint64_t carry = 0, any = 0;
    for (size_t i = 0; i < w; i++) {
      uint64_t moved = state[i] & consume[i];
      uint64_t next = (moved << 1) | carry | (state[i] & loop[i]);
      carry = moved >> 63;
      state[i] = next;
    }
    close();
    for (size_t i = 0; i < w; i++) any |= state[i];
    if (any == 0) return false;
  }
  return (state[b.accept / 64] >> (b.accept % 64)) & 1;
}

}  // namespace qm::ignore
