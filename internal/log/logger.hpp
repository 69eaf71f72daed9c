// Line loggers. Each line is "YYYY/MM/DD hh:mm:ss " (local time) + message, with a line feed
// added only when the message lacks one, written whole in a single write(2) under the
// logger's own lock so that lines from different threads never interleave.
//
// Two process-wide loggers exist: General() on standard error (start-up lines, responders,
// server diagnostics) and Requests() on standard output (one line per request).
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace logx {

class Logger {
 public:
  explicit Logger(int fd) : fd_(fd) {}

  // Writes one line.
  void Print(std::string_view message);
  // Writes the line, then exits at once with status 1 (no clean-up runs).
  [[noreturn]] void Fatal(std::string_view message);
  // Writes the line, then a crash report beginning "panic: " + message and a stack trace,
  // then ends the process abnormally with status 2.
  [[noreturn]] void Panic(std::string_view message);

  template <class... Args>
  void Printf(fmt::format_string<Args...> f, Args&&... args) {
    Print(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
    Fatal(fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  [[noreturn]] void Panicf(fmt::format_string<Args...> f, Args&&... args) {
    Panic(fmt::format(f, std::forward<Args>(args)...));
  }

  // Redirects output (tests). A line already being written still goes to the old fd.
  void SetFd(int fd) { fd_.store(fd, std::memory_order_relaxed); }
  int Fd() const { return fd_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::atomic<int> fd_;
};

Logger& General();
Logger& Requests();

// The "YYYY/MM/DD hh:mm:ss " prefix for now, in local time (20 bytes, blank included).
void AppendTimestamp(std::string& out);

// The whole line for `message`: prefix, message, and a line feed unless it already ends in one.
std::string FormatLine(std::string_view message);

// The crash report of a panic: "panic: " + message + "\n\n" + the calling thread's stack.
std::string CrashReport(std::string_view message);

// Writes all of `data` to `fd`, retrying on EINTR and short writes.
void WriteAll(int fd, std::string_view data);

}  // namespace logx
