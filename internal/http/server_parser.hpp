// The request parser of the server's connections: Beast's HTTP/1 syntax rules, with the
// request line and the header fields stored straight into an http::Request, and the body
// copied into whatever buffer the handler's read offers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/http.hpp"

namespace http::detail {

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // `max_header` bounds the request line and the header fields together.
  RequestParser(Request& request, std::uint32_t max_header);

  // Set once the header is complete and the server refuses the request on its own account
  // (the parse then fails): the status to answer with, and the plain-text body.
  int reject_status() const noexcept { return reject_status_; }
  std::string_view reject_body() const noexcept { return reject_body_; }

  int version() const noexcept { return version_; }
  // "Expect: 100-continue" on an HTTP/1.1 request.
  bool expects_continue() const noexcept { return expects_continue_; }

  // Where the next body bytes go. A full destination stops the parse with
  // error::need_buffer, which the caller treats as "come back with more room".
  void SetSink(std::span<char> dest) noexcept;
  // Body bytes are counted and dropped (draining what a handler left unread).
  void SetDiscard() noexcept;
  std::size_t sink_written() const noexcept { return written_; }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_str,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                            boost::beast::error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code& ec) override;

  std::size_t TakeBody(boost::beast::string_view body, boost::beast::error_code& ec) noexcept;
  void Reject(int status, std::string_view body, boost::beast::error_code& ec) noexcept;

  Request& request_;
  int version_ = 0;
  bool header_done_ = false;
  int host_count_ = 0;
  int transfer_encoding_count_ = 0;
  bool transfer_encoding_chunked_ = false;
  bool has_content_length_ = false;
  bool expect_continue_token_ = false;
  bool expect_other_ = false;
  bool expects_continue_ = false;
  int reject_status_ = 0;
  std::string_view reject_body_;

  std::span<char> sink_;
  std::size_t written_ = 0;
  bool discard_ = false;
};

}  // namespace http::detail
