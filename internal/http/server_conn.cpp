#include "http/server_conn.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "core/context.hpp"
#include "http/server_parser.hpp"
#include "http/server_response.hpp"
#include "log/logger.hpp"

namespace http::detail {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using ErrorCode = boost::system::error_code;

namespace {

constexpr std::size_t kReadChunk = 16 * 1024;
// Bytes the header may take beyond the configured limit before the server gives up on it.
constexpr std::size_t kHeaderSlack = 4096;
// Unread body the server discards after the handler to keep the connection usable.
constexpr std::size_t kMaxPostHandlerDrain = 256 * 1024;
// Before closing a connection whose client may still be sending, the server stops writing and
// reads for a while, so that the client's unread bytes do not turn the close into a reset
// that destroys the answer in flight.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kMaxLingerBytes = 4 * 1024 * 1024;
constexpr std::size_t kKeepBufferBelow = 64 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

const core::Error ErrUnexpectedEOF = core::Error::New("unexpected EOF");
const core::Error ErrMalformedBody = core::Error::New("malformed request body");

enum class ReadStatus { kOk, kEof, kTimeout, kError };

struct ReadOutcome {
  ReadStatus status = ReadStatus::kOk;
  ErrorCode ec;
};

// What happens to the connection once a request has been dealt with.
enum class After { kNextRequest, kClose, kLingerAndClose };

// "HTTP/2.0", "HTTP/0.9": a well-formed version this server does not speak, as opposed to a
// request line that is simply broken.
bool HasUnsupportedVersion(std::string_view data) noexcept {
  const std::string_view line = data.substr(0, data.find_first_of("\r\n"));
  const std::size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  const std::string_view v = line.substr(space + 1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return v.size() == 8 && v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7]);
}

std::string Lowercase1(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

class Conn;

class ConnBody final : public BodyReader {
 public:
  explicit ConnBody(Conn& conn) : conn_(conn) {}
  Task<core::Result<std::size_t>> Read(std::span<char> buf) override;

 private:
  Conn& conn_;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(tcp::socket socket, std::shared_ptr<const ServerShared> shared)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        shared_(std::move(shared)),
        body_reader_(*this) {
    ErrorCode ec;
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (!ec) remote_addr_ = FormatHostPort(peer.address(), peer.port());
    // Synchronous sends must never wait: WriteAll tries one before going asynchronous.
    socket_.non_blocking(true, ec);
    send_at_once_ = !ec;
  }

  const std::string& remote_addr() const noexcept { return remote_addr_; }

  Task<void> Run();
  Task<core::Result<std::size_t>> ReadBody(std::span<char> dest);
  void Close();

 private:
  enum class HeaderResult { kRequest, kClose, kReject };

  const ServerOptions& options() const noexcept { return shared_->options; }

  void ResetRequest();
  Task<HeaderResult> ReadHeader();
  void RejectParse(const ErrorCode& ec);
  Task<void> AnswerRejection();
  Task<After> ServeRequest();
  Task<bool> RunHandler();
  Task<bool> DrainBody();
  Task<core::Error> PumpBody();
  void PrepareNextRequest();
  Task<void> LingeringClose();

  Task<ReadOutcome> ReadSome(std::size_t max);
  Task<bool> WriteAll(std::array<asio::const_buffer, 2> buffers);
  core::Error BodyReadError(const ReadOutcome& outcome) const;

  // Deadlines: one timer serves both; it is re-armed only when a deadline comes earlier than
  // the time it is set for, so a busy connection costs no timer work per request.
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);
  void ArmWatchdog(TimePoint t);
  void OnWatchdog(std::uint64_t generation, const ErrorCode& ec);

  // Watching for the client going away while a handler runs.
  void SchedulePeerWatch();
  void StartPeerWatch();
  void StopPeerWatch();
  void OnPeerReadable(std::uint64_t request, const ErrorCode& ec);

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<const ServerShared> shared_;
  std::string remote_addr_;
  bool closed_ = false;
  bool send_at_once_ = false;  // the socket is non-blocking for synchronous sends

  boost::beast::flat_buffer in_;
  std::optional<RequestParser> parser_;
  Request request_;
  ConnBody body_reader_;
  BufferedResponse response_;
  std::string answer_;  // the server's own answers
  DateCache date_;
  core::CancelFunc request_cancel_;
  std::uint64_t request_gen_ = 0;
  int reject_status_ = 0;
  std::string_view reject_body_;

  bool body_done_ = false;
  core::Error body_err_;
  bool continue_sent_ = false;
  bool handler_running_ = false;
  bool watching_ = false;

  TimePoint read_deadline_ = TimePoint::max();
  TimePoint write_deadline_ = TimePoint::max();
  bool awaiting_first_byte_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool read_expired_ = false;
  bool write_expired_ = false;
  bool watchdog_armed_ = false;
  TimePoint watchdog_at_ = TimePoint::max();
  std::uint64_t watchdog_gen_ = 0;
};

Task<core::Result<std::size_t>> ConnBody::Read(std::span<char> buf) {
  return conn_.ReadBody(buf);
}

Task<void> Conn::Run() {
  SetReadDeadline(Clock::now() + options().read_timeout);
  for (;;) {
    const HeaderResult header = co_await ReadHeader();
    if (header == HeaderResult::kClose) break;
    if (header == HeaderResult::kReject) {
      co_await AnswerRejection();
      break;
    }
    const After after = co_await ServeRequest();
    if (after == After::kLingerAndClose) co_await LingeringClose();
    if (after != After::kNextRequest) break;
    PrepareNextRequest();
  }
  Close();
}

void Conn::Close() {
  if (closed_) return;
  closed_ = true;
  ErrorCode ignored;
  timer_.cancel();
  socket_.close(ignored);
}

void Conn::ResetRequest() {
  request_.method.clear();
  request_.target.clear();
  request_.proto.clear();
  request_.host.clear();
  request_.header.Clear();
  request_.remote_addr = remote_addr_;
  request_.ctx = core::Context();
  request_.body = &body_reader_;
  request_.path.clear();
  request_.url_path.clear();
  request_.route_path.clear();
  request_.params.clear();
  reject_status_ = 0;
  parser_.emplace(request_, static_cast<std::uint32_t>(options().max_header_bytes + kHeaderSlack));
}

Task<Conn::HeaderResult> Conn::ReadHeader() {
  ResetRequest();
  const std::size_t limit = options().max_header_bytes + kHeaderSlack;
  std::size_t consumed = 0;
  for (;;) {
    // Blank lines before a request line are tolerated.
    while (!parser_->got_some() && in_.size() > 0) {
      const char c = *static_cast<const char*>(in_.data().data());
      if (c != '\r' && c != '\n') break;
      in_.consume(1);
      ++consumed;
    }
    if (in_.size() > 0) {
      ErrorCode ec;
      const std::size_t n = parser_->put(in_.data(), ec);
      in_.consume(n);
      consumed += n;
      if (ec && ec != bhttp::error::need_more) {
        RejectParse(ec);
        co_return HeaderResult::kReject;
      }
      if (parser_->is_header_done()) co_return HeaderResult::kRequest;
    }
    if (consumed + in_.size() >= limit) {
      reject_status_ = 431;
      reject_body_ = "431 Request Header Fields Too Large";
      co_return HeaderResult::kReject;
    }
    const ReadOutcome read = co_await ReadSome(std::min(kReadChunk, limit - consumed - in_.size()));
    if (read.status != ReadStatus::kOk) co_return HeaderResult::kClose;
    if (awaiting_first_byte_) {
      awaiting_first_byte_ = false;
      SetReadDeadline(Clock::now() + options().read_timeout);
    }
  }
}

void Conn::RejectParse(const ErrorCode& ec) {
  if (parser_->reject_status() != 0) {
    reject_status_ = parser_->reject_status();
    reject_body_ = parser_->reject_body();
  } else if (ec == bhttp::error::header_limit) {
    reject_status_ = 431;
    reject_body_ = "431 Request Header Fields Too Large";
  } else if (ec == bhttp::error::bad_version &&
             HasUnsupportedVersion({static_cast<const char*>(in_.data().data()), in_.size()})) {
    reject_status_ = 505;
    reject_body_ = "505 HTTP Version Not Supported: unsupported protocol version";
  } else {
    reject_status_ = 400;
    reject_body_ = "400 Bad Request";
  }
}

Task<void> Conn::AnswerRejection() {
  answer_.clear();
  AppendServerAnswer(answer_, reject_status_, reject_body_, date_.Now());
  SetWriteDeadline(Clock::now() + options().write_timeout);
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(answer_), asio::const_buffer()};
  const bool written = co_await WriteAll(buffers);
  if (written) co_await LingeringClose();
}

