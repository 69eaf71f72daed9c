/*
 * Builds HTTP/1.1 response bytes. BufferedResponse collects a handler's header and body in memory.
 * Interim statuses are appended to head_ as they are written, and the first final status, set by
 * WriteHeader or the first Write, fixes the status line and header fields. Finish then appends the
 * server's Date, Content-Type, Content-Length and Connection fields and returns head and body as
 * two buffers for one gather write. Reset must run before each response so no flag carries over,
 * and ShrinkIfLarge releases oversized buffers. AppendServerAnswer writes a complete plain-text
 * answer that always closes the connection.
 */
#include "http/server_response.hpp"

#include <charconv>
#include <ctime>
#include <stdexcept>

#include <fmt/format.h>

#include "http/server.hpp"
#include "http/sniff.hpp"

namespace http {

// Write returns this when the status in force forbids a body.
const core::Error ErrBodyNotAllowed =
    core::Error::New("http: request method or response status code does not allow body");

namespace detail {

namespace {

// Buffers whose capacity exceeds 64 KiB are released by ShrinkIfLarge; smaller ones are kept for
// reuse.
constexpr std::size_t kShrinkAbove = 64 * 1024;

// v must be 0 to 99; 7 becomes "07".
void AppendTwoDigits(char* out, int v) noexcept {
  out[0] = static_cast<char>('0' + v / 10);
  out[1] = static_cast<char>('0' + v % 10);
}

bool IsInterim(int status) noexcept {
  // 101 is left out because WriteHeader treats it as a final status.
  return status >= 100 && status <= 199 && status != 101;
}

// Rejects empty names, control bytes, spaces, DEL, non-ASCII bytes and colons. AppendFields
// silently skips fields with such names.
bool ValidFieldName(std::string_view name) noexcept {
  if (name.empty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || c == ':') return false;
  }
  return true;
}

// Header values must not end the line early: CR and LF become blanks.
void AppendFieldValue(std::string& out, std::string_view value) {
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

// Splits the value on commas and compares each trimmed token in any case. "keep-alive, Close"
// yields true, while "closed" yields false.
bool HasCloseToken(std::string_view value) noexcept {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view token = value.substr(0, comma);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t'))
      token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (EqualFold(token, "close")) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Statuses are 100 to 999 here (WriteHeader refuses others): three digits.
void AppendStatusLine(std::string& out, int status) {
  // A status without a phrase, such as 599, gives "HTTP/1.1 599 status code 599".
  const std::string_view text = StatusText(status);
  const std::array<char, 3> digits{static_cast<char>('0' + status / 100 % 10),
                                   static_cast<char>('0' + status / 10 % 10),
                                   static_cast<char>('0' + status % 10)};
  out.append("HTTP/1.1 ");
  out.append(digits.data(), digits.size());
  if (text.empty()) {
    out.append(" status code ");
    out.append(digits.data(), digits.size());
  } else {
    out.push_back(' ');
    out.append(text);
  }
  out.append("\r\n");
}

void AppendContentLength(std::string& out, std::size_t length) {
  // A 64-bit size_t needs at most 20 digits, which fits in 24.
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), length).ptr;
  out.append("Content-Length: ");
  out.append(digits.data(), end);
  out.append("\r\n");
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

// The text is reformatted only when the second changes, overwriting offsets 0 to 28 in place.
// Views returned earlier therefore see the new text. The layout is: day name, comma, two-digit
// day, month, four-digit year, hh:mm:ss, " GMT".
std::string_view DateCache::Now() {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  if (now != second_) {
    second_ = now;
    std::tm tm{};
    gmtime_r(&now, &tm);
    char* p = text_.data();
    kDays[tm.tm_wday].copy(p, 3);
    p[3] = ',';
    p[4] = ' ';
    AppendTwoDigits(p + 5, tm.tm_mday);
    p[7] = ' ';
    kMonths[tm.tm_mon].copy(p + 8, 3);
    p[11] = ' ';
    const int year = tm.tm_year + 1900;
    AppendTwoDigits(p + 12, year / 100 % 100);
    AppendTwoDigits(p + 14, year % 100);
    p[16] = ' ';
    AppendTwoDigits(p + 17, tm.tm_hour);
    p[19] = ':';
    AppendTwoDigits(p + 20, tm.tm_min);
    p[22] = ':';
    AppendTwoDigits(p + 23, tm.tm_sec);
    std::string_view(" GMT").copy(p + 25, 4);
  }
  return {text_.data(), text_.size()};
}

// Returns an empty view for unlisted codes, and AppendStatusLine replaces that with its own
// wording.
std::string_view StatusText(int status) noexcept {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

bool BodyAllowedForStatus(int status) noexcept {
  // 1xx, 204 and 304 responses never carry a body.
  return !(status >= 100 && status <= 199) && status != 204 && status != 304;
}

void AppendServerAnswer(std::string& out, int status, std::string_view body,
                        std::string_view date) {
  AppendStatusLine(out, status);
  // Content-Type is sent only with a body, but Content-Length is always sent, even when it is 0.
  if (!body.empty()) AppendField(out, "Content-Type", "text/plain; charset=utf-8");
  AppendField(out, "Connection", "close");
  AppendField(out, "Date", date);
  AppendContentLength(out, body.size());
  out.append("\r\n");
  out.append(body);
}

void BufferedResponse::Reset(bool head_request) {
  header_.Clear();
  head_.clear();
  body_.clear();
  handler_content_length_.clear();
  status_ = 0;
  head_request_ = head_request;
  handler_close_ = false;
  has_date_ = false;
  has_content_type_ = false;
  has_content_length_ = false;
}

// Codes outside 100 to 999 throw. Once a final status is set, later calls are ignored. Each
// interim status is written immediately with the current header fields, ahead of the final head,
// and may repeat.
void BufferedResponse::WriteHeader(int status) {
  if (status < 100 || status > 999) {
    throw std::invalid_argument(fmt::format("invalid WriteHeader code {}", status));
  }
  if (status_ != 0) return;  // the first final status counts
  if (IsInterim(status)) {
    AppendStatusLine(head_, status);
    AppendFields(false);
    head_.append("\r\n");
    return;
  }
  StartHead(status);
}

WriteResult BufferedResponse::Write(std::string_view data) {
  // The first Write without a status implies 200. For 204 and 304 it returns 0 with an error and
  // buffers nothing.
  if (status_ == 0) StartHead(200);
  if (!BodyAllowedForStatus(status_)) return {0, ErrBodyNotAllowed};
  body_.append(data);
  return {data.size(), {}};
}

// The header is taken as it stands now: later changes to it do not reach the client.
void BufferedResponse::StartHead(int status) {
  status_ = status;
  AppendStatusLine(head_, status);
  AppendFields(true);
}

// Transfer-Encoding and Content-Length are never copied from the handler. On the final head only,
// the first Content-Length value is remembered, Connection is read for "close" instead of being
// forwarded, and Date and Content-Type are noted so Finish does not add them twice.
void BufferedResponse::AppendFields(bool final_head) {
  for (const auto& [name, value] : header_.Fields()) {
    if (!ValidFieldName(name)) continue;
    // The server frames the body itself and decides about the connection.
    if (EqualFold(name, "Transfer-Encoding")) continue;
    if (EqualFold(name, "Content-Length")) {
      if (final_head && !has_content_length_) {
        has_content_length_ = true;
        handler_content_length_ = value;
      }
      continue;
    }
    if (final_head) {
      if (EqualFold(name, "Connection")) {
        handler_close_ = handler_close_ || HasCloseToken(value);
        continue;
      }
      if (EqualFold(name, "Date")) has_date_ = true;
      if (EqualFold(name, "Content-Type")) has_content_type_ = true;
    }
    head_.append(name);
    head_.append(": ");
    AppendFieldValue(head_, value);
    head_.append("\r\n");
  }
}

// Content-Length is the buffered size, except for a HEAD request with an empty body. For example,
// a HEAD handler that wrote nothing but set Content-Length 512 sends "Content-Length: 512" and no
// body. For GET, 5 written bytes give 5 whatever the handler set. The returned buffers point into
// head_ and body_, which must stay unchanged until the write completes.
std::array<boost::asio::const_buffer, 2> BufferedResponse::Finish(const Framing& framing) {
  if (status_ == 0) StartHead(200);
  if (!has_date_) AppendField(head_, "Date", framing.date);
  const bool body_allowed = BodyAllowedForStatus(status_);
  if (body_allowed) {
    if (!body_.empty() && !has_content_type_) {
      AppendField(head_, "Content-Type", DetectContentType(body_));
    }
    if (!body_.empty() || !head_request_) {
      AppendContentLength(head_, body_.size());
    } else if (has_content_length_) {
      // A HEAD handler may announce the length of the body it would send.
      AppendField(head_, "Content-Length", handler_content_length_);
    }
  }
  if (framing.close) {
    AppendField(head_, "Connection", "close");
  } else if (framing.keep_alive_header) {
    AppendField(head_, "Connection", "keep-alive");
  }
  head_.append("\r\n");
  const bool send_body = body_allowed && !head_request_;
  return {boost::asio::buffer(head_),
          send_body ? boost::asio::buffer(body_) : boost::asio::const_buffer()};
}

void BufferedResponse::ShrinkIfLarge() {
  // Swapping with a new empty string releases the large allocation; clear() alone would keep the
  // capacity.
  if (head_.capacity() > kShrinkAbove) std::string().swap(head_);
  if (body_.capacity() > kShrinkAbove) std::string().swap(body_);
}

}  // namespace detail
}  // namespace http
