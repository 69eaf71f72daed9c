// Opening the listener (addresses, service names, error texts) and the accept loop's pause
// after temporary failures.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "http/server.hpp"
#include "log/logger.hpp"
#include "support/http_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The one handler every server here runs; its body is what successful round trips expect.
http::Task<void> Hello(http::ResponseWriter& w, http::Request&) {
  w.Write("hello");
  co_return;
}

// Probes for a usable IPv6 loopback by binding ::1 on port 0, so the IPv6 checks are skipped on
// hosts without it.
bool Ipv6LoopbackAvailable() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Connects to [::1]:port and checks that something accepts.
bool AcceptsOnIpv6Loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(port);
  // A blocking connect succeeds once the kernel completes the handshake, which needs a listening
  // socket on the port but no accept.
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(Listen, AddressErrors) {
  asio::io_context ioc;
  struct Case {
    std::string addr;
    std::string want;
  };
  // Syntax and lookup errors name the address string as given, while bind errors name it after
  // listen tcp. Port stays 0 after any failure.
  const Case cases[] = {
      {":99999", "listen tcp: address 99999: invalid port"},
      {"localhost", "listen tcp: address localhost: missing port in address"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {":no-such-service-here", "listen tcp: lookup tcp/no-such-service-here: unknown port"},
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: cannot assign requested address"},
  };
  for (const Case& c : cases) {
    http::Server server(ioc.get_executor(), Hello);
    const core::Error err = server.Listen(c.addr);
    ASSERT_TRUE(err) << c.addr;
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(server.Port(), 0);
  }
}

TEST(Listen, TakenPort) {
  asio::io_context ioc;
  http::Server first(ioc.get_executor(), Hello);
  // Port 0 asks the system for a free port, which Port then reports.
  ASSERT_FALSE(first.Listen("127.0.0.1:0"));
  const std::string port = std::to_string(first.Port());
  http::Server second(ioc.get_executor(), Hello);
  const core::Error err = second.Listen("127.0.0.1:" + port);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "listen tcp 127.0.0.1:" + port + ": bind: address already in use");

  http::Server wildcard(ioc.get_executor(), Hello);
  // The wildcard form keeps its empty host in the error text, as listen tcp :port.
  ASSERT_FALSE(wildcard.Listen(":0"));
  const std::string any_port = std::to_string(wildcard.Port());
  http::Server again(ioc.get_executor(), Hello);
  const core::Error again_err = again.Listen(":" + any_port);
  ASSERT_TRUE(again_err);
  EXPECT_EQ(again_err.Text(), "listen tcp :" + any_port + ": bind: address already in use");
}

TEST(Listen, EmptyHostServesIpv4AndIpv6) {
  asio::io_context ioc;
  http::Server server(ioc.get_executor(), Hello);
  ASSERT_FALSE(server.Listen(":0"));
  asio::co_spawn(ioc, server.Serve(), [](std::exception_ptr, core::Error) {});
  std::thread io([&ioc] { ioc.run(); });
  // A round trip through the empty-host listener must return the handler's body; where IPv6
  // loopback exists, the same port must also accept on ::1.
  auto res = testsupport::RoundTrip(server.Port(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "hello");
  if (Ipv6LoopbackAvailable()) {
    EXPECT_TRUE(AcceptsOnIpv6Loopback(server.Port()));
  }
  // stop makes run return on the io thread so it can be joined; the outcome of Serve is ignored.
  ioc.stop();
  io.join();
}

TEST(Listen, NamesAndLiterals) {
  asio::io_context ioc;
  // A host name, IPv4 and bracketed IPv6 literals with port 0, and the empty string must each open
  // a listener with a nonzero port.
  for (std::string addr : {"localhost:0", "127.0.0.1:0", "[::1]:0", ""}) {
    if (addr.starts_with("[") && !Ipv6LoopbackAvailable()) continue;
    http::Server server(ioc.get_executor(), Hello);
    const core::Error err = server.Listen(addr);
    EXPECT_FALSE(err) << addr << ": " << err.Text();
    EXPECT_NE(server.Port(), 0) << addr;
  }
}

TEST(Serve, BeforeListenFails) {
  asio::io_context ioc;
  http::Server server(ioc.get_executor(), Hello);
  core::Error result;
  asio::co_spawn(ioc, server.Serve(),
                 [&result](std::exception_ptr, core::Error err) { result = std::move(err); });
  // run_for bounds the wait so the test ends even if Serve never completes.
  ioc.run_for(5s);
  EXPECT_TRUE(result);
}

// Holds every free descriptor below a lowered limit, so that accept fails with EMFILE.
class DescriptorExhaustion {
 public:
  // Finds the highest open descriptor below min(soft limit, 65536) and lowers the soft limit to
  // eight above it. It then duplicates descriptor 0 until dup fails, which also fills any gaps
  // below. Example: a highest open descriptor of 11 gives a limit of 19, so 12 to 18 and any free
  // ones below end up held.
  DescriptorExhaustion() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    const int scan = static_cast<int>(std::min<rlim_t>(saved_.rlim_cur, 65536));
    for (int fd = 0; fd < scan; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1) highest = fd;
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 8);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int i = 0; i < highest + 8; ++i) {
      const int fd = ::dup(0);
      if (fd < 0) break;
      held_.push_back(fd);
    }
  }
  ~DescriptorExhaustion() { Release(); }

  // Closes the held descriptors before restoring the limit; a second call, as from the destructor,
  // finds held_ empty and only resets the limit.
  void Release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

