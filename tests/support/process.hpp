// Running the built `api` executable from end-to-end tests.
//
//   auto env = support::PassThroughEnvironment();
//   env["ADDR"] = ":" + std::to_string(support::FreePort());
//   env["DB_ADDR"] = database_url;
//   support::ApiProcess api(env);
//   ASSERT_TRUE(api.WaitForOutput(support::Stream::kStderr, "Server has started", 10s))
//       << api.Output(support::Stream::kStderr);
//   ...
//   api.Kill();
//   EXPECT_EQ(api.Wait(5s), -SIGKILL);
//
// Every wait is bounded by the timeout it is given. The destructor kills a process that is
// still running and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace support {

enum class Stream { kStdout, kStderr };

using Environment = std::map<std::string, std::string>;

// The variables that a child needs from this process to run at all or to behave like the
// tests expect (PATH, HOME, TZ, PGPASSFILE, the sanitizers' options), those that are set.
Environment PassThroughEnvironment();

// A TCP port on which nothing listens right now, on any local address.
int FreePort();

// Raises this process's soft limit on open files to at least `want` (within the hard limit).
// False when the hard limit is lower.
bool RaiseOpenFileLimit(std::size_t want);

class ApiProcess {
 public:
  // Starts `binary` with `args` and exactly `environment`: nothing else is inherited. Standard
  // input is /dev/null; standard output and error are captured. Throws std::system_error
  // when the process cannot be started.
  explicit ApiProcess(const Environment& environment, std::string binary = API_BINARY,
                      const std::vector<std::string>& args = {});
  ~ApiProcess();
  ApiProcess(const ApiProcess&) = delete;
  ApiProcess& operator=(const ApiProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // Everything captured on `stream` so far.
  std::string Output(Stream stream) const;
  // The number of bytes captured on `stream` so far: a mark for WaitForOutput's `from`.
  std::size_t OutputSize(Stream stream) const;

  // Waits until `needle` appears on `stream` at or after byte `from`. False when the timeout
  // passes or the stream is closed without it.
  bool WaitForOutput(Stream stream, std::string_view needle, std::chrono::milliseconds timeout,
                     std::size_t from = 0) const;

  // Sends `signal` (SIGKILL unless told otherwise) to a process that has not been reaped.
  void Kill(int signal = SIGKILL);

  // Waits for the process to end: its exit status, or minus the signal that ended it;
  // nullopt when it is still running after `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // True until the process has been seen to end.
  bool Running();

 private:
  struct Capture {
    int fd = -1;
    std::string data;
    bool closed = false;
  };

  void ReadLoop(std::stop_token stop);
  bool TryReap();
  const Capture& CaptureOf(Stream stream) const;

  pid_t pid_ = -1;
  std::optional<int> status_;  // set once reaped

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  Capture out_;
  Capture err_;
  std::jthread reader_;  // last: stops and joins before the captures go away
};

}  // namespace support
