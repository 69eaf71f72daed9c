#include "http/stages.hpp"

#include <arpa/inet.h>
#include <cxxabi.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>
#include <boost/asio/this_coro.hpp>

#include "core/context_timer.hpp"
#include "core/duration.hpp"
#include "http/panic.hpp"

namespace http {

// ---- Status-keeping writer --------------------------------------------------------------

void StatusKeepingWriter::WriteHeader(int status) {
  bool interim = status >= 100 && status <= 199 && status != 101;
  if (interim) {
    inner_.WriteHeader(status);
    return;
  }
  if (wrote_header_) return;
  status_ = status;
  wrote_header_ = true;
  inner_.WriteHeader(status);
}

WriteResult StatusKeepingWriter::Write(std::string_view data) {
  if (!wrote_header_) WriteHeader(200);
  WriteResult result = inner_.Write(data);
  bytes_ += result.bytes;
  return result;
}

namespace {

// Binds the request to another context for as long as it lives, so that the stages outside
// see the request as it reached them.
class ScopedContext {
 public:
  ScopedContext(Request& r, core::Context ctx) : request_(r), saved_(std::move(r.ctx)) {
    r.ctx = std::move(ctx);
  }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  ~ScopedContext() { request_.ctx = std::move(saved_); }

 private:
  Request& request_;
  core::Context saved_;
};

// ---- Request log --------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// The part of the line known before the request is served.
std::string StartLogLine(const Request& r) {
  std::string line;
  line.reserve(64 + r.host.size() + r.target.size() + r.remote_addr.size());
  line += '"';
  line += r.method;
  line += " http://";
  line += r.host;
  line += r.target;
  line += ' ';
  line += r.proto;
  line += "\" from ";
  line += r.remote_addr;
  line += " - ";
  return line;
}

// "%03d": at least three digits, a minus sign counting as one.
void AppendStatus(std::string& line, int status) {
  if (status < 0 || status > 999) {
    fmt::format_to(std::back_inserter(line), "{:03d}", status);
    return;
  }
  line += static_cast<char>('0' + status / 100);
  line += static_cast<char>('0' + status / 10 % 10);
  line += static_cast<char>('0' + status % 10);
}

void AppendDecimal(std::string& line, std::size_t value) {
  std::array<char, 24> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  line.append(digits.data(), end);
}

void FinishLogLine(logx::Logger& out, std::string& line, const StatusKeepingWriter& w,
                   Clock::time_point start) {
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  AppendStatus(line, w.Status());
  line += ' ';
  AppendDecimal(line, w.BytesWritten());
  line += "B in ";
  line += core::FormatDuration(elapsed);
  out.Print(line);
}

Task<void> ServeLogged(const Handler& next, logx::Logger& out, ResponseWriter& w, Request& r) {
  std::string line = StartLogLine(r);
  StatusKeepingWriter keeper(w);
  Clock::time_point start = Clock::now();
  try {
    co_await next(keeper, r);
  } catch (...) {
    FinishLogLine(out, line, keeper, start);
    throw;
  }
  FinishLogLine(out, line, keeper, start);
}

// ---- Panic recovery -----------------------------------------------------------------------

// The text of the exception being handled: what() when it has one, else its type's name.
std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown exception";
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? name.get() : type->name();
  }
}

Task<void> ServeRecovering(const Handler& next, ResponseWriter& w, Request& r) {
  try {
    co_await next(w, r);
  } catch (const AbortHandler&) {
    throw;  // the server's signal to drop the connection
  } catch (...) {
    // The stack is taken here, in the handler: the frames between the throw and this stage
    // have been unwound, so the report shows the task from this stage outwards. Capturing at
    // the throw itself would need a hook on every throw in the process, paid by code that
    // catches its own exceptions too.
    WritePanicReport(DescribeCurrentException());
    // 500 also for a request that asks for "Connection: Upgrade": no route here takes over a
    // connection, so leaving the status out would report a crash as a plain 200.
    w.WriteHeader(500);
  }
}

// ---- Request identifier -------------------------------------------------------------------

// The context key of the request identifier; no other type compares equal to it.
struct RequestIdKey {
  bool operator==(const RequestIdKey&) const = default;
};

// A generated identifier, kept as its count: nothing on the request path reads the
// identifier, so its text is only formed when asked for, and the count fits in the context
// value without an allocation. A client's identifier is kept as its text.
struct GeneratedRequestId {
  std::uint64_t count;
};

// Identifiers generated so far, across all requests of the process.
std::atomic<std::uint64_t> generated_request_ids{0};

std::string HostName() {
  std::array<char, 256> buf{};
  if (gethostname(buf.data(), buf.size() - 1) != 0 || buf[0] == '\0') return "localhost";
  return std::string(buf.data());
}

