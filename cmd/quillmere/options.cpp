// Command line, usage text, version values and the one-shot commands.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iostream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "quillmere.h"
#include "config/config.h"
#include "db/instance.h"
#include "osutil/osutil.h"
#include "tlsutil/cert.h"
#include "util/format.h"

// Turns the environment and the command line into one set of run options, builds the version and
// usage texts, and does the jobs that run once: making a device identity and config, deleting the
// database, printing paths and opening the web GUI. Defaults come from the environment; a table
// then binds each option name to a field, and both the parser and the usage text work from that
// table. Versions, device ID and locations are process-wide state, so initVersions must run before
// the derived version values are read, and the locations must be filled in before paths are
// printed or the database is removed.
extern char** environ;

namespace qm::cmd {

#ifndef QM_VERSION
#define QM_VERSION "unknown-dev"
#endif
#ifndef QM_CODENAME
#define QM_CODENAME "Cobalt Heron"
#endif
#ifndef QM_BUILD_STAMP
#define QM_BUILD_STAMP ""
#endif
#ifndef QM_BUILD_USER
#define QM_BUILD_USER ""
#endif
#ifndef QM_BUILD_HOST
#define QM_BUILD_HOST ""
#endif

// These start as the raw build macros. IsRelease, IsBeta, BuildDate and LongVersion hold only
// initial values until initVersions derives them.
std::string Version = QM_VERSION;
std::string Codename = QM_CODENAME;
std::string BuildStamp = QM_BUILD_STAMP;
std::string BuildUser = QM_BUILD_USER;
std::string BuildHost = QM_BUILD_HOST;
bool IsRelease = false;
bool IsBeta = false;
int64_t BuildDate = 0;
std::string LongVersion;

namespace {

// Tried on "v1.2.3-rc.1+5-gabc123-dirty", the groups take "v1.2.3", "-rc", ".1", "+5-gabc123" and
// "-dirty" in turn. "1.2.3" is refused because the leading "v" is required.
const char* const kAllowedVersionPattern =
    R"(^v\d+\.\d+\.\d+(-[a-z0-9]+)*(\.\d+)*(\+\d+-g[0-9a-f]+)?(-[^\s]+)?$)";
// Narrower than the pattern above: "v1.2.3" and "v1.2.3-rc.1" match, but "v1.2.3-beta" does not,
// since a tag must be followed by at least one digit or dot, and a "+5-gabc123" suffix never
// matches.
const char* const kReleasePattern = R"(^v\d+\.\d+\.\d+(-[a-z]+[\d\.]+)?$)";

// A variable that is set but empty counts as unset, so "QMNORESTART=" has no effect.
bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

// Clang defines __GNUC__ too, so it has to be tested for first or it would be reported as gcc.
std::string compilerText() {
#if defined(__clang__)
  return fmt::format("clang {}.{}", __clang_major__, __clang_minor__);
#else
  return fmt::format("gcc {}.{}", __GNUC__, __GNUC_MINOR__);
#endif
}

// Uses gmtime_r rather than gmtime, so no static buffer is shared between threads. 0 gives
// "1970-01-01 00:00:00 UTC".
std::string formatUTC(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

// One option of the command line.
struct Flag {
  // Without the leading dashes; the parser strips one or two of them before it compares.
  std::string name;
  enum Kind { kString, kInt, kBool } kind;
  std::string help;
  // Text for the usage output only. It is never passed to set, so the bound field must already
  // hold its default.
  std::string defValue;
  std::function<bool(const std::string&)> set;  // false: the value does not parse
};

// The accepted spellings are a closed list: "yes", "on" or "tRuE" give nullopt, which the parser
// reports as an error instead of taking it for false.
std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return false;
  return std::nullopt;
}

// Each setter keeps a pointer or reference into o, so o must outlive the returned flags and stay
// at the same address while they are in use. The defaults in d only feed the help text; an option
// that is not given leaves its field of o as it was.
std::vector<Flag> registerFlags(RuntimeOptions& o, const RuntimeOptions& d) {
  auto str = [](std::string name, std::string* field, std::string def, std::string help) {
    return Flag{std::move(name), Flag::kString, std::move(help), std::move(def),
                [field](const std::string& v) {
                  *field = v;
                  return true;
                }};
  };
  auto boolean = [](std::string name, bool* field, bool def, std::string help) {
    return Flag{std::move(name), Flag::kBool, std::move(help), def ? "true" : "false",
                [field](const std::string& v) {
                  auto b = parseBool(v);
                  if (!b) return false;
                  *field = *b;
                  return true;
                }};
  };
  std::vector<Flag> flags;
  flags.push_back(str("generate", &o.generateDir, "", "Generate key and config in specified dir, then exit"));
  flags.push_back(str("gui-address", &o.guiAddress, d.guiAddress, "Override GUI address (e.g. \"http://192.0.2.42:8443\")"));
  flags.push_back(str("gui-apikey", &o.guiAPIKey, d.guiAPIKey, "Override GUI API key"));
  flags.push_back(str("home", &o.confDir, "", "Set configuration directory"));
  flags.push_back(Flag{"logflags", Flag::kInt, "Select information in log line prefix (see below)",
                       std::to_string(d.logFlags), [&o](const std::string& v) {
                         // strtoll would turn an empty string into 0 without an error, so
                         // "-logflags=" has to be refused here.
                         if (v.empty()) return false;
                         errno = 0;
                         char* end = nullptr;
                         // Base 0 lets the prefix choose the radix: "23", "0x17" and "027" all
                         // give 23.
                         long long n = std::strtoll(v.c_str(), &end, 0);
                         // errno catches values beyond long long, *end catches trailing text such
                         // as "3x", and the range check keeps the cast to int below from changing
                         // the value.
                         if (errno != 0 || *end != '\0' || n < INT32_MIN || n > INT32_MAX) return false;
                         o.logFlags = static_cast<int>(n);
                         return true;
                       }});
  flags.push_back(boolean("no-browser", &o.noBrowser, false, "Do not start browser"));
  flags.push_back(boolean("browser-only", &o.browserOnly, false, "Open GUI in browser"));
  flags.push_back(boolean("no-restart", &o.noRestart, d.noRestart, "Do not restart; just exit"));
  flags.push_back(boolean("reset", &o.reset, false, "Reset the database"));
  flags.push_back(boolean("upgrade", &o.doUpgrade, false, "Perform upgrade"));
  flags.push_back(boolean("upgrade-check", &o.doUpgradeCheck, false, "Check for available upgrade"));
  flags.push_back(boolean("version", &o.showVersion, false, "Show version"));
  flags.push_back(boolean("paths", &o.showPaths, false, "Show configuration paths"));
  flags.push_back(str("upgrade-to", &o.upgradeTo, d.upgradeTo, "Force upgrade directly from specified URL"));
  flags.push_back(boolean("audit", &o.auditEnabled, false, "Write events to audit file"));
  flags.push_back(boolean("verbose", &o.verbose, false, "Print verbose log output"));
  flags.push_back(boolean("paused", &o.paused, false, "Start with all devices paused"));
  flags.push_back(str("logfile", &o.logFile, d.logFile, "Log file name (use \"-\" for stdout)"));
  flags.push_back(boolean("no-console", &o.hideConsole, false, "Hide console window"));
  return flags;
}

// Aligns rows of cells: every column but a row's last cell is padded to the widest cell of
// its column plus two blanks (at least two wide). Only contiguous rows that have a cell in a
// column share its width, which for the option table means the first column.
std::string optionTable(const std::vector<std::vector<std::string>>& rows) {
  size_t columns = 0;
  for (const auto& r : rows) columns = std::max(columns, r.size());
  std::vector<size_t> width(columns, 0);
  // The last cell of a row is left out of the widths, so long help texts do not widen a column.
  // Writing the test as i + 1 < r.size() also keeps an empty row from wrapping around below zero.
  for (const auto& r : rows)
    for (size_t i = 0; i + 1 < r.size(); i++) width[i] = std::max(width[i], r[i].size());
  std::string out;
  for (const auto& r : rows) {
    for (size_t i = 0; i < r.size(); i++) {
      out += r[i];
      // If the widest first cell has 20 characters, the second column starts at 22, and the 10
      // characters of `  -home=""` are followed by 12 blanks.
      if (i + 1 < r.size()) out.append(std::max<size_t>(width[i] + 2, 2) - r[i].size(), ' ');
    }
    out += '\n';
  }
  return out;
}

// One documented environment variable. lines must hold at least one entry, because the first is
// printed beside the name without a check.
struct EnvNote {
  const char* name;
  std::vector<const char*> lines;
};

std::string developerNotes() {
  std::string s =
      "\n"
      "The -logflags value is a sum of the following:\n"
      "\n"
      "   1  Date\n"
      "   2  Time\n"
      "   4  Microsecond time\n"
      "   8  Long filename\n"
      "  16  Short filename\n"
      "\n"
      "I.e. to prefix each log line with date and time, set -logflags=3 (1 + 2 from\n"
      "above). The value 0 is used to disable all of the above. The default is to\n"
      "show time only (2).\n"
      "\n"
      "\n"
      "Development Settings\n"
      "--------------------\n"
      "\n"
      "The following environment variables modify quillmere's behavior in ways that\n"
      "are mostly useful for developers. Use with care.\n"
      "\n";
  const std::vector<EnvNote> notes = {
      {"QMNODEFAULTFOLDER",
       {"Don't create a default folder when starting for the first",
        "time.  This variable will be ignored anytime after the first", "run."}},
      {"QMGUIASSETS", {"Directory to load GUI assets from. Overrides compiled in", "assets."}},
      {"VUVOZAR",
       {"A comma separated string of facilities to trace. The valid",
        "facility strings listed below."}},
      {"QMPROFILER",
       {"Set to a listen address such as \"127.0.0.1:9090\" to start the",
        "profiler with HTTP access."}},
      {"QMCPUPROFILE", {"Write a CPU profile to cpu-$pid.pprof on exit."}},
      {"QMHEAPPROFILE",
       {"Write heap profiles to heap-$pid-$timestamp.pprof each time", "heap usage increases."}},
      {"QMBLOCKPROFILE",
       {"Write block profiles to block-$pid-$timestamp.pprof every 20", "seconds."}},
      {"QMPERFSTATS",
       {"Write running performance statistics to perf-$pid.csv. Not",
        "supported on Windows."}},
      {"QMNOUPGRADE", {"Disable automatic upgrades."}},
      {"QMHASHING",
       {"Select the SHA-256 implementation. \"standard\" is the built-in",
        "implementation, \"openssl\" the SIMD-accelerated one of OpenSSL,",
        "and blank (the default) measures both and takes the faster."}},
      {"QMMAXPROCS",
       {"Set the maximum number of processor cores to use. Defaults to",
        "all available processor cores."}},
      {"MALLOC_ARENA_MAX",
       {"Set the number of memory allocator arenas (default: 8 per core).",
        "Lower numbers keep peak memory down at the price of processor",
        "time."}},
  };
  for (const auto& n : notes) {
    // One blank, a name field of 17 and one blank put the text at column 19, which is the indent
    // of the continuation lines below. A name longer than 17 characters, the length of
    // QMNODEFAULTFOLDER, would break that alignment.
    s += fmt::format(" {:<17} {}\n", n.name, n.lines[0]);
    for (size_t i = 1; i < n.lines.size(); i++) s += std::string(19, ' ') + n.lines[i] + "\n";
    s += "\n";
  }
  s +=
      "\n"
      "Debugging Facilities\n"
      "--------------------\n"
      "\n"
      "The following are valid values for the VUVOZAR variable:\n"
      "\n";
  s += debugFacilities();
  return s;
}

// Builds the text from the same flags that the parser uses, so a newly registered option shows up
// here without further work.
std::string usageFor(const std::vector<Flag>& flags) {
  std::string text = "Usage:\n  quillmere [options]\n";
  // Pointers are sorted instead of the flags, which leaves the caller's order alone and copies no
  // setters. They are valid only as long as flags is not changed.
  std::vector<const Flag*> sorted;
  for (const auto& f : flags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::vector<std::vector<std::string>> rows;
  for (const Flag* f : sorted) {
    std::string cell = "  -" + f->name;
    // Only a default of "false" is hidden. An empty string default still shows as `-home=""`, and
    // a switch turned on by the environment shows as `-no-restart="true"`.
    if (f->defValue != "false") cell += "=\"" + f->defValue + "\"";
    rows.push_back({cell, f->help});
  }
  if (!rows.empty()) text += "\nOptions:\n" + optionTable(rows);
  text += "\n";
  std::string extra = developerNotes();
  if (!extra.empty()) text += extra + "\n";
  return text;
}

// The text goes to standard output even after a parse error, whose message fail has already put on
// standard error. The exit status is 2 in both cases, also for -help.
[[noreturn]] void usageExit(const std::vector<Flag>& flags) {
  std::string text = usageFor(flags);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  std::exit(2);
}

}  // namespace

// Fills in just the fields that the environment decides; the others keep the values RuntimeOptions
// starts with. The command line is applied on top of this, so it wins where both set a field.
RuntimeOptions defaultRuntimeOptions() {
  RuntimeOptions o;
  o.noRestart = envSet("QMNORESTART");
  o.profiler = envValue("QMPROFILER");
  o.assetDir = envValue("QMGUIASSETS");
  o.cpuProfile = envSet("QMCPUPROFILE");
  o.qmRestarting = envSet("QMRESTART");
  // 23 is 16 + 4 + 2 + 1 in the table of the usage text: short filename, microseconds, time and
  // date. Without tracing, 2 shows the time only.
  o.logFlags = envSet("VUVOZAR") ? 23 : 2;
  return o;
}

// The setters need a target to bind to, although none is called here; the scratch copy provides it
// and leaves the caller's defaults untouched.
std::string usageText(const RuntimeOptions& defaults) {
  RuntimeOptions scratch = defaults;
  return usageFor(registerFlags(scratch, defaults));
}

std::string debugFacilities() {
  auto facilities = logger::DefaultLogger().Facilities();
  size_t longest = 0;
  for (const auto& [name, _] : facilities) longest = std::max(longest, name.size());
  std::string out;
  // The inner braces take longest as the field width, so the dashes line up behind the longest
  // facility name.
  for (const auto& [name, description] : facilities)
    out += fmt::format(" {:<{}} - {}\n", name, longest, description);
  return out;
}

// Accepts "-name", "--name", "-name=value" and, for options that are not switches, "-name value".
// A repeated option overwrites the earlier value. Parsing stops at the first argument that is not
// an option, and whatever follows it is left unread.
RuntimeOptions parseCommandLineOptions(int argc, char** argv) {
  const RuntimeOptions defaults = defaultRuntimeOptions();
  RuntimeOptions o = defaults;
  auto flags = registerFlags(o, defaults);
  // Does not return, because usageExit ends the process. The code after each call relies on that,
  // for instance when it dereferences it or value.
  auto fail = [&](const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    usageExit(flags);
  };
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first argument that is not an option
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      // The value has to be copied out before the name is cut at the "=", since both come from the
      // same string. Only the first "=" splits, so a value may contain more of them, and "-home="
      // gives an empty value rather than none.
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    auto it = std::find_if(flags.begin(), flags.end(), [&](const Flag& f) { return f.name == name; });
    if (it == flags.end()) {
      if (name == "h" || name == "help") usageExit(flags);
      fail("flag provided but not defined: -" + name);
    }
    // A switch never takes the next argument as its value: in "-paused false" paused becomes true
    // and "false" then ends the options. Turning it off needs "-paused=false".
    if (it->kind == Flag::kBool) {
      if (!it->set(value.value_or("true")))
        fail(Sprintf("invalid boolean value %q for -%s: parse error", *value, name));
      continue;
    }
    if (!value) {
      if (i + 1 >= argc) fail("flag needs an argument: -" + name);
      // The next argument is taken whatever it looks like, even with a leading dash, and i moves
      // past it so that it is not parsed as an option.
      value = argv[++i];
    }
    if (!it->set(*value)) fail(Sprintf("invalid value %q for flag -%s: parse error", *value, name));
  }
  return o;
}

// The pattern is anchored at both ends, so PartialMatch still has to cover the whole string. The
// static expression is compiled once, on the first call.
bool versionAllowed(const std::string& version) {
  static const RE2 allowed(kAllowedVersionPattern);
  return RE2::PartialMatch(version, allowed);
}

bool versionIsRelease(const std::string& version) {
  static const RE2 release(kReleasePattern);
  return RE2::PartialMatch(version, release);
}

// Checks the build's version and derives the other values from it. LongVersion comes last because
// it includes BuildDate.
void initVersions() {
  // "unknown-dev", the default of a build without a version, does not fit the pattern and is let
  // through by name.
  if (Version != "unknown-dev" && !versionAllowed(Version)) {
    l.Fatalf("Invalid version string %q;\n\tdoes not match regexp %v", Version,
             std::string(kAllowedVersionPattern));
  }
  IsRelease = versionIsRelease(Version);
  // Any dash counts, so this and IsRelease do not exclude each other: "v1.2.3-rc.1" sets both.
  IsBeta = Version.find('-') != std::string::npos;
  BuildDate = 0;
  if (!BuildStamp.empty()) {
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(BuildStamp.c_str(), &end, 10);
    // A stamp that is out of range or has trailing text leaves the date at 0, which LongVersion
    // then shows as the start of 1970.
    if (errno == 0 && *end == '\0') BuildDate = n;
  }
  LongVersion = Sprintf("quillmere %s \"%s\" (%s %s-%s) %s@%s %s", Version, Codename,
                        compilerText(), std::string("linux"), architecture(), BuildUser,
                        BuildHost, formatUTC(BuildDate));
}

void showPaths() {
  std::string out;
  out += fmt::format("Configuration file:\n\t{}\n\n", locations["config"]);
  out += fmt::format("Database directory:\n\t{}\n\n", locations["database"]);
  out += fmt::format("Device private key & certificate files:\n\t{}\n\t{}\n\n",
                     locations["keyFile"], locations["certFile"]);
  out += fmt::format("HTTPS private key & certificate files:\n\t{}\n\t{}\n\n",
                     locations["httpsKeyFile"], locations["httpsCertFile"]);
  out += fmt::format("Log file:\n\t{}\n\n", locations["logFile"]);
  out += fmt::format("GUI override directory:\n\t{}\n\n", locations["GUIAssets"]);
  out += fmt::format("Default sync folder directory:\n\t{}\n\n", locations["defFolder"]);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

Error openURL(const std::string& url) {
  // Only web addresses are handed to the desktop's opener, as one argument and without a
  // shell, so no character of the URL is interpreted.
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return Error(Sprintf("refusing to open %q: not an http or https URL", url));
  pid_t pid = 0;
  std::vector<char*> args = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()),
                             nullptr};
  // The daemon blocks the stop signals in all its threads; the opener gets a clear mask.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without this flag posix_spawn ignores the mask set above and the child inherits the caller's
  // blocked signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  // The opener and the browser it starts get none of the daemon's descriptors: a browser that
  // kept the monitor's output pipes would hide the daemon's exit from the monitor for ever.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, "xdg-open", &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number instead of setting errno, so rc is what has to be
  // reported.
  if (rc != 0) return Error::FromErrno(rc, Sprintf("xdg-open: %s", std::strerror(rc)));
  int status = 0;
  // A signal handler may interrupt the wait; retrying makes sure the child is reaped and its
  // status is filled in.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::FromErrno(errno, "waitpid");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Error(Sprintf("xdg-open: exit status %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1));
  return {};
}

