// The three error responders. A 500 never carries the error's text; it goes to the log only.
#include <fmt/format.h>

#include "application.hpp"
#include "json.hpp"
#include "log/logger.hpp"

namespace api {

namespace {
// Writes one general-log line of prefix, method, URL path and error text, e.g. "notFoundResponse:
// GET path /v1/posts/7 " followed by the error.
void logError(std::string_view format_prefix, const http::Request& r, const core::Error& err) {
  logx::General().Print(
      fmt::format("{}: {} path {} {}", format_prefix, r.method, r.url_path, err.Text()));
}
}  // namespace

// The full error goes to the log; the client gets only a fixed message with status 500, and the
// write's own error is dropped.
void application::internalServeError(http::ResponseWriter& w, const http::Request& r,
                                     const core::Error& err) {
  logError("internalServeError", r, err);
  (void)writeJsonError(w, 500, "the server encountered an error");
}

// Unlike the 500 responder, the error's text becomes the client's message, which is how
// readPayload's decode and validation failures reach the client.
void application::badRequestResponse(http::ResponseWriter& w, const http::Request& r,
                                     const core::Error& err) {
  logError("badRequesetError", r, err);
  (void)writeJsonError(w, 400, err.Text());
}

void application::notFoundResponse(http::ResponseWriter& w, const http::Request& r,
                                   const core::Error& err) {
  logError("notFoundResponse", r, err);
  (void)writeJsonError(w, 404, "not found");
}

}  // namespace api