Task<After> Conn::ServeRequest() {
  SetWriteDeadline(Clock::now() + options().write_timeout);
  parser_->eager(true);
  body_done_ = parser_->is_done();
  body_err_ = {};
  continue_sent_ = false;
  ++request_gen_;
  auto context = core::WithCancel(core::Context::Background());
  request_.ctx = std::move(context.first);
  request_cancel_ = std::move(context.second);
  response_.Reset(request_.method == "HEAD");

  // "OPTIONS *" concerns the server, not a resource: answered here with an empty 200.
  if (request_.method != "OPTIONS" || request_.target != "*") {
    const bool completed = co_await RunHandler();
    if (!completed) {
      request_cancel_();
      co_return After::kClose;
    }
  }
  // The answer is complete once the handler has returned: nothing may wait on its behalf.
  request_cancel_();

  // A client that has gone away needs no special case: the next read sees the end.
  bool close = !parser_->keep_alive() || response_.wants_close();
  if (!close && !body_done_) {
    const bool drained = co_await DrainBody();
    close = !drained;
  }
  BufferedResponse::Framing framing;
  framing.date = date_.Now();
  framing.close = close;
  framing.keep_alive_header = !close && parser_->version() == 10;
  const auto buffers = response_.Finish(framing);
  // A handler that outlived the write timeout can no longer deliver its answer.
  const bool written = co_await WriteAll(buffers);
  response_.ShrinkIfLarge();
  if (!written) co_return After::kClose;
  if (!close) co_return After::kNextRequest;
  co_return body_done_ ? After::kClose : After::kLingerAndClose;
}

