// Where the program keeps its files, and the configuration's first start.
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "quillmere.h"
#include "config/config.h"
#include "osutil/osutil.h"
#include "util/format.h"
#include "util/unique_fd.h"

namespace qm::cmd {

// Works out where the program's files live and produces the configuration it starts with. Two maps
// are shared by the functions below: initBaseDirs fills the base directories and resets the
// locations to raw templates, then expandLocations turns those into real paths, so both must run
// before a path is read. loadOrCreateConfig then loads the file at the config location, or builds
// and saves defaults on a first start, or archives and rewrites a file of another format version.
// The device's own ID must be set by then, since loading and the defaults both use it.
std::map<std::string, std::string> baseDirs;
std::map<std::string, std::string> locations;

namespace {

// The keys here are the full set expandLocations accepts, because it looks each one up with at(),
// which throws on an unknown key. The timestamp placeholder is no base directory, so it survives
// expansion and is filled in by timestampedLoc.
const std::map<std::string, std::string> kLocationTemplates = {
    {"config", "${config}/config.xml"},
    {"certFile", "${config}/cert.pem"},
    {"keyFile", "${config}/key.pem"},
    {"httpsCertFile", "${config}/https-cert.pem"},
    {"httpsKeyFile", "${config}/https-key.pem"},
    {"database", "${config}/index-v0.14.0.db"},
    {"logFile", "${config}/quillmere.log"},
    {"csrfTokens", "${config}/csrftokens.txt"},
    {"panicLog", "${config}/panic-${timestamp}.log"},
    {"auditLog", "${config}/audit-${timestamp}.log"},
    {"GUIAssets", "${config}/gui"},
    {"defFolder", "${home}/Sync"},
};

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains the searched
  // text cannot loop forever.
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// An unset or empty $HOME falls back to the user database; an empty result means neither gave a
// directory.
std::string userHome() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (struct passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr)
    return pw->pw_dir;
  return "";
}

}  // namespace

void initBaseDirs() {
  std::string home = userHome();
  if (home.empty()) l.Fatalln("cannot find the user's home directory: $HOME is not set");
  baseDirs["home"] = home;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME counts as unset. With home /home/u the result is
  // /home/u/.config/quillmere; with XDG_CONFIG_HOME=/srv/c it is /srv/c/quillmere.
  baseDirs["config"] = (xdg != nullptr && *xdg != '\0')
                           ? osutil::Join(xdg, "quillmere")
                           : osutil::Join(osutil::Join(home, ".config"), "quillmere");
  locations = kLocationTemplates;
}

// Each path is rebuilt from its template, not from its current value, so calling this again after
// a base directory has changed takes effect. On an error the entries already visited keep their
// new paths and the rest stay as they were.
Error expandLocations() {
  for (auto& [key, path] : locations) {
    std::string p = kLocationTemplates.at(key);
    for (const auto& [name, dir] : baseDirs) replaceAll(p, "${" + name + "}", dir);
    auto expanded = osutil::ExpandTilde(p);
    if (!expanded) return expanded.error();
    path = *expanded;
  }
  return {};
}

// The time is read at each call, in local time, and the stored location keeps its placeholder, so
// later calls get a fresh stamp.
std::string timestampedLoc(const std::string& key) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string p = locations[key];
  replaceAll(p, "${timestamp}", stamp);
  return p;
}

