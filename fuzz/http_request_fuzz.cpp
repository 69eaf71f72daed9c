// Raw bytes from a client, served by the real connection loop (ServeConnection) over an
// in-memory socket pair: the client side writes the input, shuts down its sending half and
// reads until the server closes. Whatever arrives must be a sequence of well-formed HTTP/1.1
// responses (possibly none: a plain close), each complete, nothing after one that announced
// "Connection: close"; the connection must end without waiting for a timeout.
//
// The connection loop is the seam because the code that decides the answers (blank lines
// before a request, the parser's rejections turned into 400/417/431/501/505, body framing,
// draining, keep-alive and pipelining) lives in it, next to the parser; the socket pair keeps
// the whole exchange in memory, with no listener and no port.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "check.hpp"
#include "http/http.hpp"
#include "http/server.hpp"
#include "http/server_conn.hpp"

namespace {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Small limits so that short inputs reach the header limit and the timeouts stay far below
// libFuzzer's own.
constexpr std::size_t kMaxHeaderBytes = 2048;
constexpr auto kTimeout = std::chrono::seconds(2);
constexpr auto kRunLimit = std::chrono::seconds(10);
constexpr std::size_t kMaxBodyRead = 64 * 1024;
constexpr std::size_t kMaxAnswer = 8 * 1024 * 1024;

// A handler with a little of everything the real ones do: it reads the body (except for GET
// and HEAD, whose unread body the server drains), sets fields, may send an interim answer or
// a status without a body, and may ask for the connection to be closed. The target picks.
http::Task<void> Handle(http::ResponseWriter& w, http::Request& r) {
  std::string summary = r.method + " " + r.target + " host=" + r.host;
  if (r.method != "GET" && r.method != "HEAD") {
    std::size_t total = 0;
    char buf[4096];
    while (total < kMaxBodyRead) {
      auto n = co_await r.body->Read(std::span<char>(buf, sizeof buf));
      if (!n.ok()) {
        summary += " body error: " + n.error().Text();
        break;
      }
      if (n.value() == 0) break;
      total += n.value();
    }
    summary += " body=" + std::to_string(total);
  }
  // The checker cannot tell a HEAD answer's missing body from a short one without this mark.
  if (r.method == "HEAD") w.header().Set("X-Head", "1");
  if (const std::string_view echo = r.header.Get("X-Echo"); !echo.empty()) {
    w.header().Set("X-Echo", echo);
  }
  if (r.target == "/close") w.header().Set("Connection", "close");
  if (r.target == "/continue") w.WriteHeader(100);
  int status = 200;
  if (r.target == "/204") status = 204;
  if (r.target == "/304") status = 304;
  w.WriteHeader(status);
  (void)w.Write(summary);  // refused for 204 and 304: nothing to check
}

http::Task<void> WriteInput(asio::local::stream_protocol::socket& client, std::string_view input,
                            bool& done) {
  ErrorCode ec;
  co_await asio::async_write(client, asio::buffer(input.data(), input.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  client.shutdown(asio::socket_base::shutdown_send, ec);
  done = true;
}

http::Task<void> ReadAnswer(asio::local::stream_protocol::socket& client, std::string& answer,
                            bool& done) {
  char buf[16 * 1024];
  for (;;) {
    ErrorCode ec;
    const std::size_t n = co_await client.async_read_some(
        asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    answer.append(buf, n);
    if (ec) break;
    fuzz::Check(answer.size() <= kMaxAnswer, "the server answers without end");
  }
  done = true;
}

// The client's view of the exchange: every byte the server sent before closing.
std::string Exchange(std::string_view input) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    fuzz::Fail("socketpair failed", std::strerror(errno));
  }
  asio::io_context ioc(1);
  // The server only needs a stream socket: it never looks at the address family.
  asio::ip::tcp::socket server(ioc);
  server.assign(asio::ip::tcp::v4(), fds[0]);
  asio::local::stream_protocol::socket client(ioc);
  client.assign(asio::local::stream_protocol(), fds[1]);

  http::ServerOptions options;
  options.read_timeout = kTimeout;
  options.write_timeout = kTimeout;
  options.idle_timeout = kTimeout;
  options.max_header_bytes = kMaxHeaderBytes;
  auto shared = std::make_shared<const http::detail::ServerShared>(
      http::detail::ServerShared{Handle, options});

  std::string answer;
  bool written = false;
  bool read = false;
  asio::co_spawn(ioc, http::detail::ServeConnection(std::move(server), shared), asio::detached);
  asio::co_spawn(ioc, WriteInput(client, input, written), asio::detached);
  asio::co_spawn(ioc, ReadAnswer(client, answer, read), asio::detached);

  const auto start = Clock::now();
  ioc.run_for(kRunLimit);
  fuzz::Check(written && read && ioc.stopped(), "the connection did not end");
  fuzz::Check(Clock::now() - start < kTimeout,
              "the connection waited for a timeout though the client had sent everything");
  return answer;
}

bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > ' ' && u < 0x7f && std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
}

// Takes one line ending in CRLF off the front of `rest`; nullopt when there is none.
std::optional<std::string_view> TakeLine(std::string_view& rest) {
  const std::size_t crlf = rest.find("\r\n");
  if (crlf == std::string_view::npos) return std::nullopt;
  const std::string_view line = rest.substr(0, crlf);
  rest.remove_prefix(crlf + 2);
  return line;
}

bool IsDigits(std::string_view s) {
  return !s.empty() && s.size() <= 18 &&
         s.find_first_not_of("0123456789") == std::string_view::npos;
}

// One response off the front of `rest`. Returns whether it closed the connection.
bool CheckResponse(std::string_view& rest, std::string_view all) {
  const auto status_line = TakeLine(rest);
  fuzz::Check(status_line.has_value(), "a response without a complete status line", all);
  const std::string_view line = *status_line;
  fuzz::Check(line.size() >= 13 && line.starts_with("HTTP/1.1 ") && IsDigits(line.substr(9, 3)) &&
                  line[12] == ' ' && line.find('\n') == std::string_view::npos,
              "a malformed status line", line);
  const int status = std::stoi(std::string(line.substr(9, 3)));

  int content_lengths = 0;
  std::size_t length = 0;
  bool close = false;
  bool head = false;
  for (;;) {
    const auto field = TakeLine(rest);
    fuzz::Check(field.has_value(), "a response header without its end", all);
    if (field->empty()) break;
    const std::size_t colon = field->find(':');
    fuzz::Check(colon != std::string_view::npos && colon > 0, "a field without a name", *field);
    const std::string_view name = field->substr(0, colon);
    for (char c : name) fuzz::Check(IsTokenChar(c), "a field name with a bad byte", *field);
    std::string_view value = field->substr(colon + 1);
    fuzz::Check(value.find_first_of("\r\n") == std::string_view::npos,
                "a field value with a line break", *field);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (http::EqualFold(name, "Content-Length")) {
      ++content_lengths;
      fuzz::Check(IsDigits(value), "a bad Content-Length", *field);
      length = std::stoull(std::string(value));
    } else if (http::EqualFold(name, "Connection")) {
      close = close || http::EqualFold(value, "close");
    } else if (http::EqualFold(name, "X-Head")) {
      head = true;
    } else if (http::EqualFold(name, "Transfer-Encoding")) {
      fuzz::Fail("a response with Transfer-Encoding", *field);
    }
  }

  const bool interim = status >= 100 && status <= 199;
  const bool bodiless = interim || status == 204 || status == 304;
  if (bodiless) {
    fuzz::Check(content_lengths == 0, "a body length on a status without a body", line);
  } else if (!head) {
    fuzz::Check(content_lengths == 1, "a final response without exactly one Content-Length", line);
    fuzz::Check(rest.size() >= length, "a response body cut short", all);
    rest.remove_prefix(length);
  }
  if (interim) fuzz::Check(!close, "an interim response closing the connection", line);
  return close;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string answer = Exchange(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string_view rest = answer;
  while (!rest.empty()) {
    if (CheckResponse(rest, answer)) {
      fuzz::Check(rest.empty(), "bytes after a response that closed the connection", answer);
    }
  }
  return 0;
}
