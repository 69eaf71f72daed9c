// db::New: the pool as the service opens it, with its limits and its 5-second check.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "db/db.hpp"
#include "pg_harness.hpp"

namespace {

using namespace pgtest;
using Clock = std::chrono::steady_clock;

// The pool starts as an error, so an Opened whose call never ran reads as failed rather than as an
// empty success. `took` is how long db::New ran.
struct Opened {
  core::Result<std::shared_ptr<pg::Pool>> pool = core::Errorf("not run");
  Clock::duration took{};
};

// Runs db::New on the loop and times it. The lambda's references to the arguments and `out` stay
// valid because Run waits for it.
Opened Open(Loop& loop, std::string addr, std::int64_t max_open, std::int64_t max_idle,
            std::string max_idle_time) {
  Opened out;
  loop.Run([&]() -> Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    const auto start = Clock::now();
    auto pool = co_await db::New(executor, addr, max_open, max_idle, max_idle_time);
    out.took = Clock::now() - start;
    out.pool = std::move(pool);
  });
  return out;
}

// With max idle 5, the connection used for the opening check is kept as the pool's one idle
// connection.
TEST(DbNew, ChecksTheDatabaseAndKeepsTheFirstConnectionIdle) {
  REQUIRE_DATABASE();
  Loop loop;
  auto opened = Open(loop, DatabaseUrl(), 5, 5, "15m");
  ASSERT_TRUE(opened.pool.ok()) << opened.pool.error().Text();
  const auto stats = opened.pool.value()->Stats();
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
}

TEST(DbNew, IdleMaximumOfZeroClosesTheCheckConnection) {
  REQUIRE_DATABASE();
  // A negative maximum must behave like zero: the check connection is closed and nothing stays
  // open.
  for (std::int64_t max_idle : {0, -3}) {
    Loop loop;
    auto opened = Open(loop, DatabaseUrl(), 5, max_idle, "15m");
    ASSERT_TRUE(opened.pool.ok()) << opened.pool.error().Text();
    EXPECT_EQ(opened.pool.value()->Stats().open, 0) << max_idle;
  }
}

TEST(DbNew, IdleTimeIsParsedAndBadTextsAreIgnored) {
  REQUIRE_DATABASE();
  struct Case {
    std::string idle_time;
    bool closes;
  };
  // Only "200ms" and ".2s" are expected to close the idle connection within the 1s wait. All the
  // others must leave it open, whether they are rejected texts or, like "1h30m", far longer than
  // the wait.
  const Case cases[] = {
      {"200ms", true}, {".2s", true},  {"0", false}, {"-5m", false},   {"15", false},
      {"15M", false},  {" 1s", false}, {"", false},  {"1h30m", false},
  };
  Loop loop;
  std::vector<std::shared_ptr<pg::Pool>> pools;
  for (const auto& c : cases) {
    auto opened = Open(loop, DatabaseUrl(), 5, 5, c.idle_time);
    ASSERT_TRUE(opened.pool.ok()) << opened.pool.error().Text();
    pools.push_back(opened.pool.value());
  }
  std::this_thread::sleep_for(1s);
  for (std::size_t i = 0; i < pools.size(); ++i) {
    EXPECT_EQ(pools[i]->Stats().open, cases[i].closes ? 0 : 1)
        << "\"" << cases[i].idle_time << "\"";
  }
  // The pools are dropped before the Loop they run on is destroyed.
  pools.clear();
}

// Port 1 on loopback refuses connections. The rfind(..., 0) == 0 test is a starts-with check, so
// the text must begin with libpq's own message, with no prefix added.
TEST(DbNew, UnreachableDatabaseGivesTheClientsErrorUnwrapped) {
  REQUIRE_DATABASE();
  Loop loop;
  auto opened =
      Open(loop, "postgresql://postgres@127.0.0.1:1/api_test?sslmode=disable", 5, 5, "15m");
  ASSERT_FALSE(opened.pool.ok());
  EXPECT_EQ(opened.pool.error().Text().rfind(
                "connection to server at \"127.0.0.1\", port 1 failed: Connection refused", 0),
            0u)
      << opened.pool.error().Text();
}

// A TCP port that accepts connections (the kernel completes them) but never says a word.
class SilentServer {
 public:
  // sin_port is zero from value-initialization, so bind lets the kernel pick a free port, which
  // getsockname reads back. If any step fails, port_ stays 0 and the test's ASSERT_GT stops it.
  // Nothing ever calls accept; the listen backlog lets the kernel complete handshakes anyway.
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// Needs no database, only the silent port. The check must end with exactly "context deadline
// exceeded" after about 5s, with 4900ms as the lower bound for timer slack.
TEST(DbNew, CheckGivesUpAfterFiveSeconds) {
  SilentServer silent;
  ASSERT_GT(silent.port(), 0);
  Loop loop;
  auto opened = Open(loop,
                     "postgresql://postgres@127.0.0.1:" + std::to_string(silent.port()) +
                         "/api_test?sslmode=disable",
                     5, 5, "15m");
  ASSERT_FALSE(opened.pool.ok());
  EXPECT_TRUE(opened.pool.error().Is(core::ErrDeadlineExceeded)) << opened.pool.error().Text();
  EXPECT_EQ(opened.pool.error().Text(), "context deadline exceeded");
  EXPECT_GE(opened.took, 4900ms);
  EXPECT_LT(opened.took, 15s);
}

// With an empty address, db::New must still succeed, picking up the connection parameters from
// libpq's environment variables.
TEST(DbNew, EmptyAddressLeavesTheClientToItsDefaults) {
  REQUIRE_DATABASE();
  // scripts/test.sh points libpq's environment variables at the test database.
  if (std::getenv("PGHOST") == nullptr || std::getenv("PGDATABASE") == nullptr) {
    GTEST_SKIP() << "PGHOST and PGDATABASE are not set";
  }
  Loop loop;
  auto opened = Open(loop, "", 5, 5, "15m");
  EXPECT_TRUE(opened.pool.ok()) << opened.pool.error().Text();
}

}  // namespace
