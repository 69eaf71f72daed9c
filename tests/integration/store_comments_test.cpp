// CommentsStore against a real PostgreSQL: selection, order, the nested author, and the
// wrapped failures. The service never writes comments, so the tests insert them directly.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pg_harness.hpp"
#include "store/stores.hpp"
#include "store_fixture.hpp"
#include "support/db_fixture.hpp"

namespace {

using namespace pgtest;
using Comments = core::Result<std::vector<store::Comment>>;

class CommentsStoreTest : public StoreTest<store::CommentsStore> {
 protected:
  // Runs GetByPostId on the loop and waits for it. Await blocks until the call finishes, so the
  // lambda's references to ctx and post_id stay valid.
  Comments Get(std::int64_t post_id, const core::Context& ctx = {}) {
    return Await<Comments>(loop_, [&] { return store_->GetByPostId(ctx, post_id); });
  }

  // The first value of the first row of `sql`, which must succeed.
  std::string Insert(support::Database& db, const std::string& sql,
                     const std::vector<support::SqlValue>& params) {
    auto out = db.Exec(sql, params);
    EXPECT_TRUE(out.ok()) << out.error;
    // Yields "" when the insert failed, returned no rows, or returned a NULL first value, after
    // recording a failure in the first case.
    return out.ok() && !out.rows.empty() ? out.rows[0][0].value_or("") : "";
  }
  std::string NewUser(support::Database& db, const std::string& name) {
    return Insert(db,
                  "INSERT INTO users (username, password, email, created_at) "
                  "VALUES ($1, 'secret', 'someone@example.com', '2020-01-01Z') RETURNING id",
                  {name});
  }
  std::string NewPost(support::Database& db) {
    return Insert(
        db, "INSERT INTO posts (content, title, user_id) VALUES ('c', 't', 1) RETURNING id", {});
  }
  std::string NewComment(support::Database& db, const std::string& post, const std::string& user,
                         const std::string& content, const std::string& created_at) {
    return Insert(db,
                  "INSERT INTO comments (post_id, user_id, content, created_at) "
                  "VALUES ($1, $2, $3, $4) RETURNING id",
                  {post, user, content, created_at});
  }
};

// A post with no comments, a negative id and INT64_MAX all give an empty list, not an error.
TEST_F(CommentsStoreTest, APostWithoutCommentsAndAMissingPostGiveAnEmptyList) {
  const std::string post = NewPost(*sql_);
  for (std::int64_t id :
       {std::int64_t{std::stoll(post)}, std::int64_t{-1}, std::int64_t{INT64_MAX}}) {
    auto got = Get(id);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_TRUE(got->empty()) << id;
  }
}

TEST_F(CommentsStoreTest, NewestFirstWithTheAuthorsIdAndNameOnly) {
  const std::string post = NewPost(*sql_);
  const std::string other_post = NewPost(*sql_);
  const std::string ann_name = support::UniqueName("ann");
  const std::string bob_name = support::UniqueName("bob");
  const std::string ann = NewUser(*sql_, ann_name);
  const std::string bob = NewUser(*sql_, bob_name);
  // The comments are inserted oldest, newest, middle, so insertion and id order differ from time
  // order; the result must still come back newest first. The comment on other_post must not
  // appear.
  const std::string oldest = NewComment(*sql_, post, ann, "first", "2025-01-01T10:00:00Z");
  const std::string newest = NewComment(*sql_, post, bob, "third", "2025-03-01T10:00:00.25Z");
  const std::string middle = NewComment(*sql_, post, ann, "second", "2025-02-01T10:00:00Z");
  NewComment(*sql_, other_post, ann, "elsewhere", "2025-04-01T10:00:00Z");

  auto got = Get(std::stoll(post));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);
  const std::vector<store::Comment>& c = *got;
  EXPECT_EQ(c[0].ID, std::stoll(newest));
  EXPECT_EQ(c[1].ID, std::stoll(middle));
  EXPECT_EQ(c[2].ID, std::stoll(oldest));

  EXPECT_EQ(c[0].PostID, std::stoll(post));
  EXPECT_EQ(c[0].UserID, std::stoll(bob));
  EXPECT_EQ(c[0].Content, "third");
  // 2025-03-01 as days since the epoch times 86400, plus ten hours in seconds. The .25 fractional
  // seconds show up separately as 250,000,000 nanos.
  EXPECT_EQ(c[0].CreatedAt.Unix(), core::DaysFromCivil(2025, 3, 1) * 86400 + 10 * 3600);
  EXPECT_EQ(c[0].CreatedAt.nanos, 250'000'000);
  EXPECT_EQ(c[1].Content, "second");
  EXPECT_EQ(c[1].UserID, std::stoll(ann));

