// Defaults declared field by field.
//
// A record type lists its fields, in declared order, in a descriptor table returned by a static
// member function Fields(); each entry names the field, points at it and carries its default
// text ("" for none):
//
//   struct Options {
//     std::optional<std::vector<std::string>> ListenAddresses;  // absent until given
//     int LocalAnnPort = 0;
//     double MinHomeDiskFreePct = 0;
//     bool StartBrowser = false;
//     static const std::vector<qm::Field<Options>>& Fields() {
//       static const std::vector<qm::Field<Options>> f = {
//           {"ListenAddresses", &Options::ListenAddresses, "default"},
//           {"LocalAnnPort", &Options::LocalAnnPort, "21027"},
//           {"MinHomeDiskFreePct", &Options::MinHomeDiskFreePct, "1"},
//           {"StartBrowser", &Options::StartBrowser, "true"},
//       };
//       return f;
//     }
//   };
//
// SetDefaults applies the scalar defaults (before a record is decoded, so decoded values win);
// FillNilSlices fills absent text lists (after decoding). A list is absent while its optional is
// empty, which differs from a present, empty list.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "util/error.h"

namespace qm {

enum class FieldKind { kText, kInt, kInt64, kFloat, kBool, kTextList, kOther };

// One field of record type R: its name, its default text and how to reach it in a record.
template <typename R>
struct Field {
  template <typename T>
  Field(std::string_view field_name, T R::*member, std::string_view default_value = {})
      : name(field_name),
        default_text(default_value),
        kind(KindOf<T>()),
        type_name(typeid(T).name()),
        ref([member](R& r) -> void* { return &(r.*member); }) {}

  std::string_view name;
  std::string_view default_text;
  FieldKind kind;
  const char* type_name;  // mangled; only used to name an unsupported kind
  std::function<void*(R&)> ref;

 private:
  // The test is exact: enumerations and other named types are none of the supported kinds.
  template <typename T>
  static constexpr FieldKind KindOf() {
    if constexpr (std::is_same_v<T, std::string>) return FieldKind::kText;
    if constexpr (std::is_same_v<T, int>) return FieldKind::kInt;
    if constexpr (std::is_same_v<T, int64_t> && !std::is_same_v<int64_t, int>) {
      return FieldKind::kInt64;
    }
    if constexpr (std::is_same_v<T, double>) return FieldKind::kFloat;
    if constexpr (std::is_same_v<T, bool>) return FieldKind::kBool;
    if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
      return FieldKind::kTextList;
    }
    return FieldKind::kOther;
  }
};

namespace detail {
struct FieldRef {
  std::string_view name;
  std::string_view default_text;
  FieldKind kind;
  const char* type_name;
  void* ptr;
};
Error SetDefaults(const std::vector<FieldRef>& fields);
void FillNilSlices(const std::vector<FieldRef>& fields);

template <typename R>
std::vector<FieldRef> Refs(R& record) {
  std::vector<FieldRef> out;
  for (const Field<R>& f : R::Fields()) {
    out.push_back({f.name, f.default_text, f.kind, f.type_name, f.ref(record)});
  }
  return out;
}
}  // namespace detail

// Sets every text, int, double and bool field with a non-empty default text from that text, in
// declared order. A bool becomes true only for exactly "true". Returns the first parse error
// (fields before it keep their new values, those after are untouched). A default on a field of
// any other kind is a programming error and panics.
template <typename R>
Error SetDefaults(R& record) {
  return detail::SetDefaults(detail::Refs(record));
}

// Sets every absent text list with a non-empty default text to the text split at "," with each
// piece trimmed of white space (empty pieces kept). Present lists, even empty ones, stay.
template <typename R>
Error FillNilSlices(R& record) {
  detail::FillNilSlices(detail::Refs(record));
  return {};
}

}  // namespace qm
