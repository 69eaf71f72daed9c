// The service while its database misbehaves: a restart of the cluster, an outage with requests
// arriving meanwhile, pooled sessions terminated by the server in the middle of traffic, and
// statements that cannot finish because another session holds a lock. The service must answer
// 500 quickly while the database is gone, serve again without a restart of its own, leave no
// broken connection in its pool, and stop a statement on the server when its request ends.
//
// The built `api` serves, except for the deadline test, which runs the service object in this
// process with a short request deadline. Some tests stop and start the shared test cluster
// (API_TEST_PGDATA), so this file's tests run alone (RUN_SERIAL in tests/CMakeLists.txt).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "application.hpp"
#include "db/db.hpp"
#include "http/server.hpp"
#include "store/storage.hpp"
#include "support/db_fixture.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using support::Stream;
using ::testing::HasSubstr;
using testsupport::HttpResponse;

const std::string kServerError = "{\"error\":\"the server encountered an error\"}\n";

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The full path of `program` on PATH, or an empty text.
std::string FindOnPath(const std::string& program) {
  std::string path = EnvironmentValue("PATH");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string candidate = path.substr(start, end - start) + "/" + program;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// pg_ctl on the test cluster, run as the cluster's owner (PostgreSQL refuses root).
class Cluster {
 public:
  Cluster() : data_(EnvironmentValue("API_TEST_PGDATA")), log_(EnvironmentValue("API_TEST_PGLOG")) {
    const std::string bin = EnvironmentValue("PG_BIN");
    pg_ctl_ = bin.empty() ? FindOnPath("pg_ctl") : bin + "/pg_ctl";
    if (::geteuid() == 0) runuser_ = FindOnPath("runuser");
  }

  // Why this run cannot control the cluster, or an empty text.
  std::string Unavailable() const {
    if (data_.empty() || log_.empty()) return "API_TEST_PGDATA or API_TEST_PGLOG is not set";
    if (pg_ctl_.empty()) return "pg_ctl is not on PATH (set PG_BIN)";
    if (::geteuid() == 0 && runuser_.empty()) return "runuser is not on PATH";
    return "";
  }

  // Each returns an empty text on success, else what pg_ctl said.
  std::string Restart() { return PgCtl({"-m", "fast", "-w", "-t", "60", "restart"}); }
  std::string Stop() {
    // The options the server was started with, for Start: pg_ctl keeps them only for restart.
    std::ifstream opts(data_ + "/postmaster.opts");
    std::string line;
    std::getline(opts, line);
    const std::size_t first_blank = line.find(' ');
    if (first_blank == std::string::npos) return "cannot read postmaster.opts: " + line;
    options_ = line.substr(first_blank + 1);
    return PgCtl({"-m", "fast", "-w", "-t", "60", "stop"});
  }
  std::string Start() { return PgCtl({"-w", "-t", "60", "-o", options_, "start"}); }

 private:
  std::string PgCtl(std::vector<std::string> args) {
    std::vector<std::string> argv;
    std::string binary = pg_ctl_;
    if (::geteuid() == 0) {
      binary = runuser_;
      argv = {"-u", "postgres", "--", pg_ctl_};
    }
    argv.insert(argv.end(), {"-D", data_, "-l", log_});
    argv.insert(argv.end(), args.begin(), args.end());
    support::ApiProcess process(support::PassThroughEnvironment(), binary, argv);
    const auto status = process.Wait(90s);
    if (status == 0) return "";
    return "pg_ctl " + args.back() + " ended with " +
           (status ? std::to_string(*status) : std::string("a timeout")) + ": " +
           process.Output(Stream::kStdout) + process.Output(Stream::kStderr);
  }

  std::string data_;
  std::string log_;
  std::string pg_ctl_;
  std::string runuser_;
  std::string options_;
};

// The built service with a pool of five, its sessions named `application_name`.
struct Service : support::RunningService {
  std::string application_name;
};

Service StartService(const std::string& application_name) {
  Service s;
  static_cast<support::RunningService&>(s) = support::StartService(
      {{"DB_ADDR",
        support::WithUrlParam(support::TestDatabaseUrl(), "application_name", application_name)},
       {"DB_MAX_OPEN_CONNS", "5"},
       {"DB_MAX_IDLE_CONNS", "5"}});
  s.application_name = application_name;
  return s;
}

std::string Request(const std::string& method, const std::string& target,
                    const std::optional<std::string>& body = std::nullopt) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (body) {
    return req +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
           "\r\n\r\n" + *body;
  }
  return req + "\r\n";
}

