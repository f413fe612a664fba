// The verbose event service: a readable line for each event of the bus.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "diagnostics.h"
#include "quillmere.h"
#include "util/format.h"
#include "util/url.h"
#include "util/utils.h"

namespace qm::cmd {

namespace {

using events::Data;

const Data& nullData() {
  static const Data n = nullptr;
  return n;
}

// Looks a key up without throwing. A payload that is not an object and an absent key both give the
// static null, which is static so that the reference stays valid. Otherwise the result points into
// payload and must not outlive it.
const Data& field(const Data& payload, const char* key) {
  if (!payload.is_object()) return nullData();
  auto it = payload.find(key);
  return it == payload.end() ? nullData() : *it;
}

// "%s": texts as they are, anything else as "%v".
std::string verbS(const Data& v) {
  if (v.is_null()) return "%!s(<nil>)";
  if (v.is_string()) return v.get<std::string>();
  return formatValue(v);
}

// Integers print as digits, signed or unsigned. Any other value is wrapped to show the mismatch:
// the text "abc" gives "%!d(abc)".
std::string verbD(const Data& v) {
  if (v.is_number_integer()) return formatValue(v);
  if (v.is_null()) return "%!d(<nil>)";
  return "%!d(" + formatValue(v) + ")";
}

// Texts from outside (user names, file names) shown bare while they are plain words, quoted
// with escapes as soon as they hold anything that could pass for other log text.
std::string plainOrQuoted(const Data& v) {
  if (!v.is_string()) return verbS(v);
  const std::string& s = v.get_ref<const std::string&>();
  // An empty text counts as not plain, so it shows as a pair of quotes instead of vanishing from
  // the line. The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
  // there, while the range tests are written for 0 to 255.
  bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u != 0x7f && u < 0x80 && c != '"' && c != '\\';
  });
  return plain ? s : Quote(s);
}

// The unsigned test comes first because is_number_integer is true for both integer kinds. Anything
// that is not a number, null included, gives 0.
int64_t asInt(const Data& v) {
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return 0;
}

double asDouble(const Data& v) { return v.is_number() ? v.get<double>() : 0; }

// A URL in its event object form ("Scheme", "Host", ...), or nothing for any other value.
std::optional<util::URL> urlOf(const Data& v) {
  // Both must be texts before an object counts as a URL, so that other objects still reach the
  // general formatting in verbURLs. The remaining parts are optional and become empty or false
  // when absent or of another type.
  if (!v.is_object() || !field(v, "Scheme").is_string() || !field(v, "Host").is_string())
    return std::nullopt;
  auto text = [&](const char* key) {
    const Data& f = field(v, key);
    return f.is_string() ? f.get<std::string>() : std::string();
  };
  util::URL u;
  u.Scheme = text("Scheme");
  u.Opaque = text("Opaque");
  u.Host = text("Host");
  u.Path = text("Path");
  u.RawPath = text("RawPath");
  u.ForceQuery = field(v, "ForceQuery").is_boolean() && field(v, "ForceQuery").get<bool>();
  u.RawQuery = text("RawQuery");
  u.Fragment = text("Fragment");
  return u;
}

// "%s" of a URL or a list of URLs: their text forms.
std::string verbURLs(const Data& v) {
  if (auto u = urlOf(v)) return u->String();
  if (!v.is_array()) return verbS(v);
  std::string out = "[";
  bool first = true;
  for (const auto& e : v) {
    if (!first) out += ' ';
    first = false;
    // The recursion lets a list mix URLs with other values, which fall through to verbS. An empty
    // list gives "[]".
    out += verbURLs(e);
  }
  return out + "]";
}

// Go-syntax rendition of a payload value for the fallback line.
std::string goSyntax(const Data& v) {
  // Strings and keys are quoted at every depth, while numbers and booleans come from formatValue.
  // For example {"b":[1],"a":null} gives map[string]interface {}{"a":interface {}(nil),
  // "b":[]interface {}{1}}.
  switch (v.type()) {
    case Data::value_t::null:
      return "interface {}(nil)";
    case Data::value_t::string:
      return Quote(v.get_ref<const std::string&>());
    case Data::value_t::array: {
      std::string out = "[]interface {}{";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ", ";
        first = false;
        out += goSyntax(e);
      }
      return out + "}";
    }
    case Data::value_t::object: {
      std::vector<std::string> keys;
      for (const auto& [k, _] : v.items()) keys.push_back(k);
      // Sorting makes equal payloads give equal lines, whatever order the object stores its keys
      // in.
      std::sort(keys.begin(), keys.end());
      std::string out = "map[string]interface {}{";
      bool first = true;
      for (const auto& k : keys) {
        if (!first) out += ", ";
        first = false;
        out += Quote(k) + ":" + goSyntax(v.at(k));
      }
      return out + "}";
    }
    default:
      return formatValue(v);
  }
}

