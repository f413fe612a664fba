// JSON forms of the protocol's records, as events and the REST API send them: a device ID as
// its text, a short ID as its number, records as objects keyed by their field names in
// declaration order, enumerations as their numbers, byte lists in standard base64 and empty
// lists as null.
//
//   nlohmann::ordered_json j = file;   // {"Name":"a","Type":0,...,"Blocks":null}
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "protocol/deviceid.h"
#include "protocol/messages.h"
#include "protocol/vector.h"

namespace qm::protocol {

// Standard base64 with padding: the JSON form of a byte list.
std::string Base64(std::span<const uint8_t> bytes);

template <typename BasicJson>
void to_json(BasicJson& j, const DeviceID& id) {
  j = id.String();
}

template <typename BasicJson>
void to_json(BasicJson& j, ShortID id) {
  j = id.value;
}

namespace json_detail {
// A list as an array of its elements' forms, or null when it is empty.
template <typename BasicJson, typename T>
BasicJson List(const std::vector<T>& list) {
  if (list.empty()) return nullptr;
  BasicJson out = BasicJson::array();
  for (const T& v : list) out.push_back(v);
  return out;
}
}  // namespace json_detail

template <typename BasicJson>
void to_json(BasicJson& j, const Counter& c) {
  j = BasicJson::object();
  j["ID"] = c.ID;
  j["Value"] = c.Value;
}

template <typename BasicJson>
void to_json(BasicJson& j, const Vector& v) {
  j = BasicJson::object();
  j["Counters"] = json_detail::List<BasicJson>(v.Counters);
}

template <typename BasicJson>
void to_json(BasicJson& j, const BlockInfo& b) {
  j = BasicJson::object();
  j["Offset"] = b.Offset;
  j["Size"] = b.Size;
  j["Hash"] = b.Hash.empty() ? BasicJson(nullptr) : BasicJson(Base64(b.Hash));
}

template <typename BasicJson>
void to_json(BasicJson& j, const FileInfo& f) {
  j = BasicJson::object();
  j["Name"] = f.Name;
  j["Type"] = static_cast<int32_t>(f.Type);
  j["Size"] = f.Size;
  j["Permissions"] = f.Permissions;
  j["ModifiedS"] = f.ModifiedS;
  j["ModifiedNs"] = f.ModifiedNs;
  j["Deleted"] = f.Deleted;
  j["Invalid"] = f.Invalid;
  j["NoPermissions"] = f.NoPermissions;
  j["Version"] = f.Version;
  j["Sequence"] = f.Sequence;
  j["Blocks"] = json_detail::List<BasicJson>(f.Blocks);
}

}  // namespace qm::protocol