// One request on a connection of its own; status 0 when no answer came.
HttpResponse Call(std::uint16_t port, const std::string& method, const std::string& target,
                  const std::optional<std::string>& body = std::nullopt) {
  return testsupport::RoundTrip(port, Request(method, target, body), 15s).value_or(HttpResponse{});
}

std::string PostPath(const std::string& id) {
  return "/v1/posts/" + id;
}

// Creates a post through the API and returns its id, or an empty text.
std::string CreatePost(std::uint16_t port) {
  auto res =
      Call(port, "POST", "/v1/posts", R"({"title":"fault","content":"body","tags":["fault"]})");
  const std::string marker = "{\"id\":";
  if (res.status != 201 || !res.body.starts_with(marker)) {
    ADD_FAILURE() << "create: " << res.status << " " << res.body;
    return "";
  }
  return res.body.substr(marker.size(), res.body.find(',') - marker.size());
}

// Runs one SQL text on a fresh session: the first value of its first row, or "error: ...".
std::string SqlValue(const std::string& sql, const std::vector<support::SqlValue>& params = {}) {
  support::Database db(support::TestDatabaseUrl());
  if (!db.ok()) return "error: " + db.error();
  auto out = db.Exec(sql, params);
  if (!out.ok()) return "error: " + out.error;
  return out.rows.empty() || !out.rows[0][0] ? "" : *out.rows[0][0];
}

int Sessions(const std::string& application_name) {
  const std::string n = SqlValue(
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", {application_name});
  return n.starts_with("error") ? -1 : std::stoi(n);
}

// Sends `per_client` GETs of `target` one after another from each of `clients` threads at
// once: the statuses seen, with how often. More clients than pooled connections make every
// connection of the pool serve.
std::map<int, int> Burst(std::uint16_t port, const std::string& target, int clients,
                         int per_client) {
  std::vector<std::map<int, int>> seen(static_cast<std::size_t>(clients));
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < per_client; ++i)
          ++seen[static_cast<std::size_t>(c)][Call(port, "GET", target).status];
      });
    }
  }
  std::map<int, int> total;
  for (const auto& one : seen) {
    for (const auto& [status, n] : one) total[status] += n;
  }
  return total;
}

class DatabaseFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (support::TestDatabaseUrl().empty()) {
      GTEST_SKIP() << "API_TEST_DATABASE_URL is not set (see scripts/test.sh)";
    }
    if (const std::string why = cluster_.Unavailable(); !why.empty()) GTEST_SKIP() << why;
    service_ = StartService(support::UniqueName("fault_db"));
    ASSERT_EQ(service_.error, "");
    post_ = CreatePost(service_.Port());
    ASSERT_NE(post_, "");
  }

  void TearDown() override {
    // Whatever happened, the cluster must be up again for the tests that follow.
    if (!IsSkipped() && Sessions("none") < 0) {
      EXPECT_EQ(cluster_.Start(), "");
    }
  }

  std::uint16_t Port() const { return service_.Port(); }

  // Fills the pool: more concurrent requests than connections, all of them answered.
  void WarmPool() {
    const auto statuses = Burst(Port(), PostPath(post_), 12, 5);
    EXPECT_EQ(statuses, (std::map<int, int>{{200, 60}}));
    EXPECT_EQ(Sessions(service_.application_name), 5);
  }

  // The service is still the same process and answers without its database too.
  void ExpectStillServing() {
    ASSERT_TRUE(service_.process->Running()) << service_.process->Output(Stream::kStderr);
    EXPECT_EQ(Call(Port(), "GET", "/v1/health").status, 200);
  }

  Cluster cluster_;
  Service service_;
  std::string post_;
};

// The server closes every pooled session while the service is idle. The first requests
// afterwards must not be handed a dead connection.
TEST_F(DatabaseFaults, RestartWhileIdleLeavesNoBrokenConnectionInThePool) {
  WarmPool();
  ASSERT_EQ(cluster_.Restart(), "");

  for (int i = 0; i < 10; ++i) {
    auto res = Call(Port(), "GET", PostPath(post_));
    EXPECT_EQ(res.status, 200) << "request " << i << " after the restart: " << res.body;
  }
  const auto statuses = Burst(Port(), PostPath(post_), 12, 5);
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 60}}));
  EXPECT_LE(Sessions(service_.application_name), 5);
  ExpectStillServing();
}

