// The payload rules and the JSON body helpers of the API layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/time.hpp"
#include "json.hpp"

namespace {

// Builds n copies of s. The test uses it to make multi-byte titles, e.g. 100 copies of `é` give
// 100 characters but 200 bytes.
std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// Gives n empty strings, since only the count matters to the tag rules.
std::vector<std::string> Strings(std::size_t n) {
  return std::vector<std::string>(n, "");
}

// Builds one expected validation line. The member name is the text after the first dot, e.g.
// `CreatePostPayload.Title` gives `Title`; a key with no dot makes find return npos, and npos + 1
// wraps to 0, so the whole key is used.
std::string Entry(std::string_view key, std::string_view tag) {
  const std::string member(key.substr(key.find('.') + 1));
  return "Key: '" + std::string(key) + "' Error:Field validation for '" + member +
         "' failed on the '" + std::string(tag) + "' tag";
}

TEST(Validate, CreatePayload) {
  struct Case {
    const char* name;
    CreatePostPayload payload;
    std::string want;
  };
  // Title limits count characters, not bytes: 101 `é` (202 bytes) fails max, while 100 `😀` (400
  // bytes) passes. A blank title, or tags that are all empty strings, still meet `required`.
  // Several failures are joined with newlines in the order Title, Content, Tags.
  const Case cases[] = {
      {"valid", {"t", "c", Strings(0)}, ""},
      {"all missing",
       {},
       Entry("CreatePostPayload.Title", "required") + "\n" +
           Entry("CreatePostPayload.Content", "required") + "\n" +
           Entry("CreatePostPayload.Tags", "required")},
      {"title of 100", {std::string(100, 'a'), "c", Strings(0)}, ""},
      {"title of 101",
       {std::string(101, 'a'), "c", Strings(0)},
       Entry("CreatePostPayload.Title", "max")},
      {"title of 100 two-byte characters", {Repeat("é", 100), "c", Strings(0)}, ""},
      {"title of 101 two-byte characters",
       {Repeat("é", 101), "c", Strings(0)},
       Entry("CreatePostPayload.Title", "max")},
      {"title of 100 four-byte characters", {Repeat("😀", 100), "c", Strings(0)}, ""},
      {"blank title", {"   ", "c", Strings(0)}, ""},
      {"content of 1000", {"t", std::string(1000, 'c'), Strings(0)}, ""},
      {"content of 1001",
       {"t", std::string(1001, 'c'), Strings(0)},
       Entry("CreatePostPayload.Content", "max")},
      {"100 tags", {"t", "c", Strings(100)}, ""},
      {"101 tags", {"t", "c", Strings(101)}, Entry("CreatePostPayload.Tags", "max")},
      {"empty tags", {"t", "c", std::vector<std::string>{"", ""}}, ""},
      {"no title, content too long",
       {"", std::string(1001, 'c'), Strings(1)},
       Entry("CreatePostPayload.Title", "required") + "\n" +
           Entry("CreatePostPayload.Content", "max")},
  };
  for (const auto& c : cases) EXPECT_EQ(Validate.Struct(c.payload).Text(), c.want) << c.name;
}

TEST(Validate, UpdatePayload) {
  // Both fields of the update payload are optional, so empty values pass and a false result means
  // no error, but each max limit still applies.
  EXPECT_FALSE(Validate.Struct(UpdatePostPayload{}));
  EXPECT_FALSE(Validate.Struct(UpdatePostPayload{"", std::string(1000, 'c')}));
  EXPECT_FALSE(Validate.Struct(UpdatePostPayload{std::string(100, 't'), ""}));
  EXPECT_EQ(Validate.Struct(UpdatePostPayload{"", std::string(1001, 'c')}).Text(),
            Entry("UpdatePostPayload.Content", "max"));
  EXPECT_EQ(
      Validate.Struct(UpdatePostPayload{std::string(101, 't'), std::string(1001, 'c')}).Text(),
      Entry("UpdatePostPayload.Title", "max") + "\n" + Entry("UpdatePostPayload.Content", "max"));
}

// A request body delivered in reads of at most `chunk` bytes, optionally failing at its end.
class FakeBody : public http::BodyReader {
 public:
  // An empty fail_at_end means the body just ends with zero-byte reads.
  FakeBody(std::string data, std::size_t chunk, core::Error fail_at_end = {})
      : data_(std::move(data)), chunk_(chunk), fail_(std::move(fail_at_end)) {}

