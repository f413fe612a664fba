/*
 * Implements the system endpoints of the REST API and the parsing and text helpers they need.
 * Register binds member functions into four muxes, and the handlers then work on the
 * configuration, the model and the callbacks in opts_, many of which may be unset and then give an
 * empty or neutral answer. A handler that ends the process does its work first, sends its answer
 * with flushResponse and calls exit last. Configuration posts are serialised by
 * system_config_mut_.
 */
#include "api/system.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "api/log.h"
#include "api/middleware.h"
#include "api/params.h"
#include "config/config.h"
#include "logger/json.h"
#include "osutil/osutil.h"
#include "rand/rand.h"
#include "upgrade/upgrade.h"
#include "util/utils.h"

namespace qm::api {

namespace {

constexpr size_t kErrorBodyLimit = 64 << 10;
constexpr int kUsageReportVersion = 2;

int64_t threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is 8 characters long, and stoll skips the blanks before the number. When the file
    // cannot be read or has no such line, the answer is 0.
    if (line.rfind("Threads:", 0) == 0) return std::stoll(line.substr(8));
  }
  return 0;
}

// The result is never empty: "" gives one empty string and "a,,b" gives "a", "" and "b". Callers
// have to skip the empty names.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(',', i);
    out.push_back(s.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return out;
}

std::chrono::system_clock::time_point sinceParam(const Request& r, const logger::Logger& log) {
  std::string s = Query(r.query).Get("since");
  // A missing or unreadable value does not fail the request. It becomes the clock's epoch, which
  // widens the answer, and leaves only a debug line.
  if (auto t = ParseRFC3339(s)) return *t;
  log.Debugln("parsing since:", Sprintf("parsing time %q: not an RFC 3339 time", s));
  return {};
}

// Sends the "ok" answer now, before the action that follows ends or restarts the process.
void flushResponse(std::string_view text, Response& w) {
  // The result of Finish is dropped, so a failed send does not hold back the action that follows.
  w.msg.result(http::status::ok);
  w.msg.body() = OKAnswer(text);
  (void)w.Finish();
}

}  // namespace

// --- Helpers.

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  // Reads exactly n digits at a fixed position and accepts no sign or blank. It checks the length
  // itself, so it may be called with a position past the end.
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // The length test must stand before the direct indexing that follows. The shortest accepted
  // form, such as "2023-11-14T22:13:20Z", has 20 characters.
  if (!digits(0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, M) || s[7] != '-' ||
      !digits(8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, m) || s[16] != ':' || !digits(17, 2, sec))
    return std::nullopt;
  // This is only a coarse range test: a 30 February passes here and is refused by the calendar
  // check below. A leap second written as 60 is refused.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    // The first digit counts 100000000 ns, so ".25" gives 200000000 + 50000000. After nine digits
    // the scale is 0, and further digits are read but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    // A point without digits after it is an error.
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The bound on pos + 3 is tested before the colon is read, since the text may end inside the
    // offset.
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    // "+02:00" gives 7200 seconds. The offset is subtracted below, so 12:00+02:00 becomes 10:00
    // UTC.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  year_month_day ymd{year(Y), month(static_cast<unsigned>(M)), day(static_cast<unsigned>(D))};
  if (!ymd.ok()) return std::nullopt;
  sys_seconds tp = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - seconds(offset);
  // The clock counts nanoseconds in 64 bits (years 1677 to 2262): a time outside is held at
  // the nearest end, so a "since" far in the future still lies after every log line.
  using tp_t = system_clock::time_point;
  // The comparison is made in whole seconds because converting a far year to nanoseconds first
  // would overflow. Times in the last partial second are held at the end too, which leaves room
  // for adding nanos.
  if (tp >= floor<seconds>(tp_t::max())) return tp_t::max();
  if (tp <= ceil<seconds>(tp_t::min())) return tp_t::min();
  return time_point_cast<system_clock::duration>(tp) + nanoseconds(nanos);
}

