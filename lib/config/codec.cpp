// The XML file form and the JSON form of the configuration, driven by one table of field
// descriptors per record: XML name and form, JSON name, in the order the file lists them.
#include <cmath>
#include <iterator>
#include <pugixml.hpp>
#include <set>
#include <sstream>
#include <variant>

#include "config/config.h"
#include "config/textutil.h"
#include "util/format.h"

namespace qm::config {
namespace {

using protocol::Compression;
using protocol::DeviceID;
using StringList = std::vector<std::string>;
using OptStringList = std::optional<StringList>;
using DeviceIDList = std::vector<DeviceID>;
using Json = nlohmann::ordered_json;

// A pointer to a field of R, one alternative per field type used in any table. Every std::visit
// over it compiles its visitor for each alternative, whether or not R has such a field, so a type
// added here also needs a branch in IsEmptyValue's users: WriteElemXML, ReadElemXML, ValueToJSON
// and ValueFromJSON.
template <typename R>
using Member =
    std::variant<std::string R::*, int R::*, bool R::*, double R::*, StringList R::*,
                 OptStringList R::*, DeviceID R::*, DeviceIDList R::*, FolderType R::*,
                 PullOrder R::*, Compression R::*, VersioningConfiguration R::*,
                 std::vector<FolderDeviceConfiguration> R::*, std::vector<FolderConfiguration> R::*,
                 std::vector<DeviceConfiguration> R::*, GUIConfiguration R::*,
                 OptionsConfiguration R::*>;

// kAttr and kElem rows are picked up by separate loops when reading and writing. A kNone row
// matches neither, so such a field would exist in JSON only.
enum class Form { kNone, kAttr, kElem };

// One row ties a field to its names in both forms. The writers walk the rows in order and the
// readers search them by name, so one new row is enough to carry a field of a known type through
// all four directions.
template <typename R>
struct Desc {
  // May be null because each XML loop tests form before it looks at the name.
  const char* xml;  // nullptr with Form::kNone
  Form form;
  // Consulted only when writing XML. Reading ignores it, and the JSON form writes the field even
  // when it is empty.
  bool omitempty;
  const char* json;  // nullptr: not part of the JSON form
  // Applied as rec.*member inside std::visit, which recovers the field's static type and so
  // selects the conversion at compile time.
  Member<R> member;
};

constexpr Form A = Form::kAttr;
constexpr Form E = Form::kElem;

// Declared without a general body: each record type supplies a specialization, chosen by its
// return type. Each table is a function-local static, built on the first call and shared by all
// later ones, so the returned reference stays valid between calls.
template <typename R>
const std::vector<Desc<R>>& Table();

template <>
const std::vector<Desc<FolderDeviceConfiguration>>& Table() {
  using R = FolderDeviceConfiguration;
  // Row order is output order, for XML attributes, for XML elements and for JSON keys alike.
  // Reordering rows changes the written file.
  static const std::vector<Desc<R>> t = {
      {"id", A, false, "deviceID", &R::DeviceID},
      {"introducedBy", A, false, "introducedBy", &R::IntroducedBy},
  };
  return t;
}

template <>
const std::vector<Desc<FolderConfiguration>>& Table() {
  using R = FolderConfiguration;
  // Rows with A and E may be mixed freely, since the writer collects all attributes before any
  // child element. Lists have a singular XML name, repeated once per entry, and a plural JSON name
  // for the array: two devices give two <device> elements but one "devices" key. The last row has
  // no JSON name, so "ro" is read from XML and written back only while it is not empty.
  static const std::vector<Desc<R>> t = {
      {"id", A, false, "id", &R::ID},
      {"label", A, false, "label", &R::Label},
      {"path", A, false, "path", &R::RawPath},
      {"type", A, false, "type", &R::Type},
      {"device", E, false, "devices", &R::Devices},
      {"rescanIntervalS", A, false, "rescanIntervalS", &R::RescanIntervalS},
      {"ignorePerms", A, false, "ignorePerms", &R::IgnorePerms},
      {"autoNormalize", A, false, "autoNormalize", &R::AutoNormalize},
      {"minDiskFreePct", E, false, "minDiskFreePct", &R::MinDiskFreePct},
      {"versioning", E, false, "versioning", &R::Versioning},
      {"copiers", E, false, "copiers", &R::Copiers},
      {"pullers", E, false, "pullers", &R::Pullers},
      {"hashers", E, false, "hashers", &R::Hashers},
      {"order", E, false, "order", &R::Order},
      {"ignoreDelete", E, false, "ignoreDelete", &R::IgnoreDelete},
      {"scanProgressIntervalS", E, false, "scanProgressIntervalS", &R::ScanProgressIntervalS},
      {"pullerSleepS", E, false, "pullerSleepS", &R::PullerSleepS},
      {"pullerPauseS", E, false, "pullerPauseS", &R::PullerPauseS},
      {"maxConflicts", E, false, "maxConflicts", &R::MaxConflicts},
      {"disableSparseFiles", E, false, "disableSparseFiles", &R::DisableSparseFiles},
      {"disableTempIndexes", E, false, "disableTempIndexes", &R::DisableTempIndexes},
      {"fsync", E, false, "fsync", &R::Fsync},
      {"ro", A, true, nullptr, &R::DeprecatedReadOnly},
  };
  return t;
}

template <>
const std::vector<Desc<DeviceConfiguration>>& Table() {
  using R = DeviceConfiguration;
  // The XML attribute "id" appears as "deviceID" in JSON, so the two names must not be assumed
  // equal. An omitempty row that is empty leaves no trace in the file, and on reading the field
  // then keeps whatever the record held before.
  static const std::vector<Desc<R>> t = {
      {"id", A, false, "deviceID", &R::DeviceID},
      {"name", A, true, "name", &R::Name},
      {"address", E, true, "addresses", &R::Addresses},
      {"compression", A, false, "compression", &R::Compression},
      {"certName", A, true, "certName", &R::CertName},
      {"introducer", A, false, "introducer", &R::Introducer},
      {"skipIntroductionRemovals", A, false, "skipIntroductionRemovals",
       &R::SkipIntroductionRemovals},
      {"introducedBy", A, false, "introducedBy", &R::IntroducedBy},
  };
  return t;
}

template <>
const std::vector<Desc<GUIConfiguration>>& Table() {
  using R = GUIConfiguration;
  // The attributes enabled, tls and debugging end up together in the <gui> start tag although
  // element rows stand between them here. The "tls" attribute is called "useTLS" in JSON.
  static const std::vector<Desc<R>> t = {
      {"enabled", A, false, "enabled", &R::Enabled},
      {"address", E, false, "address", &R::RawAddress},
      {"user", E, true, "user", &R::User},
      {"password", E, true, "password", &R::Password},
      {"tls", A, false, "useTLS", &R::RawUseTLS},
      {"apikey", E, true, "apiKey", &R::APIKey},
      {"insecureAdminAccess", E, true, "insecureAdminAccess", &R::InsecureAdminAccess},
      {"theme", E, false, "theme", &R::Theme},
      {"debugging", A, false, "debugging", &R::Debugging},
      {"insecureSkipHostcheck", E, true, "insecureSkipHostcheck", &R::InsecureSkipHostCheck},
  };
  return t;
}

template <>
const std::vector<Desc<OptionsConfiguration>>& Table() {
  using R = OptionsConfiguration;
  // Every option is a child element. XML names are compared exactly on reading, so even a
  // difference in case such as urUniqueID against the JSON name urUniqueId matters there. The last
  // five rows have no JSON name and omitempty set: their values are taken from a file that has
  // them, never shown in JSON, and dropped from the written file once empty.
  static const std::vector<Desc<R>> t = {
      {"listenAddress", E, false, "listenAddresses", &R::ListenAddresses},
      {"globalAnnounceServer", E, false, "globalAnnounceServers", &R::GlobalAnnServers},
      {"globalAnnounceEnabled", E, false, "globalAnnounceEnabled", &R::GlobalAnnEnabled},
      {"localAnnounceEnabled", E, false, "localAnnounceEnabled", &R::LocalAnnEnabled},
      {"localAnnouncePort", E, false, "localAnnouncePort", &R::LocalAnnPort},
      {"localAnnounceMCAddr", E, false, "localAnnounceMCAddr", &R::LocalAnnMCAddr},
      {"maxSendKbps", E, false, "maxSendKbps", &R::MaxSendKbps},
      {"maxRecvKbps", E, false, "maxRecvKbps", &R::MaxRecvKbps},
      {"reconnectionIntervalS", E, false, "reconnectionIntervalS", &R::ReconnectIntervalS},
      {"relaysEnabled", E, false, "relaysEnabled", &R::RelaysEnabled},
      {"relayReconnectIntervalM", E, false, "relayReconnectIntervalM", &R::RelayReconnectIntervalM},
      {"startBrowser", E, false, "startBrowser", &R::StartBrowser},
      {"natEnabled", E, false, "natEnabled", &R::NATEnabled},
      {"natLeaseMinutes", E, false, "natLeaseMinutes", &R::NATLeaseM},
      {"natRenewalMinutes", E, false, "natRenewalMinutes", &R::NATRenewalM},
      {"natTimeoutSeconds", E, false, "natTimeoutSeconds", &R::NATTimeoutS},
      {"urAccepted", E, false, "urAccepted", &R::URAccepted},
      {"urUniqueID", E, false, "urUniqueId", &R::URUniqueID},
      {"urURL", E, false, "urURL", &R::URURL},
      {"urPostInsecurely", E, false, "urPostInsecurely", &R::URPostInsecurely},
      {"urInitialDelayS", E, false, "urInitialDelayS", &R::URInitialDelayS},
      {"restartOnWakeup", E, false, "restartOnWakeup", &R::RestartOnWakeup},
      {"autoUpgradeIntervalH", E, false, "autoUpgradeIntervalH", &R::AutoUpgradeIntervalH},
      {"keepTemporariesH", E, false, "keepTemporariesH", &R::KeepTemporariesH},
      {"cacheIgnoredFiles", E, false, "cacheIgnoredFiles", &R::CacheIgnoredFiles},
      {"progressUpdateIntervalS", E, false, "progressUpdateIntervalS", &R::ProgressUpdateIntervalS},
      {"symlinksEnabled", E, false, "symlinksEnabled", &R::SymlinksEnabled},
      {"limitBandwidthInLan", E, false, "limitBandwidthInLan", &R::LimitBandwidthInLan},
      {"minHomeDiskFreePct", E, false, "minHomeDiskFreePct", &R::MinHomeDiskFreePct},
      {"releasesURL", E, false, "releasesURL", &R::ReleasesURL},
      {"alwaysLocalNet", E, false, "alwaysLocalNets", &R::AlwaysLocalNets},
      {"overwriteRemoteDeviceNamesOnConnect", E, false, "overwriteRemoteDeviceNamesOnConnect",
       &R::OverwriteRemoteDevNames},
      {"tempIndexMinBlocks", E, false, "tempIndexMinBlocks", &R::TempIndexMinBlocks},
      {"unackedNotificationID", E, false, "unackedNotificationIDs", &R::UnackedNotificationIDs},
      {"upnpEnabled", E, true, nullptr, &R::DeprecatedUPnPEnabled},
      {"upnpLeaseMinutes", E, true, nullptr, &R::DeprecatedUPnPLeaseM},
      {"upnpRenewalMinutes", E, true, nullptr, &R::DeprecatedUPnPRenewalM},
      {"upnpTimeoutSeconds", E, true, nullptr, &R::DeprecatedUPnPTimeoutS},
      {"relayServer", E, true, nullptr, &R::DeprecatedRelayServers},
  };
  return t;
}

template <>
const std::vector<Desc<Configuration>>& Table() {
  using R = Configuration;
  // The root record. Its version is the only attribute; folders, devices and ignored devices
  // become repeated elements directly under the root, with no wrapping list element.
  static const std::vector<Desc<R>> t = {
      {"version", A, false, "version", &R::Version},
      {"folder", E, false, "folders", &R::Folders},
      {"device", E, false, "devices", &R::Devices},
      {"gui", E, false, "gui", &R::GUI},
      {"options", E, false, "options", &R::Options},
      {"ignoredDevice", E, false, "ignoredDevices", &R::IgnoredDevices},
  };
  return t;
}

// The types that have a Table and can occur as a field or list entry. Configuration is absent
// because it is only ever the root, which the public functions pass straight to the record
// functions. VersioningConfiguration is absent because its parameters are a map, which a row
// cannot describe, so it has branches of its own.
template <typename T>
constexpr bool kIsRecord =
    std::is_same_v<T, GUIConfiguration> || std::is_same_v<T, OptionsConfiguration> ||
    std::is_same_v<T, FolderConfiguration> || std::is_same_v<T, DeviceConfiguration> ||
    std::is_same_v<T, FolderDeviceConfiguration>;

// Matches plain vectors only. An optional list is not a vector here, which is why OptStringList is
// tested separately wherever it needs handling. Elem gives the readers the type of a fresh entry.
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {
  using Elem = T;
};

// ---- scalars --------------------------------------------------------------------------------

template <typename T>
bool IsEmptyValue(const T& v) {
  // Decides what omitempty drops, one rule per type: empty text, false, zero, the empty device ID,
  // or a list without entries.
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, int> ||
                       std::is_same_v<T, double>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, OptStringList>) {
    // An unset list and a set but empty one count the same here.
    return !v || v->empty();
  } else if constexpr (IsVector<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, DeviceID>) {
    return v == protocol::EmptyDeviceID;
  } else if constexpr (std::is_same_v<T, VersioningConfiguration>) {
    // Parameters without a type still count as content, so they are not lost.
    return v.Type.empty() && v.Params.empty();
  } else if constexpr (std::is_enum_v<T>) {
    // The enumerator with value 0 is the empty one, so renumbering an enumeration would change
    // which value gets omitted.
    return static_cast<int>(v) == 0;
  } else {
    // Records land here and are never empty, so omitempty has no effect on them.
    return false;
  }
}

// The text form shared by XML attributes, XML element content and, for IDs and enumerations, JSON
// strings. The result is not escaped; AppendAttr and Leaf do that when they add it to the output.
template <typename T>
std::string ScalarText(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, int>) {
    return std::to_string(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::FormatFloat(v);
  } else if constexpr (std::is_same_v<T, DeviceID>) {
    return v.String();
  } else if constexpr (std::is_same_v<T, FolderType> || std::is_same_v<T, PullOrder>) {
    return MarshalText(v);
  } else if constexpr (std::is_same_v<T, Compression>) {
    return CompressionText(v);
  } else {
    // The condition depends on T, so it fails only when this branch is instantiated, turning an
    // unsupported field type into a compile error.
    static_assert(sizeof(T) == 0, "not a scalar");
  }
}

// The inverse of ScalarText, and the two must cover the same types. The branches for folder type,
// pull order and compression always report success, so what unknown text becomes is settled inside
// the functions they call.
template <typename T>
Error ParseScalar(std::string_view text, T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    v = std::string(text);
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    return detail::ParseBool(text, v);
  } else if constexpr (std::is_same_v<T, int>) {
    return detail::ParseInt(text, v);
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::ParseFloat(text, v);
  } else if constexpr (std::is_same_v<T, DeviceID>) {
    auto id = protocol::DeviceIDFromString(text);
    if (!id) return id.error();
    // Assigned only after the parse succeeded, so a bad ID leaves the old one in place.
    v = *id;
    return {};
  } else if constexpr (std::is_same_v<T, FolderType>) {
    v = UnmarshalFolderType(text);
    return {};
  } else if constexpr (std::is_same_v<T, PullOrder>) {
    v = UnmarshalPullOrder(text);
    return {};
  } else if constexpr (std::is_same_v<T, Compression>) {
    v = CompressionFromText(text);
    return {};
  } else {
    static_assert(sizeof(T) == 0, "not a scalar");
  }
}