  http::Task<core::Result<std::size_t>> Read(std::span<char> buf) override {
    // The failure is returned only after every byte has been handed out, so the reader sees all
    // the data before the error.
    if (offset_ == data_.size() && fail_) co_return fail_;
    // Each read returns the smallest of the buffer size, the chunk size and the bytes left, e.g.
    // 40 bytes in chunks of 8 take five reads of 8 each.
    const std::size_t n = std::min({buf.size(), chunk_, data_.size() - offset_});
    std::memcpy(buf.data(), data_.data() + offset_, n);
    offset_ += n;
    co_return n;
  }

  // Tells how many bytes were consumed, so a test can check how far readJSON read.
  std::size_t offset() const { return offset_; }

 private:
  std::string data_;
  std::size_t chunk_;
  core::Error fail_;
  std::size_t offset_ = 0;
};

// Records each status and each write. Every write claims the full length was written and reports
// write_error, which is empty unless a test sets it.
class FakeWriter : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int status) override { statuses.push_back(status); }
  http::WriteResult Write(std::string_view data) override {
    writes.emplace_back(data);
    return {data.size(), write_error};
  }

  http::Header header_;
  std::vector<int> statuses;
  std::vector<std::string> writes;
  core::Error write_error;
};

// Runs readJSON to completion on a private io_context. An exception from the coroutine is rethrown
// out of io.run(). The check afterwards makes sure readJSON touched no part of the response, so a
// bad body is only returned to the caller and never answered.
template <class T>
core::Error Read(FakeBody& body, T& dst) {
  boost::asio::io_context io;
  http::Request r;
  r.body = &body;
  FakeWriter w;
  core::Error result;
  boost::asio::co_spawn(io, readJSON(w, r, dst), [&](std::exception_ptr e, core::Error err) {
    if (e) std::rethrow_exception(e);
    result = std::move(err);
  });
  io.run();
  EXPECT_TRUE(w.statuses.empty() && w.writes.empty() && w.header_.Empty());
  return result;
}

template <class T>
std::string ReadText(std::string body, T& dst, std::size_t chunk = 4096) {
  FakeBody fake(std::move(body), chunk);
  return Read(fake, dst).Text();
}

TEST(ReadJSON, ErrorsReachTheCallerUnchanged) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"", "EOF"},
      {" \r\n", "EOF"},
      {R"({"title":)", "unexpected EOF"},
      {R"({"title" 1})", "invalid character '1' after object key"},
      {R"({"title":"a","extra":true})", R"(json: unknown field "extra")"},
      {R"({"title":"a","tags":"x"})",
       "json: cannot unmarshal string into CreatePostPayload.tags of type []string"},
      {R"([])", "json: cannot unmarshal array into value of type CreatePostPayload"},
      {"01", "json: cannot unmarshal number into value of type CreatePostPayload"},
  };
  for (const auto& c : cases) {
    // Each body is read both 1 byte at a time and in one chunk, and the message must not change.
    // An empty or whitespace-only body gives `EOF`, while a truncated value gives `unexpected
    // EOF`.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
      CreatePostPayload p;
      EXPECT_EQ(ReadText(c.body, p, chunk), c.error) << c.body;
    }
  }
  UpdatePostPayload update;
  // The update payload has no tags member, so `tags` counts as an unknown field.
  EXPECT_EQ(ReadText(R"({"tags":[]})", update), R"(json: unknown field "tags")");

  const auto lost = core::Error::New("connection lost");
  FakeBody failing(R"({"title":"a")", 3, lost);
  CreatePostPayload p;
  // A transport error raised while reading must come back as that same error and not as a JSON
  // message.
  EXPECT_TRUE(Read(failing, p).Is(lost));
}

TEST(ReadJSON, FillsThePayloadAndReadsOnlyTheFirstValue) {
  CreatePostPayload p;
  // Key matching ignores case, so `Title` and `CONTENT` fill their members. The object is 40
  // bytes, a whole number of 8-byte chunks, so reading stops right at the closing brace and `xyz`
  // is never read.
  FakeBody body(R"({"Title":"T","CONTENT":"c","tags":["a"]}xyz and more)", 8);
  ASSERT_FALSE(Read(body, p));
  EXPECT_EQ(p.Title, "T");
  EXPECT_EQ(p.Content, "c");
  EXPECT_EQ(p.Tags, std::vector<std::string>{"a"});
  EXPECT_EQ(body.offset(), 40u);  // the value's 40 bytes, read 8 at a time

  CreatePostPayload nulls;
  // A JSON `null` leaves the payload untouched, so all three fields still fail `required`. An
  // explicit `"tags":null` below likewise leaves tags absent.
  ASSERT_EQ(ReadText("null", nulls), "");
  EXPECT_EQ(Validate.Struct(nulls).Text(), Entry("CreatePostPayload.Title", "required") + "\n" +
                                               Entry("CreatePostPayload.Content", "required") +
                                               "\n" + Entry("CreatePostPayload.Tags", "required"));
  CreatePostPayload absent;
  ASSERT_EQ(ReadText(R"({"title":"t","content":"c","tags":null})", absent), "");
  EXPECT_EQ(Validate.Struct(absent).Text(), Entry("CreatePostPayload.Tags", "required"));
}