// Takes a sign and then one or more pairs of number and unit, which are added up: "1h30m" is 3600
// s + 1800 s = 5400 s. The sign applies to the whole sum. Only a plain "0" may lack a unit, so "5"
// is refused.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    // Tells a number from a lone point: ".5s" and "5.s" are accepted, ".s" is not.
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      i++;
      any = true;
    }
    if (i < s.size() && s[i] == '.') {
      i++;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        i++;
        any = true;
      }
    }
    if (!any) return std::nullopt;
    s.remove_prefix(i);
    struct Unit {
      std::string_view name;
      long double ns;
    };
    static const Unit units[] = {{"ns", 1},          {"us", 1e3},  {"\xc2\xb5s", 1e3}, {"\xce\xbcs", 1e3},
                                 {"ms", 1e6},        {"s", 1e9},   {"m", 60e9},        {"h", 3600e9}};
    const Unit* best = nullptr;
    for (const auto& u : units) {
      // The longest matching name wins. Otherwise "5ms" could be read as 5 minutes followed by a
      // stray "s".
      if (s.starts_with(u.name) && (!best || u.name.size() > best->name.size())) best = &u;
    }
    if (!best) return std::nullopt;
    s.remove_prefix(best->name.size());
    total += v * best->ns;
    // The limit lies just below the largest 64-bit value, about 9.22e18, so the cast and a later
    // negation both fit. It is tested after each pair, so an oversized sum ends the parse early.
    if (total > 9.2e18L) return std::nullopt;
  }
  // The cast drops any fraction of a nanosecond, so "1.5ns" gives 1.
  auto ns = std::chrono::nanoseconds(static_cast<int64_t>(total));
  return neg ? -ns : ns;
}

std::string OKAnswer(std::string_view text) {
  // The text is sanitised first because dump throws on malformed UTF-8. The dump then adds the
  // quotes and escapes.
  return "{\"ok\": " + nlohmann::json(SanitizeText(text)).dump() + "}\n";
}

// Gives valid UTF-8 without control characters for any input. Controls, including tabs and line
// breaks, become a space, malformed bytes become the replacement character, and everything else is
// copied unchanged.
std::string SanitizeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
      i++;
      continue;
    }
    // The length of a well-formed sequence starting here, 0 when there is none.
    size_t n = 0;
    char32_t cp = 0;
    // The lead bytes C0 and C1 could only start overlong forms, and those above F4 only values
    // past U+10FFFF, so they match no branch and leave n at 0.
    if (c >= 0xC2 && c <= 0xDF) n = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) n = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) n = 4, cp = c & 0x07;
    // The remaining length is checked before any following byte is read; a sequence cut off by the
    // end of the text counts as malformed.
    bool ok = n > 0 && i + n <= text.size();
    for (size_t k = 1; ok && k < n; k++) {
      unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = cp << 6 | (cc & 0x3F);
    }
    // Refuses values written with more bytes than they need, surrogates, and values past U+10FFFF.
    // The two-byte form needs no test, as its lead bytes start at C2.
    if (ok && ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (ok && cp >= 0x80 && cp < 0xA0) {  // C1 controls
      // The whole sequence becomes one space: C2 85 decodes to 2 << 6 | 5 = 0x85, and both bytes
      // are consumed.
      out += ' ';
      i += n;
      continue;
    }
    if (!ok) {
      out += "\xef\xbf\xbd";
      // Only one byte is skipped, so a valid character right after a broken lead byte survives: C3
      // followed by "(" gives the replacement character and then "(".
      i++;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

// Completes a path that is still being typed: "/home/us" lists "/home" for directories beginning
// with "us" and returns paths such as "/home/user/". A trailing slash lists everything inside, and
// a prefix without a slash searches the working directory. A directory that cannot be opened gives
// an empty list.
std::vector<std::string> BrowseDirectories(const std::string& prefix) {
  // Split into the directory to list and the beginning its entries must have.
  std::string dir, start;
  size_t slash = prefix.rfind('/');
  if (slash == std::string::npos) {
    dir = ".";
    start = prefix;
  } else {
    dir = slash == 0 ? "/" : prefix.substr(0, slash);
    start = prefix.substr(slash + 1);
  }
  // Keeps the typed part up to and including the slash, so that results start exactly as the
  // caller wrote them.
  std::string lead = slash == std::string::npos ? "" : prefix.substr(0, slash + 1);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      // The name is copied because the next readdir may overwrite the entry it points into.
      if (n.starts_with(start)) names.emplace_back(n);
    }
    ::closedir(d);
  }
  // readdir promises no order, so the names are put into byte order here.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string path = lead + n;
    struct stat st{};
    // Only names that match the prefix reach this call. An entry removed in the meantime, or a
    // link with no target, fails it and is left out.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;  // follows links
    out.push_back(path + "/");
  }
  return out;
}

// --- The handlers.

