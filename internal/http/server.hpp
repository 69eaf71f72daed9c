// The HTTP/1.0 and HTTP/1.1 server: a TCP listener, an accept loop and one coroutine per
// connection that reads requests, hands them to the root handler and writes the buffered
// responses, with read, write and idle timeouts.
//
// Typical use (start-up thread):
//   http::Server server(ioc.get_executor(), router);
//   if (auto err = server.Listen(":8081")) ...;
//   co_spawn(ioc, server.Serve(), ...);   // then run ioc on one thread per core
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.hpp"
#include "http/http.hpp"

namespace http {

// What ResponseWriter::Write returns for a status that has no body (1xx, 204, 304).
extern const core::Error ErrBodyNotAllowed;

struct ServerOptions {
  using Duration = std::chrono::steady_clock::duration;
  // Request line, header and body must arrive within this time from the start of a request
  // (the accept, or the first byte of a later request on the same connection).
  Duration read_timeout = std::chrono::seconds(15);
  // The whole response must be written within this time from the end of the header read.
  Duration write_timeout = std::chrono::seconds(15);
  // A persistent connection with no new request within this time is closed.
  Duration idle_timeout = std::chrono::seconds(60);
  // Request line plus header fields; the server reads up to this plus 4096 bytes of slack.
  std::size_t max_header_bytes = std::size_t{1} << 20;
};

class Server {
 public:
  Server(boost::asio::any_io_executor executor, Handler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listener on "host:port". An empty host listens on every local address, IPv4 and
  // IPv6; the port is a number or a service name. Blocks while resolving a host name, so call
  // it before the io_context runs. Errors read like "listen tcp :8081: bind: address already
  // in use".
  core::Error Listen(std::string_view addr);

  // The accept loop: serves every connection on a coroutine of its own until accepting fails
  // with an error that is not temporary, and returns that error. Listen must have succeeded.
  // The Server must outlive the returned task.
  Task<core::Error> Serve();

  // The bound port (useful after listening on port 0), or 0 before Listen.
  std::uint16_t Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
