// The service and statistics endpoints over HTTP.
#include <gtest/gtest.h>

#include <set>

#include "api/dbtesting.h"
#include "api/stats.h"
#include "api/svc.h"
#include "rand/rand.h"
#include "testing/ids.h"

namespace qm::api {
namespace {

using testing::FakeModel;
using testing::Reply;

// The server and the statistics routes share one fake model, so a test controls the answers by
// filling its fields. The model is declared before api because api is built from it.
class SvcTest : public ::testing::Test {
 protected:
  SvcTest() : model(std::make_shared<FakeModel>()), api(config::Configuration{}, model) {}
  // Routes are registered before the server starts, so each test prepares its options first and
  // calls this once.
  void Start(SvcOptions opts = {}) {
    RegisterSvcRoutes(api.svc(), std::move(opts));
    RegisterStatsRoutes(api.svc(), model);
    api.Start();
  }

  std::shared_ptr<FakeModel> model;
  testing::ServedAPI api;
};

TEST_F(SvcTest, DeviceID) {
  std::string canonical = qm::testing::Device(0x5a).String();
  // The same ID in lower case and without dashes must come back in its canonical form.
  std::string loose;
  for (char c : canonical)
    if (c != '-') loose += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct {
    std::string id;
    std::string answer;
  } cases[] = {
      {canonical, R"({"id":")" + canonical + R"("})"},
      {loose, R"({"id":")" + canonical + R"("})"},
      {"ABCDEFG", R"({"error":"device ID invalid: incorrect length"})"},
  };
  Start();
  for (const auto& c : cases) {
    Reply r = api.Get("/rest/svc/deviceid?id=" + c.id);
    EXPECT_EQ(r.status, 200) << c.id;  // errors too
    EXPECT_EQ(r.Compact(), c.answer) << c.id;
  }
  // A check character that does not match is refused.
  std::string wrong = canonical;
  // The replacement always differs from the character it overwrites, and the length stays the
  // same, so the refusal cannot come from the length check.
  wrong[13] = wrong[13] == 'A' ? 'B' : 'A';
  EXPECT_TRUE(api.Get("/rest/svc/deviceid?id=" + wrong).JSON().contains("error"));
}

TEST_F(SvcTest, Languages) {
  struct {
    std::vector<std::string> headers;
    std::vector<std::string> want;
  } cases[] = {
      {{"Accept-Language: da, en-GB;q=0.8, en;q=0.7"}, {"da", "en-gb", "en"}},
      {{}, {""}},
      {{"Accept-Language: ZH-tw;q=0.5 , ,fr"}, {"zh-tw", "", "fr"}},
  };
  // The cases cover a dropped weight and lower-casing, no header at all, which gives one empty
  // string, and a blank element between commas, which keeps its place.
  Start();
  for (const auto& c : cases) {
    Reply r = api.Get("/rest/svc/lang", c.headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.JSON(), nlohmann::json(c.want)) << ::testing::PrintToString(c.headers);
  }
}

TEST_F(SvcTest, RandomString) {
  struct {
    std::string query;
    size_t length;
  } cases[] = {
      {"", 32}, {"length=0", 32}, {"length=-3", 32}, {"length=x", 32},
      {"length=10", 10}, {"length=4096", 4096}, {"length=2000000000", 4096},
  };
  // Zero, negative and unreadable lengths all fall back to 32, while anything above 4096 is held
  // there.
  Start();
  std::set<std::string> seen;
  for (const auto& c : cases) {
    Reply r = api.Get("/rest/svc/random/string?" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    std::string s = r.JSON()["random"];
    EXPECT_EQ(s.size(), c.length) << c.query;
    EXPECT_EQ(s.find_first_not_of(rand::kAlphabet), std::string::npos) << s;
    seen.insert(s);
  }
  // Four cases ask for 32 characters and two for 4096, so a repeated string would make the set
  // smaller than the case list.
  EXPECT_EQ(seen.size(), std::size(cases));  // fresh every time
}

TEST_F(SvcTest, Report) {
  {
    // A second server is needed because the fixture's own gets a report callback further down, and
    // this part checks the answer without one.
    testing::ServedAPI bare(config::Configuration{}, model);
    RegisterSvcRoutes(bare.svc(), {});
    bare.Start();
    Reply r = bare.Get("/rest/svc/report");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "usage report unavailable\n");
  }
  // The counter shows that the callback runs once for the request and not at registration as well.
  int calls = 0;
  Start({.report = [&] {
    calls++;
    return nlohmann::json{{"folderMaxFiles", 3}, {"uniqueID", "abcdefgh"}};
  }});
  Reply r = api.Get("/rest/svc/report");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Compact(), R"({"folderMaxFiles":3,"uniqueID":"abcdefgh"})");
  EXPECT_EQ(calls, 1);
}

TEST_F(SvcTest, Statistics) {
  // The 250000000 nanoseconds must print as ".25", with the trailing zeros dropped.
  auto seen = db::Time::Unix(1700000000, 250000000, db::Time::Zone::UTC);
  // "ZZZ" is given before "AAA" to show that the answer is sorted by key. The default time stands
  // for a device never seen and prints as year 1.
  model->device_stats = {{"ZZZ", {seen}}, {"AAA", {db::Time{}}}};
  model->folder_stats = {{"f", {{seen, "dir/x", true}, seen}}, {"e", {}}};
  Start();

  Reply dev = api.Get("/rest/stats/device");
  EXPECT_EQ(dev.status, 200);
  EXPECT_EQ(dev.Compact(),
            R"({"AAA":{"lastSeen":"0001-01-01T00:00:00Z"},"ZZZ":{"lastSeen":"2023-11-14T22:13:20.25Z"}})");

  // The lastFile record keeps its field order: at, filename, deleted.
  Reply folder = api.Get("/rest/stats/folder");
  EXPECT_EQ(folder.status, 200);
  EXPECT_EQ(folder.Compact(),
            R"({"e":{"lastFile":{"at":"0001-01-01T00:00:00Z","filename":"","deleted":false},)"
            R"("lastScan":"0001-01-01T00:00:00Z"},)"
            R"("f":{"lastFile":{"at":"2023-11-14T22:13:20.25Z","filename":"dir/x","deleted":true},)"
            R"("lastScan":"2023-11-14T22:13:20.25Z"}})");
}

}  // namespace
}  // namespace qm::api