std::string fallback(const events::Event& ev) {
  return fmt::format("{} events.Event{{SubscriptionID:{}, GlobalID:{}, Time:{}, Type:{}, Data:{}}}",
                     events::String(ev.Type), ev.SubscriptionID, ev.GlobalID,
                     FormatRFC3339Nano(ev.Time), events::String(ev.Type), goSyntax(ev.Data));
}

}  // namespace

// The special values are answered early because the digit handling below expects a finite, nonzero
// number. Exponents from -4 to 5 give plain decimals, all others the exponent form: 100000 stays
// "100000", 1234567 becomes "1.234567e+06".
std::string formatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // The shortest digits that read back exactly, in exponent form: "-1.2345e+02".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string e(buf, res.ptr);
  bool neg = e[0] == '-';
  if (neg) e.erase(0, 1);
  size_t epos = e.find('e');
  std::string mant = e.substr(0, epos);
  int exp = std::atoi(e.c_str() + epos + 1);
  // The mantissa without its point. Together with exp it holds the value: 123.45 becomes digits
  // "12345" and exp 2, with the point belonging after exp + 1 digits.
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    // 0.00012 has digits "12" and exp -4, so three zeros go between the point and the digits.
    out += "0." + std::string(size_t(-exp - 1), '0') + digits;
  } else if (size_t(exp) + 1 >= digits.size()) {
    // No digit lies behind the point: 1500 has digits "15" and exp 3, so two zeros fill it up to
    // four places.
    out += digits + std::string(size_t(exp) + 1 - digits.size(), '0');
  } else {
    out += digits.substr(0, size_t(exp) + 1) + "." + digits.substr(size_t(exp) + 1);
  }
  return out;
}

// Texts are not quoted at any depth, so ["a b","c"] gives "[a b c]"; quoteValue and plainOrQuoted
// serve where the edges of a text must show. Objects come out sorted by key, {"b":1,"a":true} as
// "map[a:true b:1]".
std::string formatValue(const Data& v) {
  switch (v.type()) {
    case Data::value_t::null:
      return "<nil>";
    case Data::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Data::value_t::string:
      return v.get<std::string>();
    case Data::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Data::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Data::value_t::number_float:
      return formatFloat(v.get<double>());
    case Data::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        out += formatValue(e);
      }
      return out + "]";
    }
    case Data::value_t::object: {
      std::vector<std::string> keys;
      for (const auto& [k, _] : v.items()) keys.push_back(k);
      std::sort(keys.begin(), keys.end());
      std::string out = "map[";
      bool first = true;
      for (const auto& k : keys) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + formatValue(v.at(k));
      }
      return out + "]";
    }
    default:
      return v.dump();
  }
}

// Null keeps an unquoted marker, which tells a missing field from the text "<nil>". Other values
// that are not texts are formatted first and then quoted, so 42 comes out in quotes.
std::string quoteValue(const Data& v) {
  if (v.is_null()) return "%!q(<nil>)";
  return Quote(v.is_string() ? v.get_ref<const std::string&>() : formatValue(v));
}