// Must list exactly the types ScalarText and ParseScalar accept. A type missing here falls through
// to the later branches of the element functions and, as an attribute, would be passed over
// without an error.
template <typename T>
constexpr bool kIsScalar =
    std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, int> ||
    std::is_same_v<T, double> || std::is_same_v<T, DeviceID> || std::is_same_v<T, FolderType> ||
    std::is_same_v<T, PullOrder> || std::is_same_v<T, Compression>;

// ---- XML writing ----------------------------------------------------------------------------

class XMLOut {
 public:
  // The text built so far. WriteRecordXML also uses a second XMLOut as a scratch buffer for
  // children.
  std::string out;

  // Four spaces per level, so depth 2 gives eight. The cast keeps the count in the unsigned type
  // append expects; depth must not be negative.
  void Indent(int depth) { out.append(static_cast<size_t>(depth) * 4, ' '); }
  // A start tag; attrs already escaped as ` name="value"` pairs.
  void Leaf(int depth, std::string_view name, std::string_view attrs, std::string_view text) {
    // Writes a whole element on one line. Only text is escaped here, so name must be a plain
    // element name. Empty text still gives a start and an end tag, as in <label></label>, not the
    // self-closing form.
    Indent(depth);
    out += '<';
    out += name;
    out += attrs;
    out += '>';
    detail::AppendXMLEscaped(out, text);
    out += "</";
    out += name;
    out += ">\n";
  }
};

