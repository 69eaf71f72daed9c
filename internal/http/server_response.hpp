// The server's side of a response: the ResponseWriter handed to the handler, which buffers the
// whole answer, and the serialization of that answer (and of the server's own error answers)
// into bytes for one write.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "http/http.hpp"

namespace http::detail {

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted at most once per second.
class DateCache {
 public:
  std::string_view Now();

 private:
  std::int64_t second_ = -1;
  std::array<char, 29> text_{};
};

// The reason phrase for a status code ("Not Found"); "status code 599" style for unknown ones
// is left to the caller (an empty view is returned).
std::string_view StatusText(int status) noexcept;

// Statuses that never carry a body: 1xx, 204 and 304.
bool BodyAllowedForStatus(int status) noexcept;

// A complete answer of the server's own, always with "Connection: close"; the plain-text body
// gets its Content-Type.
void AppendServerAnswer(std::string& out, int status, std::string_view body, std::string_view date);

class BufferedResponse final : public ResponseWriter {
 public:
  // Starts a new response; keeps the buffers' capacity.
  void Reset(bool head_request);

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  WriteResult Write(std::string_view data) override;

  int status() const noexcept { return status_; }
  // The handler asked for the connection to be closed ("Connection: close").
  bool wants_close() const noexcept { return handler_close_; }

  struct Framing {
    std::string_view date;
    bool close = false;              // the server closes the connection after this response
    bool keep_alive_header = false;  // HTTP/1.0 client that asked to keep the connection
  };
  // Completes the head (an implicit 200 when no status was written) and returns the bytes to
  // send: the head, then the body unless the request or status has none. Valid until Reset.
  std::array<boost::asio::const_buffer, 2> Finish(const Framing& framing);

  // Drops buffers that grew large for one big response.
  void ShrinkIfLarge();

 private:
  void StartHead(int status);
  void AppendFields(bool final_head);

  Header header_;
  std::string head_;  // interim answers, then the final status line and fields
  std::string body_;
  std::string handler_content_length_;
  int status_ = 0;
  bool head_request_ = false;
  bool handler_close_ = false;
  bool has_date_ = false;
  bool has_content_type_ = false;
  bool has_content_length_ = false;
};

}  // namespace http::detail
