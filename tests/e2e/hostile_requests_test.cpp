// The built `api` against clients that send what no polite client sends: floods of header
// fields, bodies over the limit or cut short, malformed request lines, invalid UTF-8, JSON
// nested beyond reason, a thousand pipelined requests in one write, and thousands of idle
// keep-alive connections. Each gets its answer, and the process serves on afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/db_fixture.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;
using support::Stream;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testsupport::HttpClient;
using testsupport::HttpResponse;

const std::string kGreeting = "Server is running, and ready to accept connections";
const std::string kHealth = "{\"env\":\"development\",\"status\":\"ok\",\"version\":\"v0.1\"}\n";

std::string ErrorBody(const std::string& message) {
  return "{\"error\":\"" + message + "\"}\n";
}

using Service = support::RunningService;
using support::StartService;

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string Post(const std::string& target, const std::string& body) {
  return "POST " + target +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Resident memory of a process in KiB, from /proc; -1 when it cannot be read.
long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

class HostileRequests : public support::SharedService<HostileRequests> {
 protected:
  // Whatever the test did, the process is still there and serves.
  void TearDown() override {
    if (!service_ || IsSkipped()) return;
    ASSERT_TRUE(service_->process->Running()) << service_->process->Output(Stream::kStderr);
    auto res = testsupport::RoundTrip(Port(), Get("/v1/health"));
    ASSERT_TRUE(res) << "no answer to the health request";
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(service_->process->Output(Stream::kStderr), Not(HasSubstr("panic")));
  }
};

// Many small fields rather than one long one: the limit is on the header as a whole.
TEST_F(HostileRequests, AFloodOfHeaderFieldsIs431) {
  std::string request = "GET /v1 HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; request.size() < 2 * 1024 * 1024; ++i) {
    request += "X-Field-" + std::to_string(i) + ": v\r\n";
  }
  request += "\r\n";
  HttpClient client(Port());
  // The server answers once it has read past the limit; the rest may not be taken.
  (void)client.Send(request, 10s);
  auto res = client.ReadResponse(10s);
  ASSERT_TRUE(res) << client.error();
  EXPECT_EQ(res->status, 431);
  EXPECT_EQ(res->Header("Connection"), "close");
  EXPECT_EQ(res->body, "431 Request Header Fields Too Large");
  EXPECT_TRUE(client.ReadUntilClose(10s));
}

TEST_F(HostileRequests, ABodyOverFourMebibytesIsRefused) {
  const std::string body =
      "{\"title\":\"" + std::string(4 * 1024 * 1024 + 64 * 1024, 'a') + "\",\"content\":\"c\"}";
  HttpClient client(Port());
  (void)client.Send(Post("/v1/posts", body), 10s);
  auto res = client.ReadResponse(10s);
  ASSERT_TRUE(res) << client.error();
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, ErrorBody("http: request body too large"));
}

TEST_F(HostileRequests, ABodyCutShortIsNoHarm) {
  const std::string head =
      "POST /v1/posts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000\r\n\r\n{\"title\":\"";
  {
    // The client goes away for good.
    HttpClient client(Port());
    ASSERT_TRUE(client.Send(head));
  }
  // The client stops sending but still listens.
  HttpClient client(Port());
  ASSERT_TRUE(client.Send(head));
  client.ShutdownWrite();
  auto res = client.ReadResponse(10s);
  ASSERT_TRUE(res) << client.error();
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, ErrorBody("unexpected EOF"));
}

TEST_F(HostileRequests, MalformedRequestsAre400AndClosed) {
  const std::vector<std::string> requests = {
      "GET\r\n\r\n",
      "GET /v1\r\n\r\n",
      "GET /v1 HTTP/1.1 extra\r\nHost: x\r\n\r\n",
      "GET /v1 HTTX/1.1\r\nHost: x\r\n\r\n",
      "G(T /v1 HTTP/1.1\r\nHost: x\r\n\r\n",
      " GET /v1 HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /v1 HTTP/1.1\r\nHost: x\r\nA line without a colon\r\n\r\n",
      "GET /v1 HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n",
      "POST /v1/posts HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "POST /v1/posts HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      "\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n"s,
      "GET /v1 HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"s,
  };
  for (const auto& request : requests) {
    HttpClient client(Port());
    ASSERT_TRUE(client.Send(request));
    auto res = client.ReadResponse();
    ASSERT_TRUE(res) << request << ": " << client.error();
    EXPECT_EQ(res->status, 400) << request;
    EXPECT_THAT(res->body, StartsWith("400 Bad Request")) << request;
    EXPECT_EQ(res->Header("Connection"), "close") << request;
    EXPECT_TRUE(client.ReadUntilClose()) << request;
  }
}

