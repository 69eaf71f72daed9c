// The request and response types shared by the HTTP server, the router, the request stages and
// the handlers. Deliberately free of Beast: only the server's own files include it.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/result.hpp"

namespace http {

template <class T>
using Task = boost::asio::awaitable<T>;

// ASCII case-insensitive comparison of header names.
bool EqualFold(std::string_view a, std::string_view b) noexcept;

// Header fields in the order they were added; names compare case-insensitively.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or an empty view.
  std::string_view Get(std::string_view name) const noexcept;
  bool Has(std::string_view name) const noexcept;
  std::vector<std::string_view> Values(std::string_view name) const;

  void Set(std::string_view name, std::string_view value);  // replaces every value of name
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() noexcept { fields_.clear(); }

  const std::vector<Field>& Fields() const noexcept { return fields_; }
  bool Empty() const noexcept { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// A request body, read on demand. Reading is what sends "100 Continue" to a client that
// asked for it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to buf.size() bytes; 0 with no error means the body has ended. Fails when the
  // connection is lost, the read timeout passes or the body is malformed.
  virtual Task<core::Result<std::size_t>> Read(std::span<char> buf) = 0;
};

struct Request {
  std::string method;  // as sent, letter case kept
  std::string target;  // the request target exactly as in the request line
  std::string proto;   // "HTTP/1.1" or "HTTP/1.0"
  std::string host;    // the Host header (or the target's authority)
  Header header;
  // The peer as "ip:port" ("[ipv6]:port"); the client address stage may replace it with a
  // bare IP literal taken from a forwarding header.
  std::string remote_addr;
  core::Context ctx;
  BodyReader* body = nullptr;  // never null while a handler runs

  // Routing state, owned by the router.
  std::string path;        // the path that routes match (decoded unless the raw form differs)
  std::string url_path;    // the decoded path, without the query (for log lines)
  std::string route_path;  // what is left of `path` for the current sub-router
  std::vector<std::pair<std::string, std::string>> params;

  // The text bound to the path parameter `name`, or an empty view.
  std::string_view PathValue(std::string_view name) const noexcept;
};

struct WriteResult {
  std::size_t bytes = 0;
  core::Error err;
};

// What stages and handlers write a response to. The server buffers the response and sends it
// in one piece when the handler returns.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // Statuses 100-199 other than 101 are interim answers; any other status is final.
  virtual void WriteHeader(int status) = 0;
  // Writes status 200 first when no final status was written.
  virtual WriteResult Write(std::string_view data) = 0;
};

using Handler = std::function<Task<void>(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler next)>;

// Thrown by a handler to abandon its response: the server drops the connection without
// completing the answer. The panic recovery stage lets it through.
class AbortHandler : public std::exception {
 public:
  const char* what() const noexcept override { return "http: abort handler"; }
};

}  // namespace http
