#include <gtest/gtest.h>

#include <atomic>

#include "connections/test_helpers.h"
#include "util/format.h"

namespace qm::connections {
namespace {

using namespace std::chrono_literals;
using testutil::Lines;

// Waits until at least n lines hold part; false after the real-time limit.
bool WaitCount(const std::string& part, int n, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (Lines::Get().Count(part) < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A listening socket whose accepts fail as they do when the process is out of descriptors,
// for as long as the test says.
class ExhaustedListener final : public tlsutil::Listener {
 public:
  ExhaustedListener(std::unique_ptr<tlsutil::Listener> inner,
                    std::shared_ptr<std::atomic<bool>> out)
      : inner_(std::move(inner)), out_(std::move(out)) {}
  Result<std::unique_ptr<Stream>> Accept() override {
    if (*out_) return Unexpected(qm::Error::FromErrno(EMFILE, "accept: too many open files"));
    return inner_->Accept();
  }
  void SetDeadline(TimePoint d) override { inner_->SetDeadline(d); }
  qm::Error Close() override { return inner_->Close(); }
  std::string Addr() const override { return inner_->Addr(); }

 private:
  std::unique_ptr<tlsutil::Listener> inner_;
  std::shared_ptr<std::atomic<bool>> out_;
};

// Out of descriptors, every accept fails at once: the loop must pause between tries, longer
// each time up to a second, instead of logging in a tight loop; and accept again once
// descriptors are back.
TEST(TCPListener, AcceptFailuresPauseLongerEachTimeUpToASecond) {
  Lines::Get().Clear();
  FakeClock clock;
  const testutil::Identity me = testutil::NewIdentity();
  const int port = testutil::FreePort();
  Chan<IntermediateConnection> conns;
  auto url = ParseURL(Sprintf("tcp://127.0.0.1:%d", port));
  ASSERT_TRUE(url);
  auto out = std::make_shared<std::atomic<bool>>(true);
  auto factory = internal::NewTCPListenerFactory(
      [out](std::string_view network,
            std::string_view address) -> Result<std::unique_ptr<tlsutil::Listener>> {
        auto l = tlsutil::Listen(network, address);
        if (!l) return Unexpected(l.error());
        return std::make_unique<ExhaustedListener>(std::move(*l), out);
      });
  auto ln = factory->New(*url, nullptr, me.tls, conns, NewStubNATService(), clock);
  std::jthread serving([&] { ln->Serve(); });
  ASSERT_NE(Lines::Get().Wait(Sprintf("TCP listener (127.0.0.1:%d) starting", port)), "");

  util::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Waits in the backlog until accepts work again.
  ASSERT_EQ(::connect(client.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

  const std::string failed = "Accepting connection (BEP/tcp):";
  ASSERT_TRUE(WaitCount(failed, 1));
  EXPECT_NE(Lines::Get().Wait("too many open files"), "");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Lines::Get().Count(failed), 1) << "accepts again while the clock stands still";

  Clock::Duration last = Clock::Duration::zero();
  for (int tries = 2; tries <= 12; tries++) {
    clock.WaitForPending(1);
    const Clock::Duration pause = clock.NextDue() - clock.Now();
    EXPECT_GE(pause, last);
    EXPECT_LE(pause, 1s);
    last = pause;
    clock.Advance(pause);
    ASSERT_TRUE(WaitCount(failed, tries));
  }
  EXPECT_EQ(last, 1s) << "the pause grows to a second";
  *out = false;
  clock.WaitForPending(1);
  clock.Advance(1s);
  EXPECT_NE(Lines::Get().Wait("connect from 127.0.0.1:"), "");
  EXPECT_LE(Lines::Get().Count(failed), 13);

  ln->Stop();
  serving.join();
  EXPECT_NE(Lines::Get().Wait(Sprintf("TCP listener (127.0.0.1:%d) shutting down", port)), "");
}

}  // namespace
}  // namespace qm::connections
