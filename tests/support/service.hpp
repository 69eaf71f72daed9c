// The built `api` executable started for an end-to-end test: on a free loopback port, against
// the test database, and already accepting connections.
//
//   auto service = support::StartService();
//   ASSERT_EQ(service.error, "");
//   testsupport::HttpClient client(service.Port());
//
// or one service shared by all the tests of a suite:
//
//   class Wire : public support::SharedService<Wire> {};
//   TEST_F(Wire, Health) { testsupport::HttpClient client(Port()); ... }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/db_fixture.hpp"
#include "support/process.hpp"

namespace support {

struct RunningService {
  int port = 0;
  std::unique_ptr<ApiProcess> process;
  std::string error;  // why it is not serving; empty when it is

  std::uint16_t Port() const { return static_cast<std::uint16_t>(port); }
};

// Starts the service with ADDR=127.0.0.1:<free port> and DB_ADDR=TestDatabaseUrl(), then
// `extra` on top (which may replace DB_ADDR), and waits, bounded, for the start-up line and for
// the port to accept a connection.
RunningService StartService(const Environment& extra = {});

// A test suite whose tests share one service, started before the first test and stopped after
// the last. `Suite` may declare its own public `static RunningService Start()` to start it
// otherwise. Without a test database every test is skipped.
template <class Suite>
class SharedService : public ::testing::Test {
 protected:
  static RunningService Start() { return StartService(); }

  static void SetUpTestSuite() {
    if (TestDatabaseUrl().empty()) return;
    service_ = std::make_unique<RunningService>(Suite::Start());
  }
  static void TearDownTestSuite() { service_.reset(); }

  // A suite that adds to this calls it first and returns when IsSkipped() or HasFatalFailure().
  void SetUp() override {
    if (!service_) GTEST_SKIP() << "API_TEST_DATABASE_URL is not set (see scripts/test.sh)";
    ASSERT_EQ(service_->error, "");
    ASSERT_TRUE(service_->process->Running()) << service_->process->Output(Stream::kStderr);
  }

  static std::uint16_t Port() { return service_->Port(); }
  static ApiProcess& Api() { return *service_->process; }

  static inline std::unique_ptr<RunningService> service_;
};

}  // namespace support