Task<bool> Conn::RunHandler() {
  handler_running_ = true;
  if (body_done_) SchedulePeerWatch();
  bool completed = true;
  try {
    co_await shared_->handler(response_, request_);
  } catch (const AbortHandler&) {
    completed = false;
  } catch (const std::exception& e) {
    logx::General().Printf("http: panic serving {}: {}", remote_addr_, e.what());
    completed = false;
  } catch (...) {
    logx::General().Printf("http: panic serving {}: unknown exception", remote_addr_);
    completed = false;
  }
  handler_running_ = false;
  StopPeerWatch();
  co_return completed;
}

Task<core::Result<std::size_t>> Conn::ReadBody(std::span<char> dest) {
  if (body_err_) co_return body_err_;
  if (body_done_ || dest.empty()) co_return std::size_t{0};
  if (parser_->expects_continue() && !continue_sent_) {
    continue_sent_ = true;
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(kContinue), asio::const_buffer()};
    const bool written = co_await WriteAll(buffers);
    if (!written) {
      body_err_ = core::Errorf("http: could not send 100 Continue");
      co_return body_err_;
    }
  }
  parser_->SetSink(dest);
  const core::Error err = co_await PumpBody();
  if (err) co_return err;
  if (body_done_ && handler_running_) StartPeerWatch();
  co_return parser_->sink_written();
}