SystemHandlers::SystemHandlers(protocol::DeviceID id, std::shared_ptr<ConfigIntf> cfg,
                               std::shared_ptr<ModelIntf> model, SystemOptions opts)
    : id_(id), cfg_(std::move(cfg)), model_(std::move(model)), opts_(std::move(opts)) {}

void SystemHandlers::SetEventRequestHook(std::function<void()> hook) {
  // The hook may be replaced while requests are running, so code that reads it has to take the
  // same lock.
  std::lock_guard g(hook_mu_);
  event_request_hook_ = std::move(hook);
}

void SystemHandlers::Register(Mux& get, Mux& post, Mux& debug, Mux& outer) {
  // The returned handlers hold a plain pointer to this object, so it must outlive every mux it is
  // registered in.
  auto bind = [this](void (SystemHandlers::*m)(Request&, Response&)) {
    return [this, m](Request& r, Response& w) { (this->*m)(r, w); };
  };
  get.Handle("/rest/events", bind(&SystemHandlers::getIndexEvents));
  get.Handle("/rest/events/disk", bind(&SystemHandlers::getDiskEvents));
  get.Handle("/rest/system/browse", bind(&SystemHandlers::getSystemBrowse));
  get.Handle("/rest/system/config", bind(&SystemHandlers::getSystemConfig));
  get.Handle("/rest/system/config/insync", bind(&SystemHandlers::getSystemConfigInsync));
  get.Handle("/rest/system/connections", bind(&SystemHandlers::getSystemConnections));
  get.Handle("/rest/system/discovery", bind(&SystemHandlers::getSystemDiscovery));
  get.Handle("/rest/system/error", bind(&SystemHandlers::getSystemError));
  get.Handle("/rest/system/status", bind(&SystemHandlers::getSystemStatus));
  get.Handle("/rest/system/upgrade", bind(&SystemHandlers::getSystemUpgrade));
  get.Handle("/rest/system/version", bind(&SystemHandlers::getSystemVersion));
  get.Handle("/rest/system/debug", bind(&SystemHandlers::getSystemDebug));
  get.Handle("/rest/system/log", bind(&SystemHandlers::getSystemLog));
  get.Handle("/rest/system/log.txt", bind(&SystemHandlers::getSystemLogTxt));

  post.Handle("/rest/system/config", bind(&SystemHandlers::postSystemConfig));
  post.Handle("/rest/system/error", bind(&SystemHandlers::postSystemError));
  post.Handle("/rest/system/error/clear", bind(&SystemHandlers::postSystemErrorClear));
  post.Handle("/rest/system/reset", bind(&SystemHandlers::postSystemReset));
  post.Handle("/rest/system/restart", bind(&SystemHandlers::postSystemRestart));
  post.Handle("/rest/system/shutdown", bind(&SystemHandlers::postSystemShutdown));
  post.Handle("/rest/system/upgrade", bind(&SystemHandlers::postSystemUpgrade));
  post.Handle("/rest/system/pause", bind(&SystemHandlers::postSystemPause));
  post.Handle("/rest/system/resume", bind(&SystemHandlers::postSystemResume));
  post.Handle("/rest/system/debug", bind(&SystemHandlers::postSystemDebug));

  debug.Handle("/rest/debug/peerCompletion", bind(&SystemHandlers::getPeerCompletion));
  debug.Handle("/rest/debug/httpmetrics", bind(&SystemHandlers::getSystemHTTPMetrics));
  debug.Handle("/rest/debug/cpuprof", bind(&SystemHandlers::getCPUProf));
  debug.Handle("/rest/debug/heapprof", bind(&SystemHandlers::getHeapProf));

  outer.Handle("/qr/", bind(&SystemHandlers::getQR));
  outer.Handle("/meta.js", bind(&SystemHandlers::getJSMetadata));
}

// The handlers pass 0 for a shutdown, 3 for a restart and 4 after an upgrade. Without a callback
// the call returns and the process goes on, so callers must not count on it ending here.
void SystemHandlers::exit(int code) {
  if (opts_.exit) opts_.exit(code);
}

void SystemHandlers::getSystemVersion(Request&, Response& w) {
  SendJSON(w, nlohmann::json{{"arch", upgrade::ArchWord()},
                             {"codename", opts_.codename},
                             {"longVersion", opts_.long_version},
                             {"os", upgrade::OSWord()},
                             {"version", opts_.version}});
}

