// The routes that need no post, byte for byte as the built `api` sends them: the greeting, the
// health report, the router's 404 and 405 answers, the server's own answers, and the request
// log line on standard output.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "support/db_fixture.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace {

using namespace std::chrono_literals;
using support::Stream;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;
using testsupport::HttpResponse;

// 50 bytes, matching the Content-Length that GreetingIsSniffedAsPlainText expects.
const std::string kGreeting = "Server is running, and ready to accept connections";
// 53 bytes including the trailing newline, with the keys in sorted order. The comparison is byte
// for byte, so key order and the newline both matter.
const std::string kHealth = "{\"env\":\"development\",\"status\":\"ok\",\"version\":\"v0.1\"}\n";

using Service = support::RunningService;
using support::StartService;

// The names of the response's header lines, in any order.
std::multiset<std::string> HeaderNames(const HttpResponse& res) {
  // A multiset keeps duplicates, so a header sent twice appears twice and fails an
  // UnorderedElementsAre that lists it once.
  std::multiset<std::string> names;
  for (const auto& [name, value] : res.headers) names.insert(name);
  return names;
}

// Collects every value of `name` in the order received, by exact string comparison of header
// names.
std::vector<std::string> HeaderValues(const HttpResponse& res, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& [k, v] : res.headers) {
    if (k == name) values.push_back(v);
  }
  return values;
}

class Wire : public support::SharedService<Wire> {
 protected:
  static std::string Host() { return "127.0.0.1:" + std::to_string(service_->port); }

  // One request on a connection of its own.
  static std::optional<HttpResponse> Call(const std::string& method, const std::string& target,
                                          bool head = false) {
    // A new connection per call, so a close or error on one request can't affect the next. A
    // failed send gives nullopt. `head` goes to ReadResponse because an answer to HEAD carries no
    // body even when it states a length.
    testsupport::HttpClient client(Port());
    if (!client.Send(method + " " + target + " HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n")) {
      return std::nullopt;
    }
    return client.ReadResponse(testsupport::HttpClient::kTimeout, head);
  }
};

TEST_F(Wire, GreetingIsSniffedAsPlainText) {
  // Without a trailing slash, with one, and with a query string, all three reach the greeting.
  for (const char* target : {"/v1", "/v1/", "/v1?x=1"}) {
    auto res = Call("GET", target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status_line, "HTTP/1.1 200 OK") << target;
    EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(res->Header("Content-Length"), "50") << target;
    // Only these three header names are allowed, so any extra header the service starts sending
    // fails the test.
    EXPECT_THAT(HeaderNames(*res), UnorderedElementsAre("Content-Type", "Content-Length", "Date"))
        << target;
    EXPECT_EQ(res->body, kGreeting) << target;
  }
}

TEST_F(Wire, HealthReportIsExactJson) {
  auto res = Call("GET", "/v1/health");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(res->Header("Content-Type"), "application/json");
  EXPECT_EQ(res->Header("Content-Length"), "53");
  EXPECT_THAT(HeaderNames(*res), UnorderedElementsAre("Content-Type", "Content-Length", "Date"));
  EXPECT_EQ(res->body, kHealth);
  // The body size is checked on its own as well as through the Content-Length line.
  EXPECT_EQ(res->body.size(), 53u);
}

TEST_F(Wire, PathsThatNoRouteTakesAnswerThePlainTextNotFound) {
  // Trailing slash after health, a capital V, a longer last segment, another version, and a longer
  // first segment all miss. Path matching is therefore exact and case-sensitive, apart from the
  // "/v1/" accepted in the greeting test.
  for (const char* target : {"/", "/v1/health/", "/V1/health", "/v1/healthz", "/v2", "/v1x"}) {
    auto res = Call("GET", target);
    ASSERT_TRUE(res) << target;
    EXPECT_EQ(res->status_line, "HTTP/1.1 404 Not Found") << target;
    EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8") << target;
    EXPECT_EQ(res->Header("X-Content-Type-Options"), "nosniff") << target;
    EXPECT_EQ(res->Header("Content-Length"), "19") << target;
    EXPECT_THAT(HeaderNames(*res), UnorderedElementsAre("Content-Type", "X-Content-Type-Options",
                                                        "Content-Length", "Date"))
        << target;
    // 19 bytes, newline included, which matches the "19B" in the request log test below.
    EXPECT_EQ(res->body, "404 page not found\n") << target;
  }
}