// Parses what is buffered and reads more until the sink got some bytes, the body ended or
// reading it failed.
Task<core::Error> Conn::PumpBody() {
  for (;;) {
    if (in_.size() > 0) {
      ErrorCode ec;
      const std::size_t n = parser_->put(in_.data(), ec);
      in_.consume(n);
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (ec) {
        body_err_ = ErrMalformedBody;
        co_return body_err_;
      }
      if (parser_->is_done()) {
        body_done_ = true;
        co_return core::Error();
      }
      if (parser_->sink_written() > 0) co_return core::Error();
      if (n > 0) continue;
    }
    const ReadOutcome read = co_await ReadSome(kReadChunk);
    if (read.status != ReadStatus::kOk) {
      body_err_ = BodyReadError(read);
      co_return body_err_;
    }
  }
}

core::Error Conn::BodyReadError(const ReadOutcome& outcome) const {
  switch (outcome.status) {
    case ReadStatus::kEof:
      return ErrUnexpectedEOF;
    case ReadStatus::kTimeout:
      return core::Errorf(fmt::format("read tcp {}: i/o timeout", remote_addr_));
    default:
      return core::Errorf(
          fmt::format("read tcp {}: {}", remote_addr_, Lowercase1(outcome.ec.message())));
  }
}

// Discards what the handler left of the body, within bounds, so that the connection can carry
// the next request. False when the connection must be closed instead.
Task<bool> Conn::DrainBody() {
  if (body_done_) co_return true;
  // A client waiting for "100 Continue" may never send the body.
  if (body_err_ || (parser_->expects_continue() && !continue_sent_)) co_return false;
  std::size_t drained = 0;
  while (!body_done_) {
    parser_->SetDiscard();
    const core::Error err = co_await PumpBody();
    if (err) co_return false;
    drained += parser_->sink_written();
    if (drained > kMaxPostHandlerDrain) co_return false;
  }
  co_return true;
}

void Conn::PrepareNextRequest() {
  if (in_.size() == 0 && in_.capacity() > kKeepBufferBelow) in_.shrink_to_fit();
  if (in_.size() > 0) {
    SetReadDeadline(Clock::now() + options().read_timeout);
  } else {
    awaiting_first_byte_ = true;
    SetReadDeadline(Clock::now() + options().idle_timeout);
  }
}

Task<void> Conn::LingeringClose() {
  ErrorCode ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  SetReadDeadline(Clock::now() + kLingerTime);
  std::size_t drained = 0;
  while (drained < kMaxLingerBytes) {
    in_.consume(in_.size());
    const ReadOutcome read = co_await ReadSome(kReadChunk);
    if (read.status != ReadStatus::kOk) break;
    drained += in_.size();
  }
  Close();
}

Task<ReadOutcome> Conn::ReadSome(std::size_t max) {
  if (closed_) co_return ReadOutcome{ReadStatus::kError, asio::error::bad_descriptor};
  if (Clock::now() >= read_deadline_) co_return ReadOutcome{ReadStatus::kTimeout, {}};
  ErrorCode ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  const auto buffer = in_.prepare(max);
  read_expired_ = false;
  reading_ = true;
  const std::size_t n = co_await socket_.async_read_some(buffer, token);
  reading_ = false;
  in_.commit(n);
  if (read_expired_) co_return ReadOutcome{ReadStatus::kTimeout, {}};
  if (ec == asio::error::eof) co_return ReadOutcome{ReadStatus::kEof, ec};
  if (ec) co_return ReadOutcome{ReadStatus::kError, ec};
  co_return ReadOutcome{};
}