// Starts with a space so that the result can follow the element name or an earlier attribute
// directly: "id" with value "a" appends ` id="a"`.
void AppendAttr(std::string& attrs, std::string_view name, std::string_view value) {
  attrs += ' ';
  attrs += name;
  attrs += "=\"";
  detail::AppendXMLEscaped(attrs, value);
  attrs += '"';
}

// Declared ahead because records and elements call each other: a record writes its element rows
// through WriteElemXML, which comes back here for nested records.
template <typename R>
void WriteRecordXML(XMLOut& w, int depth, std::string_view name, const R& rec);

// The type becomes an attribute, left out when empty, and each parameter a <param key="..."
// val="..."> child one level deeper. Without parameters the element shrinks to a single line.
// ReadVersioningXML reads this same shape back.
void WriteVersioningXML(XMLOut& w, int depth, std::string_view name,
                        const VersioningConfiguration& v) {
  std::string attrs;
  if (!v.Type.empty()) AppendAttr(attrs, "type", v.Type);
  if (v.Params.empty()) {
    w.Leaf(depth, name, attrs, "");
    return;
  }
  w.Indent(depth);
  w.out += '<';
  w.out += name;
  w.out += attrs;
  w.out += ">\n";
  for (const auto& [key, val] : v.Params) {
    std::string pattrs;
    AppendAttr(pattrs, "key", key);
    AppendAttr(pattrs, "val", val);
    w.Leaf(depth + 1, "param", pattrs, "");
  }
  w.Indent(depth);
  w.out += "</";
  w.out += name;
  w.out += ">\n";
}

