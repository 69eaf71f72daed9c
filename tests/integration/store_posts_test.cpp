// PostsStore against a real PostgreSQL: what goes into the row, what comes back, the version
// guard, deletes, the connection's time zone and the failures of a column that can't be read.
// Other tests use the same database at the same time: every test works on rows it created.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "pg_harness.hpp"
#include "store/errors.hpp"
#include "store/stores.hpp"
#include "store_fixture.hpp"
#include "support/db_fixture.hpp"

namespace {

using namespace pgtest;
using Tags = std::optional<std::vector<std::string>>;

// Gives the JSON text of a time; when the encoder fails it returns the error text in angle
// brackets, which can never equal a quoted time, so a comparison fails and shows the reason.
std::string TimeJson(const core::Time& t) {
  std::string out;
  if (auto err = json::AppendTime(out, t)) return "<" + err.Text() + ">";
  return out;
}

// Fixture for PostsStore: each wrapper below runs one store call through Await on loop_ with the
// shared ctx_. The record goes by reference so Create and Update can write ID, times and version
// back into it.
class PostsStoreTest : public StoreTest<store::PostsStore> {
 protected:
  core::Error Create(store::Post& p) {
    return Await<core::Error>(loop_, [&] { return store_->Create(ctx_, p); });
  }
  core::Result<store::Post> Get(std::int64_t id) {
    return Await<core::Result<store::Post>>(loop_, [&] { return store_->GetById(ctx_, id); });
  }
  core::Error Update(store::Post& p) {
    return Await<core::Error>(loop_, [&] { return store_->Update(ctx_, p); });
  }
  core::Error Delete(std::int64_t id) {
    return Await<core::Error>(loop_, [&] { return store_->DeleteById(ctx_, id); });
  }

  // A new post in the table; its id.
  std::int64_t NewPost(std::string title = "a title", Tags tags = std::vector<std::string>{}) {
    store::Post p;
    p.Title = std::move(title);
    p.Content = "some content";
    p.UserId = 1;
    p.Tags = std::move(tags);
    // EXPECT rather than ASSERT because ASSERT_* only works in functions returning void; a failed
    // Create still fails the test, and the caller gets whatever p.ID holds.
    auto err = Create(p);
    EXPECT_FALSE(err) << err.Text();
    return p.ID;
  }

  // One value of the post's row, read past the store.
  support::SqlValue Column(std::int64_t id, const std::string& expr) {
    // expr is spliced into the SQL text, so only expressions written in these tests belong there;
    // the id goes as parameter $1 in text form. Values come back in PostgreSQL's text form, e.g. a
    // boolean as "t" or "f".
    auto out = sql_->Exec("SELECT " + expr + " FROM posts WHERE id = $1", {std::to_string(id)});
    EXPECT_TRUE(out.ok()) << out.error;
    // nullopt on a failed query or when there is no row, and nullopt matches no expected text. An
    // aggregate such as count(*) still yields one row, so a missing post reads as "0", not
    // nullopt.
    if (!out.ok() || out.rows.empty()) return std::nullopt;
    return out.rows[0][0];
  }
};

TEST_F(PostsStoreTest, TagsComeBackExactlyAsCreated) {
  // Each case stresses the array text form: commas, braces, quotes, backslashes, edge spaces, the
  // word NULL in any case, empty elements, non-ASCII and control characters, order with
  // duplicates, an empty list and an absent one.
  const std::vector<Tags> cases = {
      std::vector<std::string>{"a,b", "{x}", "}", "{", "with space", " lead", "trail "},
      std::vector<std::string>{"say \"hi\"", "\"", "back\\slash", "\\", "\\\"", "x\\\\y"},
      std::vector<std::string>{"NULL"},
      std::vector<std::string>{"NULL", "null", "Null", ""},
      std::vector<std::string>{""},
      std::vector<std::string>{"", ""},
      std::vector<std::string>{"ünïcødé", "日本", "tab\there", "new\nline"},
      std::vector<std::string>{"b", "a", "b"},  // order and duplicates kept
      std::vector<std::string>{},
      std::nullopt,
  };
  for (const Tags& tags : cases) {
    const std::int64_t id = NewPost("tags", tags);
    auto got = Get(id);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->Tags, tags) << "post " << id;
    // Absent is SQL NULL; every element, "NULL" included, is stored as a text.
    EXPECT_EQ(Column(id, "tags IS NULL"), tags ? "f" : "t");
    // unnest of a NULL array yields no rows, so the absent case also gives "0" here.
    EXPECT_EQ(Column(id, "(SELECT count(*) FROM unnest(tags) AS e WHERE e IS NULL)"), "0");
  }
}

