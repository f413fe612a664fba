// Texts that outside parties send to forge or garble log lines, with the quoted token that a log
// line must show in their place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::testing {

struct HostileText {
  std::string_view what;
  std::string text;
  // How the text appears in a log line: one quoted token.
  std::string quoted;
};

inline const std::vector<HostileText>& HostileTexts() {
  static const std::vector<HostileText> texts = {
      {"newline with a forged line", "x\n[ABCDE] 12:00:00 INFO: forged",
       R"("x\n[ABCDE] 12:00:00 INFO: forged")"},
      {"carriage return", "x\rINFO: over", R"("x\rINFO: over")"},
      {"escape sequence", "x\x1b[2K\x1b[1Ared", R"("x\x1b[2K\x1b[1Ared")"},
      {"invalid UTF-8", "x\377\376y", R"("x\xff\xfey")"},
  };
  return texts;
}

// True when the message has no byte that could end a line or drive a terminal.
inline bool OneLine(std::string_view message) {
  for (char c : message) {
    if (c == '\n' || c == '\r' || c == '\x1b') return false;
  }
  return true;
}

}  // namespace qm::testing