template <typename T>
void WriteElemXML(XMLOut& w, int depth, std::string_view name, const T& v) {
  if constexpr (kIsScalar<T>) {
    w.Leaf(depth, name, "", ScalarText(v));
  } else if constexpr (std::is_same_v<T, OptStringList>) {
    // An unset list and an empty list both write nothing, so the file cannot tell them apart. JSON
    // can.
    if (v) WriteElemXML(w, depth, name, *v);
  } else if constexpr (std::is_same_v<T, VersioningConfiguration>) {
    WriteVersioningXML(w, depth, name, v);
  } else if constexpr (kIsRecord<T>) {
    WriteRecordXML(w, depth, name, v);
  } else if constexpr (IsVector<T>::value) {
    // A list has no element of its own: each entry is written under the same name at the same
    // depth, so three addresses give three sibling <address> elements and an empty list gives
    // none.
    for (const auto& e : v) WriteElemXML(w, depth, name, e);
  } else {
    static_assert(sizeof(T) == 0, "no XML element form");
  }
}

template <typename R>
void WriteRecordXML(XMLOut& w, int depth, std::string_view name, const R& rec) {
  // Attributes need a pass of their own because the start tag must be complete before any child is
  // written, whatever order the rows have.
  std::string attrs;
  for (const Desc<R>& d : Table<R>()) {
    if (d.form != Form::kAttr) continue;
    std::visit(
        [&](auto mp) {
          using T = std::decay_t<decltype(rec.*mp)>;
          // The visitor is compiled for list and record fields too, and those have no attribute
          // text. A table row that marks such a field as an attribute compiles but writes nothing.
          if constexpr (kIsScalar<T>) {
            const T& v = rec.*mp;
            if (d.omitempty && IsEmptyValue(v)) return;
            AppendAttr(attrs, d.xml, ScalarText(v));
          }
        },
        d.member);
  }
  // Children go to a separate buffer first, since only their result shows whether there are any:
  // rows may be omitted and lists may be empty. If the buffer stays empty, the element is closed
  // on its own line.
  XMLOut children;
  for (const Desc<R>& d : Table<R>()) {
    if (d.form != Form::kElem) continue;
    std::visit(
        [&](auto mp) {
          const auto& v = rec.*mp;
          if (d.omitempty && IsEmptyValue(v)) return;
          // Children are already indented for their final depth, so the buffer can be appended
          // below unchanged.
          WriteElemXML(children, depth + 1, d.xml, v);
        },
        d.member);
  }
  if (children.out.empty()) {
    w.Leaf(depth, name, attrs, "");
    return;
  }
  w.Indent(depth);
  w.out += '<';
  w.out += name;
  w.out += attrs;
  w.out += ">\n";
  w.out += children.out;
  w.Indent(depth);
  w.out += "</";
  w.out += name;
  w.out += ">\n";
}

