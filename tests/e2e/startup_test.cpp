// Start-up of the built `api`: its console lines, and how it ends when the database or the
// listening address can't be had.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/db_fixture.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using support::Stream;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Skips the test when support::TestDatabaseUrl() is empty. GTEST_SKIP returns from the enclosing
// test body, so nothing after the macro runs. The do/while(false) wrapper lets the macro stand as
// one statement ending in a semicolon, including inside an unbraced if.
#define REQUIRE_DATABASE()                                                      \
  do {                                                                          \
    if (support::TestDatabaseUrl().empty()) {                                   \
      GTEST_SKIP() << "API_TEST_DATABASE_URL is not set (see scripts/test.sh)"; \
    }                                                                           \
  } while (false)

// A general log line: "YYYY/MM/DD hh:mm:ss " and the message.
const std::regex kLogLine(R"(^(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}) (.*)$)");

// The messages of the log lines in `text`, in order; a line without the date and time prefix
// is kept whole with "!" in front, so that it shows in a failure.
std::vector<std::string> Messages(const std::string& text) {
  // getline drops each '\n', and a newline at the very end of `text` adds no empty element. So a
  // stamped line followed by the line "oops" gives {its message, "!oops"}. An unstamped line
  // therefore fails an ElementsAre match instead of vanishing.
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    // Group 2 is everything after the stamp and its single space, so the message keeps any further
    // spaces or punctuation exactly.
    out.push_back(std::regex_match(line, m, kLogLine) ? m[2].str() : "!" + line);
  }
  return out;
}

// Starts from the pass-through environment and overrides only the two settings the tests vary. An
// empty `addr` is still assigned as an empty value rather than left out, which the port 8081
// fallback test needs.
support::Environment ServiceEnvironment(const std::string& addr, const std::string& db_addr) {
  auto env = support::PassThroughEnvironment();
  env["ADDR"] = addr;
  env["DB_ADDR"] = db_addr;
  return env;
}

