/*
 * Builds the environment for the api binary, starts it and waits in two bounded stages: up to 20 s
 * for the start-up line on stderr, then up to 10 s of connection probes with a 500 ms timeout
 * each, spaced 20 ms apart. Failures are reported in error rather than thrown, and callers assert
 * on it.
 */
#include "support/service.hpp"

#include <chrono>
#include <thread>

#include "support/db_fixture.hpp"
#include "support/http_client.hpp"

namespace support {

using namespace std::chrono_literals;

RunningService StartService(const Environment& extra) {
  RunningService s;
  s.port = FreePort();
  auto env = PassThroughEnvironment();
  env["ADDR"] = "127.0.0.1:" + std::to_string(s.port);
  env["DB_ADDR"] = TestDatabaseUrl();
  for (const auto& [name, value] : extra) env[name] = value;
  s.process = std::make_unique<ApiProcess>(env);
  if (!s.process->WaitForOutput(Stream::kStderr, "Server has started", 20s)) {
    s.error = "no start-up line: " + s.process->Output(Stream::kStderr);
    return s;
  }
  // The start-up line comes just before the listener opens.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Stops early once the process has exited, since it will never listen.
  while (std::chrono::steady_clock::now() < deadline && s.process->Running()) {
    testsupport::HttpClient probe(s.Port(), 500ms);
    if (probe.ok()) return s;
    std::this_thread::sleep_for(20ms);
  }
  s.error = "not listening: " + s.process->Output(Stream::kStderr);
  return s;
}

}  // namespace support
