#include "ignore/glob.h"

#include <cstdint>
#include <memory>
#include <variant>

#include "util/format.h"
#include "util/utils.h"

namespace qm::ignore {

namespace {

constexpr char32_t kInvalidBase = 0x110000;

// Braces nest by recursion; a line of nothing but "{" must fail to compile, not overflow the
// stack.
constexpr int kMaxBraceDepth = 64;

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

class Glob::Compiler {
 public:
  Compiler(std::u32string_view p, Glob& g) : p_(p), g_(g) {}

  Error Compile() {
    Seq top;
    if (Error err = ParseSeq(top, 0)) return err;
    for (const Node& n : top) Emit(n);
    g_.prog_.push_back({kMatch});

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
          seq.push_back({Node::kAny});
          break;
        case '*':
          if (pos_ < p_.size() && p_[pos_] == '*') {
            pos_++;
            seq.push_back({Node::kSuperStar});
          } else {
            seq.push_back({Node::kStar});
          }
          break;
        case '[': {
          Node n{Node::kClass};
          if (Error err = ParseClass(n.cls)) return err;
          seq.push_back(std::move(n));
          break;
        }
        case '{': {
          if (depth >= kMaxBraceDepth)
            return Errorf("braces nested deeper than %d", kMaxBraceDepth);
          Node n{Node::kAlt};
          for (;;) {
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
  Glob& g_;
};

qm::Result<Glob> Glob::Compile(std::string_view pattern) {
  std::u32string p = DecodeUTF8(pattern);
  Glob g;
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

// A breadth-first simulation of the automaton: linear in the input for every pattern, so no
// ignore line can make matching slow.
bool Glob::Run(std::string_view s) const {
  thread_local std::vector<int> cur, next, stack;
  thread_local std::vector<uint64_t> mark;
  thread_local uint64_t gen = 0;
  if (mark.size() < prog_.size()) mark.resize(prog_.size(), 0);

  auto add = [&](std::vector<int>& list, int start) {
    stack.push_back(start);
    while (!stack.empty()) {
      int pc = stack.back();
      stack.pop_back();
      if (mark[pc] == gen) continue;
      mark[pc] = gen;
      const Inst& in = prog_[pc];
      if (in.op == kJmp) {
        stack.push_back(in.x);
      } else if (in.op == kSplit) {
        stack.push_back(in.y);
        stack.push_back(in.x);
      } else {
        list.push_back(pc);
      }
    }
  };

  cur.clear();
  gen++;
  add(cur, 0);
  for (size_t i = 0; i < s.size();) {
    char32_t c = NextCodePoint(s, i);
    if (cur.empty()) return false;
    next.clear();
    gen++;
    for (int pc : cur) {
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
      if (ok) add(next, pc + 1);
    }
    cur.swap(next);
  }
  for (int pc : cur) {
    if (prog_[pc].op == kMatch) return true;
  }
  return false;
}

}  // namespace qm::ignore
