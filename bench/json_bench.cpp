// JSON on the hot paths: writing a post with its comments, and reading a create body into its
// payload (syntax check, then decoding) followed by validation.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "json.hpp"
#include "json/json.hpp"
#include "store/storage.hpp"

namespace {

// Builds one post with HTML-sensitive characters, non-ASCII text, four tags, two offset timestamps
// and `comments` comments each carrying a user, so the encoder meets escaping, nesting and time
// formatting together.
store::Post SamplePost(int comments) {
  store::Post post;
  post.ID = 1234;
  post.Title = "A title with <html> & \"quotes\"";
  post.Content = std::string(600, 'x') + " ünïcödé text\n";
  post.UserId = 42;
  post.Tags = std::vector<std::string>{"go", "c++", "json", "http"};
  post.CreatedAt = core::Time::FromUnix(1'761'290'757, 123'456'000, 7200);
  post.UpdatedAt = core::Time::FromUnix(1'761'290'800, 0, 7200);
  // Engages the optional comment list before the loop, so the Arg(0) case encodes a present but
  // empty list.
  post.Comments.emplace();
  for (int i = 0; i < comments; ++i) {
    store::Comment c;
    c.ID = i;
    c.PostID = post.ID;
    c.UserID = 7 + i;
    c.Content = "A comment of moderate length, number " + std::to_string(i);
    c.CreatedAt = core::Time::FromUnix(1'761'290'900 + i, 500'000'000, 0);
    c.User.ID = c.UserID;
    c.User.Username = "user" + std::to_string(i);
    post.Comments->push_back(std::move(c));
  }
  post.Version = 3;
  return post;
}

void BM_EncodePostWithComments(benchmark::State& state) {
  const store::Post post = SamplePost(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    // Clearing instead of recreating reuses the string's storage, so later iterations measure
    // encoding rather than buffer growth.
    out.clear();
    auto err = json::Encode(out, post);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  }
  // Every iteration encodes the same post, so the last output's size times the iteration count is
  // the total written.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodePostWithComments)->Arg(0)->Arg(10)->Arg(100);

void BM_DecodeCreatePayload(benchmark::State& state) {
  const std::string body = R"({"title":"A new post","content":")" + std::string(800, 'c') +
                           R"( with \"escapes\" and \u00e9","tags":["one","two","three","four"]})";
  for (auto _ : state) {
    json::Scanner scanner;
    scanner.Feed(body);
    CreatePostPayload payload;
    // Only the text up to ValueEnd, where the scanner saw the first value end, is decoded;
    // validation runs only when decoding succeeded.
    auto err = json::DecodeChecked(std::string_view(body).substr(0, scanner.ValueEnd()), payload);
    if (!err) err = Validate.Struct(payload);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(payload.Title.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeCreatePayload);

}  // namespace
