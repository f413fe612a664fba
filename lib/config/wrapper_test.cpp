// The live configuration: vetoes, commits, shared views and saving.
#include "config/wrapper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include "config/testing.h"
#include "events/events.h"

namespace qm::config {
namespace {

using testing::ID;

// A subscriber that records what it is asked. Changes are told apart by Options.MaxSendKbps.
class Sub : public Committer {
 public:
  // The journal and its mutex belong to the fixture and are shared by its subscribers, which puts
  // their verify calls into one common order.
  Sub(std::string name, std::vector<std::string>* journal, std::mutex* journal_mu)
      : name_(std::move(name)), journal_(journal), journal_mu_(journal_mu) {}

  std::string String() const override { return name_; }

  Error VerifyConfiguration(const Configuration&, const Configuration& to) override {
    {
      std::lock_guard lock(*journal_mu_);
      journal_->push_back(name_ + " verify " + std::to_string(to.Options.MaxSendKbps));
    }
    return reject_;
  }

  // The latch lets every wait through once it has been counted down, so only commits before that
  // point block. The hook runs before mu_ is taken, so it may take its time or call the wrapper
  // without blocking Commits().
  bool CommitConfiguration(const Configuration& from, const Configuration& to) override {
    if (gate_) gate_->wait();
    if (on_commit_) on_commit_();
    std::lock_guard lock(mu_);
    commits_.emplace_back(from.Options.MaxSendKbps, to.Options.MaxSendKbps);
    return answer_;
  }

  std::vector<std::pair<int, int>> Commits() {
    std::lock_guard lock(mu_);
    return commits_;
  }

  // A default Error means acceptance; a test sets another value to make this subscriber veto.
  Error reject_;
  bool answer_ = true;
  std::latch* gate_ = nullptr;       // the first commits wait here when set
  std::function<void()> on_commit_;  // runs inside each commit

 private:
  const std::string name_;
  std::vector<std::string>* journal_;
  std::mutex* journal_mu_;
  std::mutex mu_;
  std::vector<std::pair<int, int>> commits_;
};

// Gives each test a fresh directory and a wrapper whose only device is ID(1). dir_ must be
// declared before w_, whose initialiser uses it. An Error converts to true when it holds a
// failure, so ASSERT_FALSE around a setter means that the change was accepted.
class WrapperTest : public ::testing::Test {
 protected:
  std::shared_ptr<Sub> NewSub(const std::string& name) {
    return std::make_shared<Sub>(name, &journal_, &journal_mu_);
  }
  std::vector<std::string> Journal() {
    std::lock_guard lock(journal_mu_);
    return journal_;
  }
  // Reads and writes the options in two separate calls, so another thread may change them in
  // between. The tests tolerate this because they vary only this one field.
  Error SetSend(Wrapper& w, int kbps) {
    OptionsConfiguration o = w.Options();
    o.MaxSendKbps = kbps;
    return w.SetOptions(o);
  }

