/*
 * Tests the logx logging pieces. FormatLine and AppendTimestamp build a 20-byte local-time prefix
 * of the form YYYY/MM/DD HH:MM:SS plus a space, and a line ends with exactly one line feed. Logger
 * writes such lines to a descriptor that SetFd can change, and WriteAll pushes a whole buffer
 * through partial writes but returns on write errors. LoggerTest gives each test its own Logger on
 * a std::tmpfile descriptor, which ReadAll reads back. Death tests check that Fatalf exits with
 * status 1 and Panicf with status 2 after a crash report, in neither case running atexit handlers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/logger.hpp"

namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// One complete log line: the timestamp prefix, then text without a line feed, then a single line
// feed.
const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n)");

// Reads everything written so far to a file opened with std::tmpfile().
std::string ReadAll(std::FILE* f) {
  std::string out;
  char buf[4096];
  // The logger writes through the descriptor rather than this FILE, so the stream is rewound to
  // the start before reading.
  std::rewind(f);
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  return out;
}

std::string LocalTimestamp(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

// A logger of its own on a temporary file, so that tests do not touch the process loggers.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(file_, nullptr); }
  void TearDown() override { std::fclose(file_); }

  // file_ must stay declared before logger_, because members initialise in declaration order and
  // logger_ takes file_'s descriptor.
  std::FILE* file_ = std::tmpfile();
  logx::Logger logger_{fileno(file_)};
};

TEST(FormatLine, PrefixesTheLocalTimeAndEndsWithOneLineFeed) {
  const struct {
    const char* message;
    const char* tail;
  } cases[] = {
      {"hello", "hello\n"},
      {"hello\n", "hello\n"},  // a final line feed is not doubled
      {"", "\n"},              // an empty message still makes a line
      {"a\nb", "a\nb\n"},      // inner line feeds stay as they are
      {"two\n\n", "two\n\n"},  // only a missing line feed is added
      {"  padded  ", "  padded  \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string line = logx::FormatLine(c.message);
    // 20 is the length of the prefix: 10 date bytes, a space, 8 time bytes and a space.
    ASSERT_GE(line.size(), 20u);
    EXPECT_TRUE(std::regex_match(line.substr(0, 20),
                                 std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")));
    EXPECT_EQ(line.substr(20), c.tail);
  }
}

TEST(AppendTimestamp, IsTheCurrentLocalSecond) {
  // Repeated, so that the cached second is exercised as well as a fresh one.
  for (int i = 0; i < 3; ++i) {
    const std::time_t before = std::time(nullptr);
    std::string got = "x";
    logx::AppendTimestamp(got);
    const std::time_t after = std::time(nullptr);
    ASSERT_EQ(got.size(), 21u);
    got.erase(0, 1);  // appends, never replaces
    // The clock may tick between before and after, so either second is accepted.
    EXPECT_TRUE(got == LocalTimestamp(before) || got == LocalTimestamp(after)) << got;
  }
}

TEST_F(LoggerTest, PrintWritesOneLine) {
  logger_.Print("Database connection pool established");
  logger_.Printf("Server starting at http://localhost{}...", ":8081");
  const std::string out = ReadAll(file_);
  std::istringstream lines(out);
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  // getline drops the line feed, and substr(20) skips the timestamp prefix.
  EXPECT_THAT(first.substr(20), "Database connection pool established");
  EXPECT_THAT(second.substr(20), "Server starting at http://localhost:8081...");
  EXPECT_TRUE(
      std::regex_match(out, std::regex(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n){2})")));
}

TEST_F(LoggerTest, SetFdRedirects) {
  std::FILE* other = std::tmpfile();
  ASSERT_NE(other, nullptr);
  logger_.SetFd(fileno(other));
  EXPECT_EQ(logger_.Fd(), fileno(other));
  logger_.Print("moved");
  // After SetFd, nothing more reaches the old file.
  EXPECT_EQ(ReadAll(file_), "");
  EXPECT_THAT(ReadAll(other), HasSubstr(" moved\n"));
  std::fclose(other);
}

TEST_F(LoggerTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 500;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([this, t] {
        // Long enough that a torn write would show.
        const std::string body(200, static_cast<char>('a' + t));
        for (int i = 0; i < kLinesEach; ++i) logger_.Printf("{} {}", t, body);
      });
    }
  }
  std::istringstream in(ReadAll(file_));
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(std::regex_match(line + "\n", kLine));
    // With eight threads the id is one digit at index 20, followed by a space, so the body starts
    // at 22 and must be 200 copies of that thread's letter.
    const char t = line[20];
    ASSERT_EQ(line.substr(22), std::string(200, static_cast<char>('a' + (t - '0'))));
  }
  EXPECT_EQ(count, kThreads * kLinesEach);
}

TEST(WriteAll, DeliversMoreThanAPipeHolds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // 1 MiB of data.
  const std::string data(1 << 20, 'z');  // far beyond the pipe buffer: many partial writes
  std::string received;
  // The reader runs concurrently, since WriteAll would block once the pipe filled. Closing the
  // write end gives the reader end-of-file.
  std::jthread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, n);
  });
  logx::WriteAll(fds[1], data);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_EQ(received.size(), data.size());
  EXPECT_EQ(received, data);
}

TEST(WriteAll, GivesUpOnABrokenDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // Without this, writing to a pipe with no reader would raise SIGPIPE instead of failing with
  // EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  logx::WriteAll(fds[1], "nobody reads this");  // EPIPE: returns instead of looping
  ::close(fds[1]);
  logx::WriteAll(fds[1], "closed");  // EBADF likewise
}

TEST(LoggersTest, GeneralIsStandardErrorAndRequestsStandardOutput) {
  EXPECT_EQ(logx::General().Fd(), STDERR_FILENO);
  EXPECT_EQ(logx::Requests().Fd(), STDOUT_FILENO);
  EXPECT_NE(&logx::General(), &logx::Requests());
}

// Death-test output as a whole against a std::regex (gtest's own regexes lack \d).
auto Matches(const std::string& pattern) {
  return ::testing::Truly(
      [re = std::regex(pattern)](const std::string& s) { return std::regex_match(s, re); });
}
auto StartsLike(const std::string& pattern) {
  return ::testing::Truly([re = std::regex(pattern)](const std::string& s) {
    return std::regex_search(s, re, std::regex_constants::match_continuous);
  });
}

void SayCleanUpRan() {
  std::fputs("clean-up ran\n", stderr);
}

TEST(LoggerDeathTest, FatalExitsWithStatusOneAndNoCleanUp) {
  // The threadsafe style runs the statement in a freshly started child process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(SayCleanUpRan);
        logx::General().Fatalf("Server stopped with error: {}", "listen tcp :1: denied");
      },
      ::testing::ExitedWithCode(1),
      AllOf(Matches(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                    "Server stopped with error: listen tcp :1: denied\n"),
            Not(HasSubstr("clean-up ran"))));
}

// The output is the normal log line, then a panic line, a blank line and numbered stack frames
// starting at 0#.
TEST(LoggerDeathTest, PanicWritesTheLineThenACrashReportAndExitsWithStatusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit(SayCleanUpRan);
        logx::General().Panicf("Database connection failed: {}", "refused");
      },
      ::testing::ExitedWithCode(2),
      AllOf(StartsLike(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
                       "Database connection failed: refused\n"
                       "panic: Database connection failed: refused\n\n"),
            HasSubstr(" 0# "),  // the first frame of the trace
            Not(HasSubstr("clean-up ran"))));
}

TEST(CrashReport, StartsWithThePanicLineAndHoldsAStack) {
  const std::string report = logx::CrashReport("boom");
  EXPECT_EQ(report.rfind("panic: boom\n\n", 0), 0u);
  // 13 is the length of the panic line plus the blank line, and a 1# frame shows the report holds
  // more than one frame.
  EXPECT_THAT(report.substr(13), HasSubstr(" 1# "));  // more than one frame
}

}  // namespace
