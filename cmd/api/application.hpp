// The service object: configuration, storage set, and every handler, request stage and
// responder of the API as its operations.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "http/http.hpp"
#include "store/storage.hpp"

namespace boost::asio {
class io_context;
}

namespace api {

struct dbConfig {
  std::string Addr;
  std::int64_t MaxOpenConns = 0;
  std::int64_t MaxIdleConns = 0;
  std::string MaxIdleTime;
};

struct config {
  std::string Addr;
  dbConfig DB;
  std::string env;
};

// Reads the six variables, in order, with their built-in fallbacks.
config LoadConfig();

// The key under which the post loader stores the loaded post in the request's context.
struct postKey {
  std::string text;
  bool operator==(const postKey&) const = default;
};

class application {
 public:
  api::config config;
  store::Storage store;
  // How long a request may take before its context ends (shortened by tests).
  std::chrono::steady_clock::duration requestTimeout = std::chrono::seconds(60);

  // The router: the five request stages and the route table.
  http::Handler mount();

  // Listens on config.Addr (":8081" when empty) and serves on `ioc`, run by one thread per
  // core, until accepting fails. Always returns an error.
  core::Error run(boost::asio::io_context& ioc, http::Handler mux);

  // Handlers.
  http::Task<void> healthCheckHandler(http::ResponseWriter& w, http::Request& r);
  http::Handler postsContextMiddleware(http::Handler next);
  http::Task<void> createPostHandler(http::ResponseWriter& w, http::Request& r);
  http::Task<void> getPostHandler(http::ResponseWriter& w, http::Request& r);
  http::Task<void> updatePostHandler(http::ResponseWriter& w, http::Request& r);
  http::Task<void> deletePostHandler(http::ResponseWriter& w, http::Request& r);

  // The post loader's work for one request: the post in the context, then `next`.
  http::Task<void> loadPost(const http::Handler& next, http::ResponseWriter& w, http::Request& r);

  // Reads the body into `input` and checks its rules; on failure answers 400 and gives false.
  template <class Payload>
  http::Task<bool> readPayload(http::ResponseWriter& w, http::Request& r, Payload& input);

  // Responders: a line in the general log, then the JSON error body.
  void internalServeError(http::ResponseWriter& w, const http::Request& r, const core::Error& err);
  void badRequestResponse(http::ResponseWriter& w, const http::Request& r, const core::Error& err);
  void notFoundResponse(http::ResponseWriter& w, const http::Request& r, const core::Error& err);
};

// The post that postsContextMiddleware loaded for this request, or nullptr.
std::shared_ptr<store::Post> getPostFromCtx(const http::Request& r);

}  // namespace api
