/*
 * Fills record fields from their declared default texts. A field arrives as an untyped pointer
 * with a kind tag, and the tag alone decides the type the pointer is cast back to, so the two must
 * agree. SetDefaults handles the scalars and steps over lists, while FillNilSlices walks the same
 * table for the lists only. Number texts must be consumed whole by the parsers, and the first
 * failure ends the scalar pass.
 */
#include "util/defaults.h"

#include <cxxabi.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "util/format.h"
#include "util/panic.h"

namespace qm::detail {

namespace {
std::string Demangle(const char* name) {
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter; when it fails, the
  // raw name is returned.
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                           std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

template <typename Int>
Result<Int> ParseInt(std::string_view s) {
  // A leading "+" is accepted like "-", as decimal parsers commonly do.
  std::string_view body = s;
  // from_chars takes a "-" but no "+", so the plus is removed first. A "-" right after it is
  // refused, or "+-1" would parse as -1.
  bool plus = !body.empty() && body[0] == '+';
  if (plus) body.remove_prefix(1);
  if (body.empty() || (plus && body[0] == '-')) {
    return Unexpected(Errorf("parsing %q: invalid syntax", s));
  }
  Int v{};
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Unexpected(Errorf("parsing %q: value out of range", s));
  }
  // from_chars reports success after a valid prefix: "12x" gives 12 with p at the "x". Comparing p
  // with the end catches such leftovers.
  if (ec != std::errc() || p != body.data() + body.size()) {
    return Unexpected(Errorf("parsing %q: invalid syntax", s));
  }
  return v;
}

Result<double> ParseFloat(std::string_view s) {
  // strtod needs a terminating NUL, which a string_view does not promise.
  std::string text(s);
  // strtod would skip leading white space, so " 1" has to be refused here.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) {
    return Unexpected(Errorf("parsing %q: invalid syntax", s));
  }
  // strtod does not clear errno on success, so an old ERANGE would otherwise be mistaken for a new
  // one.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) {
    return Unexpected(Errorf("parsing %q: invalid syntax", s));
  }
  // ERANGE is also how underflow may be reported. Only an infinite result is refused: "1e999"
  // fails, while "1e-999" is accepted as the tiny or zero value strtod returns.
  if (errno == ERANGE && std::isinf(v)) {
    return Unexpected(Errorf("parsing %q: value out of range", s));
  }
  return v;
}
}  // namespace

Error SetDefaults(const std::vector<FieldRef>& fields) {
  for (const FieldRef& f : fields) {
    if (f.default_text.empty()) continue;
    switch (f.kind) {
      case FieldKind::kText:
        *static_cast<std::string*>(f.ptr) = std::string(f.default_text);
        break;
      case FieldKind::kInt: {
        auto v = ParseInt<int>(f.default_text);
        if (!v) return v.error();
        *static_cast<int*>(f.ptr) = *v;
        break;
      }
      case FieldKind::kInt64: {
        auto v = ParseInt<int64_t>(f.default_text);
        if (!v) return v.error();
        *static_cast<int64_t*>(f.ptr) = *v;
        break;
      }
      case FieldKind::kFloat: {
        auto v = ParseFloat(f.default_text);
        if (!v) return v.error();
        *static_cast<double*>(f.ptr) = *v;
        break;
      }
      case FieldKind::kBool:
        *static_cast<bool*>(f.ptr) = f.default_text == "true";
        break;
      case FieldKind::kTextList:
        break;
      case FieldKind::kOther:
        Panicf("bug: default for field %s of unsupported type %s", f.name, Demangle(f.type_name));
    }
  }
  return {};
}

void FillNilSlices(const std::vector<FieldRef>& fields) {
  for (const FieldRef& f : fields) {
    if (f.default_text.empty() || f.kind != FieldKind::kTextList) continue;
    auto& list = *static_cast<std::optional<std::vector<std::string>>*>(f.ptr);
    if (list.has_value()) continue;
    std::vector<std::string> pieces;
    for (const std::string& piece : Split(f.default_text, ",")) {
      pieces.emplace_back(TrimSpace(piece));
    }
    list = std::move(pieces);
  }
}

}  // namespace qm::detail
