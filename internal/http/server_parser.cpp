/*
 * Implements Beast's request-parser callbacks. The request line and each header field are copied
 * into the Request as they arrive, while counts and flags for Host, Transfer-Encoding,
 * Content-Length and Expect are gathered alongside. When the header ends, on_header_impl checks
 * those flags and may refuse the request: it records a status and body, then fails the parse with
 * bad_value. Plain and chunked body bytes both go through TakeBody, into the span given by SetSink
 * or counted and dropped after SetDiscard. Until one of these is called the sink is empty, so the
 * first body bytes stop the parse with need_buffer.
 */
#include "http/server_parser.hpp"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/error.hpp>

namespace http::detail {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Wraps the same characters without copying them.
std::string_view View(beast::string_view s) noexcept {
  return {s.data(), s.size()};
}

// Strips only spaces and tabs, so "  chunked\t" becomes "chunked".
std::string_view TrimSpace(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The authority of an absolute-form target ("http://host:port/path"), or an empty view.
std::string_view AbsoluteFormAuthority(std::string_view target) noexcept {
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.size() > scheme.size() && EqualFold(target.substr(0, scheme.size()), scheme)) {
      std::string_view rest = target.substr(scheme.size());
      return rest.substr(0, rest.find_first_of("/?#"));
    }
  }
  return {};
}

}  // namespace

RequestParser::RequestParser(Request& request, std::uint32_t max_header) : request_(request) {
  header_limit(max_header);
  // This removes Beast's default body cap, so the body can be any size.
  body_limit(boost::none);  // handlers bound what they read themselves
}

// Resetting written_ makes sink_written() count only the bytes placed in this destination.
void RequestParser::SetSink(std::span<char> dest) noexcept {
  sink_ = dest;
  written_ = 0;
  discard_ = false;
}

void RequestParser::SetDiscard() noexcept {
  sink_ = {};
  written_ = 0;
  discard_ = true;
}

void RequestParser::Reject(int status, std::string_view body, beast::error_code& ec) noexcept {
  reject_status_ = status;
  // Only the view is kept, so the body text must outlive the parser; every caller here passes a
  // literal.
  reject_body_ = body;
  ec = bhttp::error::bad_value;
}

void RequestParser::on_request_impl(bhttp::verb, beast::string_view method_str,
                                    beast::string_view target, int version, beast::error_code&) {
  version_ = version;
  request_.method.assign(method_str.data(), method_str.size());
  request_.target.assign(target.data(), target.size());
  // Beast encodes the version as major*10+minor, so 11 and above are reported as HTTP/1.1 and
  // anything lower as HTTP/1.0.
  request_.proto = version >= 11 ? "HTTP/1.1" : "HTTP/1.0";
}

void RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = bhttp::error::bad_method;  // never called for requests
}

void RequestParser::on_field_impl(bhttp::field name, beast::string_view name_string,
                                  beast::string_view value, beast::error_code&) {
  // header_done_ is set in on_header_impl, so any field arriving later is a chunked trailer.
  if (header_done_) return;  // trailer fields of a chunked body are not kept
  const std::string_view v = View(value);
  switch (name) {
    case bhttp::field::host:
      // The count still rises for duplicates, which lets on_header_impl refuse a second Host.
      if (host_count_++ == 0) request_.host.assign(v);
      break;
    case bhttp::field::transfer_encoding:
      ++transfer_encoding_count_;
      // The value must be exactly "chunked", ignoring case and blanks, so "gzip, chunked" counts
      // as not chunked and leads to a 501.
      transfer_encoding_chunked_ = EqualFold(TrimSpace(v), "chunked");
      break;
    case bhttp::field::content_length:
      has_content_length_ = true;
      break;
    case bhttp::field::expect:
      // An empty Expect value is ignored; any other token makes on_header_impl answer 417.
      if (EqualFold(TrimSpace(v), "100-continue")) {
        expect_continue_token_ = true;
      } else if (!TrimSpace(v).empty()) {
        expect_other_ = true;
      }
      break;
    default:
      break;
  }
  // Every field, including Host and the framing fields, is also kept in the request header in
  // arrival order.
  request_.header.Add(View(name_string), v);
}

void RequestParser::on_header_impl(beast::error_code& ec) {
  header_done_ = true;
  // The checks run in order, and the first rule that fails decides the status.
  if (transfer_encoding_count_ > 0 && has_content_length_) {
    return Reject(400, "400 Bad Request: both Transfer-Encoding and Content-Length", ec);
  }
  // Beast would frame a body of any other coding by its length: refuse it outright.
  if (transfer_encoding_count_ > 1 ||
      (transfer_encoding_count_ == 1 && !transfer_encoding_chunked_)) {
    return Reject(501, "Unsupported transfer encoding", ec);
  }
  const std::string_view authority = AbsoluteFormAuthority(request_.target);
  // An absolute-form target overrides the Host value, but host_count_ still counts only Host
  // fields. An HTTP/1.1 absolute-form request without a Host field is therefore still refused.
  if (!authority.empty()) request_.host.assign(authority);
  if (version_ >= 11 && host_count_ == 0 && request_.method != "CONNECT") {
    return Reject(400, "400 Bad Request: missing required Host header", ec);
  }
  if (host_count_ > 1) return Reject(400, "400 Bad Request: too many Host headers", ec);
  if (expect_other_) return Reject(417, "", ec);
  // With "Content-Length: 0" there is no body, so no 100 Continue is expected.
  const bool has_body = chunked() || content_length().value_or(0) > 0;
  expects_continue_ = expect_continue_token_ && version_ >= 11 && has_body;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) {}

// Returns how many bytes were consumed, and Beast offers the rest again later. With a 10-byte sink
// holding 4 bytes, 8 incoming bytes copy 6 and return 6. The next call finds no room and reports
// need_buffer.
std::size_t RequestParser::TakeBody(beast::string_view body, beast::error_code& ec) noexcept {
  if (discard_) {
    written_ += body.size();
    return body.size();
  }
  const std::size_t n = std::min(body.size(), sink_.size() - written_);
  if (n == 0) {
    ec = bhttp::error::need_buffer;
    return 0;
  }
  std::memcpy(sink_.data() + written_, body.data(), n);
  written_ += n;
  return n;
}

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code& ec) {
  return TakeBody(body, ec);
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) {}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                              beast::error_code& ec) {
  return TakeBody(body, ec);
}

void RequestParser::on_finish_impl(beast::error_code&) {}

}  // namespace http::detail