  // Only the author's id and name are read; the rest stays zero although the row has it.
  EXPECT_EQ(c[0].User.ID, std::stoll(bob));
  EXPECT_EQ(c[0].User.Username, bob_name);
  EXPECT_EQ(c[2].User.ID, std::stoll(ann));
  EXPECT_EQ(c[2].User.Username, ann_name);
  for (const store::Comment& comment : c) {
    EXPECT_EQ(comment.User.Email, "");
    EXPECT_EQ(comment.User.Password, "");
    EXPECT_TRUE(comment.User.CreatedAt.IsZero());
    EXPECT_EQ(comment.User.CreatedAt, core::Time{});
  }
}

TEST_F(CommentsStoreTest, EveryCommentComesBackWithoutPaging) {
  const std::string post = NewPost(*sql_);
  const std::string user = NewUser(*sql_, support::UniqueName("many"));
  // The server makes 300 comments one second apart, n1 oldest and n300 newest. One call must
  // return all of them, n300 first and n1 last.
  auto made = sql_->Exec(
      "INSERT INTO comments (post_id, user_id, content, created_at) "
      "SELECT $1, $2, 'n' || i, '2025-01-01Z'::timestamptz + i * interval '1 second' "
      "FROM generate_series(1, 300) AS i",
      {post, user});
  ASSERT_TRUE(made.ok()) << made.error;
  auto got = Get(std::stoll(post));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 300u);
  EXPECT_EQ(got->front().Content, "n300");
  EXPECT_EQ(got->back().Content, "n1");
}

// The context is cancelled before the call. The error gains the store's prefix, yet Is still finds
// ErrCanceled through the wrapping.
TEST_F(CommentsStoreTest, AnEndedContextIsWrappedAsAQueryError) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto got = Get(1, ctx);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "error querying comments: context canceled");
  EXPECT_TRUE(got.error().Is(core::ErrCanceled));
}

// Comments and users without the real tables' constraints: no reference from a comment to its
// author, and NULLs allowed everywhere.
constexpr const char* kLaxComments = R"sql(
  CREATE TABLE users (
    id         bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    username   text,
    password   text,
    email      text,
    created_at timestamptz DEFAULT now()
  );
  CREATE TABLE comments (
    id         bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    post_id    bigint,
    user_id    bigint,
    content    text,
    created_at timestamptz
  );
)sql";

TEST_F(CommentsStoreTest, ACommentWhoseAuthorIsMissingIsLeftOut) {
  // The scratch schema holds the lax tables, and UsePool points the store at it for this test.
  support::ScratchSchema scratch(DatabaseUrl(), kLaxComments);
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  UsePool(scratch.Url());
  const std::string user = NewUser(scratch.Sql(), "present");
  const std::string kept = NewComment(scratch.Sql(), "7", user, "kept", "2025-01-01Z");
  // User 999999 has no row in users. This comment must be missing from the result without failing
  // the call.
  NewComment(scratch.Sql(), "7", "999999", "orphan", "2025-02-01Z");

  auto got = Get(7);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().ID, std::stoll(kept));
  EXPECT_EQ(got->front().User.Username, "present");
}

TEST_F(CommentsStoreTest, ANullInAReadColumnFailsTheWholeCall) {
  support::ScratchSchema scratch(DatabaseUrl(), kLaxComments);
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  UsePool(scratch.Url());
  struct Case {
    std::string table;
    std::string column;
    std::string cause;  // the conversion error behind the store's prefix
  };
  const Case cases[] = {
      {"comments", "content", "pg: cannot convert column 3 (\"content\"): "},
      {"comments", "created_at", "pg: cannot convert column 4 (\"created_at\"): "},
      {"users", "username", "pg: cannot convert column 6 (\"username\"): "},
  };
  // Each case uses its own post id (101, 102, 103) and its own user, so an earlier case's NULL
  // cannot affect a later one.
  std::int64_t post = 100;
  for (const Case& c : cases) {
    ++post;
    const std::string user = NewUser(scratch.Sql(), "u" + std::to_string(post));
    // A good comment first: what was read before the bad row is not handed out.
    NewComment(scratch.Sql(), std::to_string(post), user, "fine", "2025-06-01Z");
    const std::string bad =
        NewComment(scratch.Sql(), std::to_string(post), user, "bad", "2025-01-01Z");
    // The users case nulls the author's username; the others null a column of the bad comment.
    const std::string id = c.table == "users" ? user : bad;
    auto nulled = scratch.Sql().Exec(
        "UPDATE " + c.table + " SET " + c.column + " = NULL WHERE id = $1", {id});
    ASSERT_TRUE(nulled.ok()) << nulled.error;

    auto got = Get(post);
    ASSERT_FALSE(got.ok()) << c.table << "." << c.column << " NULL was read as a value";
    // This checks that the text starts with the store's prefix followed by the conversion error;
    // the next check requires "NULL" somewhere in the text.
    EXPECT_EQ(got.error().Text().rfind("error scanning comment row: " + c.cause, 0), 0u)
        << got.error().Text();
    EXPECT_NE(got.error().Text().find("NULL"), std::string::npos) << got.error().Text();
  }
  // The pool is still usable afterwards: the failed result sets were closed.
  auto fine = Get(1);
  EXPECT_TRUE(fine.ok()) << fine.error().Text();
}

}  // namespace