TEST_F(Wire, MethodsARouteDoesNotHaveAnswer405WithAllow) {
  struct Case {
    std::string method;
    std::string target;
    // UnorderedElementsAreArray on an empty vector requires that there be no Allow values at all.
    std::vector<std::string> allow;  // empty: no Allow line at all
  };
  const Case cases[] = {
      {"POST", "/v1/health", {"GET"}},
      {"HEAD", "/v1/health", {"GET"}},
      {"DELETE", "/v1", {"GET"}},
      {"OPTIONS", "/v1/posts", {"POST"}},
      {"GET", "/v1/posts", {"POST"}},
      {"PUT", "/v1/posts/", {"POST"}},
      // Not one of the nine known methods: refused before any path is looked at.
      {"PROPFIND", "/v1/health", {}},
      {"get", "/v1/health", {}},
      {"PROPFIND", "/nowhere", {}},
      {"PROPFIND", "/v1/posts/abc", {}},
  };
  for (const Case& c : cases) {
    // Only HEAD is read without a body, and only non-HEAD answers have their Content-Length
    // checked.
    auto res = Call(c.method, c.target, c.method == "HEAD");
    ASSERT_TRUE(res) << c.method << " " << c.target;
    EXPECT_EQ(res->status_line, "HTTP/1.1 405 Method Not Allowed") << c.method << " " << c.target;
    EXPECT_THAT(HeaderValues(*res, "Allow"), UnorderedElementsAreArray(c.allow))
        << c.method << " " << c.target;
    EXPECT_FALSE(res->Has("Content-Type")) << c.method << " " << c.target;
    if (c.method != "HEAD") {
      EXPECT_EQ(res->Header("Content-Length"), "0") << c.method << " " << c.target;
    }
    EXPECT_EQ(res->body, "") << c.method << " " << c.target;
  }
}

TEST_F(Wire, RequestLogLineOnStandardOutput) {
  testsupport::HttpClient client(Port());
  ASSERT_TRUE(client.ok()) << client.error();
  sockaddr_in local{};
  socklen_t len = sizeof local;
  // getsockname gives the client's own port. It goes into the query string to make the log line
  // unique, and it is also the "from" port the line must show.
  ASSERT_EQ(::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &len), 0);
  const std::string client_port = std::to_string(ntohs(local.sin_port));

  // The stdout size before the request; searches start here, so lines from earlier tests can't
  // match.
  const std::size_t mark = Api().OutputSize(Stream::kStdout);
  ASSERT_TRUE(client.Send("GET /v1/health?probe=" + client_port + " HTTP/1.1\r\nHost: " + Host() +
                          "\r\n\r\n"));
  ASSERT_TRUE(client.ReadResponse());
  const std::string wanted = "/v1/health?probe=" + client_port +
                             " HTTP/1.1\" from 127.0.0.1:" + client_port + " - 200 53B in ";
  ASSERT_TRUE(Api().WaitForOutput(Stream::kStdout, wanted, 5s, mark))
      << Api().Output(Stream::kStdout);

  const std::string out = Api().Output(Stream::kStdout);
  const std::size_t at = out.find(wanted, mark);
  // The line starts after the previous newline, or at 0 if there is none. If no newline follows,
  // the length overshoots and substr stops at the end of the output.
  const std::size_t begin = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
  const std::string line = out.substr(begin, out.find('\n', at) - begin);
  // A stamp, then the quoted method, full URL with host and port, and protocol. Then the client's
  // address, status, byte count and a duration of integer or decimal digits with a unit from ns up
  // to s.
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "GET http://127\.0\.0\.1:)" +
                         std::to_string(Port()) + R"(/v1/health\?probe=\d+ HTTP/1\.1" from )" +
                         R"(127\.0\.0\.1:\d+ - 200 53B in \d+(\.\d+)?(ns|µs|ms|s))");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  // Nothing of the request goes to the general log.
  EXPECT_THAT(Api().Output(Stream::kStderr), Not(HasSubstr("probe=" + client_port)));
}

TEST_F(Wire, ErrorAnswersAndNotFoundAreLoggedWithTheirStatus) {
  // Each wait below searches from `mark` on its own, so the order of the two log lines is not
  // checked.
  const std::size_t mark = Api().OutputSize(Stream::kStdout);
  ASSERT_TRUE(Call("GET", "/v1/nothing-here-404"));
  ASSERT_TRUE(Call("PROPFIND", "/v1/nothing-here-405"));
  EXPECT_TRUE(
      Api().WaitForOutput(Stream::kStdout, "/v1/nothing-here-404 HTTP/1.1\" from ", 5s, mark));
  // 19B and 0B are the body sizes of the 404 text and of the empty 405 answer.
  EXPECT_TRUE(Api().WaitForOutput(Stream::kStdout, " - 404 19B in ", 5s, mark));
  EXPECT_TRUE(Api().WaitForOutput(Stream::kStdout, "\"PROPFIND http://", 5s, mark));
  EXPECT_TRUE(Api().WaitForOutput(Stream::kStdout, " - 405 0B in ", 5s, mark))
      << Api().Output(Stream::kStdout);
}