TEST_F(DatabaseFaults, OutageAnswers500QuicklyAndServiceRecoversWithoutRestart) {
  WarmPool();
  ASSERT_EQ(cluster_.Stop(), "");

  for (const char* method : {"GET", "PATCH", "DELETE"}) {
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      auto res = Call(Port(), method, PostPath(post_), std::string(R"({"title":"x"})"));
      const auto took = Clock::now() - start;
      EXPECT_EQ(res.status, 500) << method;
      EXPECT_EQ(res.body, kServerError) << method;
      EXPECT_LT(took, 2s) << method << " took "
                          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                          << " ms";
    }
  }
  auto created =
      Call(Port(), "POST", "/v1/posts", std::string(R"({"title":"t","content":"c","tags":[]})"));
  EXPECT_EQ(created.status, 500);
  EXPECT_EQ(created.body, kServerError);
  EXPECT_TRUE(service_.process->WaitForOutput(
      Stream::kStderr, "internalServeError: GET path " + PostPath(post_), 5s));
  ExpectStillServing();

  ASSERT_EQ(cluster_.Start(), "");
  for (int i = 0; i < 20; ++i) {
    auto res = Call(Port(), "GET", PostPath(post_));
    EXPECT_EQ(res.status, 200) << "request " << i << " after the outage: " << res.body;
  }
  const auto statuses = Burst(Port(), PostPath(post_), 12, 5);
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 60}}));
  EXPECT_LE(Sessions(service_.application_name), 5);
  ExpectStillServing();
}

// A session terminated while idle is noticed before use; one terminated while its statement
// runs fails that statement's request with 500. Either way the next requests succeed.
TEST_F(DatabaseFaults, TerminatedSessionsCostAtMostOneRequestEach) {
  WarmPool();
  constexpr int kClients = 4;
  std::atomic<bool> stop{false};
  std::vector<std::map<int, int>> seen(kClients);
  std::vector<std::vector<std::string>> failures(kClients);
  int killed = 0;
  {
    std::vector<std::jthread> traffic;
    for (int c = 0; c < kClients; ++c) {
      traffic.emplace_back([&, c] {
        for (int i = 0; i < 2000 && !stop; ++i) {
          auto res = Call(Port(), "GET", PostPath(post_));
          ++seen[c][res.status];
          if (res.status != 200) failures[c].push_back(res.body);
        }
      });
    }
    for (int round = 0; round < 4; ++round) {
      std::this_thread::sleep_for(500ms);
      // Materialized, so that only the service's sessions ever reach pg_terminate_backend.
      const std::string n = SqlValue(
          "WITH s AS MATERIALIZED (SELECT pid FROM pg_stat_activity WHERE application_name = $1)"
          " SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM s",
          {service_.application_name});
      ASSERT_FALSE(n.starts_with("error")) << n;
      killed += std::stoi(n);
    }
    std::this_thread::sleep_for(500ms);
    stop = true;
  }

  std::map<int, int> total;
  for (const auto& one : seen) {
    for (const auto& [status, n] : one) total[status] += n;
  }
  const int failed = [&] {
    int n = 0;
    for (const auto& [status, count] : total) n += status == 200 ? 0 : count;
    return n;
  }();
  RecordProperty("terminated_sessions", killed);
  RecordProperty("failed_requests", failed);
  EXPECT_GT(killed, 0);
  EXPECT_GT(total[200], 0);
  EXPECT_LE(failed, killed) << "terminated " << killed << " sessions";
  for (const auto& bodies : failures) {
    for (const auto& body : bodies) EXPECT_EQ(body, kServerError);
  }
  EXPECT_EQ(total.count(0), 0u) << "a request got no answer";

  for (int i = 0; i < 20; ++i) {
    auto res = Call(Port(), "GET", PostPath(post_));
    EXPECT_EQ(res.status, 200) << "request " << i << " after the last termination: " << res.body;
  }
  EXPECT_LE(Sessions(service_.application_name), 5);
  ExpectStillServing();
}