// ---- XML reading ----------------------------------------------------------------------------

// The element's own character data (text and CDATA children), as a string field reads it.
// The document is parsed without resolving references, so that a reference the reader does
// not know is an error rather than text; they are resolved here.
Result<std::string> NodeText(const pugi::xml_node& node) {
  // Pieces are joined in document order, so text split by a comment or a CDATA section comes out
  // as one string. Text inside child elements is not included.
  std::string text;
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata) {
      auto decoded = detail::DecodeXMLText(c.value(), false);
      if (!decoded) return decoded;
      text += *decoded;
    } else if (c.type() == pugi::node_cdata) {
      // References have no meaning inside CDATA, so this part is taken literally: &amp; stays five
      // characters.
      text += c.value();
    }
  }
  return text;
}

// Attribute values are decoded with true as the second argument, element text with false. For an
// attribute that does not exist pugixml gives an empty handle with the value "", so callers see
// empty text, not an error.
Result<std::string> AttrText(const pugi::xml_attribute& a) {
  return detail::DecodeXMLText(a.value(), true);
}

// Strict well-formedness for what the parser lets through: every reference anywhere in the
// document resolves and no element repeats an attribute.
Error CheckTree(const pugi::xml_document& doc) {
  // An iterative walk: the depth of a document is the input's to choose.
  pugi::xml_node node = doc.first_child();
  // Goes down to the first child if there is one, otherwise up to the nearest node with a next
  // sibling and on to that. For <a><b/><c/></a> the order is a, b, c; climbing from c passes the
  // document node, which has no parent, and the null node ends the loop. Checking the whole tree
  // matters because ReadRecordXML skips unknown elements and attributes, whose bad references
  // would otherwise go unnoticed.
  while (node) {
    if (node.type() == pugi::node_element) {
      // Fresh for each element. The views point into the document's own storage, which outlives
      // the set.
      std::set<std::string_view> names;
      for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        if (!names.insert(a.name()).second) {
          return Errorf("attribute %s repeated in <%s>", a.name(), node.name());
        }
        if (auto v = AttrText(a); !v) return v.error();
      }
    } else if (node.type() == pugi::node_pcdata) {
      if (auto v = detail::DecodeXMLText(node.value(), false); !v) return v.error();
    }
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node && !node.next_sibling()) node = node.parent();
    if (node) node = node.next_sibling();
  }
  return {};
}

template <typename R>
Error ReadRecordXML(const pugi::xml_node& node, R& rec);