// Version is set to 7 to show the row ignores it: the record keeps 7, while the row and a fresh
// read carry the table's default 0.
TEST_F(PostsStoreTest, CreateFillsTheDatabaseValuesAndKeepsTheCallersVersion) {
  store::Post p;
  p.Title = "the title";
  p.Content = "the content";
  p.UserId = 42;
  p.Tags = std::vector<std::string>{"t"};
  p.Version = 7;
  auto err = Create(p);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_GT(p.ID, 0);
  EXPECT_FALSE(p.CreatedAt.IsZero());
  EXPECT_EQ(p.CreatedAt, p.UpdatedAt);  // both the insert's default
  EXPECT_EQ(p.Version, 7);
  // Create leaves Comments absent, and so does GetById below.
  EXPECT_FALSE(p.Comments.has_value());

  // Content and title land in their own columns; the row starts at the table's version.
  EXPECT_EQ(Column(p.ID, "title"), "the title");
  EXPECT_EQ(Column(p.ID, "content"), "the content");
  EXPECT_EQ(Column(p.ID, "user_id"), "42");
  EXPECT_EQ(Column(p.ID, "version"), "0");

  auto got = Get(p.ID);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->ID, p.ID);
  EXPECT_EQ(got->Title, "the title");
  EXPECT_EQ(got->Content, "the content");
  EXPECT_EQ(got->UserId, 42);
  EXPECT_EQ(got->CreatedAt, p.CreatedAt);
  EXPECT_EQ(got->UpdatedAt, p.UpdatedAt);
  EXPECT_EQ(got->Version, 0);
  EXPECT_FALSE(got->Comments.has_value());
}

TEST_F(PostsStoreTest, MissingPostIsErrNotFoundAlsoWhenWrapped) {
  // Ids that no test creates, both int64 extremes included; each must come back as ErrNotFound
  // with the fixed text.
  for (std::int64_t id :
       {std::int64_t{-1}, std::int64_t{0}, std::int64_t{INT64_MAX}, std::int64_t{INT64_MIN}}) {
    auto got = Get(id);
    ASSERT_FALSE(got.ok()) << id;
    EXPECT_TRUE(got.error().Is(store::ErrNotFound)) << got.error().Text();
    EXPECT_EQ(got.error().Text(), "record not found");
    // Wrap prefixes the message with "loading post: " and Is still finds ErrNotFound underneath,
    // while an unrelated sentinel stays unmatched.
    const core::Error wrapped = core::Error::Wrap("loading post", got.error());
    EXPECT_TRUE(wrapped.Is(store::ErrNotFound));
    EXPECT_FALSE(wrapped.Is(store::ErrEditConflict));
    EXPECT_EQ(wrapped.Text(), "loading post: record not found");
  }
}

TEST_F(PostsStoreTest, UpdateWritesTitleAndContentAndRaisesTheVersion) {
  const std::int64_t id = NewPost("before", std::vector<std::string>{"keep"});
  auto loaded = Get(id);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  store::Post p = loaded.value();
  const core::Time created = p.CreatedAt;
  p.Title = "after";
  p.Content = "new content";
  // Tags and user_id are changed on the loaded record only to show that Update leaves those
  // columns alone.
  p.Tags = std::vector<std::string>{"ignored"};
  p.UserId = 99;

  auto err = Update(p);
  ASSERT_FALSE(err) << err.Text();
  // Update writes the row's new version back into p: 0 after Create, 1 now.
  EXPECT_EQ(p.Version, 1);
  auto again = Get(id);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(again->Title, "after");
  EXPECT_EQ(again->Content, "new content");
  EXPECT_EQ(again->Version, 1);
  // The caller's record carries the row's new updated_at.
  EXPECT_EQ(again->UpdatedAt, p.UpdatedAt);
  EXPECT_EQ(Column(id, "updated_at >= created_at"), "t");
  // Only title, content, version and updated_at are written.
  EXPECT_EQ(again->Tags, (std::vector<std::string>{"keep"}));
  EXPECT_EQ(again->UserId, 1);
  EXPECT_EQ(again->CreatedAt, created);

  // Succeeds only because p.Version was refreshed to 1; the row moves on to 2.
  err = Update(p);  // with the version it just got
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(p.Version, 2);
}