  testing::TempDir dir_;
  std::shared_ptr<Wrapper> w_ = Wrap(dir_ / "config.xml", New(ID(1)));
  std::mutex journal_mu_;
  std::vector<std::string> journal_;
};

// B rejects, so C is never asked and A, which had already accepted, gets no commit either. Commits
// are queued only after the last subscriber has agreed.
TEST_F(WrapperTest, VetoStopsAtTheFirstRejection) {
  auto a = NewSub("A"), b = NewSub("B"), c = NewSub("C");
  const Error rejection("not today");
  b->reject_ = rejection;
  w_->Subscribe(a);
  w_->Subscribe(b);
  w_->Subscribe(c);
  const Configuration before = w_->RawCopy();

  Error err = SetSend(*w_, 7);
  EXPECT_TRUE(err.Is(rejection));
  EXPECT_EQ(err.message(), "not today");
  EXPECT_EQ(Journal(), (std::vector<std::string>{"A verify 7", "B verify 7"}));
  EXPECT_EQ(w_->RawCopy(), before);
  // Waits for any queued commit first, so the empty lists below cannot be empty merely because a
  // commit was late.
  w_->Stop();
  EXPECT_TRUE(a->Commits().empty());
  EXPECT_TRUE(c->Commits().empty());
}

TEST_F(WrapperTest, CleanUpErrorAsksNoSubscriber) {
  auto a = NewSub("A");
  w_->Subscribe(a);
  const Configuration before = w_->RawCopy();
  Configuration to = w_->RawCopy();
  // Two folders with the same ID make clean() fail, which happens before the loop over the
  // subscribers.
  to.Folders = {NewFolderConfiguration("x", "/a"), NewFolderConfiguration("x", "/b")};
  Error err = w_->Replace(std::move(to));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "duplicate folder ID \"x\" in configuration");
  EXPECT_EQ(w_->RawCopy(), before);
  EXPECT_TRUE(Journal().empty());
}

TEST_F(WrapperTest, CommitsAreNotAwaitedButApplyInOrderPerSubscriber) {
  auto slow = NewSub("slow"), fast = NewSub("fast");
  // Holds the slow subscriber in its first commit until the count reaches zero. The latch lives on
  // this stack, so Stop has to finish before the test returns.
  std::latch gate(1);
  slow->gate_ = &gate;
  w_->Subscribe(slow);
  w_->Subscribe(fast);

  // The slow subscriber blocks in its first commit; the changes still go through at once.
  for (int k = 1; k <= 5; k++) ASSERT_FALSE(SetSend(*w_, k));
  EXPECT_EQ(w_->Options().MaxSendKbps, 5);
  EXPECT_TRUE(slow->Commits().empty());
  gate.count_down();
  w_->Stop();

  // Each pair is the old and the new value. The record starts at 0, so five changes give {0, 1} to
  // {4, 5}, with none merged or skipped although the slow subscriber had them waiting.
  const std::vector<std::pair<int, int>> want = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}};
  EXPECT_EQ(slow->Commits(), want);
  EXPECT_EQ(fast->Commits(), want);
  // Verification ran in subscription order for every change, under the lock.
  const auto journal = Journal();
  // Five changes times two subscribers make ten verifications.
  ASSERT_EQ(journal.size(), 10u);
  EXPECT_EQ(journal[0], "slow verify 1");
  EXPECT_EQ(journal[1], "fast verify 1");
}

TEST_F(WrapperTest, CommitsMayCallTheWrapper) {
  auto sub = NewSub("reader");
  std::vector<int> seen;
  // Options and Save both take the wrapper's lock from the commit's thread, so this would deadlock
  // if commits ran with that lock held.
  sub->on_commit_ = [&] {
    seen.push_back(w_->Options().MaxSendKbps);
    EXPECT_FALSE(w_->Save());
  };
  w_->Subscribe(sub);
  ASSERT_FALSE(SetSend(*w_, 3));
  w_->Stop();
  // Stop has joined the worker, so seen can be read without a lock. The commit reads 3 because the
  // record is installed before its commit is queued.
  EXPECT_EQ(seen, std::vector<int>{3});
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config.xml"));
}

TEST_F(WrapperTest, RestartNeededIsSticky) {
  auto sub = NewSub("picky");
  w_->Subscribe(sub);
  EXPECT_FALSE(w_->RequiresRestart());
  sub->answer_ = false;
  ASSERT_FALSE(SetSend(*w_, 1));
  // The flag is set inside the commit, so it can be relied on only after waiting. Waiting also
  // means that no worker is reading answer_ when it is changed below.
  w_->Stop();
  EXPECT_TRUE(w_->RequiresRestart());
  sub->answer_ = true;
  ASSERT_FALSE(SetSend(*w_, 2));
  w_->Stop();
  EXPECT_TRUE(w_->RequiresRestart());
}