void SystemHandlers::getSystemStatus(Request&, Response& w) {
  struct mallinfo2 mem = ::mallinfo2();
  nlohmann::ordered_json res;
  res["myID"] = id_.String();
  res["threads"] = threadCount();
  // hblkhd counts blocks mapped outside the arenas. Neither uordblks nor arena contains them, so
  // they are added to both sums.
  res["alloc"] = static_cast<uint64_t>(mem.uordblks + mem.hblkhd);
  res["sys"] = static_cast<uint64_t>(mem.arena + mem.hblkhd);
  auto tilde = osutil::ExpandTilde("~");
  res["tilde"] = tilde ? *tilde : std::string();
  config::OptionsConfiguration o = cfg_->Options();
  // With both kinds of announcement switched off, the three discovery members are absent rather
  // than empty.
  if (o.LocalAnnEnabled || o.GlobalAnnEnabled) {
    res["discoveryEnabled"] = true;
    std::map<std::string, Error> errs;
    if (opts_.discovery_child_errors) errs = opts_.discovery_child_errors();
    nlohmann::json failing = nlohmann::json::object();
    for (const auto& [name, err] : errs)
      if (err) failing[name] = err.message();
    // Counts every method, failing or not: three methods with one error give 3 here and a single
    // entry in discoveryErrors.
    res["discoveryMethods"] = errs.size();
    res["discoveryErrors"] = failing;
  }
  res["connectionServiceStatus"] =
      opts_.connections_status ? opts_.connections_status() : nlohmann::ordered_json::object();
  // A CPU count of 0 or less in the options means the count of the machine. Without a meter the
  // answer is 0.
  double cpu = opts_.cpu ? opts_.cpu->Percent(opts_.num_cpu > 0 ? opts_.num_cpu : NumCPU()) : 0.0;
  res["cpuPercent"] = cpu;
  res["pathSeparator"] = "/";
  auto up = std::chrono::system_clock::now() - opts_.start_time;
  res["uptime"] = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(up).count());
  res["startTime"] = FormatRFC3339Nano(opts_.start_time);
  SendJSON(w, res);
}

void SystemHandlers::getSystemConfig(Request&, Response& w) { SendJSON(w, config::ToJSON(cfg_->RawCopy())); }

void SystemHandlers::postSystemConfig(Request& r, Response& w) {
  // Held from reading the posted text to saving, because the password and consent decisions
  // compare it with the current configuration. Two posts running at once could otherwise decide on
  // values the other is replacing.
  std::lock_guard g(system_config_mut_);
  std::istringstream in(std::move(r.msg.body()));
  auto posted = config::ReadJSON(in, id_);
  if (!posted) {
    opts_.log.Warnln("Decoding posted config:", posted.error());
    return PlainError(w, 400, posted.error().message());
  }
  config::Configuration to = std::move(*posted);

  config::GUIConfiguration gui = cfg_->GUI();
  // A password equal to the stored one is the hash coming back unchanged; hashing it again would
  // lock out the real password. An empty one is stored as it is.
  if (to.GUI.Password != gui.Password && !to.GUI.Password.empty()) {
    std::string hash = BcryptHash(to.GUI.Password, 10);
    if (hash.empty()) {
      Error err("bcrypt: cannot hash the password");
      opts_.log.Warnln("bcrypting password:", err);
      return PlainError(w, 500, err.message());
    }
    to.GUI.Password = hash;
  }

  // Consent to usage reports is given only by a value above 0 and above the current one.
  config::OptionsConfiguration cur = cfg_->Options();
  // With 0 stored, a posted 1 is saved as 2 with a fresh ID of 8 characters. With 2 stored, a
  // posted 0 is saved as -1 and the ID is cleared. An equal value matches neither branch and keeps
  // what was posted.
  if (to.Options.URAccepted > cur.URAccepted && to.Options.URAccepted > 0) {
    to.Options.URAccepted = kUsageReportVersion;
    to.Options.URUniqueID = rand::String(8);
  } else if (to.Options.URAccepted < cur.URAccepted) {
    to.Options.URAccepted = -1;
    to.Options.URUniqueID.clear();
  }

  // Replace goes first, so a configuration it refuses is never saved.
  if (Error err = cfg_->Replace(std::move(to))) {
    opts_.log.Warnln("Replacing config:", err);
    return PlainError(w, 500, err.message());
  }
  if (Error err = cfg_->Save()) {
    opts_.log.Warnln("Saving config:", err);
    return PlainError(w, 500, err.message());
  }
}

