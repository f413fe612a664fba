// The HTTP server's accept loop against listeners and thread starts that fail.
#include "api/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <future>
#include <system_error>

#include "util/chan.h"
#include "util/stream.h"
#include "util/unique_fd.h"

namespace qm::api {
namespace {

using namespace std::chrono_literals;

// A listener whose Accept answers from a script: a number of EMFILE failures, then the
// connections handed to it, then ErrClosed once closed.
class ScriptedListener final : public tlsutil::Listener {
 public:
  explicit ScriptedListener(int emfile) : emfile_(emfile) {}
  Result<std::unique_ptr<Stream>> Accept() override {
    calls++;
    if (emfile_ < 0 || (emfile_ > 0 && emfile_-- > 0))
      return Unexpected(Error::FromErrno(EMFILE, "accept: too many open files"));
    auto next = conns_.Recv();
    if (!next) return Unexpected(ErrClosed);
    return std::move(*next);
  }
  void SetDeadline(TimePoint) override {}
  Error Close() override {
    conns_.Close();
    return {};
  }
  std::string Addr() const override { return "127.0.0.1:1"; }
  void Hand(std::unique_ptr<Stream> s) { conns_.Send(std::move(s)); }

  std::atomic<int> calls{0};

 private:
  std::atomic<int> emfile_;  // failures to come; below 0 for ever
  Chan<std::unique_ptr<Stream>> conns_{4};
};

// Both ends of a socket pair: the server's as a Stream, the client's as a descriptor.
std::pair<std::unique_ptr<Stream>, util::UniqueFd> socketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto s = FdStream::New(util::UniqueFd(fds[0]));
  EXPECT_TRUE(s);
  return {std::move(*s), util::UniqueFd(fds[1])};
}

std::string ask(const util::UniqueFd& fd) {
  std::string req = "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  // A connection the server dropped may be gone before the request is sent: no SIGPIPE.
  (void)::send(fd.Get(), req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd.Get(), buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  return out;
}

Handler ok() {
  return [](Request&, Response& w) { w.msg.body() = "fine"; };
}

// Out of descriptors, the loop keeps accepting with a growing pause instead of ending (which
// restarted the whole service in a tight loop) or spinning; a shutdown ends the pause.
TEST(HTTPServer, OutOfDescriptorsIsRetriedWithAPause) {
  ScriptedListener lis(-1);
  HTTPServerOptions o;
  o.max_accept_pause = 100ms;
  HTTPServer srv(ok(), nullptr, o);
  auto served = std::async(std::launch::async, [&] { return srv.Serve(lis); });
  EXPECT_EQ(served.wait_for(600ms), std::future_status::timeout) << "accepting ended";
  // 5, 10, 20, 40, 80 ms, then 100 ms each: about ten tries in that time, not thousands.
  EXPECT_GE(lis.calls.load(), 4);
  EXPECT_LE(lis.calls.load(), 15);
  auto t0 = std::chrono::steady_clock::now();
  (void)lis.Close();
  srv.Shutdown();
  EXPECT_EQ(served.wait_for(2s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

// After the descriptors come back, the waiting client is served.
TEST(HTTPServer, ClientIsServedOnceDescriptorsAreBack) {
  ScriptedListener lis(3);
  HTTPServer srv(ok(), nullptr, {});
  auto served = std::async(std::launch::async, [&] { return srv.Serve(lis); });
  auto [server_end, client] = socketPair();
  lis.Hand(std::move(server_end));
  EXPECT_NE(ask(client).find("fine"), std::string::npos);
  (void)lis.Close();
  srv.Shutdown();
  EXPECT_TRUE(served.get().Is(ErrClosed));
}

// A thread that cannot start closes only its own connection.
TEST(HTTPServer, FailedThreadStartClosesOnlyThatConnection) {
  ScriptedListener lis(0);
  HTTPServerOptions o;
  std::atomic<int> starts{0};
  o.spawn = [&](ThreadSet& set, std::function<void()> fn) {
    if (starts++ == 0)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    set.Go(std::move(fn));
  };
  HTTPServer srv(ok(), nullptr, o);
  auto served = std::async(std::launch::async, [&] { return srv.Serve(lis); });
  auto [first_end, first] = socketPair();
  lis.Hand(std::move(first_end));
  EXPECT_EQ(ask(first), "");  // closed without an answer
  auto [second_end, second] = socketPair();
  lis.Hand(std::move(second_end));
  EXPECT_NE(ask(second).find("fine"), std::string::npos);
  EXPECT_EQ(served.wait_for(0s), std::future_status::timeout);
  (void)lis.Close();
  srv.Shutdown();
  EXPECT_TRUE(served.get().Is(ErrClosed));
}

}  // namespace
}  // namespace qm::api
