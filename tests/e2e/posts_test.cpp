// The post API of the built `api`, over sockets, against the test database: every status and
// body of create, read, update and delete, the identifier forms, and the version guard under
// concurrent updates. The service's database sessions run in a zone two hours east of UTC in
// summer, so that the offsets show in the answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/db_fixture.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/service.hpp"

namespace {

using namespace std::chrono_literals;
using support::Stream;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testsupport::HttpResponse;

// The three fixed error bodies, each ending in the newline the service writes after its JSON;
// tests compare whole bodies against them.
const std::string kServerError = "{\"error\":\"the server encountered an error\"}\n";
const std::string kNotFound = "{\"error\":\"not found\"}\n";
const std::string kInvalidId = "{\"error\":\"invalid post ID format\"}\n";

// A post as the service writes it, its members split out in their fixed order. Texts and
// lists stay in their JSON form.
struct PostJson {
  // A failed parse hands out these defaults through value_or(PostJson{}), so checks that expect a
  // positive id or a version of 0 or more fail rather than pass by chance.
  std::int64_t id = 0;
  std::string content;
  std::string title;
  // Kept as the digits from the body, so tests compare text such as "1" or "7" and not a number.
  std::string userId;
  std::string tags;
  std::string createdAt;
  std::string updatedAt;
  std::string comments;
  std::int64_t version = -1;
};

// Matches the whole body, trailing newline included, against one pattern that fixes the member
// order; any reordered, extra or missing member gives nullopt. Captures 1 to 9 are id, content,
// title, userId, tags, createdAt, updatedAt, comments and version, and texts keep their quotes and
// escapes.
std::optional<PostJson> ParsePost(const std::string& body) {
  // One JSON string with its quotes: any character but a quote or backslash, or a backslash with
  // the character after it, so "a\"b" matches as one string.
  static const std::string text = R"re("(?:[^"\\]|\\.)*")re";
  // The tags are null or a list of such strings with no blanks between them; the outer group takes
  // the whole alternative, so m[5] holds "null" or the list exactly as written.
  static const std::string tags = R"re((null|\[(?:)re" + text + "(?:," + text + R"re()*)?\]))re";
  // The greedy comments list runs to the last "]" before ,"version", so nested objects and their
  // brackets stay inside capture 8; the times are captured without their quotes.
  static const std::regex shape(R"re(\{"id":(\d+),"content":()re" + text + R"re(),"title":()re" +
                                text + R"re(),"userId":(-?\d+),"tags":)re" + tags +
                                R"re(,"createdAt":"([^"]+)","updatedAt":"([^"]+)",)re"
                                R"re("comments":(null|\[.*\]),"version":(\d+)\}\n)re");
  std::smatch m;
  // regex_match must cover the whole string, so one stray byte after the newline also fails.
  if (!std::regex_match(body, m, shape)) return std::nullopt;
  PostJson p;
  // The pattern has already limited captures 1 and 9 to digits, so stoll reads a plain decimal
  // number.
  p.id = std::stoll(m[1]);
  p.content = m[2];
  p.title = m[3];
  p.userId = m[4];
  p.tags = m[5];
  p.createdAt = m[6];
  p.updatedAt = m[7];
  p.comments = m[8];
  p.version = std::stoll(m[9]);
  return p;
}

// RFC 3339 in the sessions' zone (Europe/Berlin), the fraction without trailing zeros.
bool IsBerlinTime(const std::string& text) {
  // Seconds, then an optional fraction that must end in a nonzero digit, then +01:00 or +02:00.
  // "09:25:57.123456+02:00" passes; "Z", "+00:00" or a fraction like ".120" fails.
  static const std::regex shape(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d*[1-9])?\+0[12]:00)");
  return std::regex_match(text, shape);
}

// The argument is a JSON value that already carries its quotes: ErrorBody("\"EOF\"") gives
// {"error":"EOF"} and a newline.
std::string ErrorBody(const std::string& json_text) {
  return "{\"error\":" + json_text + "}\n";
}

using Service = support::RunningService;

// The service with its database sessions in `options` (a time zone far from UTC by default).
Service StartService(const std::string& options = "-c TimeZone=Europe/Berlin") {
  // The options travel in the "options" parameter of the test database URL handed to the service
  // as DB_ADDR; the store-failure test passes a search_path here instead, so its sessions keep the
  // default zone.
  return support::StartService(
      {{"DB_ADDR", support::WithUrlParam(support::TestDatabaseUrl(), "options", options)}});
}

// Tests reach the service through the base's Port() and Api(), and the database directly through
// sql_.
class PostsApi : public support::SharedService<PostsApi> {
 public:
  static Service Start() { return StartService(); }

