// Test helpers of the REST endpoints: a folder model made of tables, a libcurl client, and a
// GUI service on a loopback port with a real configuration wrapper.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/intf.h"
#include "api/service.h"
#include "config/wrapper.h"
#include "testing/tempdir.h"
#include "testing/wait.h"

namespace qm::api::testing {

// A model whose answers are tables the test fills; every call is recorded as a line of text.
class FakeModel final : public ModelIntf {
 public:
  // Guards the tables and the call list, since the service calls the model from its own threads
  // while the test reads or changes it. Hold it to change a table once requests may be running. It
  // is not recursive, so code that holds it must not call a method of the model.
  mutable std::mutex mu;
  // Keyed by folder. A folder with no entry reads as zero counts, not as an error.
  std::map<std::string, db::Counts> global, local, need;
  std::map<std::string, FolderState> states;
  // A missing folder answers {0, false}, while an entry of 0 answers {0, true}, so a test can tell
  // "unknown" from "known but empty".
  std::map<std::string, int64_t> current_seq, remote_seq;
  // Ignore files by folder; a folder not here "does not exist".
  std::map<std::string, Result<IgnoreLists>> ignores;
  // When set, SetIgnores returns it before looking at the folder and leaves the ignores table as
  // it was; the call is still recorded.
  Error set_ignores_error;
  // The key is plain concatenation: folder "f1" and file "a/b" are found under "f1/a/b".
  std::map<std::string, protocol::FileInfo> global_files, local_files;  // by "folder/file"
  std::vector<FileAvailability> availability;
  std::map<std::string, nlohmann::json> trees;  // by folder
  // Handed back whatever page and perPage were asked for; the numbers of the request are checked
  // through the recorded line.
  NeedPage need_page;
  // The device part is the text of DeviceID::String(). A pair with no entry gives a default
  // FolderCompletion, which counts as success.
  std::map<std::string, FolderCompletion> completions;  // by "device/folder"
  // When set, the queries that walk the index fail with it (a damaged store).
  Error walk_error;
  std::set<protocol::DeviceID> connected;
  std::map<std::string, stats::DeviceStatistics> device_stats;
  std::map<std::string, stats::FolderStatistics> folder_stats;
  // Answers both ScanFolder and ScanFolderSubdirs. The default value is no error.
  Error scan_error;
  std::map<std::string, Error> scan_all_errors;
  // Called on the caller's thread after mu is released, so it may block or call back into the
  // model without a deadlock.
  std::function<void(const std::string&)> on_override;   // runs inside Override
  std::function<void(const std::string&)> on_global_size;  // runs inside GlobalSize
  // Lines are in the order the calls took the lock. Plain lookups such as State, LocalSize or
  // ConnectedTo leave no line, so a test may compare the whole list without counting them.
  std::vector<std::string> calls;

  // Returns a copy made under the lock, so the test can walk it while requests go on adding lines.
  std::vector<std::string> Calls() const {
    std::lock_guard g(mu);
    return calls;
  }

