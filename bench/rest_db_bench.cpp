// links: qm_api qm_testing curl
// "/rest/db/status" of a folder of 100,000 files over HTTP on loopback, against a real model
// and index database; the folder summary computed in process, and the ping endpoint over the
// same kind of connection, as the anchors of the same run.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/stat.h>

#include <thread>

#include "api/db.h"
#include "api/modeladapter.h"
#include "api/service.h"
#include "model/model.h"
#include "testing/files.h"
#include "testing/tempdir.h"

namespace {

using namespace qm;

// Builds one large fixture and times the same folder summary at three depths: over HTTP, by a
// direct call, and split into the model queries under it. The first benchmark to run constructs
// the fixture, which fills the index, starts the service on its own thread and then publishes the
// base URL. Later benchmarks share that fixture and only read from it. The two HTTP benchmarks go
// through one request loop that differs only in the target path.
constexpr int kFiles = 100000;
constexpr int kRemoteNewer = 10000;  // the peer has newer versions of these: the local need

protocol::DeviceID device(uint8_t b) {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(b);
  return protocol::DeviceID(bytes);
}

// The same i gives the same name, size and time, so a local and a remote record differ only in
// version. With versions 2 the second update builds on the first, which makes that record the
// newer one. For example, record(501, 1) is dir001/file000501 with 1501 bytes in a single block.
protocol::FileInfo record(int i, int versions) {
  protocol::FileInfo f;
  f.Name = fmt::format("dir{:03}/file{:06}", i % 500, i);
  f.Size = 1000 + i % 4096;
  f.ModifiedS = 1700000000 + i;
  f.Permissions = 0644;
  for (int v = 0; v < versions; v++) f.Version = f.Version.Update(v == 0 ? 1 : 2);
  f.Blocks.resize(1);
  f.Blocks[0].Size = static_cast<int32_t>(f.Size);
  return f;
}

// A model whose folder "f" holds kFiles local records and a peer's index with newer versions
// of kRemoteNewer of them, and the GUI service over it.
struct Fixture {
  Fixture() {
    auto own = device(1), peer = device(2);
    std::string path = home.Join("f");
    ::mkdir(path.c_str(), 0755);
    qm::testing::WriteFile(path + "/.qmfolder", "");
    config::Configuration cfg = config::New(own);
    auto folder = config::NewFolderConfiguration("f", path);
    folder.Devices = {{own, {}}, {peer, {}}};
    cfg.Folders = {folder};
    config::DeviceConfiguration d;
    d.DeviceID = peer;
    cfg.Devices.push_back(d);
    cfg.GUI.Enabled = true;
    // Port 0 lets the kernel choose a free port, so the real address is known only after the
    // service listens.
    cfg.GUI.RawAddress = "127.0.0.1:0";
    cfg.GUI.APIKey = "apikey";
    if (Error err = cfg.prepare(own)) throw std::runtime_error(err.message());
    wrapper = config::Wrap(home.Join("config.xml"), cfg);
    auto store = db::Open(home.Join("index-v0.14.0.db"));
    if (!store) throw std::runtime_error(store.error().message());
    m = model::NewModel(wrapper, own, "bench", "quillmere", "v0.0.0", *store, {});
    m->AddFolder(folder);

    std::vector<protocol::FileInfo> local, remote;
    for (int i = 0; i < kFiles; i++) {
      local.push_back(record(i, 1));
      remote.push_back(record(i, i < kRemoteNewer ? 2 : 1));
      // Records go in by batches of 1000, and only full batches are stored. kFiles must therefore
      // stay a multiple of 1000, or the tail would be missing from the local index.
      if (local.size() == 1000) {
        if (Error err = m->updateLocalsFromScanning("f", std::move(local))) throw std::runtime_error(err.message());
        // A moved-from vector has unspecified contents, so it is cleared before the next batch.
        local.clear();
      }
    }
    m->Index(peer, "f", std::move(remote));

    adapter = std::make_shared<api::ModelAdapter>(m);
    api::ServiceOptions o;
    o.cert_file = home.Join("https-cert.pem");
    o.key_file = home.Join("https-key.pem");
    o.csrf_file = home.Join("csrftokens.txt");
    o.assets = {{"default/index.html", std::string()}};
    cfgIntf = std::make_shared<api::WrapperConfig>(*wrapper);
    svc = std::make_shared<api::Service>(own, cfgIntf, nullptr, adapter, o);
    api::RegisterDBRoutes(*svc, adapter);
    // The lambda holds its own shared_ptr, so the service outlives the thread. Serve is called
    // again after any return other than ErrStopped.
    runner = std::thread([s = svc] {
      while (!s->Serve().Is(api::ErrStopped)) {
      }
    });
    svc->WaitStarted();
    while (svc->ListenAddr().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    base = "http://" + svc->ListenAddr();
  }
  ~Fixture() {
    // The join would block while the runner is still looping, so the stop comes first.
    svc->Stop();
    runner.join();
    wrapper->Stop();
  }

  // Declared first, so it is destroyed last, after the members that were given paths inside it.
  qm::testing::TempDir home{"qmbench"};
  std::shared_ptr<config::Wrapper> wrapper;
  std::shared_ptr<api::WrapperConfig> cfgIntf;
  std::shared_ptr<model::Model> m;
  std::shared_ptr<api::ModelAdapter> adapter;
  std::shared_ptr<api::Service> svc;
  std::thread runner;
  std::string base;
};

Fixture& fixture() {
  static Fixture* f = new Fixture;  // built once, for every benchmark of the run
  return *f;
}

// Stores zero bytes in place of the data, so body.size() gives the answer's length. libcurl treats
// a return value other than size * n as a write error.
size_t discard(char*, size_t size, size_t n, void* body) {
  static_cast<std::string*>(body)->append(static_cast<size_t>(size * n), '\0');
  return size * n;
}

// One kept-alive connection, one request at a time.
void getLoop(benchmark::State& state, const std::string& target) {
  Fixture& f = fixture();
  CURL* c = curl_easy_init();
  curl_slist* hs = curl_slist_append(nullptr, "X-API-Key: apikey");
  std::string url = f.base + target, body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // An empty proxy string makes libcurl ignore proxy environment variables, keeping the request on
  // loopback.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    // Without this the bytes counter would add up the answers instead of showing the last one.
    body.clear();
    long status = 0;
    if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("request failed");
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) state.SkipWithError("unexpected status");
  }
  state.counters["bytes"] = static_cast<double>(body.size());
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
}