 protected:
  // The base runs first; when it skipped or failed fatally no connection is opened, and a failed
  // connection stops the test before its body runs.
  void SetUp() override {
    SharedService::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sql_ = std::make_unique<support::Database>(support::TestDatabaseUrl());
    ASSERT_TRUE(sql_->ok()) << sql_->error();
  }

  // Builds raw HTTP/1.1 text. With a body it adds a JSON Content-Type and a Content-Length of the
  // body's byte count ("{}" gives 2), then the blank line and the body; without one only the blank
  // line that ends the headers.
  static std::string Request(const std::string& method, const std::string& target,
                             const std::optional<std::string>& body = std::nullopt) {
    std::string req =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port()) + "\r\n";
    if (body) {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
             "\r\n\r\n" + *body;
    } else {
      req += "\r\n";
    }
    return req;
  }

  // One request on a connection of its own; a failed exchange is an empty response with
  // status 0, which no expectation accepts.
  static HttpResponse Call(const std::string& method, const std::string& target,
                           const std::optional<std::string>& body = std::nullopt) {
    // Each call uses a fresh connection, so no test depends on what an earlier request left on a
    // socket.
    auto res = testsupport::RoundTrip(Port(), Request(method, target, body));
    EXPECT_TRUE(res) << method << " " << target << ": no answer";
    return res.value_or(HttpResponse{});
  }

  // No trailing slash; tests that need one append it themselves.
  static std::string PostPath(std::int64_t id) { return "/v1/posts/" + std::to_string(id); }

  // Creates a post through the API; its JSON as answered.
  static PostJson Create(const std::string& title = "a title",
                         const std::string& tags = "[\"x\"]") {
    // The title and tags are pasted into the JSON unescaped, so callers pass text that needs no
    // escaping.
    auto res =
        Call("POST", "/v1/posts",
             "{\"title\":\"" + title + "\",\"content\":\"some content\",\"tags\":" + tags + "}");
    // EXPECT rather than ASSERT, since the helper must return a value; on failure the caller gets
    // the PostJson defaults.
    EXPECT_EQ(res.status, 201) << res.body;
    auto post = ParsePost(res.body);
    EXPECT_TRUE(post) << res.body;
    return post.value_or(PostJson{});
  }

  static PostJson Get(std::int64_t id) {
    auto res = Call("GET", PostPath(id));
    EXPECT_EQ(res.status, 200) << res.body;
    auto post = ParsePost(res.body);
    EXPECT_TRUE(post) << res.body;
    return post.value_or(PostJson{});
  }

  // The first value of the first row of `sql`, which must succeed.
  std::string SqlValue(const std::string& sql, const std::vector<support::SqlValue>& params) {
    auto out = sql_->Exec(sql, params);
    EXPECT_TRUE(out.ok()) << out.error;
    return out.ok() && !out.rows.empty() ? out.rows[0][0].value_or("NULL") : "";
  }

  std::unique_ptr<support::Database> sql_;
};

TEST_F(PostsApi, CreateAnswers201WithTheTrimmedPostInMemberOrder) {
  // The collection path is accepted with and without a trailing slash.
  for (const char* target : {"/v1/posts", "/v1/posts/"}) {
    // Title and content get trimmed at both ends, the content of a tab, spaces, U+3000 and a
    // newline, leaving "Hello" and "world"; the tags, blanks and empty string included, do not.
    auto res = Call("POST", target,
                    R"({"title":"  Hello  ","content":"\t world \u3000\n","tags":[" a ","b",""]})");
    ASSERT_EQ(res.status, 201) << target << " " << res.body;
    EXPECT_EQ(res.status_line, "HTTP/1.1 201 Created");
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    // The declared length has to equal the bytes actually read.
    EXPECT_EQ(res.Header("Content-Length"), std::to_string(res.body.size()));
    auto post = ParsePost(res.body);
    ASSERT_TRUE(post) << res.body;
    EXPECT_GT(post->id, 0);
    EXPECT_EQ(post->content, "\"world\"");
    EXPECT_EQ(post->title, "\"Hello\"");
    // The request names no user, so every post created here belongs to user 1.
    EXPECT_EQ(post->userId, "1");
    EXPECT_EQ(post->tags, R"([" a ","b",""])");  // as received, not trimmed
    EXPECT_TRUE(IsBerlinTime(post->createdAt)) << post->createdAt;
    EXPECT_EQ(post->updatedAt, post->createdAt);
    // A fresh post answers comments as null, while a read of the same post shows [] (see the next
    // tests).
    EXPECT_EQ(post->comments, "null");
    EXPECT_EQ(post->version, 0);

    // The row itself holds the trimmed texts, user 1 and version 0, not only the answer.
    EXPECT_EQ(SqlValue("SELECT title || '|' || content || '|' || user_id || '|' || version "
                       "FROM posts WHERE id = $1",
                       {std::to_string(post->id)}),
              "Hello|world|1|0");
  }
}