void SystemHandlers::getSystemConfigInsync(Request&, Response& w) {
  SendJSON(w, nlohmann::json{{"configInSync", !cfg_->RequiresRestart()}});
}

void SystemHandlers::getSystemConnections(Request&, Response& w) {
  if (!model_) return SendJSON(w, nlohmann::json::object());
  SendJSON(w, model_->ConnectionStats());
}

void SystemHandlers::getSystemDiscovery(Request&, Response& w) {
  nlohmann::ordered_json cache = opts_.discovery_cache ? opts_.discovery_cache() : nlohmann::ordered_json();
  // Without a callback the value is null; clients still get an object.
  if (!cache.is_object()) cache = nlohmann::ordered_json::object();
  SendJSON(w, cache);
}

void SystemHandlers::getSystemError(Request&, Response& w) {
  std::vector<logger::Line> lines;
  if (opts_.gui_errors) lines = opts_.gui_errors->Since({});
  nlohmann::ordered_json res;
  res["errors"] = logger::LinesJSON(lines);
  SendJSON(w, res);
}

void SystemHandlers::postSystemError(Request& r, Response&) {
  std::string_view body = r.msg.body();
  // The cut is made in bytes, here 65536, and may split a character. SanitizeText runs afterwards
  // and turns the broken rest into replacement characters.
  if (body.size() > kErrorBodyLimit) body = body.substr(0, kErrorBodyLimit);
  opts_.log.Warnln(SanitizeText(body));
}

void SystemHandlers::postSystemErrorClear(Request&, Response&) {
  if (opts_.gui_errors) opts_.gui_errors->Clear();
}

void SystemHandlers::getSystemLog(Request& r, Response& w) {
  auto since = sinceParam(r, opts_.log);
  std::vector<logger::Line> lines;
  if (opts_.system_log) lines = opts_.system_log->Since(since);
  nlohmann::ordered_json res;
  res["messages"] = logger::LinesJSON(lines);
  SendJSON(w, res);
}

void SystemHandlers::getSystemLogTxt(Request& r, Response& w) {
  auto since = sinceParam(r, opts_.log);
  // Set before the early return, so that a missing log still answers with empty plain text.
  w.Set("Content-Type", "text/plain; charset=utf-8");
  if (!opts_.system_log) return;
  std::string out;
  for (const auto& line : opts_.system_log->Since(since))
    out += FormatRFC3339Nano(std::chrono::floor<std::chrono::seconds>(line.When)) + ": " +
           line.Message + "\n";
  w.msg.body() = std::move(out);
}

void SystemHandlers::getSystemDebug(Request&, Response& w) {
  nlohmann::json res;
  res["facilities"] = opts_.log.Facilities();
  res["enabled"] = opts_.log.FacilityDebugging();  // sorted
  SendJSON(w, res);
}

void SystemHandlers::postSystemDebug(Request& r, Response& w) {
  w.Set("Content-Type", "application/json; charset=utf-8");
  // Enabling runs before disabling, so a name given in both lists ends up off. Names already in
  // the wanted state are skipped, which keeps the log to real changes.
  for (const auto& name : splitComma(Query(r.query).Get("enable"))) {
    if (name.empty() || opts_.log.ShouldDebug(name)) continue;
    opts_.log.SetDebug(name, true);
    opts_.log.Infof("Enabled debug data for %q", name);
  }
  for (const auto& name : splitComma(Query(r.query).Get("disable"))) {
    if (name.empty() || !opts_.log.ShouldDebug(name)) continue;
    opts_.log.SetDebug(name, false);
    opts_.log.Infof("Disabled debug data for %q", name);
  }
}

Result<upgrade::Release> SystemHandlers::latestRelease(const std::string& url,
                                                       std::stop_token stop) {
  // A callback in the options takes the place of the default upgrader. Both receive the stop
  // token, so the lookup can be ended from outside.
  if (opts_.latest_release) return opts_.latest_release(url, opts_.version, stop);
  return upgrade::Default().LatestRelease(url, opts_.version, stop);
}