// Waits until something answers on `port` of 127.0.0.1, within `limit`.
bool AwaitListening(support::ApiProcess& api, int port, std::chrono::milliseconds limit) {
  // The loop also stops as soon as the process is no longer running, so a service that exits early
  // fails fast instead of using the whole `limit`. Each try makes a new client with a 500ms limit
  // and 20ms pauses between failures. The last try can therefore end up to 500ms past `limit`.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && api.Running()) {
    testsupport::HttpClient client(static_cast<std::uint16_t>(port), 500ms);
    if (client.ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A listening IPv4 and IPv6 socket on a port, to take it away from the service.
class PortBlocker {
 public:
  // With IPV6_V6ONLY turned off, binding the IPv6 wildcard also takes the port for IPv4, so the
  // service can't get it on either family. The zeroed port asks the kernel for any free one, and
  // getsockname reads it back.
  PortBlocker() : fd_(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    // `len` is both the size passed to bind and the in/out size for getsockname.
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // On any failure port_ stays 0; the test checks this with ASSERT_GT before relying on the
      // blocker.
      return;
    }
    // The bound port comes back in network byte order, so ntohs is needed before it is compared
    // with or printed as a number.
    port_ = ntohs(addr.sin6_port);
  }
  // The descriptor is closed only if socket() gave a valid one. Copying is deleted so that two
  // objects never close the same descriptor.
  ~PortBlocker() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortBlocker(const PortBlocker&) = delete;
  PortBlocker& operator=(const PortBlocker&) = delete;
  int port() const { return port_; }

 private:
  // Owned listening descriptor, or negative when socket() failed.
  int fd_;
  int port_ = 0;
};

// True when a listener could be opened on `port` of every address right now.
bool PortIsFree(int port) {
  // Probes by actually binding and listening on the dual-stack wildcard, then closes at once. Any
  // failure, whether the port is taken or the socket can't be made, reads as not free. The answer
  // is only a snapshot: another process may take the port right after.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<std::uint16_t>(port));
  const bool free =
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return free;
}

TEST(Startup, WritesItsLinesInOrderOnStandardErrorAndServes) {
  REQUIRE_DATABASE();
  const int port = support::FreePort();
  const std::string addr = ":" + std::to_string(port);
  support::ApiProcess api(ServiceEnvironment(addr, support::TestDatabaseUrl()));
  // Waiting for "Server has started" comes first, and each failure message prints standard error
  // so a broken start-up shows its own lines.
  ASSERT_TRUE(api.WaitForOutput(Stream::kStderr, "Server has started", 20s))
      << api.Output(Stream::kStderr);
  ASSERT_TRUE(AwaitListening(api, port, 10s)) << api.Output(Stream::kStderr);

  // ElementsAre demands exactly these three messages in this order. Any extra line, including an
  // unstamped one shown with "!", fails the test. The starting line ends in "..." and the started
  // line does not.
  EXPECT_THAT(Messages(api.Output(Stream::kStderr)),
              ElementsAre("Database connection pool established",
                          "Server starting at http://localhost" + addr + "...",
                          "Server has started at http://localhost" + addr));
  EXPECT_EQ(api.Output(Stream::kStdout), "");
  EXPECT_TRUE(api.Running());

  // Wait is expected to report a death by signal as the negated signal number.
  api.Kill();
  EXPECT_EQ(api.Wait(5s), -SIGKILL);
}

TEST(Startup, AnEmptyAddressFallsBackToPort8081WithAWarning) {
  REQUIRE_DATABASE();
  // Port 8081 is fixed here, so the test skips rather than fails when something else holds it.
  if (!PortIsFree(8081)) GTEST_SKIP() << "port 8081 is in use on this machine";
  support::ApiProcess api(ServiceEnvironment("", support::TestDatabaseUrl()));
  ASSERT_TRUE(api.WaitForOutput(Stream::kStderr, "Server has started", 20s))
      << api.Output(Stream::kStderr);
  ASSERT_TRUE(AwaitListening(api, 8081, 10s)) << api.Output(Stream::kStderr);
  EXPECT_THAT(
      Messages(api.Output(Stream::kStderr)),
      ElementsAre("Database connection pool established", "Server starting at http://localhost...",
                  "Warning: Addr is empty, defaulting to :8081",
                  "Server has started at http://localhost:8081"));
  // A real request to the fallback port shows the service is actually serving there, not just
  // printing it.
  auto res = testsupport::RoundTrip(8081, "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  api.Kill();
  EXPECT_EQ(api.Wait(5s), -SIGKILL);
}

TEST(Startup, AnUnreachableDatabaseEndsWithStatus2AndACrashReport) {
  // No REQUIRE_DATABASE here: the database address points at a port with nothing listening, so the
  // connection is refused and no real database is needed.
  const int db_port = support::FreePort();
  const int port = support::FreePort();
  support::ApiProcess api(ServiceEnvironment(
      ":" + std::to_string(port),
      "postgresql://postgres@127.0.0.1:" + std::to_string(db_port) + "/api_test?sslmode=disable"));
  // Status 2 is what this start-up failure ends with, as opposed to 1 for the listener failures
  // below.
  ASSERT_EQ(api.Wait(20s), 2) << api.Output(Stream::kStderr);

  const std::string err = api.Output(Stream::kStderr);
  const auto messages = Messages(err);
  ASSERT_FALSE(messages.empty());
  EXPECT_THAT(messages[0], StartsWith("Database connection failed: connection to server at "
                                      "\"127.0.0.1\", port " +
                                      std::to_string(db_port) + " failed: Connection refused"));
  // The crash report follows on its own lines: "panic: " and the same message first.
  const std::string report_start = "\npanic: " + messages[0];
  EXPECT_THAT(err, HasSubstr(report_start));
  // Requires at least two more characters after the report's first line, that is its newline and
  // something more, so a bare "panic:" line with no trace fails.
  EXPECT_GT(err.size(), err.find(report_start) + report_start.size() + 1) << "no trace: " << err;
  // No "Server" anywhere shows that start-up stopped before any of the server's own lines.
  EXPECT_THAT(err, Not(HasSubstr("Server")));
  EXPECT_EQ(api.Output(Stream::kStdout), "");
  // The service's port is free again after exit, so no listener was left behind.
  EXPECT_TRUE(PortIsFree(port));
}

TEST(Startup, APortInUseEndsWithStatus1AfterTheStartUpLines) {
  REQUIRE_DATABASE();
  PortBlocker blocker;
  ASSERT_GT(blocker.port(), 0);
  const std::string addr = ":" + std::to_string(blocker.port());
  support::ApiProcess api(ServiceEnvironment(addr, support::TestDatabaseUrl()));
  // The listener's failure ends with status 1, after the start-up lines have already been written.
  ASSERT_EQ(api.Wait(20s), 1) << api.Output(Stream::kStderr);

  const auto messages = Messages(api.Output(Stream::kStderr));
  // Exactly four lines: "Server has started" is printed even though listening then fails, so it
  // cannot be taken as proof of serving.
  ASSERT_EQ(messages.size(), 4u) << api.Output(Stream::kStderr);
  EXPECT_EQ(messages[0], "Database connection pool established");
  EXPECT_EQ(messages[1], "Server starting at http://localhost" + addr + "...");
  EXPECT_EQ(messages[2], "Server has started at http://localhost" + addr);
  EXPECT_THAT(messages[3], StartsWith("Server stopped with error: listen tcp "));
  // Only the prefix and the port-and-reason tail are pinned; the text of the address between them
  // is left open.
  EXPECT_THAT(messages[3],
              testing::EndsWith(std::to_string(blocker.port()) + ": bind: address already in use"));
}

TEST(Startup, AMalformedAddressEndsWithStatus1AndTheListenersError) {
  REQUIRE_DATABASE();
  // "no-port-here" has no colon. The started line joins it straight onto "localhost" with no
  // separator, as the last check shows.
  support::ApiProcess api(ServiceEnvironment("no-port-here", support::TestDatabaseUrl()));
  ASSERT_EQ(api.Wait(20s), 1) << api.Output(Stream::kStderr);
  const auto messages = Messages(api.Output(Stream::kStderr));
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(),
            "Server stopped with error: listen tcp: address no-port-here: missing port in address");
  EXPECT_EQ(messages[messages.size() - 2], "Server has started at http://localhostno-port-here");
}

}  // namespace