// The list goes from A, B, A to B, A and then to B, as each Unsubscribe takes out the first A. The
// journal shows those three states as changes 1, 2 and 3.
TEST_F(WrapperTest, SubscribeTwiceAndUnsubscribe) {
  auto a = NewSub("A"), b = NewSub("B");
  w_->Subscribe(a);
  w_->Subscribe(b);
  w_->Subscribe(a);
  ASSERT_FALSE(SetSend(*w_, 1));
  w_->Unsubscribe(a.get());
  ASSERT_FALSE(SetSend(*w_, 2));
  w_->Unsubscribe(a.get());
  w_->Unsubscribe(a.get());  // no longer subscribed: nothing happens
  ASSERT_FALSE(SetSend(*w_, 3));
  w_->Stop();
  EXPECT_EQ(Journal(), (std::vector<std::string>{"A verify 1", "B verify 1", "A verify 1",
                                                 "B verify 2", "A verify 2", "B verify 3"}));
  // Change 1 is committed twice because A had two entries at that moment, and change 2 once.
  // Change 3 finds A gone.
  EXPECT_EQ(a->Commits(), (std::vector<std::pair<int, int>>{{0, 1}, {0, 1}, {1, 2}}));
}

TEST_F(WrapperTest, DeviceChanges) {
  auto sub = NewSub("A");
  w_->Subscribe(sub);
  ASSERT_FALSE(w_->RemoveDevice(ID(9)));
  EXPECT_TRUE(Journal().empty()) << "removing an unknown device asks nobody";

  DeviceConfiguration d;
  // The wrapper starts with ID(1) alone. ID(0) is appended by SetDevice, and its place at index 0
  // shows that the clean-up sorts the list.
  d.DeviceID = ID(0);
  d.Name = "zero";
  ASSERT_FALSE(w_->SetDevice(d));
  Configuration cfg = w_->RawCopy();
  ASSERT_EQ(cfg.Devices.size(), 2u);
  EXPECT_EQ(cfg.Devices[0].DeviceID, ID(0)) << "sorted by the clean-up";
  EXPECT_EQ(cfg.Devices[0].Addresses, std::vector<std::string>{"dynamic"});

  // Same ID as before, so the entry is replaced and the count stays at two.
  d.Name = "renamed";
  ASSERT_FALSE(w_->SetDevice(d));
  EXPECT_EQ(w_->RawCopy().Devices.size(), 2u);
  auto got = w_->Device(ID(0));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "renamed");
  EXPECT_FALSE(w_->Device(ID(9)));

  ASSERT_FALSE(w_->RemoveDevice(ID(0)));
  EXPECT_FALSE(w_->Device(ID(0)));
  // Two calls of SetDevice and one successful RemoveDevice; the removal of the unknown ID(9) added
  // no entry.
  EXPECT_EQ(Journal().size(), 3u);

  Configuration ignored = w_->RawCopy();
  // ID(1) is a configured device, so the clean-up takes it out of this list and leaves ID(5).
  ignored.IgnoredDevices = {ID(5), ID(1)};
  ASSERT_FALSE(w_->Replace(std::move(ignored)));
  EXPECT_TRUE(w_->IgnoredDevice(ID(5)));
  EXPECT_FALSE(w_->IgnoredDevice(ID(1))) << "a configured device is never ignored";
}

TEST_F(WrapperTest, SharedMapsLiveUntilTheNextChange) {
  auto devices = w_->Devices();
  auto folders = w_->Folders();
  // Compares the pointers and not the contents: without a change in between, both calls must
  // return the same object.
  EXPECT_EQ(w_->Devices(), devices);
  EXPECT_EQ(w_->Folders(), folders);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_TRUE(devices->count(ID(1)));

  ASSERT_FALSE(w_->SetFolder(NewFolderConfiguration("f", "/data/f")));
  auto folders2 = w_->Folders();
  EXPECT_NE(folders2, folders);
  // Only a folder was changed, yet the device view is new too, because any installed change drops
  // both cached maps.
  EXPECT_NE(w_->Devices(), devices);
  EXPECT_TRUE(folders->empty()) << "a view taken earlier still describes its moment";
  ASSERT_EQ(folders2->count("f"), 1u);
  EXPECT_EQ(folders2->at("f").Path(), "/data/f");

  FolderConfiguration f = folders2->at("f");
  f.Label = "F";
  ASSERT_FALSE(w_->SetFolder(f));
  EXPECT_EQ(w_->RawCopy().Folders.size(), 1u);
  EXPECT_EQ(w_->Folders()->at("f").Label, "F");
}