  std::vector<FileAvailability> Availability(const std::string& folder, const std::string& file,
                                             const protocol::Vector& version,
                                             const protocol::BlockInfo& block) override {
    std::lock_guard g(mu);
    // Records sizes, not contents: a version with two counters and a block of 128 bytes reads
    // "version=2 block=128".
    record("Availability " + folder + " " + file + " version=" + std::to_string(version.Counters.size()) +
           " block=" + std::to_string(block.Size));
    return availability;
  }
  void BringToFront(const std::string& folder, const std::string& file) override {
    std::lock_guard g(mu);
    record("BringToFront " + folder + " " + file);
  }
  Result<FolderCompletion> Completion(const protocol::DeviceID& device,
                                      const std::string& folder) override {
    std::lock_guard g(mu);
    record("Completion " + device.String() + " " + folder);
    // Checked after the call is recorded, so a test sees the request that failed as well as its
    // error.
    if (walk_error) return Unexpected(walk_error);
    auto it = completions.find(device.String() + "/" + folder);
    return it == completions.end() ? FolderCompletion{} : it->second;
  }
  bool ConnectedTo(const protocol::DeviceID& device) override {
    std::lock_guard g(mu);
    return connected.contains(device);
  }
  // Ordered, so members come out in the order the test added them. It starts as an empty object
  // because a default value would be sent as null.
  nlohmann::ordered_json connection_stats = nlohmann::ordered_json::object();
  nlohmann::ordered_json ConnectionStats() override {
    std::lock_guard g(mu);
    return connection_stats;
  }
  std::optional<protocol::FileInfo> CurrentFolderFile(const std::string& folder,
                                                      const std::string& file) override {
    std::lock_guard g(mu);
    auto it = local_files.find(folder + "/" + file);
    return it == local_files.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<protocol::FileInfo> CurrentGlobalFile(const std::string& folder,
                                                      const std::string& file) override {
    std::lock_guard g(mu);
    auto it = global_files.find(folder + "/" + file);
    return it == global_files.end() ? std::nullopt : std::optional(it->second);
  }
  std::pair<int64_t, bool> CurrentSequence(const std::string& folder) override {
    std::lock_guard g(mu);
    auto it = current_seq.find(folder);
    return it == current_seq.end() ? std::pair<int64_t, bool>{0, false} : std::pair{it->second, true};
  }
  void DelayScan(const std::string& folder, std::chrono::nanoseconds next) override {
    std::lock_guard g(mu);
    // The cast cuts off fractions: a delay of 1500 ms is recorded as "1s".
    record("DelayScan " + folder + " " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(next).count()) + "s");
  }
  std::map<std::string, stats::DeviceStatistics> DeviceStatistics() override {
    std::lock_guard g(mu);
    return device_stats;
  }
  std::map<std::string, stats::FolderStatistics> FolderStatistics() override {
    std::lock_guard g(mu);
    return folder_stats;
  }
  Result<IgnoreLists> GetIgnores(const std::string& folder) override {
    std::lock_guard g(mu);
    auto it = ignores.find(folder);
    // Only a missing entry gives this error. An entry may itself hold an error, which is then
    // returned as it stands.
    if (it == ignores.end()) return Unexpected(Error("Folder " + folder + " does not exist"));
    return it->second;
  }
  Result<std::optional<nlohmann::json>> GlobalDirectoryTree(const std::string& folder,
                                                            const std::string& prefix, int levels,
                                                            bool dirsOnly) override {
    std::lock_guard g(mu);
    record("GlobalDirectoryTree " + folder + " prefix=" + prefix + " levels=" + std::to_string(levels) +
           " dirsOnly=" + (dirsOnly ? "true" : "false"));
    if (walk_error) return Unexpected(walk_error);
    auto it = trees.find(folder);
    // A folder without a tree is an empty optional inside a successful result, which callers can
    // tell from the failure given by walk_error.
    return it == trees.end() ? std::nullopt : std::optional(it->second);
  }
  db::Counts GlobalSize(const std::string& folder) override {
    std::function<void(const std::string&)> hook;
    db::Counts c;
    {
      std::lock_guard g(mu);
      // The hook is copied under the lock and run outside it. The counts are read before it runs,
      // so a change the hook makes to the table shows in the next call, not in this one.
      hook = on_global_size;
      c = lookup(global, folder);
    }
    if (hook) hook(folder);
    return c;
  }
  db::Counts LocalSize(const std::string& folder) override {
    std::lock_guard g(mu);
    return lookup(local, folder);
  }
  Result<NeedPage> NeedFolderFiles(const std::string& folder, int page, int perPage) override {
    std::lock_guard g(mu);
    record("NeedFolderFiles " + folder + " page=" + std::to_string(page) + " perPage=" + std::to_string(perPage));
    if (walk_error) return Unexpected(walk_error);
    return need_page;
  }
  db::Counts NeedSize(const std::string& folder) override {
    std::lock_guard g(mu);
    return lookup(need, folder);
  }
  void Override(const std::string& folder) override {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard g(mu);
      // Recorded before the hook runs, so the line is already in the list while a hook holds the
      // caller up.
      record("Override " + folder);
      hook = on_override;
    }
    if (hook) hook(folder);
  }
  void PauseDevice(const protocol::DeviceID& device) override {
    std::lock_guard g(mu);
    record("PauseDevice " + device.String());
  }
  std::pair<int64_t, bool> RemoteSequence(const std::string& folder) override {
    std::lock_guard g(mu);
    auto it = remote_seq.find(folder);
    return it == remote_seq.end() ? std::pair<int64_t, bool>{0, false} : std::pair{it->second, true};
  }
  void ResetFolder(const std::string& folder) override {
    std::lock_guard g(mu);
    record("ResetFolder " + folder);
  }
  void ResumeDevice(const protocol::DeviceID& device) override {
    std::lock_guard g(mu);
    record("ResumeDevice " + device.String());
  }
  // Takes no lock itself, as the method it calls does and mu is not recursive. A full scan of "f1"
  // is therefore recorded as "ScanFolderSubdirs f1 []".
  Error ScanFolder(const std::string& folder) override { return ScanFolderSubdirs(folder, {}); }
  Error ScanFolderSubdirs(const std::string& folder, const std::vector<std::string>& subs) override {
    std::lock_guard g(mu);
    std::string line = "ScanFolderSubdirs " + folder + " [";
    // The comma goes before each item but the first: {"a", "b"} gives "[a,b]" and an empty list
    // gives "[]".
    for (size_t i = 0; i < subs.size(); i++) line += (i ? "," : "") + subs[i];
    record(line + "]");
    return scan_error;
  }
  std::map<std::string, Error> ScanFolders() override {
    std::lock_guard g(mu);
    record("ScanFolders");
    return scan_all_errors;
  }
  Error SetIgnores(const std::string& folder, const std::vector<std::string>& lines) override {
    std::lock_guard g(mu);
    std::string line = "SetIgnores " + folder + " [";
    for (size_t i = 0; i < lines.size(); i++) line += (i ? "," : "") + lines[i];
    record(line + "]");
    if (set_ignores_error) return set_ignores_error;
    // Setting ignores does not create a folder; the test must have put an entry there first.
    if (!ignores.contains(folder)) return Error("Folder " + folder + " does not exist");
    // The same lines fill both lists, as the fake expands nothing. A later GetIgnores returns
    // them.
    ignores[folder] = IgnoreLists{lines, lines};
    return {};
  }
  FolderState State(const std::string& folder) override {
    std::lock_guard g(mu);
    auto it = states.find(folder);
    return it == states.end() ? FolderState{} : it->second;
  }