// Two copies are loaded at version 0; the first update moves the row to 1, so the second, still
// claiming 0, must fail.
TEST_F(PostsStoreTest, UpdateWithAStaleVersionIsAnEditConflictAndChangesNothing) {
  const std::int64_t id = NewPost("original");
  auto loaded = Get(id);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  store::Post first = loaded.value();
  store::Post second = loaded.value();

  first.Title = "first wins";
  auto err = Update(first);
  ASSERT_FALSE(err) << err.Text();

  second.Title = "second loses";
  const core::Time second_updated = second.UpdatedAt;
  err = Update(second);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(store::ErrEditConflict)) << err.Text();
  EXPECT_EQ(err.Text(), "edit conflict");
  // A refused update leaves the caller's version and updated_at as they were.
  EXPECT_EQ(second.Version, 0);
  EXPECT_EQ(second.UpdatedAt, second_updated);

  auto now = Get(id);
  ASSERT_TRUE(now.ok()) << now.error().Text();
  EXPECT_EQ(now->Title, "first wins");
  EXPECT_EQ(now->Version, 1);
  EXPECT_EQ(now->UpdatedAt, first.UpdatedAt);
}

// A row that is gone fails the versioned update the same way a stale version does, so the error is
// ErrEditConflict, while GetById then reports ErrNotFound.
TEST_F(PostsStoreTest, UpdateOfADeletedPostIsAnEditConflict) {
  const std::int64_t id = NewPost();
  auto loaded = Get(id);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  ASSERT_FALSE(Delete(id));
  store::Post p = loaded.value();
  auto err = Update(p);
  EXPECT_TRUE(err.Is(store::ErrEditConflict)) << err.Text();
  EXPECT_TRUE(Get(id).error().Is(store::ErrNotFound));
}

TEST_F(PostsStoreTest, DeleteTwiceSucceedsThenIsNotFound) {
  const std::int64_t id = NewPost();
  auto err = Delete(id);
  EXPECT_FALSE(err) << err.Text();
  // count(*) gives one row even when nothing matches, so "0" means the post is gone.
  EXPECT_EQ(Column(id, "count(*)"), "0");
  err = Delete(id);
  // A delete that matches no row is ErrNotFound, never DeleteError; an id never created (-1)
  // behaves the same.
  EXPECT_TRUE(err.Is(store::ErrNotFound)) << err.Text();
  EXPECT_FALSE(err.Is(store::DeleteError));
  err = Delete(-1);
  EXPECT_TRUE(err.Is(store::ErrNotFound)) << err.Text();
}

TEST_F(PostsStoreTest, DeleteTakesTheCommentsWithIt) {
  const std::int64_t id = NewPost();
  // A user row is made directly to supply the comment's user_id; UniqueName keeps its username
  // apart from those of tests running at the same time.
  auto user = sql_->Exec("INSERT INTO users (username, password) VALUES ($1, 'x') RETURNING id",
                         {support::UniqueName("del_user")});
  ASSERT_TRUE(user.ok()) << user.error;
  auto comment = sql_->Exec("INSERT INTO comments (post_id, user_id, content) VALUES ($1, $2, 'c')",
                            {std::to_string(id), user.rows[0][0]});
  ASSERT_TRUE(comment.ok()) << comment.error;
  auto err = Delete(id);
  EXPECT_FALSE(err) << err.Text();
  // No comment of the post may be left once Delete succeeds.
  auto left = sql_->Exec("SELECT count(*) FROM comments WHERE post_id = $1", {std::to_string(id)});
  ASSERT_TRUE(left.ok()) << left.error;
  EXPECT_EQ(left.rows[0][0], "0");
}