TEST_F(WrapperTest, ExpandedAddressLists) {
  OptionsConfiguration o = w_->Options();
  // The explicit address is already part of the default list, so the expansion must not contain it
  // twice.
  o.ListenAddresses = std::vector<std::string>{"default", "tcp://0.0.0.0:22000"};
  o.GlobalAnnServers = std::vector<std::string>{"default-v4", "default"};
  ASSERT_FALSE(w_->SetOptions(o));

  std::vector<std::string> listen = DefaultListenAddresses;
  // The getter returns sorted addresses, so the expected list has to be sorted before comparing.
  std::sort(listen.begin(), listen.end());
  EXPECT_EQ(w_->ListenAddresses(), listen);
  std::vector<std::string> all = DefaultDiscoveryServers;
  std::sort(all.begin(), all.end());
  EXPECT_EQ(w_->GlobalDiscoveryServers(), all);

  o.GlobalAnnServers = std::vector<std::string>{"default-v6", "https://own.example/v2/"};
  ASSERT_FALSE(w_->SetOptions(o));
  std::vector<std::string> v6 = DefaultDiscoveryServersV6;
  v6.push_back("https://own.example/v2/");
  std::sort(v6.begin(), v6.end());
  EXPECT_EQ(w_->GlobalDiscoveryServers(), v6);
}

TEST_F(WrapperTest, SaveAndLoad) {
  // Subscribed before the save, so that the event cannot be missed.
  auto sub = events::Default().Subscribe(events::ConfigSaved);
  ASSERT_FALSE(SetSend(*w_, 42));
  ASSERT_FALSE(w_->Save());

  const std::string path = dir_ / "config.xml";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file must hold exactly the text of the live record, byte for byte.
  EXPECT_EQ(testing::ReadFile(path), w_->RawCopy().MarshalXML());

  auto ev = sub->Poll(std::chrono::seconds(10));
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(ev->Type, events::ConfigSaved);
  EXPECT_EQ(ev->Data["options"]["maxSendKbps"], 42);
  events::Default().Unsubscribe(sub);

  auto loaded = Load(path, ID(1));
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ((*loaded)->ConfigPath(), path);
  EXPECT_EQ((*loaded)->Options().MaxSendKbps, 42);
  EXPECT_EQ((*loaded)->RawCopy().GUI.APIKey, w_->RawCopy().GUI.APIKey);
}

// A wrapper given its own bus publishes there and leaves the process-wide one alone.
TEST(WrapperBus, SavesAreAnnouncedOnTheGivenBus) {
  testing::TempDir dir;
  auto bus = events::NewLogger();
  auto own = bus->Subscribe(events::ConfigSaved);
  // Listens on the process-wide bus as well, to show below that the event does not arrive there.
  // The poll has to run into its 50 ms timeout.
  auto global = events::Default().Subscribe(events::ConfigSaved);
  auto w = Wrap(dir / "config.xml", New(ID(1)), *bus);
  ASSERT_FALSE(w->Save());
  auto ev = own->Poll(std::chrono::seconds(10));
  ASSERT_TRUE(ev) << ev.error().message();
  EXPECT_EQ(ev->Type, events::ConfigSaved);
  EXPECT_TRUE(global->Poll(std::chrono::milliseconds(50)).error().Is(events::ErrTimeout));
  events::Default().Unsubscribe(global);

  // Load has to pass its bus argument on to the wrapper it makes; the next save proves that it
  // did.
  auto loaded = Load(dir / "config.xml", ID(1), *bus);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_FALSE((*loaded)->Save());
  EXPECT_TRUE(own->Poll(std::chrono::seconds(10))) << "a loaded wrapper keeps the bus";
}