// ---- Statements that cannot finish ----
//
// Another session holds row locks on posts, so the service's UPDATE of such a post waits.
// What ends the wait is the request: its client going away, or its deadline.

// A session of the test's own holding FOR UPDATE locks on some posts until Release().
class RowLocks {
 public:
  explicit RowLocks(const std::vector<std::string>& ids) : db_(support::TestDatabaseUrl()) {
    std::string array = "{";
    for (const auto& id : ids) array += (array.size() > 1 ? "," : "") + id;
    array += "}";
    auto begin = db_.Exec("BEGIN");
    auto locked = db_.Exec("SELECT id FROM posts WHERE id = ANY($1::bigint[]) FOR UPDATE", {array});
    if (!begin.ok() || !locked.ok()) error_ = db_.error() + begin.error + locked.error;
  }
  ~RowLocks() { Release(); }
  RowLocks(const RowLocks&) = delete;
  RowLocks& operator=(const RowLocks&) = delete;

  const std::string& error() const { return error_; }
  void Release() {
    if (!released_) (void)db_.Exec("ROLLBACK");
    released_ = true;
  }

 private:
  support::Database db_;
  std::string error_;
  bool released_ = false;
};

// The service's sessions running an UPDATE of posts right now.
int RunningUpdates(const std::string& application_name) {
  const std::string n = SqlValue(
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND state = 'active' "
      "AND query LIKE '%UPDATE posts%'",
      {application_name});
  return n.starts_with("error") ? -1 : std::stoi(n);
}

// Polls RunningUpdates until it reads `want` or `limit` passes; the last count read.
int AwaitRunningUpdates(const std::string& application_name, int want,
                        std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    const int n = RunningUpdates(application_name);
    if (n == want || Clock::now() >= deadline) return n;
    std::this_thread::sleep_for(20ms);
  }
}