// An empty result means the event gets no line, and Serve then logs nothing. Missing payload
// fields do not fail: field turns them into null, which prints as a marker or falls back to a
// default such as 0.
std::string formatEvent(const events::Event& ev) {
  const Data& d = ev.Data;
  // The three shorthands differ on null: v gives "<nil>", q gives "%!q(<nil>)" and s gives
  // "%!s(<nil>)".
  auto v = [&](const char* key) { return formatValue(field(d, key)); };
  auto q = [&](const char* key) { return quoteValue(field(d, key)); };
  auto s = [&](const char* key) { return verbS(field(d, key)); };
  switch (ev.Type) {
    case events::Ping:
    case events::LocalIndexUpdated:
    case events::DownloadProgress:
      return "";
    case events::Starting:
      return fmt::format("Starting up ({})", s("home"));
    case events::StartupComplete:
      return "Startup complete";
    case events::DeviceDiscovered:
      return fmt::format("Discovered device {} at {}", v("device"), v("addrs"));
    case events::DeviceConnected:
      return fmt::format("Connected to device {} at {} (type {})", v("id"), v("addr"), s("type"));
    case events::DeviceDisconnected:
      return fmt::format("Disconnected from device {}", v("id"));
    case events::DeviceRejected:
      return fmt::format("Rejected connection from device {} at {}", v("device"), v("address"));
    case events::DevicePaused:
      return fmt::format("Device {} was paused", v("device"));
    case events::DeviceResumed:
      return fmt::format("Device {} was resumed", v("device"));
    case events::LocalChangeDetected: {
      // The scanner names the folder "folderID"; "folder" is the older key.
      const Data& folder =
          field(d, "folderID").is_null() ? field(d, "folder") : field(d, "folderID");
      return fmt::format("Local change detected in folder {}: {} {} {}", quoteValue(folder),
                         s("action"), s("type"), plainOrQuoted(field(d, "path")));
    }
    case events::RemoteIndexUpdated:
      return fmt::format("Device {} sent an index update for {} with {} items", v("device"),
                         q("folder"), verbD(field(d, "items")));
    case events::ItemStarted:
      return fmt::format("Started syncing {} / {} ({} {})", q("folder"), q("item"), v("action"),
                         v("type"));
    case events::ItemFinished: {
      const Data& err = field(d, "error");
      std::string head = fmt::format("Finished syncing {} / {} ({} {}): ", q("folder"), q("item"),
                                     v("action"), v("type"));
      // Only a text counts as an error here; null or an absent key leads to "Success".
      if (err.is_string()) return head + Quote(err.get_ref<const std::string&>());
      return head + "Success";
    }
    case events::StateChanged:
      return fmt::format("Folder {} is now {}", q("folder"), v("to"));
    case events::FolderRejected:
      return fmt::format("Rejected unshared folder {} from device {}", q("folder"), v("device"));
    case events::ConfigSaved:
      return "Configuration was saved";
    case events::FolderSummary: {
      // A copy, since the event is const and the keys are dropped from the printed line alone.
      // Erasing by key needs an object, hence the test; a key that is absent is ignored.
      Data summary = field(d, "summary");
      if (summary.is_object()) {
        for (const char* key : {"invalid", "ignorePatterns", "stateChanged"}) summary.erase(key);
      }
      return fmt::format("Summary for folder {} is {}", q("folder"), formatValue(summary));
    }
    case events::FolderCompletion:
      return fmt::format("Completion for folder {} on device {} is {}%", q("folder"), v("device"),
                         v("completion"));
    case events::FolderScanProgress: {
      int64_t current = asInt(field(d, "current")), total = asInt(field(d, "total"));
      // The product is taken in 128 bits because current * 100 leaves the int64_t range from about
      // 9.2e16 on. The division truncates, so 2 of 3 gives 66, and the test on total prevents a
      // division by zero.
      int64_t pct = total > 0 ? int64_t(__int128(current) * 100 / total) : 0;
      double rate = asDouble(field(d, "rate")) / 1024 / 1024;
      return fmt::format("Scanning folder {}, {}% done ({:.1f} MB/s)", q("folder"), pct, rate);
    }
    case events::ListenAddressesChanged:
      return fmt::format(
          "Listen address {} resolution has changed: lan addresses: {} wan addresses: {}",
          verbURLs(field(d, "address")), verbURLs(field(d, "lan")), verbURLs(field(d, "wan")));
    case events::LoginAttempt: {
      const Data& ok = field(d, "success");
      return fmt::format("Login {} for username {}.",
                         ok.is_boolean() && ok.get<bool>() ? "successful" : "failed",
                         plainOrQuoted(field(d, "username")));
    }
    default:
      return fallback(ev);
  }
}

verboseService::verboseService(events::Logger& bus) : verboseService(bus, l) {}

verboseService::verboseService(events::Logger& bus, logger::Logger log)
    : bus_(bus), log_(std::move(log)) {}

void verboseService::Serve() {
  // Subscribing comes before started_ is closed, so whoever returns from WaitForStart knows that
  // the subscription exists.
  auto sub = bus_.Subscribe(events::AllEvents);
  struct Unsub {
    events::Logger& bus;
    std::shared_ptr<events::Subscription> sub;
    // The destructor unsubscribes on each way out of Serve, an exception included.
    ~Unsub() { bus.Unsubscribe(sub); }
  } unsub{bus_, sub};
  // The exchange keeps the channel from being closed twice should Serve run again.
  if (!startedClosed_.exchange(true)) started_.Close();

  for (bool done = false; !done;) {
    // Each round waits for an event or for stop_. An empty optional from the subscription carries
    // no event and ends the loop as well.
    Select({
        Recv(sub->C(),
             [&](std::optional<events::Event> ev) {
               if (!ev) {
                 done = true;
                 return;
               }
               std::string text = formatEvent(*ev);
               if (!text.empty()) log_.Verboseln(text);
             }),
        Recv(stop_, [&](std::optional<std::monostate>) { done = true; }),
    });
  }
}

void verboseService::Stop() {
  // Only the first call closes the channel. Stop does not wait for Serve to leave its loop.
  if (!stopRequested_.exchange(true)) stop_.Close();
}

// Blocks until Serve has subscribed. The received value is dropped, since the closing itself is
// the signal.
void verboseService::WaitForStart() { (void)started_.Recv(); }

}  // namespace qm::cmd