TEST_F(WrapperTest, LoadErrors) {
  auto missing = Load(dir_ / "nothing.xml", ID(1));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().message();

  // The file exists but its XML breaks off inside a tag, so the error comes from reading its
  // content and must not look like a missing file.
  std::ofstream(dir_ / "bad.xml") << "<configuration><folder";
  auto bad = Load(dir_ / "bad.xml", ID(1));
  ASSERT_FALSE(bad);
  EXPECT_FALSE(IsNotExist(bad.error()));
}

// Runs fn in a child process without root's rights over files; its exit status says whether
// fn held. Returns nullopt when the rights cannot be dropped here.
std::optional<bool> RunUnprivileged(const std::function<bool()>& fn) {
  const pid_t pid = fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    // The group is dropped first, since a process that has given up root may no longer change its
    // group. Status 77 tells the parent that dropping failed, apart from 0 and 1 for the result of
    // fn.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
    // _exit leaves without running destructors or exit handlers, so the child does not carry out
    // the parent's test clean-up, such as that of the temporary directory.
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  // A child that died from a signal counts as a failed check, not as a reason to skip.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return false;
  if (WEXITSTATUS(status) == 77) return std::nullopt;
  return WEXITSTATUS(status) == 0;
}

TEST_F(WrapperTest, SaveIntoUnwritableDirectoryKeepsTheOldFile) {
  ASSERT_FALSE(w_->Save());
  const std::string path = dir_ / "config.xml";
  const std::string old = testing::ReadFile(path);
  // Makes the live record differ from the file, so that a save which did overwrite it would be
  // noticed.
  ASSERT_FALSE(SetSend(*w_, 99));
  // Without write permission on the directory no new file can be created in it. Root ignores this,
  // which is why the save runs in an unprivileged child.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0555), 0);

  auto held = RunUnprivileged([&] {
    auto sub = events::Default().Subscribe(events::ConfigSaved);
    Error err = w_->Save();
    bool closed = false;
    const bool published = sub->C().TryRecv(&closed).has_value();
    return err && !published;
  });
  // Restored before the checks, because a skip leaves the test early and the directory must be
  // writable for its files to be removed.
  chmod(dir_.path().c_str(), 0755);
  if (!held) GTEST_SKIP() << "cannot drop root's rights over files here";
  EXPECT_TRUE(*held) << "the save must fail, publish nothing and leave the file as it was";
  EXPECT_EQ(testing::ReadFile(path), old);
  std::vector<std::string> leftovers;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    leftovers.push_back(e.path().filename().string());
  }
  // Also shows that the failed save left no temporary file behind.
  EXPECT_EQ(leftovers, std::vector<std::string>{"config.xml"});
}

TEST_F(WrapperTest, ConcurrentSavesLeaveTheLatestConfiguration) {
  constexpr int kThreads = 8, kRounds = 6;
  // A race between saves shows only now and then; a few passes make it likely to show.
  for (int pass = 0; pass < 3; pass++) {
    {
      // The inner block ends the life of this vector, which joins all eight threads before the
      // file is compared.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
          for (int r = 0; r < kRounds; r++) {
            // Gives each change its own value: pass 2, thread 7, round 5 sets 20705. A file left
            // by an older save therefore cannot match the live record by chance.
            EXPECT_FALSE(SetSend(*w_, pass * 10000 + t * 100 + r));
            EXPECT_FALSE(w_->Save());
          }
        });
      }
    }
    // Every change happened before the last save took its snapshot.
    ASSERT_EQ(testing::ReadFile(dir_ / "config.xml"), w_->RawCopy().MarshalXML()) << pass;
  }
}

}  // namespace
}  // namespace qm::config
