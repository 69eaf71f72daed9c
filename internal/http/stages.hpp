// The request stages that wrap every request, outermost first: request log, panic recovery,
// request identifier, client address and deadline. Each returns a Middleware; the handler it
// builds must outlive every request it serves (a router keeps it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "http/http.hpp"
#include "log/logger.hpp"

namespace http {

// Wraps the server's writer and keeps the first final status of the response, so that a
// later stage or handler cannot change an answer that has been given:
// - 1xx statuses other than 101 are passed on and not recorded;
// - any other status is recorded and passed on the first time, and dropped silently later;
// - Write gives status 200 first when none is recorded, and counts the bytes the server took.
class StatusKeepingWriter : public ResponseWriter {
 public:
  explicit StatusKeepingWriter(ResponseWriter& inner) : inner_(inner) {}

  Header& header() override { return inner_.header(); }
  void WriteHeader(int status) override;
  WriteResult Write(std::string_view data) override;

  int Status() const noexcept { return status_; }  // 0 until a status is recorded
  bool WroteHeader() const noexcept { return wrote_header_; }
  std::size_t BytesWritten() const noexcept { return bytes_; }

 private:
  ResponseWriter& inner_;
  int status_ = 0;
  bool wrote_header_ = false;
  std::size_t bytes_ = 0;
};

// Logs one line per request to `out` when the request is done, also when an exception passes:
// "GET http://host/target HTTP/1.1" from peer - 200 53B in 1.0426ms
// Later stages and handlers write to a StatusKeepingWriter.
Middleware LogRequests(logx::Logger& out = logx::Requests());

// Catches what later stages and handlers throw, except AbortHandler: writes a panic report to
// standard error and answers 500 (dropped when a status was already given).
Middleware RecoverPanics();

// Stores a request identifier in the request's context: the first "X-Request-Id" value when
// it is not empty, otherwise "<host>/<10 random characters>-<count>" from a process-wide count.
Middleware AssignRequestId();

// The identifier the request identifier stage stored in `ctx`, or an empty text.
std::string RequestIdFrom(const core::Context& ctx);

// The process's identifier prefix, "<host>/<10 characters>", formed on first use.
const std::string& RequestIdPrefix();

// "<prefix>-<count>", the count zero-padded to six digits.
std::string FormatRequestId(std::string_view prefix, std::uint64_t count);

// Replaces the request's remote address with the one that "True-Client-IP", "X-Real-IP" or
// "X-Forwarded-For" (its first entry) gives, whichever comes first and is not empty, when it
// is a plain IPv4 or IPv6 address.
Middleware UseClientAddress();

// Whether `text` is a bare IPv4 dotted-decimal or IPv6 address (no zone, brackets or port).
bool IsIpAddress(std::string_view text);

// Gives the request's context a deadline `timeout` ahead. Answers 504 when the deadline passed
// before the request was done (dropped when a status was already given).
Middleware WithDeadline(std::chrono::steady_clock::duration timeout = std::chrono::seconds(60));

}  // namespace http
