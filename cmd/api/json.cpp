/*
 * Sends JSON bodies with their content type, wraps error messages in the envelope record, and
 * collects a request body up to the end of its first JSON value.
 */
#include "json.hpp"

#include <span>
#include <utility>

core::Error sendJSON(http::ResponseWriter& w, int status, std::string_view body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  return w.Write(body).err;
}

core::Error writeJsonError(http::ResponseWriter& w, int status, std::string_view message) {
  return writeJSON(w, status, envelope{std::string(message)});
}

http::Task<core::Result<std::string>> readJsonValue(http::Request& r) {
  json::ValueCollector collector(json::kMaxBodyBytes);
  // Reads into the collector's free space until it holds a whole value or fails; a reader error is
  // returned at once.
  while (collector.status() == json::ValueCollector::Status::kNeedMore) {
    const std::span<char> space = collector.Space();
    auto read = co_await r.body->Read(space);
    if (!read.ok()) co_return read.error();
    collector.Commit(read.value());
  }
  if (collector.status() == json::ValueCollector::Status::kError) co_return collector.error();
  co_return collector.ReleaseValue();
}
