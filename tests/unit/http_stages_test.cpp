/*
 * Tests the stages that wrap request handlers, each applied as stage()(inner): a status-keeping
 * writer, a request log, panic recovery with its report format, request identifiers, client
 * address rewriting and a deadline. The last test registers all five stages on a router. Each test
 * turns a plain function into a handler with Sync and runs it once on its own io_context through
 * ServeOnce. It then checks what a FakeWriter recorded, the request, and the captured log file or
 * standard error. Where the log stage is combined with recovery or address rewriting, it wraps
 * them, so it logs the status recovery wrote and the peer the server saw.
 */
#include "http/stages.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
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

#include "core/context.hpp"
#include "http/panic.hpp"
#include "http/router.hpp"

namespace {

using namespace std::chrono_literals;

// Records what reached the server: every status call, the body, and how many bytes it takes.
class FakeWriter : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  // Every call is recorded in statuses, but only the first final status is kept. A 1xx other than
  // 101 is interim, so 103 appears only in statuses, while 101 counts as final.
  void WriteHeader(int status) override {
    statuses.push_back(status);
    bool interim = status >= 100 && status <= 199 && status != 101;
    if (!interim && status_ == 0) status_ = status;
  }
  http::WriteResult Write(std::string_view data) override {
    // A write made before any final status first sends 200.
    if (status_ == 0) WriteHeader(200);
    // room caps the total accepted. With room 4, writing "abcdef" takes 4 bytes and reports a
    // short write, and a later "gh" takes none.
    std::size_t n = std::min(data.size(), room);
    body.append(data.substr(0, n));
    room -= n;
    http::WriteResult result{n, {}};
    if (n < data.size()) result.err = core::Errorf("short write");
    return result;
  }
  int Status() const { return status_; }

  http::Header header_;
  std::vector<int> statuses;
  std::string body;
  // Bytes still accepted; unlimited by default.
  std::size_t room = std::numeric_limits<std::size_t>::max();

 private:
  int status_ = 0;
};

// Fixed host and peer that the expected lines of the log tests are matched against.
http::Request MakeRequest(std::string method = "GET", std::string target = "/v1/health") {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.proto = "HTTP/1.1";
  r.host = "127.0.0.1:8081";
  r.remote_addr = "127.0.0.1:40000";
  return r;
}

