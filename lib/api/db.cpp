/*
 * Answers the folder requests by turning query parameters into model calls and the results into
 * JSON. Each handler holds a shared pointer to the model, bounds numbers before narrowing them,
 * and passes a model error on as a plain-text 500. The need and prio routes share one page
 * builder, and both ignores routes share one reply. An override is handed to a background thread,
 * so its request is answered while the work may still run.
 */
#include "api/db.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <set>
#include <list>
#include <mutex>
#include <thread>

#include "api/params.h"
#include "api/service.h"
#include "sync/basic_mutex.h"
#include "util/utils.h"

namespace qm::api {

namespace {

constexpr int64_t kMaxPerPage = 65536;

// Threads started by requests that answer before the work is done. Finished threads are
// joined as new ones start; the destructor joins the rest.
class backgroundTasks {
 public:
  ~backgroundTasks() {
    // The threads are moved out so that the joins happen without mu_: a running one needs it to
    // record its end, and joining under the lock would hang. This local list is destroyed before
    // mu_ and done_, which those threads still use.
    std::list<std::jthread> all;
    {
      sync::BasicLock lock(mu_);
      all.swap(threads_);
    }
    // jthread joins on destruction.
  }
  void Go(std::function<void()> fn) {
    // Held until the new thread is in the list, so that even a very short fn cannot record its end
    // before its entry exists.
    sync::BasicLock lock(mu_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      // An ID in done_ means that fn has returned and mu_ was released, so the join below waits
      // only for the thread to exit. The ID is erased first because a joined thread no longer has
      // it, and the system may give it to a later thread.
      if (done_.contains(it->get_id())) {
        done_.erase(it->get_id());
        it->join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    threads_.emplace_back([this, fn = std::move(fn)] {
      fn();
      sync::BasicLock lock(mu_);
      done_.insert(std::this_thread::get_id());
    });
  }

 private:
  sync::BasicMutex mu_;
  std::list<std::jthread> threads_ GUARDED_BY(mu_);
  std::set<std::thread::id> done_ GUARDED_BY(mu_);
};

// Octal with a leading zero: 420 gives "0644". Zero is handled apart, as the format would make it
// "00".
std::string permissionsText(uint32_t perm) {
  return perm == 0 ? std::string("0") : fmt::format("0{:o}", perm);
}

// A template because full and truncated records are separate types with these members in common.
// The time is formatted directly, not through JSONTime, so a zero time shows as 1970 and not as
// year 1.
template <typename F>
nlohmann::json dbFileFields(const F& f) {
  return nlohmann::json{
      {"name", f.Name},  // the platform's form is the stored one here
      {"type", static_cast<int>(f.Type)},
      {"size", f.Size},
      {"permissions", permissionsText(f.Permissions)},
      {"deleted", f.Deleted},
      {"invalid", f.Invalid},
      {"noPermissions", f.NoPermissions},
      {"modified", FormatRFC3339Nano(f.ModTime())},
      {"sequence", f.Sequence},
  };
}

nlohmann::json needSlice(const std::vector<db::FileInfoTruncated>& list) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& f : list) out.push_back(JSONDBFileInfo(f));
  return out;
}

// Bad paging values are replaced, not refused, and the reply names the values used:
// page=0&perpage=100000 is answered as page 1 with 65536 per page.
void sendNeedPage(ModelIntf& model, Request& r, Response& w) {
  Query q(r.query);
  int64_t page = IntParam(q.Get("page"), 1);
  if (page < 1) page = 1;
  int64_t perpage = IntParam(q.Get("perpage"), kMaxPerPage);
  if (perpage < 1 || perpage > kMaxPerPage) perpage = kMaxPerPage;
  // A page beyond what an int holds lies beyond every folder's list anyway.
  if (page > std::numeric_limits<int>::max()) page = std::numeric_limits<int>::max();
  auto p =
      model.NeedFolderFiles(q.Get("folder"), static_cast<int>(page), static_cast<int>(perpage));
  if (!p) return PlainError(w, 500, p.error().message());
  SendJSON(w, nlohmann::json{
                  {"progress", needSlice(p->progress)},
                  {"queued", needSlice(p->queued)},
                  {"rest", needSlice(p->rest)},
                  {"total", p->total},
                  {"page", page},
                  {"perpage", perpage},
              });
}

// The posted ignore lines: a JSON object of lists of texts, of which "ignore" is used (absent
// or null: no lines).
Result<std::vector<std::string>> decodeIgnoreBody(const std::string& body) {
  // With exceptions off, a syntax error yields a discarded value, which has to be tested before
  // any other use.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return Unexpected(Error("decoding ignores: invalid JSON"));
  if (!j.is_object()) return Unexpected(Error("decoding ignores: not an object of lists of texts"));
  std::vector<std::string> lines;
  // Lists under other keys are checked too, so one bad member refuses the whole body before the
  // model is touched.
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Only a whole list may be null; a null inside a list fails the text check below.
    if (it.value().is_null()) continue;
    if (!it.value().is_array()) return Unexpected(Error("decoding ignores: " + it.key() + " is not a list"));
    std::vector<std::string> list;
    for (const auto& v : it.value()) {
      if (!v.is_string()) return Unexpected(Error("decoding ignores: " + it.key() + " holds a non-text"));
      list.push_back(v.get<std::string>());
    }
    if (it.key() == "ignore") lines = std::move(list);
  }
  return lines;
}

// Reads from the model even after a POST, so the reply shows what the model now holds and not an
// echo of the request.
void sendIgnores(ModelIntf& model, const std::string& folder, Response& w) {
  auto ig = model.GetIgnores(folder);
  if (!ig) return PlainError(w, 500, ig.error().message());
  SendJSON(w, nlohmann::json{{"ignore", ig->lines}, {"expanded", ig->patterns}});
}

}  // namespace

