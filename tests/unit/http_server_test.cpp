// The HTTP server over real loopback sockets: an in-process server on 127.0.0.1 with small
// test handlers, spoken to with raw bytes.
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/server.hpp"
#include "http/sniff.hpp"
#include "support/http_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::HttpClient;
using testsupport::HttpResponse;

// Suspends the calling coroutine for d on the executor it runs on. redirect_error stores any wait
// error in ec instead of throwing it, so the caller resumes either way and goes on to its write.
http::Task<void> Sleep(std::chrono::milliseconds d) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, d);
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await timer.async_wait(token);
}

// Holds what ReadBody collected: the bytes read so far and the error that stopped reading. err
// stays empty when the body ended normally.
struct BodyRead {
  std::string data;
  core::Error err;
};

// Reads the whole request body through r.body in 4096-byte pieces and returns it with any error.
// When a Read fails, the bytes gathered before it stay in data, so a caller sees both. A 300 KiB
// body takes at least 75 reads of this buffer.
http::Task<BodyRead> ReadBody(http::Request& r) {
  BodyRead out;
  std::array<char, 4096> buf;
  for (;;) {
    auto n = co_await r.body->Read(buf);
    if (!n.ok()) {
      out.err = n.error();
      co_return out;
    }
    // A zero count is the end of the body, not an error, so err stays empty.
    if (*n == 0) co_return out;
    out.data.append(buf.data(), *n);
  }
}

// Answers with the request target as the body.
http::Task<void> EchoTarget(http::ResponseWriter& w, http::Request& r) {
  // Writes the target exactly as parsed, so each test can tell which request an answer belongs to.
  // This matters on pipelined and keep-alive connections.
  w.Write(r.target);
  co_return;
}

// Answers with the request body, or 400 and the read error's text.
http::Task<void> EchoBody(http::ResponseWriter& w, http::Request& r) {
  const BodyRead body = co_await ReadBody(r);
  // A failed read becomes a 400 whose body is the error's text. The truncation and read-timeout
  // tests rely on this to see "unexpected EOF" and a text ending in "i/o timeout".
  if (body.err) {
    w.WriteHeader(400);
    w.Write(body.err.Text());
    co_return;
  }
  w.Write(body.data);
}

std::string Get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, which Port() then reports. Serve is spawned onto ioc_
  // and two threads run the context, so handlers on different connections can run at once and a
  // sleeping handler does not stall the rest.
  void Start(http::Handler handler, http::ServerOptions options = {}) {
    server_ = std::make_unique<http::Server>(ioc_.get_executor(), std::move(handler), options);
    const core::Error err = server_->Listen("127.0.0.1:0");
    ASSERT_FALSE(err) << err.Text();
    // The completion handler discards Serve's exception and result. Serving only stops when
    // TearDown stops ioc_.
    asio::co_spawn(ioc_, server_->Serve(), [](std::exception_ptr, core::Error) {});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  void TearDown() override {
    // stop makes run return in both threads without waiting for open connections or running
    // handlers. The joins must happen here, because destroying a std::thread that is still
    // joinable calls std::terminate.
    ioc_.stop();
    for (auto& t : threads_) t.join();
  }

  std::uint16_t port() const { return server_->Port(); }

  HttpClient Connect() {
    HttpClient client(port());
    // A failed connection is reported but not fatal here. The caller's next Send then fails its
    // own ASSERT.
    EXPECT_TRUE(client.ok()) << client.error();
    return client;
  }

  // Sends `request` on a new connection and reads one response.
  HttpResponse Fetch(std::string_view request) {
    // On failure, value_or returns an empty response, so the caller's expectations fail cleanly
    // instead of dereferencing an empty optional.
    auto res = testsupport::RoundTrip(port(), request);
    EXPECT_TRUE(res.has_value()) << "no response to: " << request;
    return res.value_or(HttpResponse{});
  }

  asio::io_context ioc_;
  std::unique_ptr<http::Server> server_;
  std::vector<std::thread> threads_;
};