void openGUI() {
  auto loaded = loadConfig();
  auto gui = loaded.cfg->GUI();
  if (gui.Enabled) {
    (void)openURL(gui.URL());
  } else {
    l.Warnln("Browser: GUI is currently disabled");
  }
}

namespace {
// lstat does not follow links, so a dangling symbolic link counts as existing and is not taken for
// a free name.
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}
}  // namespace

// Can be run again on the same directory: an identity that loads and an existing config are both
// kept, and only what is absent is made. The code below each Fatalln relies on it not returning.
void generate(const std::string& generateDir) {
  auto dir = osutil::ExpandTilde(generateDir);
  if (!dir) l.Fatalln("generate:", dir.error().message());
  ensureDir(*dir, 0700);

  std::string certFile = osutil::Join(*dir, "cert.pem");
  std::string keyFile = osutil::Join(*dir, "key.pem");
  auto cert = tlsutil::LoadX509KeyPair(certFile, keyFile);
  if (cert) {
    l.Warnln("Key exists; will not overwrite.");
  } else if (exists(certFile)) {
    // An identity that is there but does not load is never replaced. A key alone is a first
    // run that ended before its certificate was written, and is made anew.
    if (!exists(keyFile)) {
      l.Fatalf(
          "Load certificate: the key file %s is missing; remove the certificate %s to make "
          "a new identity (a new device ID)",
          keyFile, certFile);
    }
    l.Fatalln("Load certificate:", cert.error().message());
  } else {
    cert = tlsutil::NewCertificate(certFile, keyFile, "quillmere", 0);
    if (!cert) l.Fatalln("Create certificate:", cert.error().message());
  }
  // Reached with a loaded or a new certificate alike, so the ID is set and logged in both cases.
  myID = protocol::NewDeviceID(cert->Leaf());
  l.Infoln("Device ID:", myID.String());

  std::string cfgFile = osutil::Join(*dir, "config.xml");
  if (exists(cfgFile)) {
    l.Warnln("Config exists; will not overwrite.");
    return;
  }
  auto cfg = config::Wrap(cfgFile, defaultConfig(hostName()));
  if (auto err = cfg->Save()) l.Warnln("Failed to save config", err.message());
  cfg->Stop();
}

// Deletes the whole database directory, not just its contents.
Error resetDB() {
  // Opening the store first makes sure no other process is using it.
  auto db = db::Open(locations["database"]);
  if (!db) return db.error();
  // The store is released before its files are removed from disk.
  db->reset();
  // With an error_code remove_all reports a failure through ec instead of throwing, so it can be
  // returned like the other errors.
  std::error_code ec;
  std::filesystem::remove_all(locations["database"], ec);
  if (ec) return Error(Sprintf("remove %s: %s", locations["database"], ec.message()));
  return {};
}

}  // namespace qm::cmd
