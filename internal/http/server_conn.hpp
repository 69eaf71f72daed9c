// One accepted connection: what the accept loop starts for each client.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "http/server.hpp"

namespace http::detail {

// What every connection of a server reads; never changed once serving starts.
struct ServerShared {
  Handler handler;
  ServerOptions options;
};

// Serves requests on `socket` until the connection ends. Never throws: a failure of the
// connection's own code is logged and the connection dropped. Run it on a strand (or any
// executor that does not run it concurrently): the connection's timers and watches share it.
Task<void> ServeConnection(boost::asio::ip::tcp::socket socket,
                           std::shared_ptr<const ServerShared> shared);

// "ip:port", an IPv6 address in brackets and an IPv4-mapped one shown as IPv4.
std::string FormatHostPort(const boost::asio::ip::address& address, unsigned short port);

}  // namespace http::detail