// All three requests go out in a single send, so the server must parse several heads from one read
// and answer them strictly in order. HTTP/1.1 is persistent by default, so no Connection header is
// expected.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrderOnOneConnection) {
  Start(EchoTarget);
  HttpClient client = Connect();
  ASSERT_TRUE(client.Send(Get("/one") + Get("/two") + Get("/three")));
  for (std::string_view want : {"/one", "/two", "/three"}) {
    auto res = client.ReadResponse();
    ASSERT_TRUE(res) << client.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, want);
    EXPECT_FALSE(res->Has("Connection"));
  }
  // Still open for a later request.
  ASSERT_TRUE(client.Send(Get("/four")));
  auto res = client.ReadResponse();
  ASSERT_TRUE(res) << client.error();
  EXPECT_EQ(res->body, "/four");
}

// The client half-closes right after sending two requests. The /slow handler is still sleeping
// when the end of the stream arrives, yet both answers must still be written in order before the
// server closes with nothing more.
TEST_F(ServerTest, ClientThatStopsSendingStillGetsEveryAnswer) {
  Start([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    if (r.target == "/slow") co_await Sleep(100ms);  // the end of the stream arrives meanwhile
    w.Write(r.target);
  });
  HttpClient client = Connect();
  ASSERT_TRUE(client.Send(Get("/slow") + Get("/next")));
  // Ends the stream in the client-to-server direction only; the client can still read.
  client.ShutdownWrite();
  for (std::string_view want : {"/slow", "/next"}) {
    auto res = client.ReadResponse();
    ASSERT_TRUE(res) << client.error();
    EXPECT_EQ(res->body, want);
  }
  // Collects whatever arrives before the close. An empty result means no extra or error response
  // followed.
  auto rest = client.ReadUntilClose();
  ASSERT_TRUE(rest) << client.error();
  EXPECT_EQ(*rest, "");
}

TEST_F(ServerTest, KeepAliveRulesOfHttp10And11) {
  Start(EchoTarget);
  struct Case {
    std::string request;
    std::string_view connection;  // the answer's Connection header
    bool stays_open;
  };
  const Case cases[] = {
      {"GET /a HTTP/1.0\r\n\r\n", "close", false},
      {"GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
      {Get("/a"), "", true},
      {Get("/a", "Connection: close\r\n"), "close", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    HttpClient client = Connect();
    ASSERT_TRUE(client.Send(c.request));
    auto res = client.ReadResponse();
    ASSERT_TRUE(res) << client.error();
    EXPECT_EQ(res->body, "/a");
    EXPECT_EQ(res->Header("Connection"), c.connection);
    // A persistent connection must answer a second request on the same socket.
    if (c.stays_open) {
      ASSERT_TRUE(client.Send(Get("/b")));
      auto next = client.ReadResponse();
      ASSERT_TRUE(next) << client.error();
      EXPECT_EQ(next->body, "/b");
    } else {
      // A closing connection must end right after the answer, with nothing following it.
      auto rest = client.ReadUntilClose();
      ASSERT_TRUE(rest) << client.error();
      EXPECT_EQ(*rest, "");
    }
  }
}

TEST_F(ServerTest, RequestFieldsAreDeliveredAsSent) {
  // The handler runs on a server thread, so it hands a copy of the request back through a promise.
  // The test then waits at most five seconds for it.
  std::promise<http::Request> seen;
  Start([&seen](http::ResponseWriter&, http::Request& r) -> http::Task<void> {
    seen.set_value(r);
    co_return;
  });
  // The lowercase method, the percent-encoded target and HTTP/1.0 are all passed through as sent.
  // The Host field of this HTTP/1.0 request still fills r.host.
  Fetch(
      "get /a%2Fb?x=1 HTTP/1.0\r\nHost: example.com:8080\r\nX-One: 1\r\nx-one: 2\r\n"
      "Other:  spaced  \r\n\r\n");
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  const http::Request r = future.get();
  EXPECT_EQ(r.method, "get");
  EXPECT_EQ(r.target, "/a%2Fb?x=1");
  EXPECT_EQ(r.proto, "HTTP/1.0");
  EXPECT_EQ(r.host, "example.com:8080");
  EXPECT_TRUE(r.remote_addr.starts_with("127.0.0.1:")) << r.remote_addr;
  // Fields keep their order and spelling. "X-One" and "x-one" stay as two entries, and the value "
  // spaced  " arrives trimmed to "spaced".
  const std::vector<http::Header::Field> want = {
      {"Host", "example.com:8080"}, {"X-One", "1"}, {"x-one", "2"}, {"Other", "spaced"}};
  EXPECT_EQ(r.header.Fields(), want);
}

// Covers a Content-Length body, a chunked body with a chunk extension and a trailer, an empty
// chunked body, and a zero Content-Length. Each must come back whole through EchoBody.
TEST_F(ServerTest, BodiesByLengthAndChunked) {
  Start(EchoBody);
  struct Case {
    std::string request;
    std::string want;
  };
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\nhello world", "hello world"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n",
       "hello world"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", ""},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    HttpClient client = Connect();
    // Split in two sends so that the body straddles reads.
    const std::size_t half = c.request.size() - 3;
    ASSERT_TRUE(client.Send(c.request.substr(0, half)));
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(client.Send(c.request.substr(half)));
    auto res = client.ReadResponse();
    ASSERT_TRUE(res) << client.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.want);
  }
}