std::string JSONTime(std::chrono::system_clock::time_point t) {
  if (t == std::chrono::system_clock::time_point{}) return "0001-01-01T00:00:00Z";
  return FormatRFC3339Nano(t);
}

nlohmann::json JSONVersionVector(const protocol::Vector& v) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& c : v.Counters) out.push_back(fmt::format("{}:{}", c.ID.String(), c.Value));
  return out;
}

nlohmann::json JSONFileInfo(const protocol::FileInfo& f) {
  nlohmann::json j = dbFileFields(f);
  j["numBlocks"] = f.Blocks.size();
  j["version"] = JSONVersionVector(f.Version);
  return j;
}

nlohmann::json JSONDBFileInfo(const db::FileInfoTruncated& f) { return dbFileFields(f); }

// Built from separate model calls with no lock held across them, so figures may come from slightly
// different moments while the folder changes.
nlohmann::json FolderSummary(ModelIntf& model, const std::string& folder) {
  nlohmann::json j;
  j["invalid"] = "";  // kept for older clients; nothing sets it

  db::Counts global = model.GlobalSize(folder);
  j["globalFiles"] = global.Files;
  j["globalDirectories"] = global.Directories;
  j["globalSymlinks"] = global.Symlinks;
  j["globalDeleted"] = global.Deleted;
  j["globalBytes"] = global.Bytes;

  db::Counts local = model.LocalSize(folder);
  j["localFiles"] = local.Files;
  j["localDirectories"] = local.Directories;
  j["localSymlinks"] = local.Symlinks;
  j["localDeleted"] = local.Deleted;
  j["localBytes"] = local.Bytes;

  db::Counts need = model.NeedSize(folder);
  j["needFiles"] = need.Files;
  j["needDirectories"] = need.Directories;
  j["needSymlinks"] = need.Symlinks;
  j["needDeletes"] = need.Deleted;
  j["needBytes"] = need.Bytes;

  // Derived from the counts above: 10 global and 4 needed files give 6 in sync.
  j["inSyncFiles"] = global.Files - need.Files;
  j["inSyncBytes"] = global.Bytes - need.Bytes;

  FolderState st = model.State(folder);
  j["state"] = st.state;
  j["stateChanged"] = JSONTime(st.changed);
  // The key is present only when there is an error, so clients can test for it.
  if (st.err) j["error"] = st.err.message();

  // Local and remote sequences are added, so a change on either side moves the number: 7 and 30
  // give 37. Both keys carry the same sum.
  int64_t seq = model.CurrentSequence(folder).first + model.RemoteSequence(folder).first;
  j["version"] = seq;
  j["sequence"] = seq;

  // True once one line is neither empty nor starts with "//". A failed read of the ignores leaves
  // it false and does not fail the summary.
  bool patterns = false;
  if (auto ig = model.GetIgnores(folder)) {
    for (const auto& line : ig->lines) {
      if (!line.empty() && !line.starts_with("//")) {
        patterns = true;
        break;
      }
    }
  }
  j["ignorePatterns"] = patterns;
  return j;
}