// Collects into a new value and replaces v at the end, so on an error v is unchanged, and on
// success nothing of its earlier type or parameters remains. A repeated key keeps the last value,
// and a missing type, key or val is read as empty text.
Error ReadVersioningXML(const pugi::xml_node& node, VersioningConfiguration& v) {
  VersioningConfiguration out;
  auto type = AttrText(node.attribute("type"));
  if (!type) return type.error();
  out.Type = std::move(*type);
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || std::string_view(c.name()) != "param") continue;
    auto key = AttrText(c.attribute("key"));
    if (!key) return key.error();
    auto val = AttrText(c.attribute("val"));
    if (!val) return val.error();
    out.Params[std::move(*key)] = std::move(*val);
  }
  v = std::move(out);
  return {};
}

template <typename T>
Error ReadElemXML(const pugi::xml_node& node, T& v) {
  // A scalar is overwritten, so when its element is repeated the last one wins.
  if constexpr (kIsScalar<T>) {
    auto text = NodeText(node);
    if (!text) return text.error();
    return ParseScalar(*text, v);
  } else if constexpr (std::is_same_v<T, OptStringList>) {
    auto text = NodeText(node);
    if (!text) return text.error();
    // The first element turns an unset list into a set one. An element without text still adds an
    // entry, the empty string.
    if (!v) v.emplace();
    v->push_back(std::move(*text));
    return {};
  } else if constexpr (std::is_same_v<T, VersioningConfiguration>) {
    return ReadVersioningXML(node, v);
  } else if constexpr (kIsRecord<T>) {
    return ReadRecordXML(node, v);
  } else if constexpr (IsVector<T>::value) {
    // One element adds one entry, so ReadRecordXML fills a list by calling this once per sibling.
    // Entries the list held before the read stay in front of the new ones. The entry is added only
    // once it has been read completely.
    typename IsVector<T>::Elem e{};
    if (Error err = ReadElemXML(node, e)) return err;
    v.push_back(std::move(e));
    return {};
  } else {
    static_assert(sizeof(T) == 0, "no XML element form");
  }
}

// Changes only the fields the element names; the others keep their values, which is how defaults
// already in rec survive. Unknown attributes and elements are skipped. An error returns at once,
// and fields read before it stay changed.
template <typename R>
Error ReadRecordXML(const pugi::xml_node& node, R& rec) {
  const auto& table = Table<R>();
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view name = a.name();
    for (const Desc<R>& d : table) {
      if (d.form != Form::kAttr || name != d.xml) continue;
      Error err = std::visit(
          [&](auto mp) -> Error {
            using T = std::decay_t<decltype(rec.*mp)>;
            if constexpr (kIsScalar<T>) {
              auto text = AttrText(a);
              if (!text) return text.error();
              return ParseScalar(*text, rec.*mp);
            } else {
              return {};
            }
          },
          d.member);
      // Each level adds its own attribute or element name, so the final message shows where in the
      // nesting the value stood.
      if (err) return Wrap(Sprintf("attribute %s of <%s>", d.xml, node.name()), err);
      break;
    }
  }
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = c.name();
    for (const Desc<R>& d : table) {
      if (d.form != Form::kElem || name != d.xml) continue;
      Error err = std::visit([&](auto mp) -> Error { return ReadElemXML(c, rec.*mp); }, d.member);
      if (err) return Wrap(Sprintf("element <%s>", d.xml), err);
      break;
    }
  }
  return {};
}

// ---- JSON -----------------------------------------------------------------------------------

template <typename R>
Json RecordToJSON(const R& rec);

template <typename T>
Json ValueToJSON(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                std::is_same_v<T, int>) {
    return v;
  } else if constexpr (std::is_same_v<T, double>) {
    // Whole numbers are written without a fraction, as the file form writes them ("1").
    if (std::trunc(v) == v && std::fabs(v) < 9007199254740992.0) {
      // So 1.0 is written as 1, while 2.5 stays a fraction. The bound is 2^53, below which every
      // whole double converts to int64_t exactly. NaN fails the first test, as it never equals
      // itself, and infinity fails the second.
      return static_cast<int64_t>(v);
    }
    return v;
  } else if constexpr (kIsScalar<T>) {
    // Only device IDs, enumerations and compression reach this branch; the other scalars were
    // taken above as native JSON values.
    return ScalarText(v);
  } else if constexpr (std::is_same_v<T, OptStringList>) {
    // Unset becomes null and an empty list becomes [], and ValueFromJSON maps them back the same
    // way.
    if (!v) return nullptr;
    return ValueToJSON(*v);
  } else if constexpr (std::is_same_v<T, VersioningConfiguration>) {
    Json params = Json::object();
    for (const auto& [key, val] : v.Params) params[key] = val;
    return Json{{"type", v.Type}, {"params", params}};
  } else if constexpr (kIsRecord<T>) {
    return RecordToJSON(v);
  } else if constexpr (IsVector<T>::value) {
    // Starting from an explicit array makes an empty list come out as [] and not null.
    Json arr = Json::array();
    for (const auto& e : v) arr.push_back(ValueToJSON(e));
    return arr;
  } else {
    static_assert(sizeof(T) == 0, "no JSON form");
  }
}

