// The folder endpoints over HTTP (libcurl against the service on a loopback port), with a
// folder model made of tables and a real configuration wrapper.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>

#include "api/db.h"
#include "api/dbtesting.h"
#include "testing/ids.h"

namespace qm::api {
namespace {

using testing::FakeModel;
using testing::Reply;

// Each test gets its own model and service. The model is shared with the handlers, so a test can
// change its tables between requests and read back the calls it recorded.
class DBTest : public ::testing::Test {
 protected:
  // Routes are registered here because this has to happen before the service runs, and SetUp
  // starts it. The model member is declared before api, which is built from it.
  DBTest() : model(std::make_shared<FakeModel>()), api(config::Configuration{}, model) {
    RegisterDBRoutes(api.svc(), model);
  }
  void SetUp() override { api.Start(); }

  std::shared_ptr<FakeModel> model;
  testing::ServedAPI api;
};

// The half second and the two version counters are there to show up in the JSON: the fraction has
// to be printed as ".5" and the counters have to keep this order.
protocol::FileInfo sampleFile() {
  protocol::FileInfo f;
  f.Name = "dir/a.txt";
  f.Type = protocol::FileInfoTypeFile;
  f.Size = 1234;
  f.Permissions = 0644;
  f.ModifiedS = 1700000000;
  f.ModifiedNs = 500000000;
  f.Sequence = 42;
  // The expected texts show the first 35 bits of an ID in base32. The first ID therefore reads
  // AEBAGBA, while 0xFF sits in the low bits that are not shown and reads AAAAAAA.
  f.Version.Counters = {{protocol::ShortID(0x0102030405060708ULL), 3}, {protocol::ShortID(0xFFULL), 1}};
  f.Blocks.resize(2);
  return f;
}

TEST(FolderSummary, KeysValuesAndZeroFolder) {
  FakeModel m;
  // The order is files, directories, symlinks, deleted, bytes. The figures differ between the
  // three tables, so a key filled from the wrong one is noticed.
  m.global["f"] = {10, 2, 1, 3, 5000};
  m.local["f"] = {9, 2, 0, 3, 4000};
  m.need["f"] = {4, 1, 1, 0, 1500};
  // The two sequences differ so that 37 can only be their sum, not one of them.
  m.current_seq["f"] = 7;
  m.remote_seq["f"] = 30;
  auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  m.states["f"] = {"error", changed, Error("folder path missing")};
  m.ignores["f"] = IgnoreLists{{"*.tmp"}, {"*.tmp"}};

  nlohmann::json s = FolderSummary(m, "f");
  nlohmann::json want = {
      {"invalid", ""},
      {"globalFiles", 10}, {"globalDirectories", 2}, {"globalSymlinks", 1}, {"globalDeleted", 3}, {"globalBytes", 5000},
      {"localFiles", 9}, {"localDirectories", 2}, {"localSymlinks", 0}, {"localDeleted", 3}, {"localBytes", 4000},
      {"needFiles", 4}, {"needDirectories", 1}, {"needSymlinks", 1}, {"needDeletes", 0}, {"needBytes", 1500},
      {"inSyncFiles", 6}, {"inSyncBytes", 3500},
      {"state", "error"}, {"stateChanged", JSONTime(changed)}, {"error", "folder path missing"},
      {"version", 37}, {"sequence", 37},
      {"ignorePatterns", true},
  };
  // Compares the whole object, so an extra or missing key fails as well as a wrong value.
  EXPECT_EQ(s, want);
  EXPECT_NE(s["stateChanged"], "0001-01-01T00:00:00Z");

  // A folder the model does not hold: zero figures, no state, the zero time, no error member.
  nlohmann::json zero = FolderSummary(m, "nope");
  EXPECT_EQ(zero["state"], "");
  EXPECT_EQ(zero["stateChanged"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(zero.contains("error"));
  EXPECT_EQ(zero["globalBytes"], 0);
  EXPECT_EQ(zero["version"], 0);
  EXPECT_EQ(zero["ignorePatterns"], false);
  // The error key is the only one that may be absent: 24 keys above, 23 here.
  EXPECT_EQ(zero.size(), want.size() - 1);
}

// A line counts as a pattern unless it is empty or begins with exactly two slashes. A leading
// blank or a single slash makes it count, and a comment before a pattern must not end the search.
TEST(FolderSummary, IgnorePatternsTable) {
  struct {
    std::vector<std::string> lines;
    bool want;
  } cases[] = {
      {{}, false},
      {{"", "// comment", "//"}, false},
      {{"// only a comment", "*.bak"}, true},
      {{" // not a comment: it starts with a blank"}, true},
      {{"/ single slash"}, true},
  };
  for (const auto& c : cases) {
    // A new model for each row keeps one row's lines out of the next.
    FakeModel m;
    m.ignores["f"] = IgnoreLists{c.lines, {}};
    EXPECT_EQ(FolderSummary(m, "f")["ignorePatterns"], c.want) << ::testing::PrintToString(c.lines);
  }
}

// Checks the route and the headers; the figures themselves are covered by the direct tests above.
// Nothing is needed here, so all 10 bytes are in sync.
TEST_F(DBTest, StatusOverHTTP) {
  model->global["f"] = {1, 0, 0, 0, 10};
  model->ignores["f"] = IgnoreLists{};
  Reply r = api.Get("/rest/db/status?folder=f");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(r.JSON()["globalFiles"], 1);
  EXPECT_EQ(r.JSON()["inSyncBytes"], 10);

  // An unknown folder is answered with 200 and an empty state, not with an error.
  Reply unknown = api.Get("/rest/db/status?folder=other");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.JSON()["state"], "");
}

// A walk of the index that fails (a damaged store) is an error answer with its text, never a
// count that reads as complete or as nothing needed.
TEST_F(DBTest, WalkErrorsAnswerServerErrors) {
  auto dev = qm::testing::Device(7);
  // The tables hold good answers, 100 percent among them, so a handler that ignored the error
  // would answer 200 and be caught.
  model->completions[dev.String() + "/f"] = {100, 0, 1000, 0};
  model->trees["f"] = nlohmann::json::object();
  model->walk_error = Error("damaged record");
  const std::vector<std::string> paths = {"/rest/db/completion?folder=f&device=" + dev.String(),
                                          "/rest/db/need?folder=f", "/rest/db/browse?folder=f"};
  for (const std::string& path : paths) {
    Reply r = api.Get(path);
    EXPECT_EQ(r.status, 500) << path;
    // The newline is added to plain-text errors by the service; the error itself has none.
    EXPECT_EQ(r.body, "damaged record\n") << path;
  }
  // The move itself returns nothing, so the error here comes from building the page that follows
  // it.
  Reply prio = api.Post("/rest/db/prio?folder=f&file=a");
  EXPECT_EQ(prio.status, 500);
  EXPECT_EQ(prio.body, "damaged record\n");
}

TEST_F(DBTest, Completion) {
  auto dev = qm::testing::Device(7);
  // The fields are percentage, needed bytes, global bytes, deletes. This is not the order of the
  // answer's keys, so 0 and 1000 would show a swap.
  model->completions[dev.String() + "/f"] = {95, 0, 1000, 4};
  struct {
    std::string query;
    long status;
    // Holds the expected error text, the expected JSON if it starts with a brace, or else the
    // model call to look for.
    std::string body_or_call;
  } cases[] = {
      {"folder=f&device=" + dev.String(), 200, R"({"completion":95.0,"globalBytes":1000,"needBytes":0,"needDeletes":4})"},
      {"folder=f&device=", 200, "Completion  f"},  // the empty text is the all-zero device ID
      {"folder=f&device=abc", 500, "device ID invalid: incorrect length\n"},
  };
  for (const auto& c : cases) {
    Reply r = api.Get("/rest/db/completion?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.body_or_call) << c.query;
    } else if (c.body_or_call.starts_with("{")) {
      EXPECT_EQ(r.JSON(), nlohmann::json::parse(c.body_or_call)) << c.query;
    } else {
      // For this row the call matters, not the figures: it shows that the device was accepted and
      // passed on.
      EXPECT_EQ(model->Calls().back(), c.body_or_call) << c.query;
    }
  }
}

TEST_F(DBTest, FileRecords) {
  // The local-time rendering of record times is what the answer must show.
  setenv("TZ", "XYZ-02", 1);
  // POSIX counts zones west of Greenwich as positive, so "XYZ-02" is two hours east. 1700000000 is
  // 22:13:20 UTC on 14 November 2023 and shows as 00:13:20 on the 15th. The setting stays for
  // later tests in this process.
  tzset();
  protocol::FileInfo f = sampleFile();
  // Only the local table is filled, so one request covers both a full record and an absent one.
  model->local_files["f/dir/a.txt"] = f;
  model->availability = {{qm::testing::Device(1), false}, {qm::testing::Device(2), true}};

  Reply r = api.Get("/rest/db/file?folder=f&file=dir%2Fa.txt");
  ASSERT_EQ(r.status, 200) << r.body;
  nlohmann::json j = r.JSON();
  EXPECT_EQ(j["local"], (nlohmann::json{
                            {"name", "dir/a.txt"}, {"type", 0}, {"size", 1234}, {"permissions", "0644"},
                            {"deleted", false}, {"invalid", false}, {"noPermissions", false},
                            {"modified", "2023-11-15T00:13:20.5+02:00"}, {"sequence", 42}, {"numBlocks", 2},
                            {"version", {"AEBAGBA:3", "AAAAAAA:1"}},
                        }));
  // Only a local record: the global side is the zero record.
  EXPECT_EQ(j["global"]["name"], "");
  EXPECT_EQ(j["global"]["permissions"], "0");
  EXPECT_EQ(j["global"]["version"], nlohmann::json::array());
  // The zero time of a record is printed as the start of 1970 in local time, unlike the year 1
  // that a folder's zero "stateChanged" gets.
  EXPECT_EQ(j["global"]["modified"], "1970-01-01T02:00:00+02:00");
  EXPECT_EQ(j["global"]["numBlocks"], 0);
  // Availability entries keep their field order; the query had an empty vector and block.
  EXPECT_NE(r.Compact().find(R"("availability":[{"id":")" + qm::testing::Device(1).String() +
                        R"(","fromTemporary":false},{"id":")"),
            std::string::npos)
      << r.body;
  // Checks the last call recorded, so a model call added after the availability query in the
  // handler would fail here.
  EXPECT_EQ(model->Calls().back(), "Availability f dir/a.txt version=0 block=0");

  // Neither side has this file, which is the one case that gives 404.
  Reply missing = api.Get("/rest/db/file?folder=f&file=nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "No such object in the index\n");
  EXPECT_EQ(missing.headers["content-type"], "text/plain; charset=utf-8");
}

// Zero is the special row: it must be "0", not "00". The sticky bit in 01777 adds a digit, so the
// text has no fixed width.
TEST(JSONForms, PermissionsAndDBRecord) {
  struct {
    uint32_t perm;
    const char* text;
  } cases[] = {{0, "0"}, {0644, "0644"}, {0755, "0755"}, {01777, "01777"}, {07, "07"}};
  for (const auto& c : cases) {
    protocol::FileInfo f;
    f.Permissions = c.perm;
    EXPECT_EQ(JSONFileInfo(f)["permissions"], c.text) << c.perm;
  }
  db::FileInfoTruncated t;
  t.Name = "x";
  t.Permissions = 0600;
  t.Deleted = true;
  nlohmann::json j = JSONDBFileInfo(t);
  // A truncated record has no blocks to count, so the key is left out and not sent as 0, which
  // would read as an empty file.
  EXPECT_FALSE(j.contains("numBlocks"));
  EXPECT_FALSE(j.contains("version"));
  EXPECT_EQ(j["permissions"], "0600");
  EXPECT_EQ(j["deleted"], true);
  // Nine shared keys; a full record adds "numBlocks" and "version" to make eleven.
  EXPECT_EQ(j.size(), 9u);
}

TEST_F(DBTest, BrowseParameters) {
  // A directory is an object of its entries, and a file is a list of its time and size.
  model->trees["f"] = {{"a", {{"b", nlohmann::json::object()}}}, {"z.txt", {"2024-01-01T00:00:00Z", 3}}};
  // The model returns the same tree whatever is asked, so the parameters are checked by the
  // recorded call. "%2B2" decodes to "+2", which is read as 2, while "x" falls back to -1.
  struct {
    std::string query;
    std::string call;
  } cases[] = {
      {"folder=f", "GlobalDirectoryTree f prefix= levels=-1 dirsOnly=false"},
      {"folder=f&prefix=a&levels=0", "GlobalDirectoryTree f prefix=a levels=0 dirsOnly=false"},
      {"folder=f&levels=x", "GlobalDirectoryTree f prefix= levels=-1 dirsOnly=false"},
      {"folder=f&levels=%2B2", "GlobalDirectoryTree f prefix= levels=2 dirsOnly=false"},
      // Any non-empty value asks for directories only.
      {"folder=f&dirsonly=false", "GlobalDirectoryTree f prefix= levels=-1 dirsOnly=true"},
      {"folder=f&dirsonly=0", "GlobalDirectoryTree f prefix= levels=-1 dirsOnly=true"},
      {"folder=f&dirsonly=", "GlobalDirectoryTree f prefix= levels=-1 dirsOnly=false"},
  };
  for (const auto& c : cases) {
    Reply r = api.Get("/rest/db/browse?" + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(model->Calls().back(), c.call) << c.query;
    EXPECT_EQ(r.Compact(), R"({"a":{"b":{}},"z.txt":["2024-01-01T00:00:00Z",3]})") << c.query;
  }
  // No tree gives null with 200, so a client can tell an unknown folder from an empty one, which
  // would be an empty object.
  Reply unknown = api.Get("/rest/db/browse?folder=nope");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.Compact(), "null");
}

TEST_F(DBTest, NeedPaging) {
  // Values out of range are replaced: perpage=100000 and perpage=-5 both give 65536, and
  // page=99999999999 is cut to 2147483647, the largest int, instead of wrapping when narrowed.
  struct {
    std::string query;
    int page, perpage;
  } cases[] = {
      {"", 1, 65536},           {"page=0", 1, 65536},        {"page=x", 1, 65536},
      {"page=3&perpage=10", 3, 10}, {"perpage=-5", 1, 65536}, {"perpage=100000", 1, 65536},
      {"page=-2&perpage=0", 1, 65536}, {"page=99999999999", 2147483647, 65536},
  };
  for (const auto& c : cases) {
    Reply r = api.Get("/rest/db/need?folder=f&" + c.query);
    ASSERT_EQ(r.status, 200) << c.query;
    nlohmann::json j = r.JSON();
    // The reply must name the same values that the model was given, checked below, and not those
    // in the query.
    EXPECT_EQ(j["page"], c.page) << c.query;
    EXPECT_EQ(j["perpage"], c.perpage) << c.query;
    EXPECT_EQ(model->Calls().back(), "NeedFolderFiles f page=" + std::to_string(c.page) +
                                         " perPage=" + std::to_string(c.perpage))
        << c.query;
    // Nothing needed: three empty lists, never null.
    EXPECT_EQ(j["progress"], nlohmann::json::array());
    EXPECT_EQ(j["queued"], nlohmann::json::array());
    EXPECT_EQ(j["rest"], nlohmann::json::array());
    EXPECT_EQ(j["total"], 0);
  }
}

TEST_F(DBTest, NeedListsAndPrio) {
  db::FileInfoTruncated a, b, c;
  a.Name = "pulling";
  b.Name = "queued";
  c.Name = "rest";
  c.Size = 9;
  // One file in progress, one queued and two in the rest make the total of 4. The rest holds the
  // same record twice, so its second entry can be compared with c.
  model->need_page = {{a}, {b}, {c, c}, 4};
  Reply need = api.Get("/rest/db/need?folder=f&page=1&perpage=4");
  ASSERT_EQ(need.status, 200);
  nlohmann::json j = need.JSON();
  EXPECT_EQ(j["progress"][0]["name"], "pulling");
  EXPECT_EQ(j["queued"][0]["name"], "queued");
  EXPECT_EQ(j["rest"].size(), 2u);
  EXPECT_EQ(j["rest"][1], JSONDBFileInfo(c));
  EXPECT_EQ(j["total"], 4);

  // Prio moves the file first, then answers the same page for the same request.
  Reply prio = api.Post("/rest/db/prio?folder=f&file=queued&page=1&perpage=4");
  ASSERT_EQ(prio.status, 200);
  // The model's page is fixed, so equal answers show that prio builds its reply as need does; the
  // order of the calls is checked below.
  EXPECT_EQ(prio.JSON(), j);
  auto calls = model->Calls();
  // Stops the test here if there are too few calls, as the index below would wrap around.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "BringToFront f queued");
  EXPECT_EQ(calls.back(), "NeedFolderFiles f page=1 perPage=4");
}

// Covers reading, replacing and refusing ignore lines. "expanded" comes before "ignore" in the
// answers because the JSON keys are sorted.
TEST_F(DBTest, Ignores) {
  model->ignores["f"] = IgnoreLists{{"*.tmp", "// c"}, {"*.tmp"}};
  model->ignores["empty"] = IgnoreLists{};  // no ignore file
  model->ignores["stopped"] = Unexpected(Error("Folder stopped stopped"));
  // The rows share one model and run in order. The first POST stores a and b, so the next, with
  // only an unused key, shows that a body without "ignore" clears the lines. The GET of "empty"
  // has to come before both.
  struct {
    std::string method, query, body;
    long status;
    std::string answer;
  } cases[] = {
      {"GET", "folder=f", "", 200, R"({"expanded":["*.tmp"],"ignore":["*.tmp","// c"]})"},
      {"GET", "folder=empty", "", 200, R"({"expanded":[],"ignore":[]})"},
      {"GET", "folder=nope", "", 500, "Folder nope does not exist\n"},
      {"GET", "folder=stopped", "", 500, "Folder stopped stopped\n"},
      {"POST", "folder=empty", R"({"ignore":["a","b"]})", 200, R"({"expanded":["a","b"],"ignore":["a","b"]})"},
      {"POST", "folder=empty", R"({"other":["x"]})", 200, R"({"expanded":[],"ignore":[]})"},
      {"POST", "folder=empty", R"({"ignore":null})", 200, R"({"expanded":[],"ignore":[]})"},
      {"POST", "folder=nope", R"({"ignore":["a"]})", 500, "Folder nope does not exist\n"},
  };
  for (const auto& c : cases) {
    Reply r = c.method == "GET" ? api.Get("/rest/db/ignores?" + c.query)
                                : api.Post("/rest/db/ignores?" + c.query, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.query << " " << c.body;
    EXPECT_EQ(r.Compact(), c.answer) << c.method << " " << c.query << " " << c.body;
  }

  // Bodies that are not an object of lists of texts never reach the model.
  size_t before = model->Calls().size();
  // The last body is refused although its key is unused and a null in place of the list would be
  // accepted: null is allowed for a list, not for a text in it.
  for (std::string bad : {"not json", "", R"(["a"])", R"({"ignore":"a"})", R"({"ignore":[1]})", R"({"x":[null]})"}) {
    Reply r = api.Post("/rest/db/ignores?folder=f", bad);
    EXPECT_EQ(r.status, 500) << bad;
    EXPECT_TRUE(r.body.starts_with("decoding ignores: ")) << bad << ": " << r.body;
  }
  EXPECT_EQ(model->Calls().size(), before);

  // Set last because it stays in the model and would make the POST rows above fail too.
  model->set_ignores_error = Error("open .qmignore: permission denied");
  Reply denied = api.Post("/rest/db/ignores?folder=f", R"({"ignore":[]})");
  EXPECT_EQ(denied.status, 500);
  EXPECT_EQ(denied.body, "open .qmignore: permission denied\n");
}

// The override is held until the reply has been checked. A handler that ran it within the request
// could not answer, since the release comes only later.
TEST_F(DBTest, OverrideAnswersBeforeItFinishes) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> done;
  // The callback refers to locals of this test, so the test waits for done before it returns.
  model->on_override = [&](const std::string&) {
    released.wait();
    done.set_value();
  };
  Reply r = api.Post("/rest/db/override?folder=ro");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers.count("content-type"), 0u);
  // The call is made on another thread and may come after the reply, so it is polled for, not read
  // once.
  EXPECT_TRUE(qm::testing::Eventually([&] {
    auto calls = model->Calls();
    return !calls.empty() && calls.back() == "Override ro";
  }));
  // Must come before the wait below, and before the fixture goes, as its teardown joins the thread
  // that is blocked here.
  release.set_value();
  // The time limit turns an override that never ends into a failure at this line.
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(DBTest, ScanOneFolder) {
  // An unreadable "next" gives no DelayScan at all, while 0 and -5 are passed on as they are. The
  // largest int64 is cut to 9223372036 seconds, which is that number of nanoseconds in whole
  // seconds. Repeated "sub" values keep their order.
  struct {
    std::string query;
    std::vector<std::string> calls;
  } cases[] = {
      {"folder=f&next=3600&sub=a&sub=b%2Fc",
       {"DelayScan f 3600s", "ScanFolderSubdirs f [a,b/c]"}},
      {"folder=f", {"ScanFolderSubdirs f []"}},
      {"folder=f&next=x", {"ScanFolderSubdirs f []"}},
      {"folder=f&next=0", {"DelayScan f 0s", "ScanFolderSubdirs f []"}},
      {"folder=f&next=-5", {"DelayScan f -5s", "ScanFolderSubdirs f []"}},
      // Far beyond what a duration holds: the longest delay there is, not an overflow.
      {"folder=f&next=9223372036854775807", {"DelayScan f 9223372036s", "ScanFolderSubdirs f []"}},
  };
  for (const auto& c : cases) {
    // Calls pile up over the rows, so each row compares only those added since this count.
    size_t before = model->Calls().size();
    Reply r = api.Post("/rest/db/scan?" + c.query);
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body, "") << c.query;
    auto calls = model->Calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + before, calls.end()), c.calls) << c.query;
  }
  // A failed scan of one folder sends the error's own text, unlike the scan of all folders, which
  // sends a fixed line.
  model->scan_error = Error("no such folder");
  Reply r = api.Post("/rest/db/scan?folder=gone");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "no such folder\n");
}

