// JSON request and response bodies of the API, the error body and the request payloads with
// their validation rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "http/http.hpp"
#include "json/collector.hpp"
#include "json/decoder.hpp"
#include "json/members.hpp"
#include "json/validate.hpp"
#include "json/writer.hpp"

// The error body: {"error":"..."}.
struct envelope {
  std::string Error;
};
constexpr auto JsonMembers(json::Tag<envelope>) {
  return json::Record<envelope>("envelope", json::Field("Error", "error", &envelope::Error));
}

struct CreatePostPayload {
  std::string Title;
  std::string Content;
  std::optional<std::vector<std::string>> Tags;
};
constexpr auto JsonMembers(json::Tag<CreatePostPayload>) {
  return json::Record<CreatePostPayload>(
      "CreatePostPayload",
      json::Field("Title", "title", &CreatePostPayload::Title, "required,max=100"),
      json::Field("Content", "content", &CreatePostPayload::Content, "required,max=1000"),
      json::Field("Tags", "tags", &CreatePostPayload::Tags, "required,max=100"));
}

struct UpdatePostPayload {
  std::string Title;
  std::string Content;
};
constexpr auto JsonMembers(json::Tag<UpdatePostPayload>) {
  return json::Record<UpdatePostPayload>(
      "UpdatePostPayload",
      json::Field("Title", "title", &UpdatePostPayload::Title, "omitempty,max=100"),
      json::Field("Content", "content", &UpdatePostPayload::Content, "omitempty,max=1000"));
}

// The validator shared by all handlers: Validate.Struct(payload) gives nothing when every
// rule holds, else the failure text for the client. Stateless, so it needs no lock.
inline constexpr json::Validator Validate{};

// Sets the JSON content type and the status and writes `body` in one write.
core::Error sendJSON(http::ResponseWriter& w, int status, std::string_view body);

// Sends the whole value, written first; `status` and the content type are only set once the
// value has been written, so a failed encoding sends nothing and the caller can still answer
// with 500.
template <class T>
core::Error writeJSON(http::ResponseWriter& w, int status, const T& value) {
  std::string body;
  if (auto err = json::Encode(body, value)) return err;
  return sendJSON(w, status, body);
}

core::Error writeJsonError(http::ResponseWriter& w, int status, std::string_view message);

// Reads the request body as far as its first JSON value, within the 4 MiB limit; the
// value's whole text, or the error of the reader or of the JSON syntax.
http::Task<core::Result<std::string>> readJsonValue(http::Request& r);

// Fills `dst` from the request body. Members the record does not declare are an error.
template <class T>
http::Task<core::Error> readJSON(http::ResponseWriter& /*w*/, http::Request& r, T& dst) {
  auto value = co_await readJsonValue(r);
  if (!value.ok()) co_return value.error();
  co_return json::DecodeChecked(value.value(), dst);
}
