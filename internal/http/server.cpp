/*
 * Turns a "host:port" text into a listening TCP socket and runs the accept loop that hands each
 * accepted socket to a coroutine of its own on a strand of its own. Listen takes the text apart,
 * resolves the port and host, then has Impl::Open create, bind and listen on a non-blocking
 * acceptor. Serve works only after a successful Listen. Each asynchronous accept spawns its
 * connection and then takes up to 64 more waiting connections synchronously. Temporary accept
 * errors pause with a doubling delay, and any other error ends the loop. Every connection shares
 * one immutable ServerShared holding the handler and options.
 */
#include "http/server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/duration.hpp"
#include "core/result.hpp"
#include "http/server_conn.hpp"
#include "log/logger.hpp"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

constexpr auto kFirstAcceptPause = std::chrono::milliseconds(5);
constexpr auto kMaxAcceptPause = std::chrono::seconds(1);
// Used both as the idle time before the first probe and as the interval between probes.
constexpr int kTcpKeepAliveSeconds = 15;
// Upper bound on synchronous accepts after each asynchronous one, so the loop still yields to
// other work under a flood.
constexpr int kAcceptBurst = 64;

// Where to listen, once the address text has been taken apart and resolved.
struct ListenTarget {
  std::optional<asio::ip::address> ip;  // none: every local address
  unsigned short port = 0;
  std::string shown;  // the address as error texts show it
};

// The system's reason as the error texts show it: "address already in use".
std::string Reason(const ErrorCode& ec) {
  std::string text = ec.message();
  // Lowercases only an ASCII first letter (adding 32 maps 'A'..'Z' onto 'a'..'z'), so "Address
  // already in use" becomes "address already in use".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

core::Error AddressError(std::string_view addr, std::string_view why) {
  return core::Errorf(fmt::format("listen tcp: address {}: {}", addr, why));
}

struct HostPort {
  std::string_view host;
  std::string_view port;
};

core::Result<HostPort> SplitHostPort(std::string_view addr) {
  // Empty host and port: ResolveListenAddr then listens on every address with port 0, which the
  // kernel assigns.
  if (addr.empty()) return HostPort{};  // every address, a port of the system's choosing
  // The last colon is taken as the port separator, so for "[::1]:80" it is the one after the
  // bracket, and for "::1:80" the host check below rejects the text.
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return AddressError(addr, "missing port in address");
  HostPort out;
  if (!addr.empty() && addr.front() == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return AddressError(addr, "missing ']' in address");
    if (close + 1 == addr.size()) return AddressError(addr, "missing port in address");
    // "[::1]x:80" has 'x' after the bracket and gets "missing port". In "[::1]:8:80" the last
    // colon is not the one right after the bracket, so it gets "too many colons".
    if (close + 1 != colon) {
      return AddressError(
          addr, addr[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    out.host = addr.substr(1, close - 1);
  } else {
    out.host = addr.substr(0, colon);
    if (out.host.find(':') != std::string_view::npos) {
      return AddressError(addr, "too many colons in address");
    }
  }
  // Catches stray brackets in an unbracketed host, e.g. "a]b:80", and nested ones inside a
  // bracketed host.
  if (out.host.find_first_of("[]") != std::string_view::npos) {
    return AddressError(addr, "unexpected '[' or ']' in address");
  }
  // May be empty, as in "host:", which LookupPort turns into port 0.
  out.port = addr.substr(colon + 1);
  return out;
}

core::Result<unsigned short> LookupPort(std::string_view port) {
  if (port.empty()) return static_cast<unsigned short>(0);
  const bool numeric =
      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    unsigned long value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // A digit string too long for unsigned long fails in from_chars, and a value such as "70000"
    // fails the range check. Both report the port text, not the whole address.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return AddressError(port, "invalid port");
    }
    return static_cast<unsigned short>(value);
  }
  const std::string name(port);
  servent entry{};
  servent* found = nullptr;
  std::array<char, 1024> scratch{};
  // Any other text is looked up as a tcp service name in the system's services database. s_port
  // comes back in network byte order, hence the ntohs below.
  if (getservbyname_r(name.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr) {
    return core::Errorf(fmt::format("listen tcp: lookup tcp/{}: unknown port", port));
  }
  return static_cast<unsigned short>(ntohs(static_cast<std::uint16_t>(found->s_port)));
}

// A host name resolves to its first IPv4 address, or to its first address when it has none.
core::Result<asio::ip::address> LookupHost(std::string_view host) {
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // A missing name and a name with no addresses read the same. Other failures use the resolver's
    // own text with its first letter lowercased.
    std::string why = (rc == EAI_NONAME || rc == EAI_NODATA) ? "no such host" : gai_strerror(rc);
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] + 32);
    return core::Errorf(fmt::format("listen tcp: lookup {}: {}", host, why));
  }
  std::optional<asio::ip::address> first;
  std::optional<asio::ip::address> first_v4;
  // Entries of other families are skipped. For a list [IPv6 A, IPv4 B], first is A and first_v4 is
  // B, and B is returned.
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    asio::ip::address address;
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      address = asio::ip::address_v4(ntohl(sin->sin_addr.s_addr));
      if (!first_v4) first_v4 = address;
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr),
                bytes.begin());
      // The scope id is kept, so a link-local IPv6 address stays bound to its interface.
      address = asio::ip::address_v6(bytes, sin6->sin6_scope_id);
    } else {
      continue;
    }
    if (!first) first = address;
  }
  // Freed only after every address has been copied into an asio value, so nothing still points
  // into the list.
  freeaddrinfo(list);
  if (first_v4) return *first_v4;
  if (first) return *first;
  return core::Errorf(fmt::format("listen tcp: lookup {}: no such host", host));
}

