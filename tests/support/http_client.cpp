/*
 * Drives a nonblocking loopback TCP socket as a blocking HTTP/1.x client for tests. The
 * constructor connects, Send writes the caller's bytes unchanged, and ReadResponse or
 * ReadUntilClose pull bytes through ReadMore into buffer_ until a full response or the close is
 * seen. Each call computes one absolute deadline, and every poll waits only for the time still
 * left, so retries after EINTR or EAGAIN never stretch the total. Failures are recorded as text in
 * error_, which makes ok() false and gives tests something to print. Bytes past one response stay
 * in buffer_ for the next ReadResponse, so pipelined answers are read one at a time.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// Lengths must agree first, so "Content-Length" equals "content-length" but not "Content-Length ".
// The cast to unsigned char keeps bytes above 0x7F from reaching tolower as negative values, which
// would be undefined.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Strips only spaces and tabs, the whitespace allowed around a field value; "  text/plain \t"
// becomes "text/plain".
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Clamps at zero so that a passed deadline makes poll return at once; a negative timeout would
// make poll wait forever.
int MillisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Waits until `fd` is ready for `events`; false on timeout.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  // Repeats after EINTR with only the time still left, so a signal neither ends the wait early nor
  // restarts the full timeout. Any readiness counts, including POLLERR or POLLHUP; the following
  // send or recv then reports the actual error.
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, MillisUntil(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Parses a complete head (status line and fields, without the blank line).
bool ParseHead(std::string_view head, HttpResponse& out) {
  // The status line runs up to the first CRLF, or is the whole head when there are no fields.
  const std::size_t line_end = head.find("\r\n");
  out.status_line = std::string(head.substr(0, line_end));
  // Twelve characters guarantee that "HTTP/1.x NNN" fits, so offset 9 stays inside the string;
  // "HTTP/1.1 200 OK" gives atoi("200 OK") = 200, because atoi stops at the space.
  if (out.status_line.size() < 12 || !out.status_line.starts_with("HTTP/1.")) return false;
  out.status = std::atoi(out.status_line.c_str() + 9);
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    // Names keep their case and values lose surrounding whitespace; duplicate fields are all kept
    // in arrival order, which is what Count relies on.
    out.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(Trim(line.substr(colon + 1))));
    // The last field has no trailing CRLF because the caller cut the head off before the blank
    // line.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  return true;
}

}  // namespace

// A linear scan. An absent field looks the same as a field with an empty value, so use Has to test
// for presence.
std::string_view HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool HttpResponse::Has(std::string_view name) const {
  return Count(name) > 0;
}

// Counts every field with that name, so a test can catch a header that was sent twice.
std::size_t HttpResponse::Count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& f) { return EqualFold(f.first, name); }));
}

// Connects in nonblocking mode so the wait can be bounded. EINPROGRESS means the handshake is
// under way, writability marks its end, and SO_ERROR then tells success from refusal. On failure
// fd_ stays open with error_ set, so ok() is false and the destructor still closes the socket.
HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    error_ = std::string("socket: ") + std::strerror(errno);
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) {
      error_ = std::string("connect: ") + std::strerror(errno);
      return;
    }
    if (!WaitFor(fd_, POLLOUT, Clock::now() + timeout)) {
      error_ = "connect: timed out";
      return;
    }
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &so_error, &len);
    // A refusal shows up here, for example ECONNREFUSED when nothing listens on the port.
    if (so_error != 0) error_ = std::string("connect: ") + std::strerror(so_error);
  }
}

HttpClient::~HttpClient() {
  Close();
}

// The source is left with -1, so only one destructor closes the socket.
HttpClient::HttpClient(HttpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      buffer_(std::move(other.buffer_)),
      error_(std::move(other.error_)) {}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  if (this != &other) {
    // The socket already held is closed before taking over the other one's, so it is not leaked.
    Close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    error_ = std::move(other.error_);
  }
  return *this;
}

// Resetting to -1 makes a second Close, and the destructor that follows, do nothing.
void HttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void HttpClient::ShutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Loops because a nonblocking send may accept only part of the bytes. EAGAIN waits for POLLOUT
// against one deadline for the whole call. MSG_NOSIGNAL turns a write to a closed peer into EPIPE
// instead of a SIGPIPE that would end the test process.
bool HttpClient::Send(std::string_view bytes, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd_, POLLOUT, deadline)) {
        error_ = "send: timed out";
        return false;
      }
      continue;
    }
    error_ = std::string("send: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Appends at most one recv's worth (up to 16384 bytes) per call, so callers loop until their own
// condition holds. Orderly close, reset and other errors all return kClosed; only the last of
// these sets error_.
HttpClient::Fill HttpClient::ReadMore(Clock::time_point deadline) {
  if (fd_ < 0) return Fill::kClosed;
  std::array<char, 16384> chunk;
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
    if (n > 0) {
      buffer_.append(chunk.data(), static_cast<std::size_t>(n));
      return Fill::kData;
    }
    if (n == 0) return Fill::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitFor(fd_, POLLIN, deadline)) return Fill::kTimeout;
      continue;
    }
    if (errno == ECONNRESET) return Fill::kClosed;
    error_ = std::string("recv: ") + std::strerror(errno);
    return Fill::kClosed;
  }
}

std::optional<HttpResponse> HttpClient::ReadResponse(std::chrono::milliseconds timeout,
                                                     bool head_request) {
  const auto deadline = Clock::now() + timeout;
  std::size_t head_end;
  // The search restarts from the start of buffer_ on each round, so a head split across several
  // reads is found once its last byte arrives.
  while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    const Fill fill = ReadMore(deadline);
    if (fill == Fill::kTimeout) {
      error_ = "timed out waiting for a response head";
      return std::nullopt;
    }
    if (fill == Fill::kClosed) {
      // An error_ already set by a failed recv is kept in place of the generic text.
      if (error_.empty()) error_ = "connection closed before a complete response head";
      return std::nullopt;
    }
  }
  HttpResponse res;
  if (!ParseHead(std::string_view(buffer_).substr(0, head_end), res)) {
    error_ = "malformed response head";
    return std::nullopt;
  }
  // The +4 skips the blank line's CRLFCRLF; whatever follows is body or the next response.
  buffer_.erase(0, head_end + 4);

  const bool no_body = head_request || (res.status >= 100 && res.status < 200) ||
                       res.status == 204 || res.status == 304;
  if (no_body) return res;
  if (res.Has("Content-Length")) {
    // Only the first Content-Length counts. With a length of 5 and 8 bytes buffered, the loop ends
    // at once: the body takes 5 bytes and 3 stay for the next call.
    const std::size_t length = std::stoul(std::string(res.Header("Content-Length")));
    while (buffer_.size() < length) {
      const Fill fill = ReadMore(deadline);
      if (fill != Fill::kData) {
        if (error_.empty()) {
          error_ = fill == Fill::kTimeout ? "timed out reading the body" : "body cut short";
        }
        return std::nullopt;
      }
    }
    res.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return res;
  }
  for (;;) {
    const Fill fill = ReadMore(deadline);
    if (fill == Fill::kTimeout) {
      error_ = "timed out reading a body delimited by the close";
      return std::nullopt;
    }
    if (fill == Fill::kClosed) break;
  }
  // A moved-from string is valid but unspecified, hence the clear that follows.
  res.body = std::move(buffer_);
  buffer_.clear();
  return res;
}

// The result includes bytes received earlier that ReadResponse did not consume.
std::optional<std::string> HttpClient::ReadUntilClose(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const Fill fill = ReadMore(deadline);
    if (fill == Fill::kTimeout) {
      error_ = "timed out waiting for the close";
      return std::nullopt;
    }
    if (fill == Fill::kClosed) break;
  }
  std::string out = std::move(buffer_);
  buffer_.clear();
  return out;
}

// Each phase (connect, send, read) gets the full timeout, so the total can approach three times
// it. A request starting with "HEAD " is read without a body.
std::optional<HttpResponse> RoundTrip(std::uint16_t port, std::string_view request,
                                      std::chrono::milliseconds timeout) {
  HttpClient client(port, timeout);
  if (!client.ok() || !client.Send(request, timeout)) return std::nullopt;
  return client.ReadResponse(timeout, request.starts_with("HEAD "));
}

}  // namespace testsupport