TEST_F(Wire, OptionsAsteriskIsAnsweredByTheServerWithoutALogLine) {
  // The OPTIONS * request is answered without any route running, and it leaves no log line.
  const std::size_t mark = Api().OutputSize(Stream::kStdout);
  testsupport::HttpClient client(Port());
  ASSERT_TRUE(client.Send("OPTIONS * HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n"));
  auto res = client.ReadResponse();
  ASSERT_TRUE(res) << client.error();
  EXPECT_EQ(res->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(res->Header("Content-Length"), "0");

  // A request after it on the same connection is logged; the OPTIONS never is.
  ASSERT_TRUE(client.Send("GET /v1?after-options HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n"));
  ASSERT_TRUE(client.ReadResponse());
  ASSERT_TRUE(Api().WaitForOutput(Stream::kStdout, "/v1?after-options ", 5s, mark));
  const std::string lines = Api().Output(Stream::kStdout).substr(mark);
  // Exactly one newline after `mark` means only the GET was logged. This holds only if nothing
  // else writes to stdout meanwhile.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  EXPECT_THAT(lines, Not(HasSubstr("OPTIONS")));
}

TEST_F(Wire, MalformedRequestsGetTheServersOwnAnswerAndAClose) {
  testsupport::HttpClient client(Port());
  // An unparsable request line gets a 400 with Connection: close. ReadUntilClose then confirms the
  // server really ends the connection.
  ASSERT_TRUE(client.Send("THIS IS NOT HTTP\r\n\r\n"));
  auto res = client.ReadResponse();
  ASSERT_TRUE(res) << client.error();
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_THAT(res->body, StartsWith("400 Bad Request"));
  EXPECT_TRUE(client.ReadUntilClose());
}

TEST_F(Wire, AHeaderFarOverTheLimitIs431AndAFewKilobytesPass) {
  {
    testsupport::HttpClient client(Port());
    // 2 MiB, that is 2,097,152 bytes, is far over any header limit. The enclosing block closes
    // this client before the second one connects.
    const std::string big(2 * 1024 * 1024, 'a');
    // The server may answer and close before it has read everything: a failed send is fine.
    (void)client.Send("GET /v1 HTTP/1.1\r\nHost: " + Host() + "\r\nX-Big: " + big + "\r\n\r\n",
                      10s);
    auto res = client.ReadResponse(10s);
    ASSERT_TRUE(res) << client.error();
    EXPECT_EQ(res->status, 431);
    EXPECT_EQ(res->Header("Connection"), "close");
    EXPECT_EQ(res->body, "431 Request Header Fields Too Large");
  }
  testsupport::HttpClient client(Port());
  ASSERT_TRUE(client.Send("GET /v1 HTTP/1.1\r\nHost: " + Host() +
                          "\r\nX-Big: " + std::string(8 * 1024, 'b') + "\r\n\r\n"));
  auto res = client.ReadResponse();
  ASSERT_TRUE(res) << client.error();
  EXPECT_EQ(res->status, 200);
}

TEST(WireConfig, AnEmptyEnvironmentNameIsReportedEmpty) {
  if (support::TestDatabaseUrl().empty()) GTEST_SKIP() << "API_TEST_DATABASE_URL is not set";
  for (const auto& [env, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "{\"env\":\"\",\"status\":\"ok\",\"version\":\"v0.1\"}\n"},
           {"a<b>\"c",
            "{\"env\":\"a\\u003cb\\u003e\\\"c\",\"status\":\"ok\",\"version\":\"v0.1\"}\n"},
       }) {
    Service s = StartService({{"ENV", env}});
    // An empty `error` means the service started; any text there is its start-up failure.
    ASSERT_EQ(s.error, "");
    auto res = testsupport::RoundTrip(static_cast<std::uint16_t>(s.port),
                                      "GET /v1/health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, want);
    EXPECT_EQ(res->Header("Content-Length"), std::to_string(want.size()));
  }
}

}  // namespace