core::Result<ListenTarget> ResolveListenAddr(std::string_view addr) {
  auto parts = SplitHostPort(addr);
  if (!parts) return parts.error();
  auto port = LookupPort(parts->port);
  if (!port) return port.error();
  ListenTarget target;
  target.port = *port;
  if (!parts->host.empty()) {
    ErrorCode ec;
    // An IP literal is used as it stands. The blocking name lookup runs only when the host does
    // not parse as one.
    asio::ip::address ip = asio::ip::make_address(std::string(parts->host), ec);
    if (ec) {
      auto resolved = LookupHost(parts->host);
      if (!resolved) return resolved.error();
      ip = *resolved;
    }
    target.ip = ip;
  }
  target.shown =
      target.ip ? detail::FormatHostPort(*target.ip, target.port) : fmt::format(":{}", target.port);
  return target;
}

// Errors that pass when the system gets resources back or the client's trouble ends.
bool IsTemporaryAcceptError(const ErrorCode& ec) {
  // Only errno values from the system category count. Any other category ends the accept loop.
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

void ConfigureAccepted(tcp::socket& socket) {
  // Option failures are ignored: the connection is served without them.
  ErrorCode ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int seconds = kTcpKeepAliveSeconds;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// A connection's own strand. Over the io_context's concrete executor the strand is small
// enough to sit inside an any_io_executor; a strand over the type-erased executor is not, and
// every copy of it (one per completed read or write) would allocate.
asio::any_io_executor ConnectionStrand(const asio::any_io_executor& executor) {
  // The target is non-null only when the type-erased executor wraps an io_context executor; any
  // other executor gets the larger strand.
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return asio::make_strand(*io);
  }
  return asio::make_strand(executor);
}

}  // namespace

struct Server::Impl {
  // The connections hold copies of this shared pointer, so the handler and options stay alive as
  // long as any connection runs.
  Impl(asio::any_io_executor ex, Handler handler, ServerOptions options)
      : executor(std::move(ex)),
        shared(std::make_shared<const detail::ServerShared>(
            detail::ServerShared{std::move(handler), options})),
        acceptor(executor) {}

  core::Error Open(const ListenTarget& target);
  core::Error AcceptError(const ErrorCode& ec) const {
    return core::Errorf(fmt::format("accept tcp {}: accept4: {}", shown, Reason(ec)));
  }

  void Spawn(tcp::socket socket) const {
    ConfigureAccepted(socket);
    // The socket was created on ConnectionStrand, so its executor is the connection's strand, and
    // the coroutine runs there.
    const asio::any_io_executor strand = socket.get_executor();
    asio::co_spawn(strand, detail::ServeConnection(std::move(socket), shared), asio::detached);
  }

  // Takes the connections that are already waiting without a trip through the io_context's
  // queue each, so that a crowd of new clients is not kept waiting behind busy connections.
  // Failures are left to the next asynchronous accept, which reports them.
  void AcceptBacklog() {
    for (int i = 0; i < kAcceptBurst; ++i) {
      tcp::socket socket(ConnectionStrand(executor));
      ErrorCode ec;
      acceptor.accept(socket, ec);
      // With the acceptor non-blocking, an empty queue ends the burst with would_block instead of
      // stalling the io thread.
      if (ec) return;
      Spawn(std::move(socket));
    }
  }