TEST_F(PostsStoreTest, TimesShowTheConnectionsTimeZoneOffset) {
  const std::int64_t id = NewPost();
  // Both times are fixed in UTC past the store; one falls in summer time and the other in winter
  // time in the zones below, so their offsets differ.
  auto set = sql_->Exec(
      "UPDATE posts SET created_at = '2025-10-24T07:25:57.123456Z', "
      "updated_at = '2025-12-24T07:25:57.5Z' WHERE id = $1",
      {std::to_string(id)});
  ASSERT_TRUE(set.ok()) << set.error;
  struct Case {
    std::string zone;
    std::string created;  // summer time in Europe and America
    std::string updated;  // winter time
  };
  // Expected JSON per connection zone: Berlin shows +02:00 then +01:00, New York -04:00 then
  // -05:00, and Kolkata +05:30 for both, since it has no summer time.
  const Case cases[] = {
      {"UTC", "\"2025-10-24T07:25:57.123456Z\"", "\"2025-12-24T07:25:57.5Z\""},
      {"Europe/Berlin", "\"2025-10-24T09:25:57.123456+02:00\"", "\"2025-12-24T08:25:57.5+01:00\""},
      {"America/New_York", "\"2025-10-24T03:25:57.123456-04:00\"",
       "\"2025-12-24T02:25:57.5-05:00\""},
      {"Asia/Kolkata", "\"2025-10-24T12:55:57.123456+05:30\"", "\"2025-12-24T12:55:57.5+05:30\""},
  };
  // Seconds since the epoch for created_at: the days to its date times 86400, plus 7*3600+25*60+57
  // = 26757 seconds into the day.
  const std::int64_t created_unix =
      core::DaysFromCivil(2025, 10, 24) * 86400 + 7 * 3600 + 25 * 60 + 57;
  for (const Case& c : cases) {
    // A new pool per zone, because the zone is set through the connection's options; WithUrlParam
    // percent-encodes the space and the '=' of "-c TimeZone=...".
    UsePool(support::WithUrlParam(DatabaseUrl(), "options", "-c TimeZone=" + c.zone));
    auto got = Get(id);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(TimeJson(got->CreatedAt), c.created) << c.zone;
    EXPECT_EQ(TimeJson(got->UpdatedAt), c.updated) << c.zone;
    // The same instant, whatever the offset.
    EXPECT_EQ(got->CreatedAt.Unix(), created_unix) << c.zone;
    // The fraction .123456 is kept as 123456000 nanoseconds.
    EXPECT_EQ(got->CreatedAt.nanos, 123456000) << c.zone;
  }
}

// Tables shaped like the real ones that accept a NULL in every column that the store reads, and
// an updated_at without time zone.
constexpr const char* kLaxPosts = R"sql(
  CREATE TABLE posts (
    id         bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    content    text,
    title      text,
    user_id    bigint,
    tags       text[],
    created_at timestamptz DEFAULT now(),
    updated_at timestamp DEFAULT now(),
    version    integer DEFAULT 0
  );
  CREATE TABLE comments (
    id      bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    post_id bigint NOT NULL REFERENCES posts (id)
  );
)sql";

// Runs the store's own statements against kLaxPosts through a scratch schema. The column numbers
// in the prefixes match its column order with id as 0, and tags is left out because a NULL there
// reads as an absent list.
TEST_F(PostsStoreTest, ANullInAReadColumnIsAConversionErrorNamingTheColumn) {
  support::ScratchSchema scratch(DatabaseUrl(), kLaxPosts);
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  UsePool(scratch.Url());
  struct Case {
    std::string column;
    std::string prefix;
  };
  const Case cases[] = {
      {"content", "pg: cannot convert column 1 (\"content\"): "},
      {"title", "pg: cannot convert column 2 (\"title\"): "},
      {"user_id", "pg: cannot convert column 3 (\"user_id\"): "},
      {"created_at", "pg: cannot convert column 5 (\"created_at\"): "},
      {"updated_at", "pg: cannot convert column 6 (\"updated_at\"): "},
      {"version", "pg: cannot convert column 7 (\"version\"): "},
  };
  for (const Case& c : cases) {
    // A fresh row per case, so that only the one column under test is NULL.
    auto row = scratch.Sql().Exec(
        "INSERT INTO posts (content, title, user_id, tags) VALUES ('c', 't', 1, '{}') "
        "RETURNING id");
    ASSERT_TRUE(row.ok()) << row.error;
    const std::string id = *row.rows[0][0];
    auto nulled =
        scratch.Sql().Exec("UPDATE posts SET " + c.column + " = NULL WHERE id = $1", {id});
    ASSERT_TRUE(nulled.ok()) << nulled.error;

    auto got = Get(std::stoll(id));
    ASSERT_FALSE(got.ok()) << c.column << " NULL was read as a value";
    // rfind(prefix, 0) == 0 tests that the message starts with the prefix.
    EXPECT_EQ(got.error().Text().rfind(c.prefix, 0), 0u) << got.error().Text();
    EXPECT_NE(got.error().Text().find("NULL"), std::string::npos) << got.error().Text();
    // A NULL column must not be mistaken for a missing row.
    EXPECT_FALSE(got.error().Is(store::ErrNotFound));
  }
}