void BM_DBStatus100kFiles(benchmark::State& state) { getLoop(state, "/rest/db/status?folder=f"); }
void BM_LoopbackPing(benchmark::State& state) { getLoop(state, "/rest/system/ping"); }

void BM_FolderSummaryInProcess(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    nlohmann::json s = api::FolderSummary(*f.adapter, "f");
    // Guards against timing a wrong summary: the peer is ahead on exactly the first 10,000
    // records.
    if (s["needFiles"] != kRemoteNewer) state.SkipWithError("unexpected need");
    benchmark::DoNotOptimize(s);
  }
}

// The summary's parts, to show where its time goes.
void BM_SummaryPart(benchmark::State& state) {
  Fixture& f = fixture();
  api::ModelIntf& m = *f.adapter;
  for (auto _ : state) {
    // The argument also indexes kNames below, so the cases, the labels and the DenseRange at
    // registration must change together.
    switch (state.range(0)) {
      case 0:
        benchmark::DoNotOptimize(m.GlobalSize("f"));
        benchmark::DoNotOptimize(m.LocalSize("f"));
        break;
      case 1:
        benchmark::DoNotOptimize(m.NeedSize("f"));
        break;
      case 2:
        benchmark::DoNotOptimize(m.State("f"));
        benchmark::DoNotOptimize(m.CurrentSequence("f"));
        benchmark::DoNotOptimize(m.RemoteSequence("f"));
        break;
      case 3:
        benchmark::DoNotOptimize(m.GetIgnores("f"));
        break;
    }
  }
  static const char* const kNames[] = {"global+local sizes", "need size", "state+sequences", "ignores"};
  state.SetLabel(kNames[state.range(0)]);
}

// The service works on other threads, so this thread's CPU time would leave out most of the
// request.
BENCHMARK(BM_DBStatus100kFiles)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FolderSummaryInProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SummaryPart)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopbackPing)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