TEST_F(PostsApi, CreateTakesMembersInAnyLetterCaseAndEscapesHtmlOnTheWayOut) {
  // A hundred "t" entries separated by commas, the most the service accepts.
  std::string hundred_tags = "\"t\"";
  for (int i = 1; i < 100; ++i) hundred_tags += ",\"t\"";
  struct Case {
    std::string body;
    std::string title;
    std::string tags;
  };
  const Case cases[] = {
      {R"({"Title":"Caps","content":"c","tags":[]})", "\"Caps\"", "[]"},
      {R"({"TITLE":"Loud","CONTENT":"c","Tags":["t"]})", "\"Loud\"", "[\"t\"]"},
      {R"({"title":"<b>&</b>","content":"c","tags":["<i>"]})",
       R"("\u003cb\u003e\u0026\u003c/b\u003e")", R"(["\u003ci\u003e"])"},
      // At the limits: 100 characters of title, 1000 of content, 100 tags.
      {R"({"title":")" + std::string(100, 'z') + R"(","content":")" + std::string(1000, 'c') +
           R"(","tags":[)" + hundred_tags + "]}",
       "\"" + std::string(100, 'z') + "\"", "[" + hundred_tags + "]"},
      {R"({"title":"caf\u00e9 \"q\"","content":"c","tags":[]} trailing bytes are not read)",
       R"("café \"q\"")", "[]"},
  };
  for (const Case& c : cases) {
    auto res = Call("POST", "/v1/posts", c.body);
    ASSERT_EQ(res.status, 201) << c.body << " " << res.body;
    auto post = ParsePost(res.body);
    ASSERT_TRUE(post) << res.body;
    EXPECT_EQ(post->title, c.title) << c.body;
    EXPECT_EQ(post->tags, c.tags) << c.body;
    EXPECT_EQ(post->comments, "null");
    EXPECT_EQ(post->userId, "1");
    EXPECT_EQ(post->version, 0);
  }
}

TEST_F(PostsApi, CreateRefusesBadBodies) {
  // 2 + 98 + 1 = 101 characters as sent.
  const std::string title_101 = "  " + std::string(98, 'y') + " ";  // 98 once trimmed
  struct Case {
    std::string body;
    int status;
    std::string answer;  // the whole body, or its start when `prefix`
    bool prefix = false;
  };
  // Decoding errors come back as 400 with the decoder's message; the prefix cases check only the
  // start, because the rest names types. The "{}" case joins all three required-field errors with
  // \n in one string.
  const Case cases[] = {
      {"", 400, ErrorBody(R"("EOF")")},
      {" \r\n\t ", 400, ErrorBody(R"("EOF")")},
      {R"({"title":)", 400, ErrorBody(R"("unexpected EOF")")},
      {R"({"title" 1})", 400, ErrorBody(R"("invalid character '1' after object key")")},
      {R"({"title":"t","content":"c","tags":[],"extra":1})", 400,
       ErrorBody(R"("json: unknown field \"extra\"")")},
      {R"({"title":"t","content":"c","tags":"x"})", 400,
       R"({"error":"json: cannot unmarshal string)", true},
      {"[]", 400, R"({"error":"json: cannot unmarshal array)", true},
      {"{}", 400,
       ErrorBody(R"("Key: 'CreatePostPayload.Title' Error:Field validation for 'Title' failed on )"
                 R"(the 'required' tag\nKey: 'CreatePostPayload.Content' Error:Field validation )"
                 R"(for 'Content' failed on the 'required' tag\nKey: 'CreatePostPayload.Tags' )"
                 R"(Error:Field validation for 'Tags' failed on the 'required' tag")")},
      {R"({"title":"t","content":"c","tags":null})", 400,
       ErrorBody(R"("Key: 'CreatePostPayload.Tags' Error:Field validation for 'Tags' failed on )"
                 R"(the 'required' tag")")},
      // 101 characters with the blanks: too long, although it would fit once trimmed.
      {R"({"title":")" + title_101 + R"(","content":"c","tags":[]})", 400,
       ErrorBody(R"("Key: 'CreatePostPayload.Title' Error:Field validation for 'Title' failed on )"
                 R"(the 'max' tag")")},
      // Blank once trimmed: passes the check, then fails as a server error.
      {R"({"title":"   ","content":"c","tags":[]})", 500, kServerError},
      {R"({"title":"t","content":" \u00a0\t ","tags":[]})", 500, kServerError},
  };
  // Every answer, even an error, is JSON.
  for (const Case& c : cases) {
    auto res = Call("POST", "/v1/posts", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.Header("Content-Type"), "application/json") << c.body;
    if (c.prefix) {
      EXPECT_THAT(res.body, StartsWith(c.answer)) << c.body;
    } else {
      EXPECT_EQ(res.body, c.answer) << c.body;
    }
  }
  // The log labels are matched exactly as the service prints them; WaitForOutput gives the
  // asynchronous log up to 5s, and the blank-text cause appears only in the log, never in a body.
  EXPECT_TRUE(Api().WaitForOutput(Stream::kStderr, "badRequesetError: POST path /v1/posts", 5s));
  EXPECT_TRUE(Api().WaitForOutput(Stream::kStderr, "internalServeError: POST path /v1/posts", 5s));
  EXPECT_THAT(Api().Output(Stream::kStderr), HasSubstr("title or content is empty"));
}

TEST_F(PostsApi, ReadWithoutCommentsHasAnEmptyList) {
  // Created with [] so the tags read back as an empty list, not null.
  const PostJson created = Create("to read", "[]");
  auto res = Call("GET", PostPath(created.id));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("Content-Type"), "application/json");
  EXPECT_EQ(res.Header("Content-Length"), std::to_string(res.body.size()));
  auto post = ParsePost(res.body);
  ASSERT_TRUE(post) << res.body;
  EXPECT_EQ(post->id, created.id);
  EXPECT_EQ(post->title, "\"to read\"");
  EXPECT_EQ(post->content, "\"some content\"");
  EXPECT_EQ(post->userId, "1");
  EXPECT_EQ(post->tags, "[]");
  // Both times must come back exactly as the create answer gave them, fraction and offset
  // included.
  EXPECT_EQ(post->createdAt, created.createdAt);
  EXPECT_EQ(post->updatedAt, created.updatedAt);
  EXPECT_EQ(post->comments, "[]");
  EXPECT_EQ(post->version, 0);
}