// Serves one request on an io_context of its own; rethrows what escapes the handler.
void ServeOnce(const http::Handler& h, http::ResponseWriter& w, http::Request& r) {
  // A fresh io_context per call lets several threads serve requests at once, as the request-id
  // test does.
  boost::asio::io_context io;
  std::exception_ptr failure;
  // The coroutine is the only work, so run returns once the handler finishes. An escaping
  // exception is caught by the completion and rethrown on the caller's thread for EXPECT_THROW.
  boost::asio::co_spawn(io, h(w, r), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

using Body = std::function<void(http::ResponseWriter&, http::Request&)>;

// Turns a plain function into a handler coroutine. Anything body throws escapes through the
// coroutine to whatever spawns it.
http::Handler Sync(Body body) {
  return [body = std::move(body)](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    body(w, r);
    co_return;
  };
}

// A logger over a temporary file, and what was written to it.
class CapturedLog {
 public:
  // The logger writes to the descriptor of the temporary file, which the C library deletes when it
  // is closed.
  CapturedLog() : file_(std::tmpfile()), logger_(fileno(file_)) {}
  ~CapturedLog() { std::fclose(file_); }
  logx::Logger& logger() { return logger_; }
  // Rereads the file from the start on each call, so it returns everything logged so far.
  std::string Text() {
    std::string out;
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* file_;
  logx::Logger logger_;
};

// ---- Status-keeping writer ----------------------------------------------------------------

struct KeeperCase {
  std::string name;
  std::vector<std::string> ops;  // "H<status>" or "W<text>"
  // Total bytes the inner writer accepts.
  std::size_t room;
  std::vector<int> passed;  // statuses that reached the server
  // Status the keeper reports afterwards, or 0 when no final status was given.
  int recorded;
  // Bytes the keeper counts as written: only what the inner writer accepted.
  std::size_t bytes;
};

// Each case sends ops through a keeper over a FakeWriter. The first final status wins, and later
// ones are dropped before they reach the server. Interim 1xx statuses pass through unrecorded,
// while 101 counts as final. In "counts accepted bytes", room is 4: "abcdef" yields 4 bytes and
// "gh" none, so 4 bytes are counted, not 8.
TEST(StatusKeepingWriter, Rules) {
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  const std::vector<KeeperCase> cases = {
      {"nothing", {}, kAll, {}, 0, 0},
      {"write gives 200", {"Wabc"}, kAll, {200}, 200, 3},
      {"first status final", {"H201", "H500", "H404"}, kAll, {201}, 201, 0},
      {"status after write dropped", {"Wab", "H500", "Wcd"}, kAll, {200}, 200, 4},
      {"interim passed, not recorded", {"H100", "H103", "H204"}, kAll, {100, 103, 204}, 204, 0},
      {"interim then write", {"H103", "Wx"}, kAll, {103, 200}, 200, 1},
      {"interim after final passed", {"H200", "H100"}, kAll, {200, 100}, 200, 0},
      {"101 is final", {"H101", "H200"}, kAll, {101}, 101, 0},
      {"199 is interim", {"H199", "H500"}, kAll, {199, 500}, 500, 0},
      {"counts accepted bytes", {"Wabcdef", "Wgh"}, 4, {200}, 200, 4},
  };
  for (const KeeperCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWriter inner;
    inner.room = c.room;
    http::StatusKeepingWriter keeper(inner);
    for (const std::string& op : c.ops) {
      if (op[0] == 'H') {
        keeper.WriteHeader(std::stoi(op.substr(1)));
      } else {
        keeper.Write(op.substr(1));
      }
    }
    EXPECT_EQ(inner.statuses, c.passed);
    EXPECT_EQ(keeper.Status(), c.recorded);
    // WroteHeader holds exactly when a final status was recorded.
    EXPECT_EQ(keeper.WroteHeader(), c.recorded != 0);
    EXPECT_EQ(keeper.BytesWritten(), c.bytes);
  }
}

// The keeper has no headers of its own; header() reaches the inner writer's headers.
TEST(StatusKeepingWriter, HeadersAreTheServers) {
  FakeWriter inner;
  http::StatusKeepingWriter keeper(inner);
  keeper.header().Set("X-A", "1");
  EXPECT_EQ(inner.header().Get("X-A"), "1");
}

// ---- Request log ----------------------------------------------------------------------------

const char* const kTimestamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
// Accepts "0s", or a number with ns, µs, ms or s, with at most 3, 6 or 9 decimals for the last
// three units.
const char* const kDuration = R"((0s|\d+ns|\d+(\.\d{1,3})?µs|\d+(\.\d{1,6})?ms|\d+(\.\d{1,9})?s))";

// The line holds the timestamp; the quoted method, the absolute URL built from host and target,
// and the protocol; then "from" and the peer; the status; the byte count with B; and the elapsed
// time. The inner writer is a StatusKeepingWriter, which is how 53 written bytes become "53B".
TEST(RequestLog, LineShape) {
  CapturedLog log;
  http::Handler h = http::LogRequests(log.logger())(Sync([](auto& w, auto& r) {
    EXPECT_NE(dynamic_cast<http::StatusKeepingWriter*>(&w), nullptr);
    r.remote_addr = "203.0.113.5";  // a later stage's change does not show
    w.Write(std::string(53, 'x'));
  }));
  FakeWriter w;
  http::Request r = MakeRequest("GET", "/v1/health?x=%41");
  ServeOnce(h, w, r);
  std::regex want(std::string("^") + kTimestamp +
                  R"("GET http://127\.0\.0\.1:8081/v1/health\?x=%41 HTTP/1\.1" )"
                  R"(from 127\.0\.0\.1:40000 - 200 53B in )" +
                  kDuration + "\n$");
  std::string text = log.Text();
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

// With no write, the status shows as 000 and the size as 0B. An IPv6 peer is logged as given,
// brackets and port included.
TEST(RequestLog, PadsStatusAndShowsIPv6Peer) {
  CapturedLog log;
  http::Handler h = http::LogRequests(log.logger())(Sync([](auto&, auto&) {}));
  FakeWriter w;
  http::Request r = MakeRequest("DELETE", "/x");
  r.proto = "HTTP/1.0";
  r.remote_addr = "[::1]:5000";
  ServeOnce(h, w, r);
  std::regex want(
      std::string("^") + kTimestamp +
      R"("DELETE http://127\.0\.0\.1:8081/x HTTP/1\.0" from \[::1\]:5000 - 000 0B in )" +
      kDuration + "\n$");
  std::string text = log.Text();
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

// For both an abort and an ordinary exception, the line is still written with the status already
// given. The exception then continues on to ServeOnce.
TEST(RequestLog, WritesTheLineWhenAnExceptionPasses) {
  for (bool abort : {false, true}) {
    CapturedLog log;
    http::Handler h = http::LogRequests(log.logger())(Sync([abort](auto& w, auto&) {
      w.WriteHeader(202);
      if (abort) throw http::AbortHandler();
      throw std::runtime_error("boom");
    }));
    FakeWriter w;
    http::Request r = MakeRequest();
    if (abort) {
      EXPECT_THROW(ServeOnce(h, w, r), http::AbortHandler);
    } else {
      EXPECT_THROW(ServeOnce(h, w, r), std::runtime_error);
    }
    EXPECT_NE(log.Text().find(" - 202 0B in "), std::string::npos) << log.Text();
  }
}

// ---- Panic recovery ------------------------------------------------------------------------

// Runs `body` behind the request log and panic recovery stages, capturing standard error.
struct PanicOutcome {
  FakeWriter w;
  std::string report;
  std::string log;
};

// The log wraps recovery, so the logged status is the one recovery writes.
PanicOutcome Panic(Body body, http::Request r = MakeRequest()) {
  PanicOutcome out;
  CapturedLog log;
  http::Handler h = http::LogRequests(log.logger())(http::RecoverPanics()(Sync(std::move(body))));
  ::testing::internal::CaptureStderr();
  ServeOnce(h, out.w, r);
  out.report = ::testing::internal::GetCapturedStderr();
  out.log = log.Text();
  return out;
}

// Recovery sends a bare 500 with no body and no Content-Type, and the exception does not reach
// ServeOnce. The report starts with a blank line, then the message line, then a line holding a
// single space, and then the stack.
TEST(PanicRecovery, AnswersFiveHundredAndReports) {
  PanicOutcome out = Panic([](auto&, auto&) { throw std::runtime_error("boom"); });
  EXPECT_EQ(out.w.statuses, std::vector<int>{500});
  EXPECT_EQ(out.w.body, "");
  EXPECT_FALSE(out.w.header().Has("Content-Type"));
  EXPECT_NE(out.log.find(" - 500 0B in "), std::string::npos) << out.log;
  ASSERT_TRUE(out.report.starts_with("\n panic: boom\n \n")) << out.report;
  // The first frame is the recovery stage, with its source position.
  std::string stack = out.report.substr(std::string("\n panic: boom\n \n").size());
  EXPECT_TRUE(stack.starts_with(" -> http::(anonymous namespace)::ServeRecovering\n ->   "))
      << out.report;
  // Marks the end of the first frame's location line. The "\n\n" after it shows that the first
  // frame is followed by a blank line, as in the plain layout tested below.
  std::size_t location_end = stack.find('\n', stack.find(" ->   "));
  ASSERT_NE(location_end, std::string::npos);
  EXPECT_TRUE(std::regex_search(stack.substr(0, location_end), std::regex("/stages\\.cpp:\\d+$")))
      << out.report;
  EXPECT_EQ(stack.substr(location_end, 2), "\n\n") << out.report;
}

// A status the handler already gave stands. Recovery adds no 500, and the log shows 201.
TEST(PanicRecovery, KeepsAStatusAlreadyGiven) {
  PanicOutcome out = Panic([](auto& w, auto&) {
    w.WriteHeader(201);
    throw std::logic_error("late");
  });
  EXPECT_EQ(out.w.statuses, std::vector<int>{201});
  EXPECT_NE(out.log.find(" - 201 0B in "), std::string::npos) << out.log;
  EXPECT_TRUE(out.report.starts_with("\n panic: late\n \n"));
}

// A request asking for an upgrade still gets the 500.
TEST(PanicRecovery, AnswersFiveHundredAlsoForUpgradeRequests) {
  http::Request r = MakeRequest();
  r.header.Add("Connection", "Upgrade");
  PanicOutcome out = Panic([](auto&, auto&) { throw std::runtime_error("boom"); }, r);
  EXPECT_EQ(out.w.statuses, std::vector<int>{500});
  EXPECT_NE(out.log.find(" - 500 0B in "), std::string::npos) << out.log;
}

// An exception that is not a std::exception is named by its type, here int.
TEST(PanicRecovery, NamesExceptionsThatAreNotStandard) {
  PanicOutcome out = Panic([](auto&, auto&) { throw 42; });
  EXPECT_TRUE(out.report.starts_with("\n panic: int\n \n")) << out.report;
  EXPECT_EQ(out.w.statuses, std::vector<int>{500});
}

// AbortHandler passes through recovery untouched. There is no report and no status, and the log
// shows 000.
TEST(PanicRecovery, LetsTheAbortSignalThrough) {
  CapturedLog log;
  http::Handler h = http::LogRequests(log.logger())(
      http::RecoverPanics()(Sync([](auto&, auto&) { throw http::AbortHandler(); })));
  FakeWriter w;
  http::Request r = MakeRequest();
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(ServeOnce(h, w, r), http::AbortHandler);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(w.statuses.empty());
  EXPECT_NE(log.Text().find(" - 000 0B in "), std::string::npos);
}

// The first frame has " -> " on both its name line and its location line, and is followed by a
// blank line. Later frames indent the name by four and the location by six. A frame without a
// function name prints its raw text instead. The raw stack argument is not printed when there are
// frames.
TEST(PanicReport, LayoutWithoutColour) {
  std::vector<http::StackFrame> frames = {
      {"http::Handle", "/src/internal/http/stages.cpp", 42, ""},
      {"", "", 0, "0x1234 in ./api"},
      {"main", "/src/cmd/api/main.cpp", 7, ""},
  };
  EXPECT_EQ(http::FormatPanicReport("boom", frames, "raw", false),
            "\n panic: boom\n \n"
            " -> http::Handle\n"
            " ->   /src/internal/http/stages.cpp:42\n\n"
            "    0x1234 in ./api\n"
            "    main\n"
            "      /src/cmd/api/main.cpp:7\n");
}

// Uses the same layout as the plain one, with a colour escape before each part and a reset after
// it. The namespace part of a name, the rest of the name, the directory, the file name and the
// line number each get their own colour.
TEST(PanicReport, LayoutWithColour) {
  std::vector<http::StackFrame> frames = {
      {"http::Handle", "/src/stages.cpp", 42, ""},
      {"app::Run", "main.cpp", 7, ""},
  };
  const std::string r = "\033[0m";
  EXPECT_EQ(http::FormatPanicReport("boom", frames, "", true),
            "\n"
            "\033[36;1m panic: " +
                r + "\033[34;1mboom" + r + "\n \n" + "\033[31;1m -> " + r + "\033[35;1mhttp" + r +
                "\033[31;1m::Handle\n" + r + "\033[31;1m ->   " + r + "\033[37;1m/src/" + r +
                "\033[31;1mstages.cpp" + r + "\033[35;1m:42" + r + "\n\n" + "\033[37;1m    " + r +
                "\033[33mapp" + r + "\033[32;1m::Run\n" + r + "      " + "\033[37;1m" + r +
                "\033[36;1mmain.cpp" + r + "\033[32;1m:7" + r + "\n");
}

// With no frames, the raw stack text follows the heading unchanged.
TEST(PanicReport, RawStackWhenNothingCanBeLaidOut) {
  EXPECT_EQ(http::FormatPanicReport("x", {}, " 0# ??\n", false), "\n panic: x\n \n 0# ??\n");
}

// FunctionName keeps the qualified name with its template arguments. It drops the return type, the
// parameters, const and a trailing "[clone ...]" note. Lambda and operator names survive whole:
// "operator()" keeps its parentheses, while "operator bool" is cut before its "()".
TEST(PanicReport, FunctionNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"main", "main"},
      {"ns::f(int, char const*)", "ns::f"},
      {"void ns::f<int>(int)", "ns::f<int>"},
      {"std::vector<int, std::allocator<int> > ns::make<int>()", "ns::make<int>"},
      {"http::(anonymous namespace)::Serve(http::Request&) [clone .actor]",
       "http::(anonymous namespace)::Serve"},
      {"ns::T::operator()(int) const", "ns::T::operator()"},
      {"ns::f()::{lambda(int)#1}::operator()(int) const", "ns::f()::{lambda(int)#1}::operator()"},
      {"ns::T::operator new(unsigned long)", "ns::T::operator new"},
      {"ns::T::operator bool() const", "ns::T::operator bool"},
  };
  for (const auto& [demangled, want] : cases) EXPECT_EQ(http::FunctionName(demangled), want);
}

// Frames of the stack library itself are left out, so the first frame is this test function in
// this file.
TEST(PanicReport, CapturesThisStack) {
  std::vector<http::StackFrame> frames = http::CaptureStack();
  ASSERT_FALSE(frames.empty());
  for (const auto& f : frames) EXPECT_FALSE(f.function.starts_with("boost::stacktrace::"));
  EXPECT_NE(frames.front().function.find("CapturesThisStack"), std::string::npos)
      << frames.front().function;
  EXPECT_NE(frames.front().file.find("http_stages_test.cpp"), std::string::npos);
}

// ---- Request identifier --------------------------------------------------------------------

std::string IdOf(http::Request r) {
  std::string seen;
  // The ID is read inside the stage, from the context the stage gives the inner handler.
  http::Handler h =
      http::AssignRequestId()(Sync([&](auto&, auto& req) { seen = http::RequestIdFrom(req.ctx); }));
  FakeWriter w;
  ServeOnce(h, w, r);
  EXPECT_EQ(http::RequestIdFrom(r.ctx), "") << "the outer stages keep their context";
  return seen;
}

// The prefix is the host name, or "localhost" when the name is empty, then a slash and ten letters
// or digits. Every call returns the same object.
TEST(RequestId, Prefix) {
  std::string prefix = http::RequestIdPrefix();
  std::size_t slash = prefix.rfind('/');
  ASSERT_NE(slash, std::string::npos);
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(prefix.substr(0, slash), host[0] != '\0' ? host : "localhost");
  EXPECT_TRUE(std::regex_match(prefix.substr(slash + 1), std::regex("[A-Za-z0-9]{10}"))) << prefix;
  EXPECT_EQ(&http::RequestIdPrefix(), &http::RequestIdPrefix());
}

// The counter is padded with zeros to six digits and grows past that: 1234567 keeps all seven
// digits.
TEST(RequestId, Format) {
  EXPECT_EQ(http::FormatRequestId("h/abc", 1), "h/abc-000001");
  EXPECT_EQ(http::FormatRequestId("h/abc", 999999), "h/abc-999999");
  EXPECT_EQ(http::FormatRequestId("h/abc", 1234567), "h/abc-1234567");
}

// The first X-Request-Id value is kept unchanged, in any form and whatever the header's letter
// case; the second value is ignored.
TEST(RequestId, KeepsTheClientsIdentifier) {
  http::Request r = MakeRequest();
  r.header.Add("x-request-id", "client given id, any form");
  r.header.Add("X-Request-Id", "second");
  EXPECT_EQ(IdOf(r), "client given id, any form");
}

// An empty value counts as absent, so an ID is generated from the prefix and a counter.
TEST(RequestId, GeneratesWhenTheHeaderIsEmpty) {
  http::Request r = MakeRequest();
  r.header.Add("X-Request-Id", "");
  std::string id = IdOf(r);
  EXPECT_TRUE(id.starts_with(http::RequestIdPrefix() + "-")) << id;
}

// Returns the counter after the prefix and its dash; for example, prefix + "-000007" gives 7.
std::uint64_t CountOf(const std::string& id) {
  return std::stoull(id.substr(http::RequestIdPrefix().size() + 1));
}

// Two IDs in a row differ by one. Four threads then make 800 IDs. With 800 distinct counters whose
// lowest is b + 1 and highest is b + 800, they fill that range exactly, so no counter is lost or
// repeated under contention.
TEST(RequestId, ConsecutiveAndUniqueAcrossThreads) {
  std::string a = IdOf(MakeRequest());
  std::string b = IdOf(MakeRequest());
  EXPECT_EQ(CountOf(b), CountOf(a) + 1);
  EXPECT_TRUE(std::regex_match(a, std::regex(".*-\\d{6,}"))) << a;

  constexpr int kThreads = 4, kEach = 200;
  std::mutex mu;
  std::vector<std::string> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = IdOf(MakeRequest());
        std::lock_guard lock(mu);
        ids.push_back(std::move(id));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> counts;
  for (const auto& id : ids) counts.insert(CountOf(id));
  ASSERT_EQ(counts.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*counts.begin(), CountOf(b) + 1);
  EXPECT_EQ(*counts.rbegin(), CountOf(b) + kThreads * kEach);
}

// ---- Client address --------------------------------------------------------------------------

struct AddressCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string want;
};

// True-Client-IP is tried before X-Real-IP and X-Forwarded-For, whatever order they were added in.
// For X-Forwarded-For, only the first entry counts. An empty or missing header is skipped, but the
// first non-empty one decides. If it is not a bare IPv4 or IPv6 address, the peer address is kept.
// Only a header's first value is read. A port, brackets, a zone, a blank, a leading zero, an
// out-of-range part or a three-part address all fail.
TEST(ClientAddress, Table) {
  const std::string peer = "127.0.0.1:40000";
  const std::vector<AddressCase> cases = {
      {"no header", {}, peer},
      {"true client ip", {{"True-Client-IP", "198.51.100.7"}}, "198.51.100.7"},
      {"real ip", {{"X-Real-IP", "198.51.100.8"}}, "198.51.100.8"},
      {"forwarded, first entry", {{"X-Forwarded-For", "203.0.113.5, 10.0.0.1"}}, "203.0.113.5"},
      {"forwarded, one entry", {{"X-Forwarded-For", "203.0.113.6"}}, "203.0.113.6"},
      {"any letter case", {{"x-real-ip", "198.51.100.9"}}, "198.51.100.9"},
      {"ipv6", {{"X-Real-IP", "2001:db8::1"}}, "2001:db8::1"},
      {"ipv4 in ipv6", {{"X-Real-IP", "::ffff:192.0.2.1"}}, "::ffff:192.0.2.1"},
      {"order",
       {{"X-Forwarded-For", "203.0.113.5"}, {"True-Client-IP", "198.51.100.7"}},
       "198.51.100.7"},
      {"empty header skipped",
       {{"True-Client-IP", ""}, {"X-Real-IP", "198.51.100.8"}},
       "198.51.100.8"},
      {"invalid first stops", {{"True-Client-IP", "proxy"}, {"X-Real-IP", "198.51.100.8"}}, peer},
      {"second value ignored", {{"X-Real-IP", ""}, {"X-Real-IP", "198.51.100.8"}}, peer},
      {"port", {{"X-Real-IP", "198.51.100.8:80"}}, peer},
      {"brackets", {{"X-Real-IP", "[2001:db8::1]"}}, peer},
      {"zone", {{"X-Real-IP", "fe80::1%eth0"}}, peer},
      {"blank", {{"X-Real-IP", " 198.51.100.8"}}, peer},
      {"forwarded entry with a blank", {{"X-Forwarded-For", " 203.0.113.5,x"}}, peer},
      {"leading zero", {{"X-Real-IP", "198.051.100.8"}}, peer},
      {"out of range", {{"X-Real-IP", "256.1.1.1"}}, peer},
      {"three parts", {{"X-Real-IP", "1.2.3"}}, peer},
      {"forwarded empty first entry", {{"X-Forwarded-For", ",203.0.113.5"}}, peer},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = MakeRequest();
    for (const auto& [k, v] : c.headers) r.header.Add(k, v);
    std::string seen;
    http::Handler h =
        http::UseClientAddress()(Sync([&](auto&, auto& req) { seen = req.remote_addr; }));
    FakeWriter w;
    ServeOnce(h, w, r);
    EXPECT_EQ(seen, c.want);
  }
}

// The log wraps the address stage, so its line shows the proxy as the peer while the handler sees
// the forwarded client.
TEST(ClientAddress, LogLineShowsTheProxy) {
  CapturedLog log;
  http::Handler h = http::LogRequests(log.logger())(http::UseClientAddress()(
      Sync([](auto&, auto& r) { EXPECT_EQ(r.remote_addr, "203.0.113.5"); })));
  http::Request r = MakeRequest();
  r.remote_addr = "10.0.0.1:34567";
  r.header.Add("X-Forwarded-For", "203.0.113.5, 10.0.0.1");
  FakeWriter w;
  ServeOnce(h, w, r);
  EXPECT_NE(log.Text().find("\" from 10.0.0.1:34567 - "), std::string::npos) << log.Text();
}

// ---- Deadline --------------------------------------------------------------------------------

// Waits until the request's context ends (at most a few seconds), then writes per `after`.
http::Handler WaitForContextEnd(core::Error& why, Body after) {
  return [&why, after](http::ResponseWriter& w, http::Request& r) -> http::Task<void> {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer wake(executor, 5s);
    // Cancelling the timer from OnDone ends the wait as soon as the context ends.
    auto registration = r.ctx.OnDone([&wake](const core::Error&) { wake.cancel(); });
    boost::system::error_code ec;
    co_await wake.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Err tells why the context ended: deadline exceeded, canceled, or empty if the five seconds
    // ran out.
    why = r.ctx.Err();
    after(w, r);
  };
}

// After 20 ms the inner context's deadline passes, and since nothing was written the stage answers
// 504 with no body. r.ctx is the outer context and gets no deadline.
TEST(Deadline, AnswersGatewayTimeoutWhenNothingWasWritten) {
  core::Error why;
  http::Handler h = http::WithDeadline(20ms)(WaitForContextEnd(why, [](auto&, auto&) {}));
  FakeWriter w;
  http::StatusKeepingWriter keeper(w);
  http::Request r = MakeRequest();
  ServeOnce(h, keeper, r);
  EXPECT_EQ(why, core::ErrDeadlineExceeded);
  EXPECT_EQ(w.statuses, std::vector<int>{504});
  EXPECT_EQ(w.body, "");
  EXPECT_FALSE(r.ctx.Deadline().has_value()) << "the outer stages keep their context";
}

// The handler wrote after the deadline, so its 200 stands and no 504 follows.
TEST(Deadline, GatewayTimeoutIsDroppedAfterAnAnswer) {
  core::Error why;
  http::Handler h =
      http::WithDeadline(20ms)(WaitForContextEnd(why, [](auto& w, auto&) { w.Write("late"); }));
  FakeWriter w;
  http::StatusKeepingWriter keeper(w);
  http::Request r = MakeRequest();
  ServeOnce(h, keeper, r);
  EXPECT_EQ(w.statuses, std::vector<int>{200});
  EXPECT_EQ(keeper.Status(), 200);
}

// The 504 is still sent when the handler throws, and the exception goes on. This writer has no
// keeper around it.
TEST(Deadline, GatewayTimeoutAlsoWhenAnExceptionPasses) {
  core::Error why;
  http::Handler h = http::WithDeadline(20ms)(
      WaitForContextEnd(why, [](auto&, auto&) { throw std::runtime_error("x"); }));
  FakeWriter w;
  http::Request r = MakeRequest();
  EXPECT_THROW(ServeOnce(h, w, r), std::runtime_error);
  EXPECT_EQ(w.statuses, std::vector<int>{504});
}

// The default deadline is 60 seconds after the stage starts. It must lie between 60 s after a time
// read before serving and 60 s after a time read afterwards. A handler that returns at once gets
// no status from the stage.
TEST(Deadline, QuickRequestGetsADeadlineAndNoTimeout) {
  std::optional<core::Context::Clock::time_point> seen;
  http::Handler h = http::WithDeadline()(Sync([&](auto&, auto& r) { seen = r.ctx.Deadline(); }));
  FakeWriter w;
  http::Request r = MakeRequest();
  auto before = core::Context::Clock::now();
  ServeOnce(h, w, r);
  ASSERT_TRUE(seen.has_value());
  EXPECT_GE(*seen, before + 60s);
  EXPECT_LE(*seen, core::Context::Clock::now() + 60s);
  EXPECT_TRUE(w.statuses.empty());
}

// The parent is canceled after 10 ms, before any deadline, so the inner context ends with
// ErrCanceled and no 504 is written. The timer must share the io_context, so the run is spelled
// out here instead of using ServeOnce.
TEST(Deadline, EndsWithTheRequestsOwnContext) {
  auto [parent, cancel_parent] = core::WithCancel(core::Context::Background());
  core::Error why;
  http::Handler h = http::WithDeadline()(WaitForContextEnd(why, [](auto&, auto&) {}));
  FakeWriter w;
  http::Request r = MakeRequest();
  r.ctx = parent;
  boost::asio::io_context io;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, h(w, r), [&](std::exception_ptr e) { failure = e; });
  boost::asio::steady_timer lose_connection(io, 10ms);
  lose_connection.async_wait([&](const boost::system::error_code&) { cancel_parent(); });
  io.run();
  ASSERT_FALSE(failure);
  EXPECT_EQ(why, core::ErrCanceled);
  EXPECT_TRUE(w.statuses.empty());
}

// ---- All five stages around a router ---------------------------------------------------------

TEST(Pipeline, StagesAroundTheRouter) {
  // A crashing GET route must come out as a 500 from recovery, with a report. Inside the route an
  // ID and a deadline must already be set, and the log line must show the 500.
  CapturedLog log;
  http::Router router;
  router.Use(http::LogRequests(log.logger()));
  router.Use(http::RecoverPanics());
  router.Use(http::AssignRequestId());
  router.Use(http::UseClientAddress());
  router.Use(http::WithDeadline());
  std::string id;
  router.Get("/crash", [&](http::ResponseWriter&, http::Request& r) -> http::Task<void> {
    id = http::RequestIdFrom(r.ctx);
    EXPECT_TRUE(r.ctx.Deadline().has_value());
    throw std::runtime_error("handler failed");
    // Never reached; it makes the lambda a coroutine returning Task.
    co_return;
  });
  http::Handler h = router.ToHandler();
  FakeWriter w;
  http::Request r = MakeRequest("GET", "/crash");
  ::testing::internal::CaptureStderr();
  ServeOnce(h, w, r);
  std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(report.starts_with("\n panic: handler failed\n \n")) << report;
  EXPECT_EQ(w.statuses, std::vector<int>{500});
  EXPECT_TRUE(id.starts_with(http::RequestIdPrefix())) << id;
  EXPECT_NE(log.Text().find("\"GET http://127.0.0.1:8081/crash HTTP/1.1\" from 127.0.0.1:40000 - "
                            "500 0B in "),
            std::string::npos)
      << log.Text();

  FakeWriter w2;
  // PROPFIND on a path with only a GET route gets 405 from the router, and the stages still log
  // it.
  http::Request unknown = MakeRequest("PROPFIND", "/crash");
  ServeOnce(h, w2, unknown);
  EXPECT_EQ(w2.statuses, std::vector<int>{405});
  EXPECT_NE(log.Text().find("\"PROPFIND http://127.0.0.1:8081/crash HTTP/1.1\" from "),
            std::string::npos);
}

}  // namespace