TEST(ReadJSON, FourMebibyteLimit) {
  const std::string open = R"({"title":"t","content":")";
  const std::string close = R"(","tags":[]})";
  // The padding sizes the body to exactly json::kMaxBodyBytes, which the assertion pins at
  // 4,194,304 bytes.
  const std::string exact =
      open + std::string(json::kMaxBodyBytes - open.size() - close.size(), 'c') + close;
  ASSERT_EQ(exact.size(), 4'194'304u);
  CreatePostPayload p;
  EXPECT_EQ(ReadText(exact, p, 65536), "");
  EXPECT_EQ(p.Content.size(), exact.size() - open.size() - close.size());
  // Text after the value is never read, so it cannot push the body past the limit.
  EXPECT_EQ(ReadText(exact + " trailing", p, 65536), "");

  // One more content byte makes the value one byte longer than the limit. Cut back to the limit,
  // the same text is merely unterminated, so the size error comes only when the value itself needs
  // more bytes.
  const std::string longer = open + "c" + exact.substr(open.size());
  EXPECT_EQ(ReadText(longer, p, 65536), "http: request body too large");
  EXPECT_EQ(ReadText(longer.substr(0, json::kMaxBodyBytes), p, 65536), "unexpected EOF");
}

TEST(WriteJSON, SetsTheContentTypeTheStatusAndWritesOnce) {
  FakeWriter w;
  // The old Content-Type values must be replaced, not added to.
  w.header().Set("Content-Type", "text/plain");
  w.header().Add("Content-Type", "text/html");
  ASSERT_FALSE(writeJSON(w, 201, std::map<std::string, std::string>{{"b", "<2>"}, {"a", "1"}}));
  EXPECT_EQ(w.header().Values("Content-Type"), std::vector<std::string_view>{"application/json"});
  EXPECT_EQ(w.statuses, std::vector<int>{201});
  EXPECT_EQ(w.writes, std::vector<std::string>{"{\"a\":\"1\",\"b\":\"\\u003c2\\u003e\"}\n"});
}

struct Stamp {
  core::Time At;
};
// Maps Stamp to JSON under the type name `Stamp`, with its member At written as `at`.
constexpr auto JsonMembers(json::Tag<Stamp>) {
  return json::Record<Stamp>("Stamp", json::Field("At", "at", &Stamp::At));
}

TEST(WriteJSON, AFailedEncodingWritesNothing) {
  FakeWriter w;
  // This time value cannot be encoded. Since encoding happens before the writer is touched, no
  // header, status or body goes out.
  const Stamp bad{core::Time{0, 0, 24 * 3600}};
  const auto err = writeJSON(w, 200, bad);
  ASSERT_TRUE(err);
  EXPECT_TRUE(w.statuses.empty());
  EXPECT_TRUE(w.writes.empty());
  EXPECT_TRUE(w.header().Empty());
}

TEST(WriteJSON, ReturnsTheWriteError) {
  FakeWriter w;
  w.write_error = core::Error::New("broken pipe");
  // The error from Write comes back unchanged.
  EXPECT_TRUE(writeJSON(w, 200, envelope{"x"}).Is(w.write_error));
}

TEST(WriteJsonError, EscapesTheMessageInTheEnvelope) {
  FakeWriter w;
  // The message is placed in an `{"error":...}` object, with its quotes and newline escaped,
  // followed by a newline.
  ASSERT_FALSE(writeJsonError(w, 400, "json: unknown field \"extra\"\nnext line"));
  EXPECT_EQ(w.statuses, std::vector<int>{400});
  EXPECT_EQ(w.writes,
            std::vector<std::string>{R"({"error":"json: unknown field \"extra\"\nnext line"})"
                                     "\n"});
  FakeWriter nf;
  ASSERT_FALSE(writeJsonError(nf, 404, "not found"));
  EXPECT_EQ(nf.writes, std::vector<std::string>{"{\"error\":\"not found\"}\n"});
}

}  // namespace
