#include "log/logger.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <boost/stacktrace.hpp>

namespace logx {
namespace {

constexpr std::size_t kTimestampSize = 20;  // "YYYY/MM/DD hh:mm:ss "

// The prefix changes once a second while every request writes a line: each thread keeps the
// text of the last second it formatted, so the usual case is a copy, without locks.
struct TimestampCache {
  std::time_t second = -1;
  char text[kTimestampSize + 1] = {};  // + the terminator that strftime writes
};

void FormatTimestamp(std::time_t second, TimestampCache& cache) {
  std::tm local{};
  if (localtime_r(&second, &local) == nullptr ||
      std::strftime(cache.text, sizeof cache.text, "%Y/%m/%d %H:%M:%S ", &local) !=
          kTimestampSize) {
    // Years beyond four digits: fall back to a fixed-width placeholder of the same size.
    std::fill(cache.text, cache.text + kTimestampSize, '?');
    cache.text[kTimestampSize - 1] = ' ';
  }
  cache.second = second;
}

// Waits until `fd` accepts more bytes; false when it does not within a second.
bool WaitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 1000) > 0;
}

}  // namespace

Logger& General() {
  static Logger logger(STDERR_FILENO);
  return logger;
}

Logger& Requests() {
  static Logger logger(STDOUT_FILENO);
  return logger;
}

void AppendTimestamp(std::string& out) {
  thread_local TimestampCache cache;
  const std::time_t now = std::time(nullptr);
  if (now != cache.second) FormatTimestamp(now, cache);
  out.append(cache.text, kTimestampSize);
}

namespace {

void AppendLine(std::string& line, std::string_view message) {
  line.reserve(line.size() + kTimestampSize + message.size() + 1);
  AppendTimestamp(line);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
}

}  // namespace

std::string FormatLine(std::string_view message) {
  std::string line;
  AppendLine(line, message);
  return line;
}

std::string CrashReport(std::string_view message) {
  std::string report = "panic: ";
  report.append(message);
  report.append("\n\n");
  report.append(boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
  return report;
}

void WriteAll(int fd, std::string_view data) {
  // A stuck or non-blocking reader must not hang the caller forever: give up after a few
  // rounds without progress.
  constexpr int kMaxStalls = 5;
  int stalls = 0;
  while (!data.empty() && stalls < kMaxStalls) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      stalls = 0;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitWritable(fd)) ++stalls;
    } else {
      return;  // closed or broken: nowhere left to report to
    }
  }
}

void Logger::Print(std::string_view message) {
  // Every request writes a line: each thread reuses one buffer rather than allocating per line.
  constexpr std::size_t kKeepBufferBelow = 16 * 1024;
  thread_local std::string line;
  line.clear();
  AppendLine(line, message);
  {
    std::lock_guard lock(mu_);
    WriteAll(Fd(), line);
  }
  if (line.capacity() > kKeepBufferBelow) std::string().swap(line);
}

void Logger::Fatal(std::string_view message) {
  Print(message);
  std::_Exit(1);
}

void Logger::Panic(std::string_view message) {
  Print(message);
  WriteAll(STDERR_FILENO, CrashReport(message));
  std::_Exit(2);
}

}  // namespace logx