 private:
  // Takes no lock: the caller must already hold mu, and locking here would deadlock.
  void record(std::string line) { calls.push_back(std::move(line)); }
  // Uses find, as operator[] would add an entry for each folder asked about. The caller holds mu.
  static db::Counts lookup(const std::map<std::string, db::Counts>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? db::Counts{} : it->second;
  }
};

// A status of 0 means that no response came. A header sent more than once keeps its last value.
struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
  // Throws when the body is not JSON, so check the status first where an error text may come back.
  nlohmann::json JSON() const { return nlohmann::json::parse(body); }
  // The body as compact JSON with its members in the order sent; the body itself when it is
  // no JSON.
  std::string Compact() const {
    // The false turns parse exceptions off; bad input comes back as a discarded value instead.
    auto j = nlohmann::ordered_json::parse(body, nullptr, false);
    return j.is_discarded() ? body : j.dump();
  }
};

// One request with libcurl: no proxy, headers as "Name: value".
inline Reply Fetch(const std::string& method, const std::string& url, const std::string& body = "",
                   std::vector<std::string> headers = {}) {
  Reply r;
  CURL* c = curl_easy_init();
  // An EXPECT with a plain return, because the ASSERT macros work only in functions that return
  // void.
  EXPECT_NE(c, nullptr);
  if (!c) return r;
  curl_slist* hs = nullptr;
  // The list belongs to this function and must live until the transfer is over; it is freed after
  // curl_easy_perform. With no headers it stays null, which libcurl accepts.
  for (const auto& h : headers) hs = curl_slist_append(hs, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // An empty proxy keeps libcurl from using the proxy variables of the environment, which could
  // send loopback requests elsewhere.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // Bounds the whole transfer in seconds, so a handler that hangs fails the test instead of
  // blocking it.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the data; body outlives the transfer. The
    // explicit size lets a body with zero bytes go out whole.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  } else if (method != "GET") {
    // Changes just the method word. The body argument is sent with POST alone.
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // The plus turns the lambda into a plain function pointer, which the variadic curl_easy_setopt
  // needs. Returning less than size * n would abort the transfer.
  auto write = +[](char* p, size_t size, size_t n, void* ud) {
    static_cast<std::string*>(ud)->append(p, size * n);
    return size * n;
  };
  auto header = +[](char* p, size_t size, size_t n, void* ud) {
    std::string line(p, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon), value = line.substr(colon + 1);
      // Through unsigned char because tolower is undefined for negative values.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
      (*static_cast<std::map<std::string, std::string>*>(ud))[name] = value;
    }
    return size * n;
  };
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  CURLcode rc = curl_easy_perform(c);
  // Not fatal: the caller still gets the reply, perhaps with status 0 or a partial body.
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " " << url;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return r;
}

