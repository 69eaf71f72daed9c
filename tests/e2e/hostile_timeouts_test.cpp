// Clients that hold connections without finishing anything: a crowd trickling a request header
// one byte a second, and thousands of keep-alive connections left idle after a response. The
// service object runs in this process with its real router and short server timeouts, so the
// timeouts can be watched within seconds; the routes used need no database.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "application.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::HttpClient;

const std::string kHealthRequest = "GET /v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// The router of the service object (without storage) behind a server with the given options,
// on two threads, on a port of its own.
class InProcessServer {
 public:
  explicit InProcessServer(http::ServerOptions options) {
    app_.config.env = "development";
    server_ = std::make_unique<http::Server>(ioc_.get_executor(), app_.mount(), options);
    if (auto err = server_->Listen("127.0.0.1:0")) {
      error_ = err.Text();
      return;
    }
    asio::co_spawn(ioc_, server_->Serve(), [](std::exception_ptr, core::Error) {});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~InProcessServer() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  const std::string& error() const { return error_; }
  std::uint16_t Port() const { return server_->Port(); }

 private:
  asio::io_context ioc_;
  api::application app_;
  std::unique_ptr<http::Server> server_;
  std::vector<std::thread> threads_;
  std::string error_;
};

// A connection being watched for the server's close.
struct Watched {
  HttpClient client;
  Clock::time_point since;                  // when its timeout started
  std::optional<Clock::time_point> closed;  // when the server closed it
  std::size_t received = 0;                 // bytes that came before the close
};

// Reads whatever is ready on the open connections and notes the ones the server closed.
void CollectCloses(std::vector<Watched>& conns) {
  std::vector<pollfd> fds;
  std::vector<Watched*> open;
  for (auto& c : conns) {
    if (c.closed) continue;
    fds.push_back(pollfd{c.client.fd(), POLLIN, 0});
    open.push_back(&c);
  }
  if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return;
  const auto now = Clock::now();
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      open[i]->received += static_cast<std::size_t>(n);
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      open[i]->closed = now;
    }
  }
}

bool AllClosed(const std::vector<Watched>& conns) {
  for (const auto& c : conns) {
    if (!c.closed) return false;
  }
  return true;
}

std::chrono::milliseconds Millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

// Header bytes arriving slowly don't stretch the read timeout, and the crowd doing it does
// not keep anyone else waiting.
TEST(HostileTimeouts, SlowHeaderClientsAreClosedAtTheReadTimeoutWhileOthersAreServed) {
  constexpr int kTricklers = 200;
  constexpr auto kReadTimeout = 2s;
  http::ServerOptions options;
  options.read_timeout = kReadTimeout;
  InProcessServer server(options);
  ASSERT_EQ(server.error(), "");

  std::vector<Watched> tricklers;
  tricklers.reserve(kTricklers);
  for (int i = 0; i < kTricklers; ++i) {
    tricklers.push_back(Watched{HttpClient(server.Port()), Clock::now(), std::nullopt, 0});
    ASSERT_TRUE(tricklers.back().client.ok()) << tricklers.back().client.error();
  }

  std::size_t sent = 0;
  auto next_byte = Clock::now();
  int served = 0;
  const auto give_up = Clock::now() + kReadTimeout + 5s;
  while (!AllClosed(tricklers) && Clock::now() < give_up) {
    if (Clock::now() >= next_byte && sent < kHealthRequest.size()) {
      for (auto& t : tricklers) {
        if (!t.closed) (void)t.client.Send(kHealthRequest.substr(sent, 1), 100ms);
      }
      ++sent;
      next_byte += 1s;
    }
    // Someone else is served promptly meanwhile.
    const auto asked = Clock::now();
    auto res = testsupport::RoundTrip(server.Port(), kHealthRequest, 2s);
    ASSERT_TRUE(res) << "an ordinary request got no answer while the tricklers wait";
    EXPECT_EQ(res->status, 200);
    EXPECT_LT(Clock::now() - asked, 1s);
    ++served;
    CollectCloses(tricklers);
    std::this_thread::sleep_for(50ms);
  }

  EXPECT_GT(served, 10);
  for (std::size_t i = 0; i < tricklers.size(); ++i) {
    const auto& t = tricklers[i];
    ASSERT_TRUE(t.closed) << "trickler " << i << " is still connected";
    EXPECT_EQ(t.received, 0u) << "trickler " << i << " got an answer";
    const auto after = *t.closed - t.since;
    EXPECT_GE(after, kReadTimeout - 100ms) << "trickler " << i << ": " << Millis(after).count();
    EXPECT_LT(after, kReadTimeout + 2s) << "trickler " << i << ": " << Millis(after).count();
  }
}

TEST(HostileTimeouts, IdleKeepAliveConnectionsAreClosedAtTheIdleTimeout) {
  constexpr int kConnections = 2000;
  constexpr auto kIdleTimeout = 1s;
  // Both ends of every connection live in this process.
  if (!support::RaiseOpenFileLimit(2 * kConnections + 512))
    GTEST_SKIP() << "too few file descriptors";
  http::ServerOptions options;
  options.idle_timeout = kIdleTimeout;
  InProcessServer server(options);
  ASSERT_EQ(server.error(), "");

  // Each connection's idle time starts when its answer has been read. The first ones may be
  // closed while the last are still being opened: look now and then.
  std::vector<Watched> conns;
  conns.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(Watched{HttpClient(server.Port()), {}, std::nullopt, 0});
    Watched& c = conns.back();
    ASSERT_TRUE(c.client.Send(kHealthRequest)) << i << ": " << c.client.error();
    auto res = c.client.ReadResponse();
    ASSERT_TRUE(res) << i << ": " << c.client.error();
    ASSERT_EQ(res->status, 200);
    c.since = Clock::now();
    if (i % 100 == 99) CollectCloses(conns);
  }
  const auto give_up = Clock::now() + kIdleTimeout + 5s;
  while (!AllClosed(conns) && Clock::now() < give_up) {
    CollectCloses(conns);
    std::this_thread::sleep_for(20ms);
  }

  for (std::size_t i = 0; i < conns.size(); ++i) {
    const auto& c = conns[i];
    ASSERT_TRUE(c.closed) << "connection " << i << " is still open";
    EXPECT_EQ(c.received, 0u) << "connection " << i;
    const auto after = *c.closed - c.since;
    EXPECT_GE(after, kIdleTimeout - 100ms) << "connection " << i << ": " << Millis(after).count();
    EXPECT_LT(after, kIdleTimeout + 3s) << "connection " << i << ": " << Millis(after).count();
  }
  // The server itself serves on.
  auto res = testsupport::RoundTrip(server.Port(), kHealthRequest);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