// Bytes that are not UTF-8, and an escaped lone surrogate, become U+FFFD on the way in.
TEST_F(HostileRequests, InvalidUtf8InTextsIsStoredAsReplacementCharacters) {
  const std::string body =
      "{\"title\":\"a\xff"
      "b\",\"content\":\"\\ud800c\xc3\",\"tags\":[\"\xfe\"]}";
  auto res = testsupport::RoundTrip(Port(), Post("/v1/posts", body));
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 201) << res->body;
  EXPECT_THAT(res->body, HasSubstr("\"title\":\"a\xEF\xBF\xBD"
                                   "b\""));
  EXPECT_THAT(res->body, HasSubstr("\"content\":\"\xEF\xBF\xBD"
                                   "c\xEF\xBF\xBD\""));
  EXPECT_THAT(res->body, HasSubstr("\"tags\":[\"\xEF\xBF\xBD\"]"));

  const std::string id = res->body.substr(6, res->body.find(',') - 6);
  support::Database db(support::TestDatabaseUrl());
  ASSERT_TRUE(db.ok()) << db.error();
  auto row = db.Exec("SELECT title, content, tags[1] FROM posts WHERE id = $1", {id});
  ASSERT_TRUE(row.ok()) << row.error;
  ASSERT_EQ(row.rows.size(), 1u);
  EXPECT_EQ(row.rows[0][0],
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(row.rows[0][1],
            "\xEF\xBF\xBD"
            "c\xEF\xBF\xBD");
  EXPECT_EQ(row.rows[0][2], "\xEF\xBF\xBD");
}

TEST_F(HostileRequests, DeeplyNestedJsonIsRefusedWithoutACrash) {
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {std::string(100000, '['), "invalid character '[' exceeded max depth"},
      {objects, "invalid character '{' exceeded max depth"},
  };
  for (const auto& c : cases) {
    auto res = testsupport::RoundTrip(Port(), Post("/v1/posts", c.body), 10s);
    ASSERT_TRUE(res) << c.error;
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, ErrorBody(c.error));
  }
}

// A thousand requests in one write, alternating between answers that tell each other apart;
// the answers come back complete and in order.
TEST_F(HostileRequests, PipelinedFloodIsAnsweredInOrder) {
  constexpr int kRequests = 1000;
  struct Expected {
    std::string target;
    int status;
    std::string body;
  };
  const Expected kinds[] = {
      {"/v1", 200, kGreeting},
      {"/v1/health", 200, kHealth},
      {"/v1/nowhere", 404, "404 page not found\n"},
      {"/v1/posts/x", 400, ErrorBody("invalid post ID format")},
  };
  std::string flood;
  for (int i = 0; i < kRequests; ++i) flood += Get(kinds[i % 4].target);

  HttpClient client(Port(), 30s);
  ASSERT_TRUE(client.Send(flood, 30s)) << client.error();
  for (int i = 0; i < kRequests; ++i) {
    auto res = client.ReadResponse(30s);
    ASSERT_TRUE(res) << "answer " << i << ": " << client.error();
    const Expected& want = kinds[i % 4];
    ASSERT_EQ(res->status, want.status) << "answer " << i;
    ASSERT_EQ(res->body, want.body) << "answer " << i;
  }
}

// Thousands of keep-alive connections that sit idle after a request cost the service a
// bounded amount of memory each.
TEST(HostileConnections, ThousandsOfIdleKeepAliveConnectionsCostBoundedMemory) {
  if (support::TestDatabaseUrl().empty()) GTEST_SKIP() << "API_TEST_DATABASE_URL is not set";
  constexpr int kConnections = 3000;
  // Both ends of every connection, plus the service's own.
  if (!support::RaiseOpenFileLimit(2 * kConnections + 512))
    GTEST_SKIP() << "too few file descriptors";
  Service service = StartService();
  ASSERT_EQ(service.error, "");

  // Warm up, so that the baseline includes what every request needs once.
  for (int i = 0; i < 200; ++i) {
    auto res = testsupport::RoundTrip(service.Port(), Get("/v1/health"));
    ASSERT_TRUE(res && res->status == 200);
  }
  const long before = ResidentKiB(service.process->Pid());
  ASSERT_GT(before, 0);

  std::vector<HttpClient> clients;
  clients.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back(service.Port());
    ASSERT_TRUE(clients.back().Send(Get("/v1/health"))) << i << ": " << clients.back().error();
    auto res = clients.back().ReadResponse();
    ASSERT_TRUE(res) << i << ": " << clients.back().error();
    ASSERT_EQ(res->status, 200);
  }
  std::this_thread::sleep_for(500ms);
  const long with_idle = ResidentKiB(service.process->Pid());
  const double per_connection = static_cast<double>(with_idle - before) / kConnections;
  RecordProperty("rss_before_kib", static_cast<int>(before));
  RecordProperty("rss_idle_kib", static_cast<int>(with_idle));
  std::printf("RSS %ld KiB before, %ld KiB with %d idle connections: %.1f KiB each\n", before,
              with_idle, kConnections, per_connection);
  EXPECT_LT(per_connection, 64.0);

  // They are all still served.
  for (int i = 0; i < kConnections; i += 97) {
    ASSERT_TRUE(clients[i].Send(Get("/v1")));
    auto res = clients[i].ReadResponse();
    ASSERT_TRUE(res) << i << ": " << clients[i].error();
    EXPECT_EQ(res->body, kGreeting);
  }
  clients.clear();
  ASSERT_TRUE(service.process->Running());
  auto res = testsupport::RoundTrip(service.Port(), Get("/v1/health"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
