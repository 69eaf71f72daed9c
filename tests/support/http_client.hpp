// A tiny blocking HTTP/1.x client over a raw TCP socket, for tests. It sends exactly the bytes
// it is given (so tests can send malformed, pipelined or partial requests) and parses what
// comes back without normalizing anything. Every wait is bounded by a timeout.
//
//   testsupport::HttpClient client(port);
//   ASSERT_TRUE(client.Send("GET /v1 HTTP/1.1\r\nHost: x\r\n\r\n")) << client.error();
//   auto res = client.ReadResponse();
//   ASSERT_TRUE(res) << client.error();
//   EXPECT_EQ(res->status, 200);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct HttpResponse {
  std::string status_line;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::string body;

  // The first value of `name` (any letter case), or an empty view.
  std::string_view Header(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::size_t Count(std::string_view name) const;
};

class HttpClient {
 public:
  static constexpr std::chrono::milliseconds kTimeout{5000};

  // Connects to 127.0.0.1:port. Check ok() before use.
  explicit HttpClient(std::uint16_t port, std::chrono::milliseconds timeout = kTimeout);
  ~HttpClient();
  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Connected, and no error so far.
  bool ok() const { return fd_ >= 0 && error_.empty(); }
  // What went wrong last, for test messages.
  const std::string& error() const { return error_; }

  // Sends all of `bytes`. False when the connection is broken or the send times out.
  bool Send(std::string_view bytes, std::chrono::milliseconds timeout = kTimeout);

  // Reads one response: the body by its Content-Length, or up to the close of the connection
  // when there is none. The answer to a HEAD request has no body whatever its header says;
  // neither have 1xx, 204 and 304. An interim (1xx) answer comes back as a response of its
  // own. nullopt when the time runs out or the connection ends before the response does.
  // Bytes after the response stay buffered for the next call.
  std::optional<HttpResponse> ReadResponse(std::chrono::milliseconds timeout = kTimeout,
                                           bool head_request = false);

  // Reads until the server closes the connection and returns every byte not yet consumed;
  // nullopt when the connection is still open at the timeout. A reset counts as a close.
  std::optional<std::string> ReadUntilClose(std::chrono::milliseconds timeout = kTimeout);

  // Stops sending (the server sees the end of the stream); reading goes on.
  void ShutdownWrite();
  void Close();
  int fd() const { return fd_; }

 private:
  enum class Fill { kData, kClosed, kTimeout };
  // Waits for more bytes until `deadline` and appends them to the buffer.
  Fill ReadMore(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string buffer_;  // received, not yet consumed
  std::string error_;
};

// Connects, sends `request` and reads one response.
std::optional<HttpResponse> RoundTrip(std::uint16_t port, std::string_view request,
                                      std::chrono::milliseconds timeout = HttpClient::kTimeout);

}  // namespace testsupport