Task<bool> Conn::WriteAll(std::array<asio::const_buffer, 2> buffers) {
  if (closed_ || Clock::now() >= write_deadline_) co_return false;
  ErrorCode ec;
  if (send_at_once_) {
    // An answer usually fits in the socket's send buffer: one non-blocking send completes it
    // here, without a round through the event loop (the asynchronous write would make the same
    // send first, then queue its completion).
    std::size_t sent = socket_.write_some(buffers, ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
    for (auto& buffer : buffers) {
      const std::size_t taken = std::min(sent, buffer.size());
      buffer += taken;
      sent -= taken;
    }
    if (buffers[0].size() + buffers[1].size() == 0) co_return true;
    ec = {};
  }
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  write_expired_ = false;
  writing_ = true;
  const std::size_t n = co_await asio::async_write(socket_, buffers, token);
  writing_ = false;
  (void)n;
  co_return !ec && !write_expired_;
}

void Conn::SetReadDeadline(TimePoint t) {
  read_deadline_ = t;
  ArmWatchdog(t);
}

void Conn::SetWriteDeadline(TimePoint t) {
  write_deadline_ = t;
  ArmWatchdog(t);
}

void Conn::ArmWatchdog(TimePoint t) {
  if (closed_ || (watchdog_armed_ && watchdog_at_ <= t)) return;
  watchdog_armed_ = true;
  watchdog_at_ = t;
  const std::uint64_t generation = ++watchdog_gen_;
  timer_.expires_at(t);  // cancels a wait for a later time
  timer_.async_wait([self = shared_from_this(), generation](const ErrorCode& ec) {
    self->OnWatchdog(generation, ec);
  });
}

void Conn::OnWatchdog(std::uint64_t generation, const ErrorCode& ec) {
  if (generation != watchdog_gen_ || closed_) return;
  watchdog_armed_ = false;
  if (ec) return;
  const TimePoint now = Clock::now();
  ErrorCode ignored;
  if (reading_ && now >= read_deadline_) {
    read_expired_ = true;
    socket_.cancel(ignored);
  }
  if (writing_ && now >= write_deadline_) {
    write_expired_ = true;
    socket_.cancel(ignored);
  }
  TimePoint next = TimePoint::max();
  if (read_deadline_ > now) next = std::min(next, read_deadline_);
  if (write_deadline_ > now) next = std::min(next, write_deadline_);
  if (next != TimePoint::max()) ArmWatchdog(next);
}

// Most handlers finish without ever waiting; the watch starts only once this one has
// yielded the strand, so those handlers cost no socket wait at all.
void Conn::SchedulePeerWatch() {
  asio::post(socket_.get_executor(), [self = shared_from_this(), request = request_gen_] {
    if (self->request_gen_ == request && self->handler_running_) self->StartPeerWatch();
  });
}

void Conn::StartPeerWatch() {
  if (watching_ || closed_) return;
  watching_ = true;
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this(), request = request_gen_](const ErrorCode& ec) {
                       self->OnPeerReadable(request, ec);
                     });
}

void Conn::StopPeerWatch() {
  if (!watching_) return;
  watching_ = false;
  ErrorCode ignored;
  socket_.cancel(ignored);
}

void Conn::OnPeerReadable(std::uint64_t request, const ErrorCode& ec) {
  if (request != request_gen_ || !watching_) return;
  watching_ = false;
  if (ec || !handler_running_ || closed_) return;
  char byte = 0;
  const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return;  // the client's next request: it waits for its turn
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    StartPeerWatch();
    return;
  }
  // The client closed or reset the connection: whoever waits on the request's behalf stops.
  try {
    request_cancel_();
  } catch (const std::exception& e) {
    logx::General().Printf("http: cancelling a request of {}: {}", remote_addr_, e.what());
  }
}

}  // namespace

std::string FormatHostPort(const asio::ip::address& address, unsigned short port) {
  if (address.is_v6()) {
    const asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
      return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(),
                         port);
    }
    return fmt::format("[{}]:{}", v6.to_string(), port);
  }
  return fmt::format("{}:{}", address.to_string(), port);
}

Task<void> ServeConnection(tcp::socket socket, std::shared_ptr<const ServerShared> shared) {
  auto conn = std::make_shared<Conn>(std::move(socket), std::move(shared));
  try {
    co_await conn->Run();
  } catch (const std::exception& e) {
    logx::General().Printf("http: serving {}: {}", conn->remote_addr(), e.what());
  } catch (...) {
    logx::General().Printf("http: serving {}: unknown exception", conn->remote_addr());
  }
  conn->Close();
}

}  // namespace http::detail