// Ten characters of standard Base64 over random bytes, without '+' and '/'.
std::string RandomTag() {
  constexpr std::size_t kTagLength = 10;
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  for (;;) {
    std::array<unsigned char, 12> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    std::array<char, sodium_base64_ENCODED_LEN(12, kVariant)> text{};
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), kVariant);
    std::string tag(text.data());
    std::erase_if(tag, [](char c) { return c == '+' || c == '/'; });
    if (tag.size() >= kTagLength) return tag.substr(0, kTagLength);
  }
}

std::string MakeRequestIdPrefix() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  return HostName() + "/" + RandomTag();
}

Task<void> ServeWithRequestId(const Handler& next, ResponseWriter& w, Request& r) {
  const std::string_view given = r.header.Get("X-Request-Id");
  std::any id;
  if (given.empty()) {
    id = GeneratedRequestId{generated_request_ids.fetch_add(1) + 1};
  } else {
    id = std::string(given);
  }
  ScopedContext scope(r, r.ctx.WithValue(RequestIdKey{}, std::move(id)));
  co_await next(w, r);
}

// ---- Client address -----------------------------------------------------------------------

// The address a proxy forwarded: the first of the three headers that is present and not
// empty decides, valid or not.
std::string_view ForwardedAddress(const Header& h) {
  if (std::string_view v = h.Get("True-Client-IP"); !v.empty()) return v;
  if (std::string_view v = h.Get("X-Real-IP"); !v.empty()) return v;
  std::string_view v = h.Get("X-Forwarded-For");
  return v.substr(0, v.find(','));
}

// Nothing to do once the next stage is done, so no coroutine of its own: the next stage's task
// is handed on.
Task<void> ServeWithClientAddress(const Handler& next, ResponseWriter& w, Request& r) {
  std::string_view forwarded = ForwardedAddress(r.header);
  if (IsIpAddress(forwarded)) r.remote_addr.assign(forwarded);
  return next(w, r);
}

// ---- Deadline ------------------------------------------------------------------------------

// Ends the deadline's context and tells whether it had ended because the deadline passed.
bool ReleaseDeadline(const core::Context& ctx, core::CancelFunc& cancel) {
  bool expired = ctx.Err().Is(core::ErrDeadlineExceeded);
  cancel();
  return expired;
}

Task<void> ServeWithDeadline(const Handler& next, Clock::duration timeout, ResponseWriter& w,
                             Request& r) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto deadline = core::WithTimeout(r.ctx, executor, timeout);
  const core::Context& ctx = deadline.first;
  core::CancelFunc& cancel = deadline.second;
  try {
    ScopedContext scope(r, ctx);
    co_await next(w, r);
  } catch (...) {
    if (ReleaseDeadline(ctx, cancel)) w.WriteHeader(504);
    throw;
  }
  if (ReleaseDeadline(ctx, cancel)) w.WriteHeader(504);
}

}  // namespace

Middleware LogRequests(logx::Logger& out) {
  return [&out](Handler next) -> Handler {
    return [next = std::move(next), &out](ResponseWriter& w, Request& r) {
      return ServeLogged(next, out, w, r);
    };
  };
}

Middleware RecoverPanics() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      return ServeRecovering(next, w, r);
    };
  };
}

Middleware AssignRequestId() {
  RequestIdPrefix();  // formed now, before any request
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      return ServeWithRequestId(next, w, r);
    };
  };
}

std::string RequestIdFrom(const core::Context& ctx) {
  const std::any* value = ctx.Value(RequestIdKey{});
  if (value == nullptr) return {};
  if (const auto* given = std::any_cast<std::string>(value)) return *given;
  if (const auto* generated = std::any_cast<GeneratedRequestId>(value)) {
    return FormatRequestId(RequestIdPrefix(), generated->count);
  }
  return {};
}

const std::string& RequestIdPrefix() {
  static const std::string prefix = MakeRequestIdPrefix();
  return prefix;
}

std::string FormatRequestId(std::string_view prefix, std::uint64_t count) {
  return fmt::format("{}-{:06d}", prefix, count);
}

Middleware UseClientAddress() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](ResponseWriter& w, Request& r) {
      return ServeWithClientAddress(next, w, r);
    };
  };
}

bool IsIpAddress(std::string_view text) {
  std::array<char, 64> buf{};
  if (text.empty() || text.size() >= buf.size()) return false;
  std::copy(text.begin(), text.end(), buf.begin());
  std::array<unsigned char, 16> addr{};
  return inet_pton(AF_INET, buf.data(), addr.data()) == 1 ||
         inet_pton(AF_INET6, buf.data(), addr.data()) == 1;
}

Middleware WithDeadline(Clock::duration timeout) {
  return [timeout](Handler next) -> Handler {
    return [next = std::move(next), timeout](ResponseWriter& w, Request& r) {
      return ServeWithDeadline(next, timeout, w, r);
    };
  };
}

}  // namespace http