TEST_F(PostsApi, ReadOfARowWithoutTagsShowsNull) {
  // No request makes such a row (create requires tags); other writers of the table may.
  const std::string id = SqlValue(
      "INSERT INTO posts (content, title, user_id, tags, created_at, updated_at) "
      "VALUES ('c', 't', 7, NULL, '2025-10-24T07:25:57.123456Z', '2025-10-24T07:25:57Z') "
      "RETURNING id",
      {});
  auto res = Call("GET", "/v1/posts/" + id);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"id\":" + id +
                          ",\"content\":\"c\",\"title\":\"t\",\"userId\":7,\"tags\":null,"
                          "\"createdAt\":\"2025-10-24T09:25:57.123456+02:00\","
                          "\"updatedAt\":\"2025-10-24T09:25:57+02:00\",\"comments\":[],"
                          "\"version\":0}\n");
}

TEST_F(PostsApi, ReadShowsCommentsNewestFirstWithTheirAuthors) {
  const PostJson post = Create("with comments", "[]");
  const std::string pid = std::to_string(post.id);
  const std::string ann = support::UniqueName("ann");
  const std::string bob = support::UniqueName("bob");
  // One author has an email and one does not; both show "Email":"" in the answer, since only ID
  // and Username of the user are filled.
  const std::string ann_id = SqlValue(
      "INSERT INTO users (username, password, email) VALUES ($1, 'h', 'ann@example.com') "
      "RETURNING id",
      {ann});
  const std::string bob_id =
      SqlValue("INSERT INTO users (username, password) VALUES ($1, 'h') RETURNING id", {bob});
  const std::string insert =
      "INSERT INTO comments (post_id, user_id, content, created_at) VALUES ($1, $2, $3, $4) "
      "RETURNING id";
  // The times are set explicitly so that order and offsets are known: 07:00:00Z of the later
  // comment reads as 08:00:00+01:00, the winter offset, and the earlier one as
  // 09:25:57.123456+02:00.
  const std::string old_id =
      SqlValue(insert, {pid, ann_id, "first", "2025-10-24T07:25:57.123456Z"});
  const std::string new_id = SqlValue(insert, {pid, bob_id, "<second>", "2025-12-24T07:00:00Z"});

  auto res = Call("GET", PostPath(post.id));
  ASSERT_EQ(res.status, 200) << res.body;
  auto got = ParsePost(res.body);
  ASSERT_TRUE(got) << res.body;
  auto comment = [&](const std::string& id, const std::string& user_id, const std::string& user,
                     const std::string& content, const std::string& at) {
    // Builds one comment as the service writes it, in its snake_case members, with a nested user
    // whose Password is empty and whose CreatedAt is the zero time.
    return "{\"id\":" + id + ",\"post_id\":" + pid + ",\"user_id\":" + user_id + ",\"content\":\"" +
           content + "\",\"created_at\":\"" + at + "\",\"user\":{\"ID\":" + user_id +
           ",\"Username\":\"" + user +
           "\",\"Email\":\"\",\"Password\":\"\",\"CreatedAt\":\"0001-01-01T00:00:00Z\"}}";
  };
  // The newest comment comes first, and its <second> is escaped as in titles.
  EXPECT_EQ(
      got->comments,
      "[" + comment(new_id, bob_id, bob, "\\u003csecond\\u003e", "2025-12-24T08:00:00+01:00") +
          "," + comment(old_id, ann_id, ann, "first", "2025-10-24T09:25:57.123456+02:00") + "]");
  EXPECT_EQ(got->tags, "[]");
}

