// The end-to-end test support, exercised on the shell rather than the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>

#include <unistd.h>

#include "support/process.hpp"

namespace {

using namespace std::chrono_literals;
using support::ApiProcess;
using support::Stream;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test runs a script through this shell with `-c`, so ApiProcess is exercised on ordinary
// commands and not on the service binary.
const char* const kShell = "/bin/sh";

// Each test takes this map as its child's environment and adds to it the keys it needs.
support::Environment Env() {
  return support::PassThroughEnvironment();
}

// The script writes one line to each stream and exits with 3, so Wait must return the exit code
// itself. Each stream must hold only its own line, including the newline that echo adds.
TEST(ApiProcess, CapturesBothStreamsAndTheExitStatus) {
  ApiProcess p(Env(), kShell, {"-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(p.Wait(10s), 3);
  EXPECT_EQ(p.Output(Stream::kStdout), "out\n");
  EXPECT_EQ(p.Output(Stream::kStderr), "err\n");
  EXPECT_FALSE(p.Running());
}

// The variable set here is in the test process's own environment. The child's `env` listing must
// still omit it, so only the given map reaches the child. EMPTY checks that an empty value is
// passed as `EMPTY=` and is not dropped.
TEST(ApiProcess, PassesExactlyTheGivenEnvironment) {
  ::setenv("API_PROCESS_TEST_INHERITED", "leak", 1);
  auto env = Env();
  env["ADDR"] = ":1234";
  env["EMPTY"] = "";
  ApiProcess p(env, kShell, {"-c", "env"});
  ASSERT_EQ(p.Wait(10s), 0);
  const std::string out = p.Output(Stream::kStdout);
  EXPECT_THAT(out, HasSubstr("ADDR=:1234\n"));
  EXPECT_THAT(out, HasSubstr("EMPTY=\n"));
  EXPECT_THAT(out, Not(HasSubstr("API_PROCESS_TEST_INHERITED")));
  ::unsetenv("API_PROCESS_TEST_INHERITED");
}

TEST(ApiProcess, WaitsForALateLineThenKills) {
  // `exec` swaps the shell for `sleep`, so Kill reaches the sleeping process directly. While that
  // process runs, a 50 ms Wait yields nullopt. After the kill, the end by signal is reported as
  // the negated signal number, -SIGKILL.
  ApiProcess p(Env(), kShell, {"-c", "sleep 0.2; echo ready >&2; exec sleep 30"});
  EXPECT_TRUE(p.WaitForOutput(Stream::kStderr, "ready", 10s));
  EXPECT_TRUE(p.Running());
  EXPECT_EQ(p.Wait(50ms), std::nullopt);
  p.Kill();
  EXPECT_EQ(p.Wait(10s), -SIGKILL);
}

TEST(ApiProcess, WaitForOutputEndsOnTimeoutOrClosedStream) {
  {
    // This process never writes, so WaitForOutput can return only once the full 100 ms have
    // passed.
    ApiProcess p(Env(), kShell, {"-c", "exec sleep 30"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.WaitForOutput(Stream::kStdout, "never", 100ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  }
  {
    // The shell exits after printing `almost`, which closes stdout. WaitForOutput must then give
    // up at once rather than wait out its 30 s.
    ApiProcess p(Env(), kShell, {"-c", "echo almost"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(p.WaitForOutput(Stream::kStdout, "never", 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the closed pipe ends it
  }
}

TEST(ApiProcess, WaitForOutputSearchesFromAMark) {
  ApiProcess p(Env(), kShell, {"-c", "echo line; sleep 0.3; echo line"});
  ASSERT_TRUE(p.WaitForOutput(Stream::kStdout, "line\n", 10s));
  // The mark is 5, the byte length of `line\n`. Searching from offset 5 skips the first line, so
  // the call succeeds only after the second `line` arrives about 0.3 s later.
  const std::size_t mark = p.OutputSize(Stream::kStdout);
  EXPECT_EQ(mark, 5u);
  EXPECT_TRUE(p.WaitForOutput(Stream::kStdout, "line\n", 10s, mark));
  EXPECT_EQ(p.Output(Stream::kStdout), "line\nline\n");
}

TEST(ApiProcess, FindsANeedleSplitAcrossReads) {
  // The sleep makes the two halves arrive in separate reads, so the needle is found only if the
  // search covers the accumulated output and not each chunk alone.
  ApiProcess p(Env(), kShell, {"-c", "printf 'Server has'; sleep 0.2; printf ' started'"});
  EXPECT_TRUE(p.WaitForOutput(Stream::kStdout, "Server has started", 10s));
}

TEST(ApiProcess, ReportsTheSignalThatEndedIt) {
  // `$$` is the shell's own pid, so the shell ends by SIGTERM and Wait reports -SIGTERM.
  ApiProcess p(Env(), kShell, {"-c", "kill -TERM $$"});
  EXPECT_EQ(p.Wait(10s), -SIGTERM);
}

TEST(ApiProcess, DestructorKillsARunningProcess) {
  pid_t pid = -1;
  {
    ApiProcess p(Env(), kShell, {"-c", "exec sleep 30"});
    pid = p.Pid();
    ASSERT_GT(pid, 0);
  }
  // Signal 0 only probes for the pid. ESRCH means the destructor both killed the child and reaped
  // it, since an unreaped child would still answer the probe.
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped, so no such process any more
  EXPECT_EQ(errno, ESRCH);
}

TEST(ApiProcess, ThrowsWhenTheBinaryCannotBeRun) {
  // When the program cannot be started, the constructor throws std::system_error.
  EXPECT_THROW(ApiProcess(Env(), "./no-such-binary-here"), std::system_error);
}

TEST(FreePort, GivesABindablePort) {
  // The port must lie in 1..65535, and binding it on loopback right away must succeed.
  const int port = support::FreePort();
  ASSERT_GT(port, 0);
  ASSERT_LT(port, 65536);
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
}

}  // namespace