// An absent folder and an empty one both mean all folders; the two requests here use one form
// each.
TEST_F(DBTest, ScanAllFolders) {
  Reply ok = api.Post("/rest/db/scan");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  EXPECT_EQ(model->Calls().back(), "ScanFolders");

  // Given as b, then a, but answered in key order. The texts must not appear in the reply, only
  // the IDs.
  model->scan_all_errors = {{"b", Error("folder path missing")}, {"a", Error("x")}};
  Reply failed = api.Post("/rest/db/scan?folder=");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.headers["content-type"], "text/plain; charset=utf-8");
  // The text ends in a newline and the JSON follows without one, so the body as a whole is not
  // JSON, which fits the plain-text type.
  EXPECT_EQ(failed.body, "Error scanning folders\n{\"a\":{},\"b\":{}}");
}

// A known path with the wrong method is answered with 404, just like an unknown path.
TEST_F(DBTest, MethodsAreRouted) {
  // The folder actions are POST only, the queries GET only.
  EXPECT_EQ(api.Get("/rest/db/scan?folder=f").status, 404);
  EXPECT_EQ(api.Post("/rest/db/status?folder=f").status, 404);
  EXPECT_EQ(api.Get("/rest/db/prio?folder=f").status, 404);
  // None of the refused requests may reach the model, so no scan or move can have been started by
  // them.
  EXPECT_EQ(model->Calls(), std::vector<std::string>{});
}

// With a null model, registration returns at once and the service's own 501 answers remain. That
// tells a client that the route is known, where 404 would not.
TEST(DBRoutes, WithoutAModelTheRoutesStayUnimplemented) {
  testing::ServedAPI api;
  RegisterDBRoutes(api.svc(), nullptr);
  api.Start();
  EXPECT_EQ(api.Get("/rest/db/status?folder=f").status, 501);
  EXPECT_EQ(api.Post("/rest/db/scan").status, 501);
}

}  // namespace
}  // namespace qm::api
