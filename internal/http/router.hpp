// The request router: request stages per router, nested sub-routes mounted at path prefixes,
// handlers per method and pattern, and {name} path parameters.
//
// Patterns are built from whole segments between slashes: fixed text, matched byte for byte,
// or a parameter "{name}", which matches one segment. A parameter at the end of the path must
// not be empty; one followed by a slash may be. There is no tolerance for a trailing slash.
// Fixed segments win over parameters, and both over a sub-route's catch-all.
//
// A router is filled in once, before serving, and only read afterwards, so one router serves
// any number of requests at the same time.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "http/http.hpp"

namespace http {

class Router {
 public:
  // A top router: it checks the method against the nine it knows before any path.
  Router();
  Router(Router&&) noexcept = default;
  Router& operator=(Router&&) noexcept = default;
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  ~Router();

  // Appends a request stage. Throws std::logic_error once a route or sub-route exists.
  void Use(Middleware middleware);

  // Mounts a sub-router at `prefix` ("/v1", "/{id}"), filled in by `build`. The sub-router
  // takes the prefix itself, the prefix followed by "/", and every path below it, and sees
  // the rest of the path (at least "/") as its own.
  void Route(std::string_view prefix, const std::function<void(Router&)>& build);

  // Registers `handler` for one of the nine known methods and a pattern. Throws
  // std::invalid_argument for an unknown method or a malformed or duplicate pattern.
  void Method(std::string_view method, std::string_view pattern, Handler handler);
  void Get(std::string_view pattern, Handler handler);
  void Post(std::string_view pattern, Handler handler);
  void Patch(std::string_view pattern, Handler handler);
  void Delete(std::string_view pattern, Handler handler);

  // Serves one request: sets the request's routing state, runs this router's stages and then
  // the matching handler, or answers 404 or 405.
  Task<void> Serve(ResponseWriter& w, Request& r) const;

  // A handler that serves through this router's table; it keeps the table alive. Keep the
  // handler (a copy of it will do) until the requests it serves are done.
  Handler ToHandler() const;

  struct Node;

 private:
  explicit Router(std::shared_ptr<Node> node);
  std::shared_ptr<Node> node_;
};

// Writes the plain-text 404 answer.
void NotFound(ResponseWriter& w);

}  // namespace http