  asio::any_io_executor executor;
  std::shared_ptr<const detail::ServerShared> shared;
  tcp::acceptor acceptor;
  std::string shown;  // the listener's address, for accept errors
};

core::Error Server::Impl::Open(const ListenTarget& target) {
  ErrorCode ec;
  // Closing the acceptor on every failure lets Listen be called again. ec is captured by
  // reference, so the text carries the error of the step that failed.
  auto fail = [&](std::string_view call) {
    ErrorCode ignored;
    acceptor.close(ignored);
    return core::Errorf(fmt::format("listen tcp {}: {}: {}", target.shown, call, Reason(ec)));
  };
  tcp::endpoint endpoint;
  if (target.ip) {
    endpoint = tcp::endpoint(*target.ip, target.port);
    acceptor.open(endpoint.protocol(), ec);
  } else {
    // Every address: one IPv6 socket that also takes IPv4, or IPv4 alone without IPv6.
    endpoint = tcp::endpoint(tcp::v6(), target.port);
    acceptor.open(tcp::v6(), ec);
    // Clearing v6_only makes one socket accept IPv4 too. If IPv6 cannot be opened or the option
    // cannot be cleared, the code falls back to IPv4 alone.
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      ErrorCode ignored;
      acceptor.close(ignored);
      ec = {};
      endpoint = tcp::endpoint(tcp::v4(), target.port);
      acceptor.open(tcp::v4(), ec);
    }
  }
  if (ec) return fail("socket");
  // Lets the port be bound again while older connections on it linger in TIME_WAIT.
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt");
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind");
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen");
  acceptor.non_blocking(true, ec);  // accepting the backlog must never block an io thread
  if (ec) return fail("fcntl");
  const tcp::endpoint local = acceptor.local_endpoint(ec);
  // Reports the address actually bound, so listening on port 0 shows the assigned port in accept
  // errors. If the query fails, the resolved text is kept.
  shown = ec ? target.shown : detail::FormatHostPort(local.address(), local.port());
  if (!ec && local.address().is_v6() && local.address().to_v6().is_unspecified()) {
    shown = fmt::format("[::]:{}", local.port());
  }
  return {};
}

Server::Server(asio::any_io_executor executor, Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(executor), std::move(handler), options)) {}

Server::~Server() = default;

core::Error Server::Listen(std::string_view addr) {
  // An open acceptor means an earlier Listen succeeded; a failed Open leaves it closed, so Listen
  // may be retried.
  if (impl_->acceptor.is_open()) return core::Errorf("listen tcp: already listening");
  auto target = ResolveListenAddr(addr);
  if (!target) return target.error();
  return impl_->Open(*target);
}

std::uint16_t Server::Port() const {
  ErrorCode ec;
  const tcp::endpoint local = impl_->acceptor.local_endpoint(ec);
  // Before Listen the acceptor is closed, local_endpoint fails, and 0 is returned.
  return ec ? 0 : local.port();
}

Task<core::Error> Server::Serve() {
  Impl& impl = *impl_;
  if (!impl.acceptor.is_open()) co_return core::Errorf("http: Serve called before Listen");
  // One timer is reused for every pause.
  asio::steady_timer pause(impl.executor);
  std::chrono::milliseconds delay{0};
  for (;;) {
    ErrorCode ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    // Each accept gets a fresh socket bound to a new strand, so every connection serializes on its
    // own.
    tcp::socket socket(ConnectionStrand(impl.executor));
    co_await impl.acceptor.async_accept(socket, token);
    if (ec) {
      const core::Error err = impl.AcceptError(ec);
      if (!IsTemporaryAcceptError(ec)) co_return err;
      // The pause runs 5, 10, 20, ... 640 ms and then stays at 1 s while errors keep coming.
      delay = delay.count() == 0 ? kFirstAcceptPause
                                 : std::min<std::chrono::milliseconds>(delay * 2, kMaxAcceptPause);
      logx::General().Printf("http: Accept error: {}; retrying in {}", err.Text(),
                             core::FormatDuration(delay));
      pause.expires_after(delay);
      // An error from the wait lands in this iteration's ec, which is discarded; the loop simply
      // accepts again.
      co_await pause.async_wait(token);
      continue;
    }
    // A successful accept resets the backoff, so the next error pauses 5 ms again.
    delay = std::chrono::milliseconds(0);
    impl.Spawn(std::move(socket));
    impl.AcceptBacklog();
  }
}

}  // namespace http
