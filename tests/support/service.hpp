// The built `api` executable started for an end-to-end test: on a free loopback port, against
// the test database, and already accepting connections.
//
//   auto service = support::StartService();
//   ASSERT_EQ(service.error, "");
//   testsupport::HttpClient client(service.Port());
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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

}  // namespace support