// True when the server has sent something on the client's connection (or closed it).
bool HasAnswer(const testsupport::HttpClient& client) {
  pollfd p{client.fd(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// "version":N of a post's JSON, or -1.
int VersionOf(const std::string& body) {
  const std::string marker = "\"version\":";
  const std::size_t at = body.rfind(marker);
  return at == std::string::npos ? -1 : std::atoi(body.c_str() + at + marker.size());
}

TEST_F(DatabaseFaults, AClientThatGoesAwayCancelsItsStatementOnTheServer) {
  RowLocks locks({post_});
  ASSERT_EQ(locks.error(), "");
  testsupport::HttpClient client(Port());
  ASSERT_TRUE(client.Send(Request("PATCH", PostPath(post_), R"({"title":"never"})")));
  ASSERT_EQ(AwaitRunningUpdates(service_.application_name, 1, 5s), 1);

  client.Close();
  const auto closed = Clock::now();
  EXPECT_EQ(AwaitRunningUpdates(service_.application_name, 0, 1s), 0)
      << "the UPDATE still runs after the client left";
  RecordProperty(
      "cancel_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed).count()));
  locks.Release();

  // The cancelled UPDATE never took effect, and every pooled connection works.
  auto read = Call(Port(), "GET", PostPath(post_));
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(VersionOf(read.body), 0) << read.body;
  EXPECT_THAT(read.body, HasSubstr("\"title\":\"fault\""));
  for (int i = 1; i <= 10; ++i) {
    auto res = Call(Port(), "PATCH", PostPath(post_), R"({"title":"after"})");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(VersionOf(res.body), i) << res.body;
  }
  EXPECT_EQ(Burst(Port(), PostPath(post_), 12, 2), (std::map<int, int>{{200, 24}}));
  ExpectStillServing();
}

// More requests than pooled connections, all stuck behind locks: five wait in the database,
// the others for a connection; none of them is lost, and the pool never grows past five.
TEST_F(DatabaseFaults, PoolExhaustionMakesRequestsWaitTheirTurn) {
  constexpr int kClients = 20;
  std::vector<std::string> posts;
  for (int i = 0; i < kClients; ++i) posts.push_back(CreatePost(Port()));
  RowLocks locks(posts);
  ASSERT_EQ(locks.error(), "");

  std::atomic<bool> watching{true};
  std::atomic<int> most_sessions{0};
  std::jthread watcher([&] {
    while (watching) {
      const int n = Sessions(service_.application_name);
      if (n > most_sessions) most_sessions = n;
      std::this_thread::sleep_for(20ms);
    }
  });

  std::vector<testsupport::HttpClient> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(Port());
    ASSERT_TRUE(clients.back().Send(Request("PATCH", PostPath(posts[i]), R"({"title":"queued"})")));
  }
  ASSERT_EQ(AwaitRunningUpdates(service_.application_name, 5, 10s), 5);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(RunningUpdates(service_.application_name), 5);
  for (const auto& client : clients) EXPECT_FALSE(HasAnswer(client)) << "answered under the lock";

  locks.Release();
  for (int i = 0; i < kClients; ++i) {
    auto res = clients[i].ReadResponse(20s);
    ASSERT_TRUE(res) << "client " << i << ": " << clients[i].error();
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_EQ(VersionOf(res->body), 1) << res->body;
  }
  watching = false;
  watcher.join();
  EXPECT_LE(most_sessions.load(), 5);
  EXPECT_GE(most_sessions.load(), 5);
  ExpectStillServing();
}

// The service object in this process, with a request deadline short enough for a test.
class InProcessService {
 public:
  InProcessService(const std::string& db_url, std::chrono::milliseconds request_timeout)
      : work_(asio::make_work_guard(ioc_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
    std::optional<core::Result<std::shared_ptr<pg::Pool>>> opened;
    auto done = asio::co_spawn(
        ioc_,
        [&]() -> asio::awaitable<void> {
          auto pool = co_await db::New(ioc_.get_executor(), db_url, 5, 5, "15m");
          opened.emplace(std::move(pool));
        },
        asio::use_future);
    if (done.wait_for(15s) != std::future_status::ready) {
      error_ = "the pool's check did not end";
      return;
    }
    done.get();
    if (!opened->ok()) {
      error_ = opened->error().Text();
      return;
    }
    pool_ = opened->value();
    app_ = std::make_unique<api::application>(api::application{{}, store::NewStorage(pool_)});
    app_->requestTimeout = request_timeout;
    server_ = std::make_unique<http::Server>(ioc_.get_executor(), app_->mount());
    if (auto err = server_->Listen("127.0.0.1:0")) {
      error_ = err.Text();
      return;
    }
    asio::co_spawn(ioc_, server_->Serve(), [](std::exception_ptr, core::Error) {});
  }

  ~InProcessService() {
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }
  InProcessService(const InProcessService&) = delete;
  InProcessService& operator=(const InProcessService&) = delete;

  const std::string& error() const { return error_; }
  std::uint16_t Port() const { return server_->Port(); }

 private:
  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<pg::Pool> pool_;
  std::unique_ptr<api::application> app_;
  std::unique_ptr<http::Server> server_;
  std::vector<std::thread> threads_;
  std::string error_;
};

// The deadline ends the wait for the lock: the statement is cancelled on the server and the
// handler answers through its error responder at once. That 500 is the response's first
// status, so the deadline stage's 504, written after the handler returns, is dropped.
TEST_F(DatabaseFaults, TheRequestDeadlineCancelsALockedStatement) {
  const std::string name = support::UniqueName("fault_deadline");
  InProcessService service(
      support::WithUrlParam(support::TestDatabaseUrl(), "application_name", name), 1s);
  ASSERT_EQ(service.error(), "");
  const std::string post = CreatePost(service.Port());
  ASSERT_NE(post, "");
  RowLocks locks({post});
  ASSERT_EQ(locks.error(), "");

  const auto start = Clock::now();
  auto res = testsupport::RoundTrip(service.Port(),
                                    Request("PATCH", PostPath(post), R"({"title":"late"})"), 10s);
  const auto took = Clock::now() - start;
  ASSERT_TRUE(res) << "no answer";
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, kServerError);
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(AwaitRunningUpdates(name, 0, 1s), 0) << "the UPDATE still runs after the deadline";
  locks.Release();

  auto read = Call(service.Port(), "GET", PostPath(post));
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(VersionOf(read.body), 0) << read.body;
  auto patched = Call(service.Port(), "PATCH", PostPath(post), R"({"title":"in time"})");
  EXPECT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(VersionOf(patched.body), 1) << patched.body;
}

}  // namespace