TEST_F(PostsApi, IdentifierForms) {
  const PostJson post = Create();
  const std::string id = std::to_string(post.id);
  // A leading plus, leading zeros, both, or a trailing slash all name the same post.
  for (const std::string& form : {"+" + id, "00" + id, "+00" + id, id + "/"}) {
    auto res = Call("GET", "/v1/posts/" + form);
    ASSERT_EQ(res.status, 200) << form << " " << res.body;
    EXPECT_EQ(ParsePost(res.body).value_or(PostJson{}).id, post.id) << form;
  }
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // Numbers that parse but find no post, zero, negatives and both int64 limits included, give 404;
  // one beyond either limit, other notations or an escaped digit give 400; an empty segment has
  // its own message.
  const Case cases[] = {
      {"/v1/posts/-1", 404, kNotFound},
      {"/v1/posts/0", 404, kNotFound},
      {"/v1/posts/-9223372036854775808", 404, kNotFound},
      {"/v1/posts/9223372036854775807", 404, kNotFound},
      {"/v1/posts/abc", 400, kInvalidId},
      {"/v1/posts/9223372036854775808", 400, kInvalidId},
      {"/v1/posts/-9223372036854775809", 400, kInvalidId},
      {"/v1/posts/0x1", 400, kInvalidId},
      {"/v1/posts/1.0", 400, kInvalidId},
      {"/v1/posts/1_000", 400, kInvalidId},
      {"/v1/posts/%31", 400, kInvalidId},  // the path as sent: escapes are not decoded here
      {"/v1/posts/+", 400, kInvalidId},
      {"/v1/posts//", 400, ErrorBody("\"post ID is missing from URL\"")},
      {"/v1/posts//x", 400, ErrorBody("\"post ID is missing from URL\"")},
  };
  for (const Case& c : cases) {
    // PUT gets the same answer as the routed methods and no Allow header, because the identifier
    // is checked before the method.
    for (const char* method : {"GET", "PATCH", "DELETE", "PUT"}) {
      auto res = Call(method, c.target, std::string("{}"));
      EXPECT_EQ(res.status, c.status) << method << " " << c.target;
      EXPECT_EQ(res.body, c.body) << method << " " << c.target;
      EXPECT_FALSE(res.Has("Allow")) << method << " " << c.target;
    }
  }
}

TEST_F(PostsApi, TheLoaderRunsBeforeTheMethodAndTheRestOfThePathAreLookedAt) {
  const PostJson post = Create();
  // On an existing post the method check is reached: 405 with an empty body.
  auto put = Call("PUT", PostPath(post.id), std::string("{}"));
  EXPECT_EQ(put.status, 405);
  std::vector<std::string> allow;
  // Allow arrives as one header line per method, so all lines are gathered rather than read
  // through Header().
  for (const auto& [k, v] : put.headers) {
    if (k == "Allow") allow.push_back(v);
  }
  EXPECT_THAT(allow, UnorderedElementsAre("GET", "DELETE", "PATCH"));
  EXPECT_EQ(put.body, "");

  // A deeper path under an existing post falls to the router's plain-text 404.
  auto deeper = Call("GET", PostPath(post.id) + "/comments");
  EXPECT_EQ(deeper.status, 404);
  EXPECT_EQ(deeper.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(deeper.body, "404 page not found\n");

  // The same path under a missing post answers the loader's JSON 404, which shows the loader ran
  // before the path was matched.
  auto missing = Call("GET", "/v1/posts/-1/comments");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Header("Content-Type"), "application/json");
  EXPECT_EQ(missing.body, kNotFound);
}