TEST(Serve, TemporaryAcceptErrorsPauseAndRetry) {
  int log_pipe[2];
  // Log output goes to a non-blocking pipe so it can be read back after the server stops, without
  // blocking if nothing was written.
  ASSERT_EQ(::pipe2(log_pipe, O_CLOEXEC | O_NONBLOCK), 0);
  const int saved_log_fd = logx::General().Fd();
  logx::General().SetFd(log_pipe[1]);

  asio::io_context ioc;
  http::Server server(ioc.get_executor(), Hello);
  ASSERT_FALSE(server.Listen("127.0.0.1:0"));
  asio::co_spawn(ioc, server.Serve(), [](std::exception_ptr, core::Error) {});
  std::thread io([&ioc] { ioc.run(); });
  // One full exchange first: the sanitizers' type checks need descriptors of their own the
  // first time they meet a type, so every path is met while descriptors are plenty.
  auto warm = testsupport::RoundTrip(server.Port(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(warm);
  // Writes one log line while descriptors are plentiful, as the warm-up exchange does for the
  // server.
  logx::General().Print("warming up the log");

  // The client socket is created before exhaustion, so only the server's accept lacks a
  // descriptor.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  {
    DescriptorExhaustion exhaustion;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.Port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // connect still succeeds because the kernel completes the handshake into the listen backlog;
    // the server's accept then fails with EMFILE.
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // Exhaustion lasts 100 ms, long enough for the logged pauses of 5 ms and then 10 ms. Leaving
    // the block releases the descriptors so a later retry can accept.
    std::this_thread::sleep_for(100ms);
  }
  // Connection: close lets the server close after answering, so recv returns 0 and ends the read
  // loop before the 5 s deadline.
  const std::string request = "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The log descriptor is restored only after the io thread has joined, so no server write
  // overlaps the switch.
  ioc.stop();
  io.join();
  logx::General().SetFd(saved_log_fd);

  std::string log(64 * 1024, '\0');
  // A single read takes everything, as long as the whole log fits the pipe and the 64 KiB string.
  const ssize_t n = ::read(log_pipe[0], log.data(), log.size());
  log.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  ::close(log_pipe[0]);
  ::close(log_pipe[1]);

  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\nhello")) << answer;
  // EMFILE appears as too many open files; each failed accept must log this text followed by the
  // pause before its retry.
  const std::string prefix =
      "http: Accept error: accept tcp 127.0.0.1:" + std::to_string(server.Port()) +
      ": accept4: too many open files;";
  EXPECT_NE(log.find(prefix + " retrying in 5ms\n"), std::string::npos) << log;
  EXPECT_NE(log.find(prefix + " retrying in 10ms\n"), std::string::npos) << log;
}

}  // namespace