// The GUI service on 127.0.0.1 with an API key, over a real configuration wrapper; register
// routes on svc() before Start.
class ServedAPI {
 public:
  static constexpr const char* kAPIKey = "test-api-key";

  explicit ServedAPI(config::Configuration c = {}, std::shared_ptr<ModelIntf> model = nullptr) {
    // These three settings replace whatever the caller's configuration held. Port 0 lets the
    // system pick a free port, so tests running side by side do not collide; Start learns the real
    // one.
    c.GUI.Enabled = true;
    c.GUI.RawAddress = "127.0.0.1:0";
    c.GUI.APIKey = kAPIKey;
    wrapper_ = config::Wrap(dir_ / "config.xml", std::move(c));
    cfg_ = std::make_shared<WrapperConfig>(*wrapper_);
    ServiceOptions o;
    o.cert_file = dir_ / "https-cert.pem";
    o.key_file = dir_ / "https-key.pem";
    o.csrf_file = dir_ / "csrftokens.txt";
    o.assets = {{"default/index.html", std::string()}};
    // Turns a fatal report of the service into a failure of the running test.
    o.fatal = [](const std::string& m) { ADD_FAILURE() << m; };
    svc_ = std::make_shared<Service>(protocol::DeviceID{}, cfg_, nullptr, std::move(model), std::move(o));
  }
  ~ServedAPI() {
    // Stop comes before join, since the runner leaves its loop only on ErrStopped and join would
    // otherwise wait forever. The joinable check covers a test that never called Start.
    svc_->Stop();
    if (runner_.joinable()) runner_.join();
  }

  Service& svc() { return *svc_; }
  const std::shared_ptr<WrapperConfig>& cfg() const { return cfg_; }
  config::Wrapper& wrapper() { return *wrapper_; }

  void Start() {
    // The thread holds its own shared pointer, so the service lives as long as the loop does.
    runner_ = std::thread([s = svc_] {
      // Any other result of Serve starts it again; ErrStopped alone ends the thread.
      while (!s->Serve().Is(ErrStopped)) {
      }
    });
    svc_->WaitStarted();
    // A failure here returns from Start, not from the test, and leaves base_ empty.
    ASSERT_TRUE(qm::testing::Eventually([&] { return !svc_->ListenAddr().empty(); }));
    // Set once, so Get and Post go on using the address of this start.
    base_ = "http://" + svc_->ListenAddr();
  }

  // target is the path and query, "/rest/db/status?folder=x".
  Reply Get(const std::string& target, std::vector<std::string> headers = {}) {
    headers.push_back(std::string("X-API-Key: ") + kAPIKey);
    return Fetch("GET", base_ + target, "", std::move(headers));
  }
  Reply Post(const std::string& target, const std::string& body = "", std::vector<std::string> headers = {}) {
    headers.push_back(std::string("X-API-Key: ") + kAPIKey);
    return Fetch("POST", base_ + target, body, std::move(headers));
  }

 private:
  // Declared first and so destroyed last, after the service and the wrapper whose files lie in it.
  qm::testing::TempDir dir_{"qmapi"};
  std::shared_ptr<config::Wrapper> wrapper_;
  std::shared_ptr<WrapperConfig> cfg_;
  std::shared_ptr<Service> svc_;
  std::thread runner_;
  std::string base_;
};

}  // namespace qm::api::testing