TEST_F(PostsApi, PatchWithAnEmptyObjectOnlyRaisesTheVersion) {
  const PostJson created = Create("unchanged");
  // Each empty patch raises the version by one, from 0 to 1 and then 2, and leaves every text as
  // created.
  for (std::int64_t expected_version : {1, 2}) {
    auto res = Call("PATCH", PostPath(created.id), std::string("{}"));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.Header("Content-Type"), "application/json");
    auto patched = ParsePost(res.body);
    ASSERT_TRUE(patched) << res.body;
    EXPECT_EQ(patched->version, expected_version);
    EXPECT_EQ(patched->title, "\"unchanged\"");
    EXPECT_EQ(patched->content, "\"some content\"");
    EXPECT_EQ(patched->tags, "[\"x\"]");
    EXPECT_EQ(patched->createdAt, created.createdAt);
    // The patch answer shows comments as null, like create and unlike read.
    EXPECT_EQ(patched->comments, "null");
    // The answer shows the row as written, new updatedAt included.
    const PostJson read = Get(created.id);
    EXPECT_EQ(read.version, expected_version);
    EXPECT_EQ(patched->updatedAt, read.updatedAt);
    EXPECT_TRUE(IsBerlinTime(patched->updatedAt)) << patched->updatedAt;
  }
  // Postgres writes a boolean true as "t" in text form; after two patches updated_at has moved
  // past created_at.
  EXPECT_EQ(SqlValue("SELECT updated_at > created_at FROM posts WHERE id = $1",
                     {std::to_string(created.id)}),
            "t");
}

TEST_F(PostsApi, PatchReplacesOnlyWhatIsNotEmptyAndDoesNotTrim) {
  const PostJson created = Create("keep me");
  // An empty title keeps the old one; the content replaces it untrimmed, blanks included, and the
  // trailing slash is accepted here too.
  auto res = Call("PATCH", PostPath(created.id) + "/", R"({"title":"","content":"  new body  "})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto patched = ParsePost(res.body);
  ASSERT_TRUE(patched) << res.body;
  EXPECT_EQ(patched->title, "\"keep me\"");
  EXPECT_EQ(patched->content, "\"  new body  \"");
  EXPECT_EQ(patched->version, 1);

  // "TITLE" matches in any case, and an all-blank title is stored as is, which create would have
  // refused as a server error.
  res = Call("PATCH", PostPath(created.id), R"({"TITLE":"   "})");
  ASSERT_EQ(res.status, 200) << res.body;
  patched = ParsePost(res.body);
  ASSERT_TRUE(patched) << res.body;
  EXPECT_EQ(patched->title, "\"   \"");
  EXPECT_EQ(patched->content, "\"  new body  \"");
  EXPECT_EQ(patched->version, 2);

  const PostJson read = Get(created.id);
  EXPECT_EQ(read.title, "\"   \"");
  EXPECT_EQ(read.content, "\"  new body  \"");
}

TEST_F(PostsApi, PatchRefusesBadBodiesAndLeavesThePost) {
  const PostJson created = Create();
  struct Case {
    std::string body;
    std::string answer;
  };
  // tags cannot be patched and count as an unknown field; a body of 1001 or 101 characters exceeds
  // the content or title limit by one.
  const Case cases[] = {
      {R"({"tags":["a"]})", ErrorBody(R"("json: unknown field \"tags\"")")},
      {"", ErrorBody(R"("EOF")")},
      {R"({"content":")" + std::string(1001, 'c') + R"("})",
       ErrorBody(R"("Key: 'UpdatePostPayload.Content' Error:Field validation for 'Content' )"
                 R"(failed on the 'max' tag")")},
      {R"({"title":")" + std::string(101, 't') + R"("})",
       ErrorBody(R"("Key: 'UpdatePostPayload.Title' Error:Field validation for 'Title' )"
                 R"(failed on the 'max' tag")")},
  };
  for (const Case& c : cases) {
    auto res = Call("PATCH", PostPath(created.id), c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    // Only the first 40 characters of the body are logged, since two bodies run past a thousand.
    EXPECT_EQ(res.body, c.answer) << c.body.substr(0, 40);
  }
  // No refused patch raised the version or touched updatedAt.
  const PostJson read = Get(created.id);
  EXPECT_EQ(read.version, 0);
  EXPECT_EQ(read.updatedAt, created.updatedAt);
}

// Every request loads the post before its body has arrived, so all of them hold the same
// version when they write: one wins, the others find the version gone.
TEST_F(PostsApi, ConcurrentPatchesOfOnePostConflict) {
  constexpr int kWriters = 6;
  const PostJson created = Create("race");
  std::vector<testsupport::HttpClient> clients;
  for (int i = 0; i < kWriters; ++i) {
    // Each writer sends a different title, so the final title tells which write landed last.
    const std::string body = R"({"title":"writer )" + std::to_string(i) + "\"}";
    std::string head = Request("PATCH", PostPath(created.id), body);
    // The request ends with the body, so dropping its length leaves the headers and blank line,
    // with Content-Length still promising the body.
    head.resize(head.size() - body.size());
    clients.emplace_back(Port());
    ASSERT_TRUE(clients.back().Send(head)) << clients.back().error();
  }
  // The pause lets each connection's loader read the post at version 0 before any body is sent.
  std::this_thread::sleep_for(1500ms);  // time for every loader to read the post
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_TRUE(clients[i].Send(R"({"title":"writer )" + std::to_string(i) + "\"}"));
  }

  std::set<std::int64_t> versions;
  std::map<std::int64_t, std::string> title_of_version;
  int conflicts = 0;
  // Each response is a winning 200 or a conflict that reaches the client only as the generic 500
  // body.
  for (auto& client : clients) {
    auto res = client.ReadResponse(15s);
    ASSERT_TRUE(res) << client.error();
    if (res->status == 200) {
      auto post = ParsePost(res->body);
      ASSERT_TRUE(post) << res->body;
      // No two winners may report the same version.
      EXPECT_TRUE(versions.insert(post->version).second) << "version twice: " << post->version;
      title_of_version[post->version] = post->title;
    } else {
      EXPECT_EQ(res->status, 500);
      EXPECT_EQ(res->body, kServerError);
      ++conflicts;
    }
  }
  EXPECT_GE(versions.size(), 1u);
  EXPECT_GE(conflicts, 1) << "no update lost the race";
  const PostJson read = Get(created.id);
  // Each success raised the version by one from 0, so the final version counts the winners: two
  // winners leave version 2.
  EXPECT_EQ(read.version, static_cast<std::int64_t>(versions.size()));
  // The stored title is the one from the winner that reported the final version.
  EXPECT_EQ(read.title, title_of_version[read.version]);
  EXPECT_TRUE(Api().WaitForOutput(Stream::kStderr,
                                  "internalServeError: PATCH path " + PostPath(created.id), 5s));
  EXPECT_THAT(Api().Output(Stream::kStderr), HasSubstr("edit conflict"));
}