void RegisterDBRoutes(Service& svc, std::shared_ptr<ModelIntf> model) {
  if (!model) return;  // without a model the routes keep answering 501
  // Shared with the override handler alone, so the threads live as long as that handler or a copy
  // of it does.
  auto tasks = std::make_shared<backgroundTasks>();

  svc.HandleGET("/rest/db/status", [model](Request& r, Response& w) {
    SendJSON(w, FolderSummary(*model, Query(r.query).Get("folder")));
  });

  svc.HandleGET("/rest/db/completion", [model](Request& r, Response& w) {
    Query q(r.query);
    auto device = protocol::DeviceIDFromString(q.Get("device"));
    if (!device) return PlainError(w, 500, device.error().message());
    auto c = model->Completion(*device, q.Get("folder"));
    if (!c) return PlainError(w, 500, c.error().message());
    SendJSON(w, nlohmann::json{{"completion", c->CompletionPct},
                               {"globalBytes", c->GlobalBytes},
                               {"needBytes", c->NeedBytes},
                               {"needDeletes", c->NeedDeletes}});
  });

  svc.HandleGET("/rest/db/file", [model](Request& r, Response& w) {
    Query q(r.query);
    std::string folder = q.Get("folder"), file = q.Get("file");
    auto global = model->CurrentGlobalFile(folder, file);
    auto local = model->CurrentFolderFile(folder, file);
    // One side is enough for an answer; the absent one is then sent as a default record with an
    // empty name.
    if (!global && !local) return PlainError(w, 404, "No such object in the index");
    nlohmann::ordered_json av = nlohmann::ordered_json::array();
    for (const auto& a : model->Availability(folder, file, {}, {})) {
      av.push_back({{"id", a.ID.String()}, {"fromTemporary", a.FromTemporary}});
    }
    // Keys in byte order; the availability entries keep their field order.
    nlohmann::ordered_json out;
    out["availability"] = std::move(av);
    out["global"] = JSONFileInfo(global.value_or(protocol::FileInfo{}));
    out["local"] = JSONFileInfo(local.value_or(protocol::FileInfo{}));
    SendRecordJSON(w, out);
  });

  svc.HandleGET("/rest/db/browse", [model](Request& r, Response& w) {
    Query q(r.query);
    int64_t levels = IntParam(q.Get("levels"), -1);
    // Too large a depth is cut to the largest int, but one below the int range becomes -1, the
    // same as an absent or unreadable value.
    if (levels > std::numeric_limits<int>::max()) levels = std::numeric_limits<int>::max();
    if (levels < std::numeric_limits<int>::min()) levels = -1;
    // Any value at all asks for directories only, "false" included.
    bool dirs_only = !q.Get("dirsonly").empty();
    auto tree = model->GlobalDirectoryTree(q.Get("folder"), q.Get("prefix"),
                                           static_cast<int>(levels), dirs_only);
    // An error and an absent tree differ: the first is a 500, the second a 200 with null.
    if (!tree) return PlainError(w, 500, tree.error().message());
    SendJSON(w, *tree ? **tree : nlohmann::json(nullptr));
  });

  svc.HandleGET("/rest/db/need", [model](Request& r, Response& w) { sendNeedPage(*model, r, w); });

  // The page is read after the move, from the same query, so paging parameters work here as they
  // do for need.
  svc.HandlePOST("/rest/db/prio", [model](Request& r, Response& w) {
    Query q(r.query);
    model->BringToFront(q.Get("folder"), q.Get("file"));
    sendNeedPage(*model, r, w);
  });

  svc.HandleGET("/rest/db/ignores", [model](Request& r, Response& w) {
    sendIgnores(*model, Query(r.query).Get("folder"), w);
  });

  svc.HandlePOST("/rest/db/ignores", [model](Request& r, Response& w) {
    std::string folder = Query(r.query).Get("folder");
    auto lines = decodeIgnoreBody(r.msg.body());
    if (!lines) return PlainError(w, 500, lines.error().message());
    if (Error err = model->SetIgnores(folder, *lines)) return PlainError(w, 500, err.message());
    sendIgnores(*model, folder, w);
  });

  svc.HandlePOST("/rest/db/override", [model, tasks](Request& r, Response&) {
    std::string folder = Query(r.query).Get("folder");
    tasks->Go([model, folder] { model->Override(folder); });
  });

  svc.HandlePOST("/rest/db/scan", [model](Request& r, Response& w) {
    Query q(r.query);
    std::string folder = q.Get("folder");
    // Without a folder, "next" and "sub" are not looked at.
    if (folder.empty()) {
      std::map<std::string, Error> failed = model->ScanFolders();
      if (failed.empty()) return;
      nlohmann::json ids = nlohmann::json::object();
      // Only the folder IDs are sent, each with an empty object; the error texts are left out.
      for (const auto& [id, err] : failed) ids[id] = nlohmann::json::object();
      PlainError(w, 500, "Error scanning folders");
      // Appended after PlainError has set the text, so the body is a line of text followed by
      // JSON.
      w.msg.body() += ids.dump();
      return;
    }
    // An absent or unreadable "next" skips the delay, whereas 0 is passed on. The delay is set
    // before the scan is asked for, so it stays set even if the scan fails.
    if (auto next = ParseIntParam(q.Get("next"))) {
      // Held within what a duration in nanoseconds can express (about 292 years).
      constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
      model->DelayScan(folder, std::chrono::seconds(std::clamp(*next, -kMaxSeconds, kMaxSeconds)));
    }
    if (Error err = model->ScanFolderSubdirs(folder, q.All("sub"))) {
      return PlainError(w, 500, err.message());
    }
  });
}

}  // namespace qm::api
