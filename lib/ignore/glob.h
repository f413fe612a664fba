// The glob language of ignore patterns, compiled to a small automaton: run as a bit-parallel
// one for lines without braces, otherwise turned into a deterministic one as matching goes, so
// that a path costs a few word operations or one table step per character.
//
// "/" is the only separator and a glob matches a whole string. "*" matches any run of
// characters other than "/", "**" any run including "/", "?" one character other than "/";
// "[abc]", "[a-z]" and "[!a-z]" match one character (never "/") from or outside the list;
// "{a,b}" matches one of its comma-separated alternatives (which may nest); "\" takes the next
// character literally. Every other character stands for itself. Characters are UTF-8 code
// points; a byte that is not part of valid UTF-8 stands for itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qm::ignore {

class Glob {
 public:
  Glob() = default;  // matches only the empty string

  // Compiles a pattern; malformed syntax (an unclosed bracket or brace, an empty or reversed
  // range, a trailing "\", braces nested more than 64 deep) is an error.
  static qm::Result<Glob> Compile(std::string_view pattern);

  // Whether the whole of s matches.
  bool Match(std::string_view s) const;

 private:
  enum Op : uint8_t { kChar, kAny, kAnyChar, kClass, kSplit, kJmp, kMatch };
  struct Inst {
    Op op;
    char32_t c = 0;  // kChar
    int x = 0;       // kSplit, kJmp target; kClass index
    int y = 0;       // kSplit second target
  };
  struct Class {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool Has(char32_t c) const;
  };
  class Compiler;
  struct Dfa;
  struct Bits;

  bool Run(std::string_view s) const;
  bool RunBits(std::string_view s) const;

  std::vector<Inst> prog_;
  std::vector<Class> classes_;
  // The automaton's state sets met so far and the moves between them, made as matching needs
  // them and shared by copies (it only ever learns what prog_ implies).
  std::shared_ptr<Dfa> dfa_;
  // For a line without braces: the same automaton as one bit per item, advanced a word at a
  // time (no state sets to build at all).
  std::shared_ptr<const Bits> bits_;
  // A run of characters every match must contain, tested before the automaton runs; the
  // whole pattern when it is plain text (then equality decides).
  std::string required_;
  // The plain text every match begins and ends with (cheap tests of the path's ends).
  std::string prefix_, suffix_;
  bool literal_ = false;
};

// Code points of s; an invalid byte b becomes the value 0x110000 + b, which no character has.
std::u32string DecodeUTF8(std::string_view s);

}  // namespace qm::ignore
