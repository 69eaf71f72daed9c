// The post loader and the post handlers.
#include <charconv>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "application.hpp"
#include "env/env.hpp"
#include "json.hpp"

namespace api {

namespace {

// The one key under which loadPost stores the post and getPostFromCtx finds it; postKey compares
// by its text.
const postKey kPostKey{"post"};

// Unicode White_Space, the characters trimmed from a new post's title and content.
bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point that starts at s[i] (the text is valid UTF-8: the JSON reader
// replaced every invalid byte) and returns it with its length.
std::pair<char32_t, std::size_t> DecodeAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(s[i + k]) & 0x3F; };
  if (b < 0x80) return {b, 1};
  // For é, bytes C3 A9: C3 >> 5 is 6, giving (0x03 << 6) | 0x29 = 0xE9 with length 2.
  if (b >> 5 == 0x6 && i + 1 < s.size()) return {((b & 0x1Fu) << 6) | cont(1), 2};
  if (b >> 4 == 0xE && i + 2 < s.size()) return {((b & 0x0Fu) << 12) | (cont(1) << 6) | cont(2), 3};
  if (b >> 3 == 0x1E && i + 3 < s.size()) {
    return {((b & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
  }
  // A lead byte whose sequence would run past the end, or a lone continuation byte, counts as one
  // byte of U+FFFD, which is not white space, so trimming stops there.
  return {0xFFFD, 1};
}

// Trims the front by decoding forward and the back by stepping to each last code point's lead
// byte, so multi-byte spaces such as U+00A0 (C2 A0) go whole; all-white-space input gives "".
std::string TrimWhiteSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto [c, len] = DecodeAt(s, begin);
    if (!IsWhiteSpace(c)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;  // step back to the first byte of the last code point
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!IsWhiteSpace(DecodeAt(s, start).first)) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

// The identifier's own parse error, as the delete handler reports it.
core::Error ParsePostID(std::string_view text, std::int64_t& id) {
  if (env::ParseInt64(text, id)) return {};
  // Reached only on failure: one sign is stripped, then "99999999999999999999" reports out of
  // range while "12a" or an empty text report invalid syntax.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == digits.npos;
  return core::Errorf("parsing post ID \"" + std::string(text) +
                      "\": " + (all_digits ? "value out of range" : "invalid syntax"));
}

}  // namespace

// Null when the loader did not run or the stored value is not a shared_ptr<store::Post>; the
// pointer form of any_cast gives null on a type mismatch.
std::shared_ptr<store::Post> getPostFromCtx(const http::Request& r) {
  const std::any* value = r.ctx.Value(kPostKey);
  if (value == nullptr) return nullptr;
  const auto* post = std::any_cast<std::shared_ptr<store::Post>>(value);
  return post != nullptr ? *post : nullptr;
}

http::Handler application::postsContextMiddleware(http::Handler next) {
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    return loadPost(next, w, r);
  };
}

http::Task<void> application::loadPost(const http::Handler& next, http::ResponseWriter& w,
                                       http::Request& r) {
  const std::string_view id_text = r.PathValue("id");
  if (id_text.empty()) {
    badRequestResponse(w, r, core::Errorf("post ID is missing from URL"));
    co_return;
  }
  std::int64_t id = 0;
  if (!env::ParseInt64(id_text, id)) {
    badRequestResponse(w, r, core::Errorf("invalid post ID format"));
    co_return;
  }
  auto post = co_await store.Posts->GetById(r.ctx, id);
  if (!post.ok()) {
    // Only store::ErrNotFound answers 404; any other storage failure answers 500.
    if (post.error().Is(store::ErrNotFound)) {
      notFoundResponse(w, r, post.error());
    } else {
      internalServeError(w, r, post.error());
    }
    co_return;
  }
  // The post travels in the request's context for the rest of this request only.
  const core::Context outer = r.ctx;
  // Handlers share one heap copy of the post; restoring `outer` afterwards removes the key from
  // r.ctx once next has finished.
  r.ctx = outer.WithValue(kPostKey, std::make_shared<store::Post>(std::move(post.value())));
  co_await next(w, r);
  r.ctx = outer;
}

template <class Payload>
http::Task<bool> application::readPayload(http::ResponseWriter& w, http::Request& r,
                                          Payload& input) {
  // The decode error, or after a successful decode the validation error, goes to the client as a
  // 400 with its text; false tells the handler to stop.
  auto err = co_await readJSON(w, r, input);
  if (!err) err = Validate.Struct(input);
  if (err) {
    badRequestResponse(w, r, err);
    co_return false;
  }
  co_return true;
}

http::Task<void> application::createPostHandler(http::ResponseWriter& w, http::Request& r) {
  CreatePostPayload input;
  const bool valid = co_await readPayload(w, r, input);
  if (!valid) co_return;
  store::Post post;
  // Validation saw the untrimmed text; input that is empty once trimmed answers 500 here.
  post.Title = TrimWhiteSpace(input.Title);
  post.Content = TrimWhiteSpace(input.Content);
  if (post.Title.empty() || post.Content.empty()) {
    internalServeError(w, r, core::Errorf("title or content is empty"));
    co_return;
  }
  post.Tags = std::move(input.Tags);
  post.UserId = 1;
  auto create_err = co_await store.Posts->Create(r.ctx, post);
  if (create_err) {
    internalServeError(w, r, create_err);
    co_return;
  }
  // The 201 body is the post after Create has run, carrying the trimmed text.
  if (auto err = writeJSON(w, 201, post)) internalServeError(w, r, err);
}

http::Task<void> application::getPostHandler(http::ResponseWriter& w, http::Request& r) {
  auto post = getPostFromCtx(r);
  if (!post) {
    internalServeError(w, r, core::Errorf("no post loaded for this request"));
    co_return;
  }
  auto comments = co_await store.Comments->GetByPostId(r.ctx, post->ID);
  if (!comments.ok()) {
    internalServeError(w, r, comments.error());
    co_return;
  }
  // The comments are set on the shared post loaded for this request, then the whole post goes out
  // with 200.
  post->Comments = std::move(comments.value());
  if (auto err = writeJSON(w, 200, *post)) internalServeError(w, r, err);
}

http::Task<void> application::updatePostHandler(http::ResponseWriter& w, http::Request& r) {
  auto post = getPostFromCtx(r);
  if (!post) {
    internalServeError(w, r, core::Errorf("no post loaded for this request"));
    co_return;
  }
  UpdatePostPayload input;
  const bool valid = co_await readPayload(w, r, input);
  if (!valid) co_return;
  // Empty payload fields leave the stored values alone, so a body of {} passes the post through
  // Update unchanged.
  if (!input.Content.empty()) post->Content = input.Content;
  if (!input.Title.empty()) post->Title = input.Title;
  auto update_err = co_await store.Posts->Update(r.ctx, *post);
  if (update_err) {
    internalServeError(w, r, update_err);
    co_return;
  }
  if (auto err = writeJSON(w, 200, *post)) internalServeError(w, r, err);
}

http::Task<void> application::deletePostHandler(http::ResponseWriter& w, http::Request& r) {
  std::int64_t id = 0;
  // The id is parsed again from the path; its error names the value, e.g. parsing post ID "x":
  // invalid syntax.
  if (auto err = ParsePostID(r.PathValue("id"), id)) {
    badRequestResponse(w, r, err);
    co_return;
  }
  auto err = co_await store.Posts->DeleteById(r.ctx, id);
  if (err) {
    // A failed statement is a database fault, not a missing post: it answers 500.
    if (err.Is(store::DeleteError)) {
      internalServeError(w, r, err);
    } else if (err.Is(store::ErrNotFound) || err.Is(store::NotRowEffectedError)) {
      notFoundResponse(w, r, err);
    } else {
      internalServeError(w, r, err);
    }
    co_return;
  }
  w.WriteHeader(204);
}

}  // namespace api