TEST_F(ServerTest, LargeBodyArrivesWhole) {
  Start(EchoBody);
  // 300 * 1024 is 307200 bytes, far more than one read, so both sides must assemble the body from
  // many reads.
  const std::string body(300 * 1024, 'x');
  auto res = Fetch("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body);
  EXPECT_EQ(res.body.size(), body.size());
  EXPECT_EQ(res.body, body);
}

// With Expect: 100-continue, the client sends only the head. The server sends "100 Continue" with
// no fields once the handler starts reading, and only then is the body sent. The final answer
// keeps the connection open.
TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  Start(EchoBody);
  HttpClient client = Connect();
  ASSERT_TRUE(client.Send(
      "POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = client.ReadResponse();
  ASSERT_TRUE(interim) << client.error();
  EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
  EXPECT_TRUE(interim->headers.empty());
  ASSERT_TRUE(client.Send("hello"));
  auto res = client.ReadResponse();
  ASSERT_TRUE(res) << client.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello");
  EXPECT_FALSE(res->Has("Connection"));
}

// EchoTarget never reads the body, so no interim answer is sent and the five announced bytes never
// arrive. The server answers at once with Connection: close and closes, rather than wait for that
// body.
TEST_F(ServerTest, ExpectContinueUnreadClosesTheConnection) {
  Start(EchoTarget);
  HttpClient client = Connect();
  ASSERT_TRUE(client.Send(
      "POST /x HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto res = client.ReadResponse();
  ASSERT_TRUE(res) << client.error();
  EXPECT_EQ(res->status, 200);  // no interim answer before it
  EXPECT_EQ(res->Header("Connection"), "close");
  auto rest = client.ReadUntilClose();
  ASSERT_TRUE(rest) << client.error();
  EXPECT_EQ(*rest, "");
}

// The server skips the ten unread body bytes. The pipelined /b head right after them is then
// parsed as the next request, and the connection stays open.
TEST_F(ServerTest, UnreadBodyIsDrainedOrTheConnectionClosed) {
  Start(EchoTarget);
  {
    HttpClient client = Connect();
    ASSERT_TRUE(client.Send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789" +
                            Get("/b")));
    auto first = client.ReadResponse();
    auto second = client.ReadResponse();
    ASSERT_TRUE(first && second) << client.error();
    EXPECT_EQ(first->body, "/a");
    EXPECT_FALSE(first->Has("Connection"));
    EXPECT_EQ(second->body, "/b");
  }
  {
    // A 400 KiB body that the handler never reads is not read through by the server. Instead, the
    // answer comes with Connection: close.
    HttpClient client = Connect();
    const std::string body(400 * 1024, 'x');
    ASSERT_TRUE(client.Send("POST /big HTTP/1.1\r\nHost: t\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    auto res = client.ReadResponse();
    ASSERT_TRUE(res) << client.error();
    EXPECT_EQ(res->body, "/big");
    EXPECT_EQ(res->Header("Connection"), "close");
  }
}

TEST_F(ServerTest, HeaderSizeLimit) {
  Start(EchoTarget);
  {
    // 2 << 20 gives a 2 MiB field value, well past the header limit. Send's result is not checked
    // because the server may close before reading all of it.
    const std::string big(2 << 20, 'a');
    HttpClient client = Connect();
    client.Send(Get("/", "X-Big: " + big + "\r\n"));  // the server may stop reading midway
    auto res = client.ReadResponse();
    ASSERT_TRUE(res) << client.error();
    // The server answers the limit itself: a 431 with a plain-text body naming the status,
    // followed by a close.
    EXPECT_EQ(res->status_line, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->Header("Connection"), "close");
    EXPECT_EQ(res->body, "431 Request Header Fields Too Large");
    // Only the close is checked here; bytes after the answer are not.
    EXPECT_TRUE(client.ReadUntilClose()) << client.error();
  }
  {
    std::string fields;
    // Forty fields of about 113 bytes each, roughly 4.5 KB in total, must stay under the limit.
    for (int i = 0; i < 40; ++i)
      fields += "X-Field-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
    auto res = Fetch(Get("/fits", fields));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "/fits");
  }
}

TEST_F(ServerTest, MalformedRequestsGetTheServersOwnAnswer) {
  // Counts handler calls. Every case here must be rejected by the server before any handler runs.
  std::atomic<int> handled{0};
  Start([&handled](http::ResponseWriter&, http::Request&) -> http::Task<void> {
    ++handled;
    co_return;
  });
  struct Case {
    std::string request;
    int status;
    std::string_view body_prefix;
  };
  // Covers a one-word request line, a field without a colon, HTTP/1.1 without Host, two Host
  // fields, and Transfer-Encoding with Content-Length in either order. It also covers two
  // Content-Length values, a line with no version, non-chunked encodings and versions 2.0 and 0.9.
  // gzip alongside Content-Length is a 400, while gzip alone is a 501. The 0.9 case has no Host
  // yet gets 505, so the version is checked before Host.
  const Case cases[] = {
      {"garbage\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: t\r\nBad Field\r\n\r\n", 400, "400 Bad Request"},
      {"GET / HTTP/1.1\r\n\r\n", 400, "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc",
       400, "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc",
       400, "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 400,
       "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400,
       "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501,
       "Unsupported transfer encoding"},
      {"POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501,
       "Unsupported transfer encoding"},
      {"GET / HTTP/2.0\r\nHost: t\r\n\r\n", 505, "505 HTTP Version Not Supported"},
      {"GET / HTTP/0.9\r\n\r\n", 505, "505 HTTP Version Not Supported"},
      {"GET /\r\n\r\n", 400, "400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    HttpClient client = Connect();
    ASSERT_TRUE(client.Send(c.request));
    auto res = client.ReadResponse();
    ASSERT_TRUE(res) << client.error();
    EXPECT_EQ(res->status, c.status);
    // starts_with lets the server add detail after the status text, as it does in the missing-Host
    // case.
    EXPECT_TRUE(res->body.starts_with(c.body_prefix)) << res->body;
    EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->Header("Connection"), "close");
    EXPECT_TRUE(res->Has("Date"));
    // Every rejected request ends its connection.
    EXPECT_TRUE(client.ReadUntilClose()) << client.error();
  }
  EXPECT_EQ(handled.load(), 0);
}

// "OPTIONS *" concerns the server itself, so the server answers it with an empty 200 and the
// handler never sees it. "OPTIONS /x" is an ordinary request and gets the handler's 405.
TEST_F(ServerTest, OptionsStarIsAnsweredByTheServer) {
  std::atomic<int> handled{0};
  Start([&handled](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    ++handled;
    w.WriteHeader(405);
    co_return;
  });
  HttpClient client = Connect();
  ASSERT_TRUE(client.Send("OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto res = client.ReadResponse();
  ASSERT_TRUE(res) << client.error();
  EXPECT_EQ(res->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(res->Header("Content-Length"), "0");
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(handled.load(), 0);
  ASSERT_TRUE(client.Send("OPTIONS /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto routed = client.ReadResponse();
  ASSERT_TRUE(routed) << client.error();
  EXPECT_EQ(routed->status, 405);
  EXPECT_EQ(handled.load(), 1);
}

// Checks the head the server builds around what each handler wrote. If no Content-Type is set, one
// is chosen from the first bytes written, leading spaces included, as for "/html". Content-Length
// is the total written, 17 for "Server is running". A 204 gets neither a length nor a body, and a
// write to it fails with ErrBodyNotAllowed. Fields set after WriteHeader are not sent.
TEST_F(ServerTest, ResponseFraming) {
  Start([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    if (r.target == "/empty") co_return;
    if (r.target == "/text") w.Write("Server is running");
    if (r.target == "/html") w.Write("  <html><body>hi</body></html>");
    if (r.target == "/binary") w.Write(std::string_view("\x00\x01\x02", 3));
    if (r.target == "/typed") {
      w.header().Set("Content-Type", "application/json");
      w.Write("{}");
    }
    if (r.target == "/created") {
      w.WriteHeader(201);
      w.Write("made");
    }
    if (r.target == "/nocontent") {
      w.WriteHeader(204);
      const http::WriteResult wr = w.Write("dropped");
      EXPECT_EQ(wr.err, http::ErrBodyNotAllowed);
    }
    if (r.target == "/late-header") {
      w.WriteHeader(202);
      w.header().Set("X-Late", "1");  // after the status: not sent
    }
    co_return;
  });
  struct Case {
    std::string target;
    std::string status_line;
    std::string_view content_type;
    std::string_view content_length;  // "-" for none
    std::string body;
  };
  const Case cases[] = {
      {"/empty", "HTTP/1.1 200 OK", "", "0", ""},
      {"/text", "HTTP/1.1 200 OK", "text/plain; charset=utf-8", "17", "Server is running"},
      {"/html", "HTTP/1.1 200 OK", "text/html; charset=utf-8", "30",
       "  <html><body>hi</body></html>"},
      {"/binary", "HTTP/1.1 200 OK", "application/octet-stream", "3", std::string("\0\1\2", 3)},
      {"/typed", "HTTP/1.1 200 OK", "application/json", "2", "{}"},
      {"/created", "HTTP/1.1 201 Created", "text/plain; charset=utf-8", "4", "made"},
      {"/nocontent", "HTTP/1.1 204 No Content", "", "-", ""},
      {"/late-header", "HTTP/1.1 202 Accepted", "", "0", ""},
  };
  // All cases share one connection, so a wrong Content-Length would corrupt how the next answer is
  // read.
  HttpClient client = Connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(client.Send(Get(c.target)));
    auto res = client.ReadResponse();
    ASSERT_TRUE(res) << client.error();
    EXPECT_EQ(res->status_line, c.status_line);
    EXPECT_EQ(res->Header("Content-Type"), c.content_type);
    if (c.content_length == "-") {
      EXPECT_FALSE(res->Has("Content-Length"));
    } else {
      EXPECT_EQ(res->Header("Content-Length"), c.content_length);
    }
    EXPECT_EQ(res->body, c.body);
    // Expects a Date field in the fixed 29-character form ending in " GMT".
    EXPECT_EQ(res->Header("Date").size(), 29u) << res->Header("Date");
    EXPECT_TRUE(res->Header("Date").ends_with(" GMT"));
    EXPECT_FALSE(res->Has("X-Late"));
  }
}

// For HEAD, Content-Length is the size of what the handler wrote, four bytes for "/abc", but the
// body itself is not sent. head_request tells the client not to wait for it.
TEST_F(ServerTest, HeadSendsTheHeaderOnly) {
  Start(EchoTarget);
  HttpClient client = Connect();
  ASSERT_TRUE(client.Send("HEAD /abc HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto res = client.ReadResponse(HttpClient::kTimeout, /*head_request=*/true);
  ASSERT_TRUE(res) << client.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->Header("Content-Length"), "4");
  EXPECT_EQ(res->Header("Content-Type"), "text/plain; charset=utf-8");
  // Had the body been sent, it would be read as the start of this answer.
  ASSERT_TRUE(client.Send(Get("/next")));
  auto next = client.ReadResponse();
  ASSERT_TRUE(next) << client.error();
  EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(next->body, "/next");
}

// WriteHeader(103) sends an interim answer carrying the fields set at that moment, so Link goes
// out with it. Deleting Link afterwards keeps it off the final 200.
TEST_F(ServerTest, InterimAnswersPrecedeTheFinalOne) {
  Start([](http::ResponseWriter& w, http::Request&) -> http::Task<void> {
    w.header().Set("Link", "</style.css>; rel=preload");
    w.WriteHeader(103);
    w.header().Del("Link");
    w.Write("done");
    co_return;
  });
  HttpClient client = Connect();
  ASSERT_TRUE(client.Send(Get("/")));
  auto hints = client.ReadResponse();
  ASSERT_TRUE(hints) << client.error();
  EXPECT_EQ(hints->status_line, "HTTP/1.1 103 Early Hints");
  EXPECT_EQ(hints->Header("Link"), "</style.css>; rel=preload");
  auto res = client.ReadResponse();
  ASSERT_TRUE(res) << client.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "done");
  EXPECT_FALSE(res->Has("Link"));
}

// With a 300 ms read timeout, a connection that sends nothing, or only part of a head, is closed
// without an answer. The client waits up to five seconds for that close.
TEST_F(ServerTest, ReadTimeoutClosesWithoutAnswer) {
  http::ServerOptions options;
  options.read_timeout = 300ms;
  Start(EchoTarget, options);
  for (std::string_view sent : {"", "GET / HTTP/1.1\r\nHost: t\r\n"}) {
    SCOPED_TRACE(sent);
    HttpClient client = Connect();
    if (!sent.empty()) {
      ASSERT_TRUE(client.Send(sent));
    }
    auto rest = client.ReadUntilClose(5s);
    ASSERT_TRUE(rest) << client.error();
    EXPECT_EQ(*rest, "");
  }
}

// Only three of ten announced body bytes arrive. After 300 ms the handler's Read fails, so
// EchoBody answers 400 with the timeout text and the server closes.
TEST_F(ServerTest, BodyReadFailsAtTheReadTimeout) {
  http::ServerOptions options;
  options.read_timeout = 300ms;
  Start(EchoBody, options);
  HttpClient client = Connect();
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  auto res = client.ReadResponse();
  ASSERT_TRUE(res) << client.error();
  EXPECT_EQ(res->status, 400);
  EXPECT_TRUE(res->body.ends_with("i/o timeout")) << res->body;
  EXPECT_EQ(res->Header("Connection"), "close");
}

// The client ends its stream after three of ten body bytes. The body read therefore fails at once
// with "unexpected EOF" instead of waiting.
TEST_F(ServerTest, TruncatedBodyFailsForTheHandler) {
  Start(EchoBody);
  HttpClient client = Connect();
  ASSERT_TRUE(client.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  client.ShutdownWrite();
  auto res = client.ReadResponse();
  ASSERT_TRUE(res) << client.error();
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "unexpected EOF");
}

// After one full exchange the client stays silent. The 300 ms idle timeout then closes the
// connection without sending any bytes.
TEST_F(ServerTest, IdleTimeoutClosesAPersistentConnection) {
  http::ServerOptions options;
  options.idle_timeout = 300ms;
  Start(EchoTarget, options);
  HttpClient client = Connect();
  ASSERT_TRUE(client.Send(Get("/a")));
  auto res = client.ReadResponse();
  ASSERT_TRUE(res) << client.error();
  auto rest = client.ReadUntilClose(5s);
  ASSERT_TRUE(rest) << client.error();
  EXPECT_EQ(*rest, "");
}

// /slow sleeps 600 ms, past the 200 ms write timeout, so nothing is delivered and its connection
// is closed. The handler writes "late" for every target; /fast finishes in time, so that text
// arrives.
TEST_F(ServerTest, HandlerPastTheWriteTimeoutDeliversNothing) {
  http::ServerOptions options;
  options.write_timeout = 200ms;
  Start(
      [](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
        if (r.target == "/slow") co_await Sleep(600ms);
        w.Write("late");
      },
      options);
  HttpClient client = Connect();
  ASSERT_TRUE(client.Send(Get("/slow")));
  auto rest = client.ReadUntilClose(5s);
  ASSERT_TRUE(rest) << client.error();
  EXPECT_EQ(*rest, "");
  // Quick handlers are unaffected.
  auto res = Fetch(Get("/fast"));
  EXPECT_EQ(res.body, "late");
}

TEST_F(ServerTest, PeerCloseCancelsTheRequestContext) {
  std::promise<std::string> ended;
  // The handler waits up to five seconds unless the request context ends first. The client closes
  // after 100 ms, which must end the context with "context canceled".
  Start([&ended](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, 5s);
    // The context ends on this connection's strand, the one this handler runs on.
    auto registration = r.ctx.OnDone([&timer](const core::Error&) { timer.cancel(); });
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await timer.async_wait(token);
    // Err is read after the wait. It is set if the context ended and empty if the five seconds ran
    // out.
    ended.set_value(r.ctx.Err() ? r.ctx.Err().Text() : "still alive");
    w.Write("too late");
  });
  {
    HttpClient client = Connect();
    ASSERT_TRUE(client.Send(Get("/")));
    // Gives the server time to read the request and start the handler before the client's
    // destructor closes the socket at the end of this block.
    std::this_thread::sleep_for(100ms);
  }
  auto future = ended.get_future();
  ASSERT_EQ(future.wait_for(4s), std::future_status::ready);
  EXPECT_EQ(future.get(), "context canceled");
}

// The context is live while the handler runs and has ended once the response is complete. The copy
// handed out shares it, so the test can see the end.
TEST_F(ServerTest, ContextEndsWhenTheResponseIsDone) {
  std::promise<http::Request> seen;
  Start([&seen](http::ResponseWriter&, http::Request& r) -> http::Task<void> {
    EXPECT_FALSE(r.ctx.Done());
    seen.set_value(r);  // a copy shares the context
    co_return;
  });
  Fetch(Get("/"));
  auto future = seen.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(future.get().ctx.Done());
}

// A write made before an abort or exception is never delivered; the connection is dropped with no
// bytes. The server keeps serving, and a normal request gets "partial" as its whole body.
TEST_F(ServerTest, AbortAndExceptionsDropTheConnection) {
  Start([](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    w.Write("partial");
    if (r.target == "/abort") throw http::AbortHandler();
    if (r.target == "/throw") throw std::runtime_error("boom");
    co_return;
  });
  for (std::string_view target : {"/abort", "/throw"}) {
    SCOPED_TRACE(target);
    HttpClient client = Connect();
    ASSERT_TRUE(client.Send(Get(target)));
    auto rest = client.ReadUntilClose();
    ASSERT_TRUE(rest) << client.error();
    EXPECT_EQ(*rest, "");
  }
  // The server goes on serving.
  auto res = Fetch(Get("/fine"));
  EXPECT_EQ(res.body, "partial");
}

// JSON and plain sentences both count as text. HTML is recognised by a known tag or a comment
// after optional whitespace, in any letter case, but "<bold>" is not such a tag. A UTF-8 mark,
// accented text and an escape byte stay text. A NUL near the start makes the data binary, but a
// NUL at offset 600 goes unseen, so only a leading part is examined.
TEST(DetectContentType, Signatures) {
  struct Case {
    std::string data;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Server is running, and ready to accept connections", "text/plain; charset=utf-8"},
      {"{\"env\":\"development\"}\n", "text/plain; charset=utf-8"},
      {"404 page not found\n", "text/plain; charset=utf-8"},
      {"\n\t <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p>para</p>", "text/html; charset=utf-8"},
      {"<b>bold</b>", "text/html; charset=utf-8"},
      {"<bold>", "text/plain; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"GIF89a...", "image/gif"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {std::string("a\0b", 3), "application/octet-stream"},
      {"caf\xC3\xA9\x1b[0m", "text/plain; charset=utf-8"},
      {std::string(600, 'a') + std::string(1, '\0'), "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(http::DetectContentType(c.data), c.want) << c.data;
  }
}

}  // namespace