template <typename R>
Json RecordToJSON(const R& rec) {
  // Json is the ordered variant, so keys keep the table's order. omitempty is not consulted: every
  // row with a JSON name yields a key, even for an empty value.
  Json obj = Json::object();
  for (const Desc<R>& d : Table<R>()) {
    if (d.json == nullptr) continue;
    std::visit([&](auto mp) { obj[d.json] = ValueToJSON(rec.*mp); }, d.member);
  }
  return obj;
}

// Names a value's type for TypeError. Signed, unsigned and floating numbers are separate types in
// the library and share the default case.
const char* JSONKind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

// For example, true where text is expected gives "cannot unmarshal bool into a string".
Error TypeError(const Json& j, std::string_view want) {
  return Errorf("cannot unmarshal %s into %s", JSONKind(j), want);
}

template <typename R>
Error RecordFromJSON(const Json& j, R& rec);

template <typename T>
Error ValueFromJSON(const Json& j, T& v) {
  if constexpr (std::is_same_v<T, OptStringList>) {
    // null makes the list unset, while [] makes it set and empty.
    if (j.is_null()) {
      v.reset();
      return {};
    }
    StringList list;
    if (Error err = ValueFromJSON(j, list)) return err;
    v = std::move(list);
    return {};
  } else if constexpr (IsVector<T>::value) {
    if (j.is_null()) {
      v.clear();
      return {};
    }
    if (!j.is_array()) return TypeError(j, "a list");
    // The new list replaces the old one, unlike in XML, where entries are appended. Building it
    // aside means a bad entry leaves v as it was.
    T out;
    for (const Json& e : j) {
      // Each entry starts from a newly constructed element, not from the old entry at that
      // position, so keys missing from an entry get that type's initial values.
      typename IsVector<T>::Elem elem{};
      if (Error err = ValueFromJSON(e, elem)) return err;
      out.push_back(std::move(elem));
    }
    v = std::move(out);
    return {};
  } else if constexpr (kIsRecord<T>) {
    return RecordFromJSON(j, v);
  } else {
    if (j.is_null()) return {};  // null leaves a scalar as it was
    if constexpr (std::is_same_v<T, bool>) {
      if (!j.is_boolean()) return TypeError(j, "a boolean");
      v = j.template get<bool>();
    } else if constexpr (std::is_same_v<T, int>) {
      // True for signed and unsigned integers but not for floating values, so 3.0 is refused
      // although it is whole.
      if (!j.is_number_integer()) return TypeError(j, "an integer");
      if (j.is_number_unsigned()) {
        // The library keeps non-negative literals as unsigned, so they are compared as uint64_t.
        // Reading them as int64_t first could turn a huge value negative and get past the upper
        // bound.
        const auto u = j.template get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
          return Errorf("number %s out of range", j.dump());
        }
        v = static_cast<int>(u);
      } else {
        const auto i = j.template get<int64_t>();
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
          return Errorf("number %s out of range", j.dump());
        }
        v = static_cast<int>(i);
      }
    } else if constexpr (std::is_same_v<T, double>) {
      // Whole numbers are accepted too, which matters because ValueToJSON writes 1.0 as 1.
      if (!j.is_number()) return TypeError(j, "a number");
      v = j.template get<double>();
    } else if constexpr (std::is_same_v<T, VersioningConfiguration>) {
      if (!j.is_object()) return TypeError(j, "versioning");
      // Type and params are updated independently, and a key that is absent keeps its old value.
      // Within params there is no merging: the given object replaces all parameters and null
      // clears them.
      for (const auto& [key, val] : j.items()) {
        if (detail::EqualFold(key, "type")) {
          if (Error err = ValueFromJSON(val, v.Type)) return Wrap("type", err);
        } else if (detail::EqualFold(key, "params")) {
          if (val.is_null()) {
            v.Params.clear();
            continue;
          }
          if (!val.is_object()) return Wrap("params", TypeError(val, "an object"));
          std::map<std::string, std::string> params;
          for (const auto& [pk, pv] : val.items()) {
            if (!pv.is_string() && !pv.is_null()) return Wrap("params", TypeError(pv, "a string"));
            // A parameter given as null is kept, with an empty string as its value.
            params[pk] = pv.is_string() ? pv.template get<std::string>() : std::string();
          }
          v.Params = std::move(params);
        }
      }
    } else {
      // Strings and the types with a text form (device IDs, enumerations, compression).
      if (!j.is_string()) return TypeError(j, "a string");
      return ParseScalar(j.template get_ref<const std::string&>(), v);
    }
    return {};
  }
}