std::string hostName() {
  char buf[256] = {};
  // One byte is held back from the zeroed buffer, so the name stays terminated even if it is
  // truncated.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Any load failure yields defaults together with the error; the caller decides whether the error
// permits using them.
LoadedConfig loadConfig() {
  const std::string path = locations["config"];
  auto loaded = config::Load(path, myID);
  if (loaded) return {*loaded, {}};
  return {config::Wrap(path, defaultConfig(hostName())), loaded.error()};
}

std::shared_ptr<config::Wrapper> loadOrCreateConfig() {
  auto [cfg, err] = loadConfig();
  if (err) {
    // Only a missing file counts as a first start. Any other error ends the program here, so an
    // unreadable or malformed configuration is not overwritten with defaults.
    if (!IsNotExist(err)) l.Fatalln("Config:", err.message());
    (void)cfg->Save();
    l.Infof("Defaults saved. Edit %s to taste or use the GUI\n", cfg->ConfigPath());
    return cfg;
  }
  int original = cfg->RawCopy().OriginalVersion;
  if (original != config::CurrentVersion) {
    if (auto aerr = archiveAndSaveConfig(*cfg, original))
      l.Fatalln("Config archive:", aerr.message());
  }
  return cfg;
}

// The copy comes first and its failure stops the save, so the old file is replaced only once its
// archive exists. Version 10 of config.xml is kept as config.xml.v10, a name that
// cleanConfigDirectory matches and removes after 30 days.
Error archiveAndSaveConfig(config::Wrapper& cfg, int oldVersion) {
  std::string archive = cfg.ConfigPath() + ".v" + std::to_string(oldVersion);
  l.Infoln("Archiving a copy of old config file format at:", archive);
  if (auto err = copyFile(cfg.ConfigPath(), archive)) return err;
  return cfg.Save();
}

// Reads the whole source before touching the destination, which is truncated if it exists. A
// failed write or close removes the partial copy; an empty source gives an empty file.
Error copyFile(const std::string& src, const std::string& dst) {
  std::ifstream in(src, std::ios::binary);
  if (!in) return Error::PathError("open", src, errno);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error::PathError("read", src, EIO);
  util::UniqueFd fd(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return Error::PathError("open", dst, errno);
  size_t done = 0;
  // A write may take fewer bytes than asked: of 10 bytes, a first write of 4 leaves done at 4 and
  // the next starts there with 6 left.
  while (done < data.size()) {
    ssize_t n = ::write(fd.Get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before the close and unlink, which may change errno. A write of zero bytes sets no
      // errno, so it is reported as EIO.
      int e = n < 0 ? errno : EIO;
      fd.Reset();
      ::unlink(dst.c_str());
      return Error::PathError("write", dst, e);
    }
    done += static_cast<size_t>(n);
  }
  // Closed by hand because close can report a late write error; Release gives up ownership so the
  // destructor doesn't close the descriptor again.
  if (::close(fd.Release()) != 0) {
    int e = errno;
    ::unlink(dst.c_str());
    return Error::PathError("close", dst, e);
  }
  return {};
}

config::Configuration defaultConfig(const std::string& deviceName) {
  config::FolderConfiguration folder;
  if (noDefaultFolder) {
    l.Infoln("We will skip creation of a default folder on first start since the proper envvar is set");
  } else {
    l.Infoln("Default folder created and/or linked to new config");
    folder = config::NewFolderConfiguration("default", locations["defFolder"]);
    folder.Label = "Default Folder";
    folder.RescanIntervalS = 60;
    folder.MinDiskFreePct = 1;
    folder.Devices = {config::FolderDeviceConfiguration{myID, {}}};
    folder.AutoNormalize = true;
    folder.MaxConflicts = -1;
  }

  config::DeviceConfiguration device;
  device.DeviceID = myID;
  device.Name = deviceName;
  device.Addresses = {"dynamic"};

  config::Configuration cfg = config::New(myID);
  if (!noDefaultFolder) cfg.Folders = {folder};
  cfg.Devices = {device};

  auto gui = getFreePort("127.0.0.1", {8384});
  if (!gui) l.Fatalln("get free port (GUI):", gui.error().message());
  cfg.GUI.RawAddress = "127.0.0.1:" + std::to_string(*gui);

  auto bep = getFreePort("0.0.0.0", {22000});
  if (!bep) l.Fatalln("get free port (BEP):", bep.error().message());
  if (*bep == 22000) {
    cfg.Options.ListenAddresses = std::vector<std::string>{"default"};
  } else {
    cfg.Options.ListenAddresses = std::vector<std::string>{
        "tcp://0.0.0.0:" + std::to_string(*bep), config::DefaultListenAddresses.at(1)};
  }
  return cfg;
}

namespace {
// Listens on host:port for a moment; the port actually bound (port 0 asks the system).
Result<int> probePort(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return Unexpected(Error(Sprintf("listen tcp %s:%d: bad address", host, port)));
  util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Unexpected(Error::FromErrno(errno, "socket"));
  int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.Get(), 1) != 0) {
    int e = errno;
    return Unexpected(Error::FromErrno(e, Sprintf("listen tcp %s:%d: %s", host, port, std::strerror(e))));
  }
  // Overwrites addr with the bound address, which is how a request for port 0 learns its real
  // port. The descriptor closes on return, leaving the port free for the real listener.
  socklen_t len = sizeof addr;
  if (::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Unexpected(Error::FromErrno(errno, "getsockname"));
  return static_cast<int>(ntohs(addr.sin_port));
}
}  // namespace

// Tries the ports in order, then lets the system choose, so it fails only if that last attempt
// does too.
Result<int> getFreePort(const std::string& host, const std::vector<int>& ports) {
  for (int port : ports) {
    if (auto p = probePort(host, port)) return *p;
  }
  return probePort(host, 0);
}

void ensureDir(const std::string& dir, unsigned mode) {
  if (auto err = osutil::MkdirAll(dir, mode)) l.Fatalln(err.message());
  struct stat st{};
  // The umask can narrow the mode at creation, and an existing directory may have another one, so
  // the permission bits are compared and corrected. Failing to correct them only warns.
  if (::stat(dir.c_str(), &st) == 0 && (st.st_mode & 0777) != mode) {
    if (::chmod(dir.c_str(), mode) != 0)
      l.Warnln(Error::PathError("chmod", dir, errno).message());
  }
}

void cleanConfigDirectory() {
  using namespace std::chrono;
  // Ages count from the last modification. The current database name matches none of these
  // patterns, and a new pattern must not match it either.
  const std::vector<std::pair<std::string, nanoseconds>> patterns = {
      {"panic-*.log", hours(24 * 7)},      {"audit-*.log", hours(24 * 7)},
      {"index", hours(24 * 14)},           {"index-v0.11.0.db", hours(24 * 14)},
      {"index-v0.13.0.db", hours(24 * 14)}, {"index*.converted", hours(24 * 14)},
      {"config.xml.v*", hours(24 * 30)},   {"*.idx.gz", hours(24 * 30)},
      {"backup-of-v0.8", hours(24 * 30)},  {"tmp-index-sorter.*", minutes(1)},
  };
  for (const auto& [pattern, age] : patterns) {
    // The directory's own name is no pattern: a "*" in it must not reach its neighbours.
    auto matches = osutil::Glob(osutil::Join(osutil::GlobEscape(baseDirs["config"]), pattern));
    if (!matches) {
      l.Infoln("Cleaning:", matches.error().message());
      continue;
    }
    for (const auto& file : *matches) {
      // Lstat looks at a symbolic link itself, so a link's own age decides, and remove_all deletes
      // the link without following it.
      auto info = osutil::Lstat(file);
      if (!info) {
        l.Infoln("Cleaning:", info.error().message());
        continue;
      }
      if (system_clock::now() - info->ModTime() > age) {
        std::error_code ec;
        std::filesystem::remove_all(file, ec);
        if (ec) {
          l.Infoln("Cleaning:", Sprintf("remove %s: %s", file, ec.message()));
        } else {
          l.Infoln("Cleaned away old file", std::filesystem::path(file).filename().string());
        }
      }
    }
  }
}

}  // namespace qm::cmd