TEST_F(PostsStoreTest, ATagsValueThatIsNoListOfTextsIsAConversionError) {
  // Runs on the real table, whose text[] column takes both values: one holds a NULL element and
  // the other is two-dimensional, and neither is a flat list of texts.
  for (const char* literal : {"{a,NULL}", "{{a,b},{c,d}}"}) {
    auto row = sql_->Exec(
        "INSERT INTO posts (content, title, user_id, tags) VALUES ('c', 't', 1, $1) RETURNING id",
        {literal});
    ASSERT_TRUE(row.ok()) << row.error;
    auto got = Get(std::stoll(*row.rows[0][0]));
    ASSERT_FALSE(got.ok()) << literal;
    EXPECT_EQ(got.error().Text().rfind("pg: cannot convert column 4 (\"tags\"): ", 0), 0u)
        << got.error().Text();
  }
}

// In kLaxPosts created_at is timestamptz and updated_at is timestamp. Under Berlin the first is
// shown at +02:00, while the second keeps its stored reading of 07:25:57.5 at offset zero.
TEST_F(PostsStoreTest, ATimestampWithoutTimeZoneKeepsItsClockReadingAtOffsetZero) {
  support::ScratchSchema scratch(DatabaseUrl(), kLaxPosts);
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  auto row = scratch.Sql().Exec(
      "INSERT INTO posts (content, title, user_id, tags, created_at, updated_at) "
      "VALUES ('c', 't', 1, NULL, '2025-10-24 07:25:57.5Z', '2025-10-24 07:25:57.5') "
      "RETURNING id");
  ASSERT_TRUE(row.ok()) << row.error;
  // Both settings in one options text: the scratch schema and a zone east of UTC.
  UsePool(support::WithUrlParam(DatabaseUrl(), "options",
                                "-c search_path=" + scratch.name() + " -c TimeZone=Europe/Berlin"));
  auto got = Get(std::stoll(*row.rows[0][0]));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(TimeJson(got->UpdatedAt), "\"2025-10-24T07:25:57.5Z\"");
  EXPECT_EQ(TimeJson(got->CreatedAt), "\"2025-10-24T09:25:57.5+02:00\"");
  // A NULL tags column is read as an absent list, not as an error.
  EXPECT_FALSE(got->Tags.has_value());
}

// The lax comments table references posts without a cascade, so the server refuses the delete; the
// store reports DeleteError carrying the server's message.
TEST_F(PostsStoreTest, ADeleteTheDatabaseRefusesIsDeleteErrorWithItsCause) {
  support::ScratchSchema scratch(DatabaseUrl(), kLaxPosts);
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  UsePool(scratch.Url());
  auto row = scratch.Sql().Exec(
      "INSERT INTO posts (content, title, user_id) VALUES ('c', 't', 1) RETURNING id");
  ASSERT_TRUE(row.ok()) << row.error;
  const std::string id = *row.rows[0][0];
  // A comment with only a post_id, which the real table would refuse.
  ASSERT_TRUE(scratch.Sql().Exec("INSERT INTO comments (post_id) VALUES ($1)", {id}).ok());

  auto err = Delete(std::stoll(id));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(store::DeleteError)) << err.Text();
  EXPECT_FALSE(err.Is(store::ErrNotFound));
  EXPECT_EQ(err.Text().rfind("error deleting record: pq: ", 0), 0u) << err.Text();
  EXPECT_NE(err.Text().find("foreign key"), std::string::npos) << err.Text();
  // The refused delete leaves the post readable.
  EXPECT_TRUE(Get(std::stoll(id)).ok());  // still there
}

// The context is canceled before any call, so Create and GetById must both fail with its error,
// and Create must not fill in an ID.
TEST_F(PostsStoreTest, AnEndedContextFailsTheCallWithItsError) {
  auto [ctx, cancel] = core::WithCancel(ctx_);
  cancel();
  store::Post p;
  p.Title = "t";
  p.Content = "c";
  auto err = Await<core::Error>(loop_, [&] { return store_->Create(ctx, p); });
  EXPECT_TRUE(err.Is(core::ErrCanceled)) << err.Text();
  EXPECT_EQ(p.ID, 0);
  auto got = Await<core::Result<store::Post>>(loop_, [&] { return store_->GetById(ctx, 1); });
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(core::ErrCanceled)) << got.error().Text();
}

}  // namespace