template <typename R>
Error RecordFromJSON(const Json& j, R& rec) {
  // null leaves the whole record as it was, matching how a null scalar is treated.
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError(j, "an object");
  const auto& table = Table<R>();
  // Walks the input's keys, not the table, so absent fields keep their values and unknown keys are
  // ignored. Names are compared through EqualFold, not by exact equality; if two keys match the
  // same row, the later one is applied last. On an error, members handled earlier stay changed.
  for (const auto& [key, val] : j.items()) {
    for (const Desc<R>& d : table) {
      if (d.json == nullptr || !detail::EqualFold(key, d.json)) continue;
      Error err =
          std::visit([&](auto mp) -> Error { return ValueFromJSON(val, rec.*mp); }, d.member);
      if (err) return Wrap(Sprintf("member %q", d.json), err);
      break;
    }
  }
  return {};
}

}  // namespace

// ---- public ---------------------------------------------------------------------------------

std::string Configuration::MarshalXML() const {
  // The root starts at depth 0 and no XML declaration is written before it.
  XMLOut w;
  WriteRecordXML(w, 0, "configuration", *this);
  return std::move(w.out);
}

Error Configuration::WriteXML(std::ostream& out) const {
  std::string text = MarshalXML();
  // MarshalXML ends every element with a newline; the last one is the file's final newline.
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Flushing before the test brings out errors that the stream's buffer would otherwise hide until
  // later.
  out.flush();
  if (!out) return Error("writing configuration: stream error");
  return {};
}

namespace detail {

// Decodes an XML document onto cfg (which holds the defaults already).
Error DecodeXML(std::string_view data, Configuration& cfg) {
  // Runs on the raw bytes before parsing, so a character error is reported ahead of any syntax
  // error.
  if (Error err = CheckXMLChars(data)) return Wrap("xml", err);
  // Owns every node and string the reader looks at, so it must live until ReadRecordXML returns.
  // In the parse flags, parse_ws_pcdata keeps text made only of white space, which pugixml drops
  // by default, so a value of a single space survives.
  pugi::xml_document doc;
  // References are left as they stand and resolved strictly by the reader (NodeText).
  const pugi::xml_parse_result res = doc.load_buffer(
      data.data(), data.size(),
      (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_escapes, pugi::encoding_utf8);
  if (!res) {
    return Errorf("xml: %s at offset %d", res.description(), static_cast<int64_t>(res.offset));
  }
  // Must come before cfg is touched: up to here a malformed document leaves cfg unchanged, while
  // an error from ReadRecordXML can leave it partly filled.
  if (Error err = CheckTree(doc)) return Wrap("xml", err);
  pugi::xml_node root;
  // Comments and other nodes may surround the root, so elements are counted here; the parser
  // itself accepts several at the top level.
  for (pugi::xml_node c = doc.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (root) return Error("xml: more than one root element");
    root = c;
  }
  if (!root) return Error("xml: no root element");
  if (std::string_view(root.name()) != "configuration") {
    return Errorf("expected element type <configuration> but have <%s>", root.name());
  }
  cfg.XMLName = root.name();
  return ReadRecordXML(root, cfg);
}

Error DecodeJSON(std::string_view data, Configuration& cfg, bool& has_version) {
  Json j;
  // The library reports syntax errors by throwing; they are turned into an Error here so that
  // callers see one kind of failure.
  try {
    j = Json::parse(data);
  } catch (const Json::exception& e) {
    return Errorf("json: %s", e.what());
  }
  // Set only after a successful parse, so after a syntax error the caller's variable is unchanged.
  has_version = false;
  if (j.is_object()) {
    for (const auto& [key, val] : j.items()) {
      // Tells the caller whether the input itself gave a version, which cfg.Version cannot show,
      // since it keeps its earlier value when the key is absent. null does not count because it
      // leaves the field untouched.
      if (EqualFold(key, "version") && !val.is_null()) has_version = true;
    }
  }
  return RecordFromJSON(j, cfg);
}

}  // namespace detail

// These overloads are the way in from outside, because the templates behind them have internal
// linkage.
Json ToJSON(const Configuration& cfg) { return RecordToJSON(cfg); }
Json ToJSON(const FolderConfiguration& folder) { return RecordToJSON(folder); }
Json ToJSON(const DeviceConfiguration& device) { return RecordToJSON(device); }
Json ToJSON(const GUIConfiguration& gui) { return RecordToJSON(gui); }
Json ToJSON(const OptionsConfiguration& options) { return RecordToJSON(options); }

// Applies j on top of rec, so a partial object changes only the fields it names. Callers that want
// the rest reset must pass a fresh record.
Error FromJSON(const Json& j, FolderConfiguration& rec) { return RecordFromJSON(j, rec); }
Error FromJSON(const Json& j, DeviceConfiguration& rec) { return RecordFromJSON(j, rec); }
Error FromJSON(const Json& j, GUIConfiguration& rec) { return RecordFromJSON(j, rec); }
Error FromJSON(const Json& j, OptionsConfiguration& rec) { return RecordFromJSON(j, rec); }

std::string DumpJSON(const Json& j, int indent) {
  // The replace handler puts the Unicode replacement character in place of invalid UTF-8, where
  // the default handler would throw. The false argument leaves non-ASCII characters unescaped. A
  // negative indent gives compact output on one line.
  return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace qm::config
