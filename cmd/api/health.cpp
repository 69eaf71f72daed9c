/*
 * Answers the health route with 200 and a JSON report of status, environment and version; an
 * encoding or write error goes to the 500 responder.
 */
#include <map>
#include <string>

#include "application.hpp"
#include "json.hpp"

namespace api {

http::Task<void> application::healthCheckHandler(http::ResponseWriter& w, http::Request& r) {
  const std::map<std::string, std::string> report{
      {"status", "ok"},
      {"env", config.env},
      {"version", "v0.1"},
  };
  if (auto err = writeJSON(w, 200, report)) internalServeError(w, r, err);
  co_return;
}

}  // namespace api