TEST_F(PostsApi, DeleteAnswers204ThenTheLoaders404) {
  const PostJson created = Create();
  // 204 without a body or Content-Type, and the row is gone from the table.
  auto res = Call("DELETE", PostPath(created.id));
  EXPECT_EQ(res.status_line, "HTTP/1.1 204 No Content");
  EXPECT_EQ(res.body, "");
  EXPECT_FALSE(res.Has("Content-Type"));
  EXPECT_EQ(SqlValue("SELECT count(*) FROM posts WHERE id = $1", {std::to_string(created.id)}),
            "0");

  // After deletion every routed method meets the loader's JSON 404, a second DELETE included.
  for (const char* method : {"DELETE", "GET", "PATCH"}) {
    auto again = Call(method, PostPath(created.id), std::string("{}"));
    EXPECT_EQ(again.status, 404) << method;
    EXPECT_EQ(again.body, kNotFound) << method;
  }
}

TEST_F(PostsApi, DeletingAPostWithCommentsTakesThemAlong) {
  const PostJson post = Create();
  // The comment is written through SQL, since these tests have no request that creates one.
  const std::string user =
      SqlValue("INSERT INTO users (username, password) VALUES ($1, 'h') RETURNING id",
               {support::UniqueName("del")});
  SqlValue("INSERT INTO comments (post_id, user_id, content) VALUES ($1, $2, 'c') RETURNING id",
           {std::to_string(post.id), user});
  auto res = Call("DELETE", PostPath(post.id));
  EXPECT_EQ(res.status, 204) << res.body;
  // Deleting the post through the API leaves no comments for it in the table.
  EXPECT_EQ(SqlValue("SELECT count(*) FROM comments WHERE post_id = $1", {std::to_string(post.id)}),
            "0");
}

}  // namespace

