// Names and texts that peers choose reach the log as one quoted token: a peer cannot forge a
// log line with a newline, overwrite one with a carriage return or drive the terminal.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>

#include "logger/logger.h"
#include "model/conflicts.h"
#include "model/peers_testing.h"
#include "model/rwfolder_fixture.h"
#include "model/rwfolder_testing.h"
#include "model/sharedpullerstate.h"
#include "protocol/internal/frames.h"
#include "testing/hostile.h"
#include "testing/tempdir.h"

namespace qm::model {
namespace {

using ::qm::testing::HostileTexts;
using ::qm::testing::OneLine;

// Switches the model's debug lines on for one test.
class ModelDebug {
 public:
  ModelDebug() { logger::DefaultLogger().SetDebug("model", true); }
  ~ModelDebug() { logger::DefaultLogger().SetDebug("model", false); }
};

// The captured messages that contain text: exactly one, on one line, holding quoted.
void ExpectOneQuotedLine(const logger::Capture& cap, std::string_view text,
                         const std::string& quoted) {
  auto found = cap.Containing(text);
  ASSERT_EQ(found.size(), 1u) << text;
  EXPECT_TRUE(OneLine(found[0])) << found[0];
  EXPECT_NE(found[0].find(quoted), std::string::npos) << found[0];
}

// The escaped text without its quotes, as it appears inside a longer quoted name.
std::string Inner(const ::qm::testing::HostileText& h) {
  return h.quoted.substr(1, h.quoted.size() - 2);
}

const DeviceID kA = testing::ID(1);
const DeviceID kB = testing::ID(2);

TEST(LogQuoting, PeerCloseReason) {
  for (const auto& h : HostileTexts()) {
    SCOPED_TRACE(h.what);
    testing::Node a(kA, kB, "alpha");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::shared_ptr<Stream> ours = std::move(*FdStream::New(util::UniqueFd(fds[0])));
    std::shared_ptr<Stream> theirs = std::move(*FdStream::New(util::UniqueFd(fds[1])));
    auto conn = protocol::NewConnection(kB, std::make_shared<protocol::StreamReader>(ours),
                                        std::make_shared<protocol::StreamWriter>(ours), a.receiver,
                                        "alpha-beta", protocol::CompressMetadata);
    auto rec = std::make_shared<testing::StreamRecord>(ours, conn);
    logger::Capture cap;
    a.m->AddConnection(rec,
                       {.DeviceName = "beta", .ClientName = "quillmere", .ClientVersion = "v1.0"});

    // The peer's side: its configuration, then a close with its own reason.
    protocol::StreamWriter w(theirs);
    ASSERT_FALSE(
        protocol::internal::writeMessage(w, protocol::ClusterConfig{}, protocol::CompressNever));
    ASSERT_FALSE(protocol::internal::writeMessage(w, protocol::Close{.Reason = h.text},
                                                  protocol::CompressNever));
    ASSERT_TRUE(testing::Eventually([&] { return !cap.Containing("closed: ").empty(); }));
    ExpectOneQuotedLine(cap, "Connection to " + kB.String() + " closed: ", h.quoted);
    (void)theirs->Close();
    a.m->awaitConnections();
  }
}

TEST(LogQuoting, RequestForUnsharedFolder) {
  testing::Node a(kA, kB, "alpha", [](config::Configuration& cfg) {
    auto other = config::NewFolderConfiguration("other", cfg.Folders[0].RawPath + "-other");
    other.Devices = {{kA, {}}};  // not shared with B
    cfg.Folders.push_back(other);
  });
  for (const auto& h : HostileTexts()) {
    SCOPED_TRACE(h.what);
    logger::Capture cap;
    std::vector<uint8_t> buf(16);
    Error err = a.m->Request(kB, "other", h.text, 0, {}, false, buf);
    EXPECT_TRUE(err.Is(protocol::ErrNoSuchFile)) << err.message();
    ExpectOneQuotedLine(cap, "unshared folder", h.quoted);
  }
}

// Index entries of a peer named with each hostile text, taken through a pull pass.
TEST(LogQuoting, PullerLinesOfIndexEntries) {
  ModelDebug debug;
  for (const auto& h : HostileTexts()) {
    SCOPED_TRACE(h.what);
    testing::rwFolderFixture f;
    f.fx.m->AddFolder(f.cfg);
    const uint64_t local = f.fx.m->shortID().value;
    const auto file = protocol::FileInfoTypeFile, dir = protocol::FileInfoTypeDirectory;
    const std::string gone = "gone " + h.text;
    std::vector<FileInfo> mine = {testing::Entry(gone, file, false, testing::Vec({{local, 1}}))};
    f.svc->local[gone] = mine[0];
    std::vector<FileInfo> theirs = {
        testing::Entry("dir " + h.text, dir, false, testing::Vec({{2, 1}})),
        testing::Entry(gone, file, true, testing::Vec({{local, 1}, {2, 1}})),
    };
    auto set = ModelTestPeer(*f.fx.m).fileSet("f");
    ASSERT_NE(set, nullptr);
    ASSERT_FALSE(set->Update(protocol::LocalDeviceID, mine));
    ASSERT_FALSE(set->Update(testing::ID(2), theirs));

    logger::Capture cap;
    (void)f.rw->pullerIteration(nullptr);
    ExpectOneQuotedLine(cap, "Creating directory", "\"dir " + Inner(h) + "\"");
    ExpectOneQuotedLine(cap, "Deleting file", "\"gone " + Inner(h) + "\"");
    EXPECT_EQ(cap.Containing("handling").size(), 2u);
    for (const auto& m : cap.Containing("handling")) EXPECT_TRUE(OneLine(m)) << m;
  }
}

TEST(LogQuoting, ResurrectedDirectoryAndConflictCopy) {
  for (const auto& h : HostileTexts()) {
    SCOPED_TRACE(h.what);
    ::qm::testing::TempDir dir{"qmquote"};
    auto root = fs::OpenRoot(dir.path());
    ASSERT_TRUE(root.has_value());

    logger::Capture cap;
    sharedPullerStateInit init;
    init.file.Name = "d" + h.text + "/f";
    init.file.Size = 1;
    init.file.Permissions = 0644;
    init.folder = "default";
    init.tempRel = "d" + h.text + "/~quillmere~f.tmp";
    init.tempName = dir.Join(init.tempRel);
    init.realName = dir.Join(init.file.Name);
    init.blocksToFetch = 1;
    auto state = std::make_shared<sharedPullerState>(*root, std::move(init));
    (void)state->tempFile();
    ExpectOneQuotedLine(cap, "Resurrecting directory", "/d" + Inner(h) + "\"");

    // A file that is itself a conflict copy is not copied again, and says so.
    const std::string copy = "a.sync-conflict-20240101-000000-ABCDEFG" + h.text + ".txt";
    ::qm::testing::WriteFile(dir.Join(copy), "x");
    conflictMove opts;
    EXPECT_FALSE(moveForConflict(*root, copy, opts));
    ExpectOneQuotedLine(cap, "which is already a conflict copy", "ABCDEFG" + Inner(h) + ".txt\"");
  }
}

// A peer's file names through the puller's own stages: a file the disk has no room for, one
// edited locally since the scan, and one whose change is metadata only.
class LogQuotingPipeline : public testing::PipelineTest {};

TEST_F(LogQuotingPipeline, FileNamesInTheStagesLines) {
  ModelDebug debug;
  for (const auto& h : HostileTexts()) {
    SCOPED_TRACE(h.what);
    const std::string quotedTail = Inner(h) + "\"";
    logger::Capture cap;

    Reset([](auto& cfg) { cfg.MinDiskFreePct = 1; });
    svc->freeBytes = testing::kBlock;  // two blocks needed
    const std::string big = "big" + h.text;
    rw->queue().Push(big, 0, {});
    rw->queue().Pop();
    EXPECT_EQ(Pull(Global(big, Content(2))).first, nullptr);
    ExpectOneQuotedLine(cap, "insufficient disk space", "for \"big" + quotedTail);

    Reset();
    const std::string edited = "edited" + h.text;
    const std::string old = Content(1);
    testing::MakeFile(dir(edited), old);
    FileInfo local = Global(edited, old);
    local.ModifiedS = 1000;  // the index says another time than the disk
    svc->local[edited] = local;
    EXPECT_EQ(Pull(Global(edited, Content(2))).first, nullptr);
    ExpectOneQuotedLine(cap, "file modified but not rescanned", "edited" + quotedTail);

    const std::string meta = "meta" + h.text;
    const std::string content = Content(1);
    testing::MakeFile(dir(meta), content);
    FileInfo mine = Global(meta, content);
    mine.Version.Counters = {{1, 4}};
    svc->local[meta] = mine;
    FileInfo want = mine;
    want.Permissions = 0600;
    want.Version.Counters = {{2, 2}};
    EXPECT_EQ(Pull(want).first, nullptr);
    ExpectOneQuotedLine(cap, "taking shortcut on", "\"meta" + quotedTail);
  }
}

}  // namespace
}  // namespace qm::model