void SystemHandlers::getSystemUpgrade(Request& r, Response& w) {
  if (opts_.no_upgrade) return PlainError(w, 500, upgrade::ErrUpgradeUnsupported.message());
  auto rel = latestRelease(cfg_->Options().ReleasesURL, r.Gone());
  if (!rel) return PlainError(w, 500, rel.error().message());
  auto relation = upgrade::CompareVersions(rel->Tag, opts_.version);
  nlohmann::json res;
  res["running"] = opts_.version;
  res["latest"] = rel->Tag;
  // A major step sets only majorNewer, so a client has to look at both members to learn of every
  // newer release.
  res["newer"] = relation == upgrade::Newer;
  res["majorNewer"] = relation == upgrade::MajorNewer;
  SendJSON(w, res);
}

void SystemHandlers::postSystemUpgrade(Request& r, Response& w) {
  // Upgrades switched off for the process stay off, whoever asks.
  if (opts_.no_upgrade) return PlainError(w, 500, upgrade::ErrUpgradeUnsupported.message());
  const std::stop_token gone = r.Gone();
  auto rel = latestRelease(cfg_->Options().ReleasesURL, gone);
  if (!rel) {
    opts_.log.Warnln("getting latest release:", rel.error());
    return PlainError(w, 500, rel.error().message());
  }
  // Relies on the order of the relation values: everything up to Equal ends here with no upgrade
  // and an empty answer.
  if (upgrade::CompareVersions(rel->Tag, opts_.version) <= upgrade::Equal) return;
  // The upgrade runs before the answer is sent, so its failure can still be reported with a 500.
  // After flushResponse that would no longer be possible.
  Error err = opts_.upgrade_to ? opts_.upgrade_to(*rel, gone) : upgrade::Default().To(*rel, gone);
  if (err) {
    opts_.log.Warnln("upgrading:", err);
    return PlainError(w, 500, err.message());
  }
  flushResponse("restarting", w);
  opts_.log.Infoln("Upgrading");
  exit(4);
}

void SystemHandlers::postSystemPause(Request& r, Response& w) {
  auto dev = protocol::DeviceIDFromString(Query(r.query).Get("device"));
  if (!dev) return PlainError(w, 500, dev.error().message());
  if (model_) model_->PauseDevice(*dev);
}

void SystemHandlers::postSystemResume(Request& r, Response& w) {
  auto dev = protocol::DeviceIDFromString(Query(r.query).Get("device"));
  if (!dev) return PlainError(w, 500, dev.error().message());
  if (model_) model_->ResumeDevice(*dev);
}

void SystemHandlers::postSystemReset(Request& r, Response& w) {
  std::string folder = Query(r.query).Get("folder");
  // One snapshot serves both the check and the loop, so every folder reset below comes from the
  // same configuration.
  auto folders = cfg_->Folders();
  if (!folder.empty()) {
    // An unknown folder is refused before anything is reset and without a restart.
    if (!folders->contains(folder)) return PlainError(w, 500, "Invalid folder ID");
    if (model_) model_->ResetFolder(folder);
    flushResponse("resetting folder " + folder, w);
  } else {
    if (model_)
      for (const auto& [id, _] : *folders) model_->ResetFolder(id);
    flushResponse("resetting database", w);
  }
  opts_.log.Infoln("Restarting");
  exit(3);
}

void SystemHandlers::postSystemRestart(Request&, Response& w) {
  flushResponse("restarting", w);
  opts_.log.Infoln("Restarting");
  exit(3);
}

void SystemHandlers::postSystemShutdown(Request&, Response& w) {
  flushResponse("shutting down", w);
  opts_.log.Infoln("Shutting down");
  exit(0);
}

void SystemHandlers::getSystemBrowse(Request& r, Response& w) {
  std::string current = Query(r.query).Get("current");
  if (current.empty()) {
    auto roots = osutil::GetFilesystemRoots();
    if (!roots) return PlainError(w, 500, roots.error().message());
    return SendJSON(w, nlohmann::json(*roots));
  }
  std::string search = osutil::ExpandTilde(current).value_or("");
  // Expansion may drop a trailing slash. Putting it back makes "~/" list the inside of the home
  // directory rather than its siblings whose names begin the same way. current is not empty here,
  // so back() is valid.
  if (current.back() == '/' && (search.empty() || search.back() != '/')) search += '/';
  SendJSON(w, nlohmann::json(BrowseDirectories(search)));
}

void SystemHandlers::getJSMetadata(Request&, Response& w) {
  w.Set("Content-Type", "application/javascript");
  // The body is a script that sets one variable; dump supplies the quotes around the ID.
  w.msg.body() = "var metadata = " + nlohmann::json{{"deviceID", id_.String()}}.dump() + ";\n";
}

}  // namespace qm::api