// Tables that let a row hold what the real ones refuse, behind a service of their own: the
// answers when the store fails for another reason than a missing post.
constexpr const char* kStrictReferences = R"sql(
  CREATE TABLE posts (
    id         bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    content    text,
    title      text NOT NULL,
    user_id    bigint NOT NULL,
    tags       text[],
    created_at timestamptz NOT NULL DEFAULT now(),
    updated_at timestamptz NOT NULL DEFAULT now(),
    version    integer NOT NULL DEFAULT 0
  );
  CREATE TABLE users (
    id         bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    username   text NOT NULL,
    password   text,
    email      text,
    created_at timestamptz NOT NULL DEFAULT now()
  );
  CREATE TABLE comments (
    id         bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    post_id    bigint NOT NULL REFERENCES posts (id),
    user_id    bigint NOT NULL,
    content    text,
    created_at timestamptz NOT NULL DEFAULT now()
  );
  INSERT INTO users (username) VALUES ('author');
)sql";

// Runs its own service against a scratch schema of looser tables, since the shared one cannot hold
// these rows; it skips when no test database URL is set.
TEST(PostsApiStoreFailures, AreServerErrorsWithTheCauseInTheLogOnly) {
  if (support::TestDatabaseUrl().empty()) GTEST_SKIP() << "API_TEST_DATABASE_URL is not set";
  support::ScratchSchema scratch(support::TestDatabaseUrl(), kStrictReferences);
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  // Only search_path is set, so these sessions keep the database's default zone.
  Service service = StartService("-c search_path=" + scratch.name());
  ASSERT_EQ(service.error, "");
  support::ApiProcess& api = *service.process;
  // A bodiless request on a fresh connection to this service's own port.
  auto call = [&](const std::string& method, const std::string& target) {
    auto res = testsupport::RoundTrip(static_cast<std::uint16_t>(service.port),
                                      method + " " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(res) << method << " " << target;
    return res.value_or(HttpResponse{});
  };
  // Returns the first value of the first row, or "" when the statement fails or returns nothing.
  auto insert = [&](const std::string& sql) {
    auto out = scratch.Sql().Exec(sql);
    EXPECT_TRUE(out.ok()) << out.error;
    return out.ok() && !out.rows.empty() ? out.rows[0][0].value_or("") : "";
  };
  // A null content makes the post itself unreadable, for DELETE as well as GET, because DELETE
  // loads the post first.
  const std::string unreadable =
      insert("INSERT INTO posts (content, title, user_id) VALUES (NULL, 't', 1) RETURNING id");
  // A readable post whose one comment has a null content, so only the comment scan fails.
  const std::string bad_comment =
      insert("INSERT INTO posts (content, title, user_id) VALUES ('c', 't', 1) RETURNING id");
  insert("INSERT INTO comments (post_id, user_id, content) VALUES (" + bad_comment +
         ", 1, NULL) RETURNING id");
  // A post still referenced by a comment, with no cascade on the reference.
  const std::string referenced =
      insert("INSERT INTO posts (content, title, user_id) VALUES ('c', 't', 1) RETURNING id");
  insert("INSERT INTO comments (post_id, user_id, content) VALUES (" + referenced +
         ", 1, 'kept') RETURNING id");

  struct Case {
    std::string method;
    std::string id;
    std::string logged;  // the cause, in the general log only
  };
  const Case cases[] = {
      {"GET", unreadable, "pg: cannot convert column 1 (\"content\")"},
      {"DELETE", unreadable, "pg: cannot convert column 1 (\"content\")"},
      {"GET", bad_comment, "error scanning comment row: pg: cannot convert column 3"},
      // The database refuses to delete a post that comments still refer to.
      {"DELETE", referenced, "error deleting record: pq: "},
  };
  for (const Case& c : cases) {
    // The mark is the log's size before this request, so the waits search only output written
    // after it and tie each log line to its own case.
    const std::size_t mark = api.OutputSize(Stream::kStderr);
    auto res = call(c.method, "/v1/posts/" + c.id);
    // Each cause yields the same generic 500 body; only the log says what went wrong.
    EXPECT_EQ(res.status, 500) << c.method << " " << c.id;
    EXPECT_EQ(res.body, kServerError) << c.method << " " << c.id;
    EXPECT_TRUE(api.WaitForOutput(
        Stream::kStderr, "internalServeError: " + c.method + " path /v1/posts/" + c.id, 5s, mark))
        << api.Output(Stream::kStderr);
    EXPECT_TRUE(api.WaitForOutput(Stream::kStderr, c.logged, 5s, mark))
        << api.Output(Stream::kStderr);
  }
  // The refused delete left the post and its comment in place.
  auto still_there = call("GET", "/v1/posts/" + referenced);
  EXPECT_EQ(still_there.status, 200) << still_there.body;
  EXPECT_THAT(still_there.body, HasSubstr("\"content\":\"kept\""));
}
