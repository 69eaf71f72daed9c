// UserStore against a real PostgreSQL: the row it writes, the password hash, and the server's
// refusals passed on unchanged.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pg_harness.hpp"
#include "store/stores.hpp"
#include "store_fixture.hpp"
#include "support/db_fixture.hpp"

namespace {

using namespace pgtest;

// Fixture for UserStore; Create runs through Await on loop_ and, on success, fills ID and
// CreatedAt into the record.
class UserStoreTest : public StoreTest<store::UserStore> {
 protected:
  core::Error Create(store::User& user) {
    return Await<core::Error>(loop_, [&] { return store_->Create(ctx_, user); });
  }

  // Usernames come from UniqueName, so the unique constraint on username fires only where a test
  // copies one on purpose.
  static store::User NewUser(std::string password) {
    store::User user;
    user.Username = support::UniqueName("user");
    user.Email = user.Username + "@example.com";
    user.Password = std::move(password);
    return user;
  }

  // The user's row as stored: username, password, email.
  support::SqlRow Row(std::int64_t id) {
    auto out = sql_->Exec("SELECT username, password, email FROM users WHERE id = $1",
                          {std::to_string(id)});
    EXPECT_TRUE(out.ok()) << out.error;
    // Returns a row of three nullopts when the query fails or does not find exactly one row, so
    // indexes 0 to 2 stay in range and the comparisons fail instead.
    return out.ok() && out.rows.size() == 1 ? out.rows[0] : support::SqlRow(3);
  }
};

TEST_F(UserStoreTest, CreateStoresAHashNeverThePassword) {
  store::User user = NewUser("correct horse battery staple");
  auto err = Create(user);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_GT(user.ID, 0);
  EXPECT_FALSE(user.CreatedAt.IsZero());
  EXPECT_EQ(user.Password, "correct horse battery staple");  // the record keeps its input

  const support::SqlRow row = Row(user.ID);
  EXPECT_EQ(row[0], user.Username);
  EXPECT_EQ(row[2], user.Email);
  ASSERT_TRUE(row[1].has_value());
  // The stored password differs from the input, holds no part of its start, and is at least 32
  // bytes long.
  EXPECT_NE(*row[1], user.Password);
  EXPECT_EQ(row[1]->find("correct horse"), std::string::npos) << *row[1];
  EXPECT_GE(row[1]->size(), 32u);

  // extract(epoch)::bigint rounds to whole seconds, so a difference of up to 1 from the record's
  // time is allowed.
  auto created =
      sql_->Exec("SELECT extract(epoch FROM created_at)::bigint FROM users WHERE id = $1",
                 {std::to_string(user.ID)});
  ASSERT_TRUE(created.ok()) << created.error;
  const std::int64_t stored = std::stoll(*created.rows[0][0]);
  EXPECT_LE(std::abs(stored - user.CreatedAt.Unix()), 1);
}

TEST_F(UserStoreTest, TheSamePasswordHashesDifferentlyForEachUser) {
  // Two users with one password, the empty one included, must get different stored hashes.
  for (const std::string password : {"same password", ""}) {
    store::User a = NewUser(password);
    store::User b = NewUser(password);
    ASSERT_FALSE(Create(a));
    ASSERT_FALSE(Create(b));
    const auto hash_a = Row(a.ID)[1];
    const auto hash_b = Row(b.ID)[1];
    ASSERT_TRUE(hash_a && hash_b);
    EXPECT_NE(*hash_a, *hash_b) << "\"" << password << "\"";
    EXPECT_NE(*hash_a, password);
  }
}

TEST_F(UserStoreTest, ADuplicateUsernameIsTheServersErrorAndWritesNothing) {
  store::User first = NewUser("one");
  ASSERT_FALSE(Create(first));
  store::User second = NewUser("two");
  // Copying the first username makes the insert break the unique constraint.
  second.Username = first.Username;
  auto err = Create(second);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("pq: duplicate key value violates unique constraint", 0), 0u)
      << err.Text();
  EXPECT_EQ(second.ID, 0);
  // The record's ID and CreatedAt stay unset after the refusal.
  EXPECT_TRUE(second.CreatedAt.IsZero());
  auto count = sql_->Exec("SELECT count(*) FROM users WHERE username = $1", {first.Username});
  ASSERT_TRUE(count.ok()) << count.error;
  EXPECT_EQ(count.rows[0][0], "1");
}

TEST_F(UserStoreTest, AReturnedColumnThatCannotBeReadFailsAfterTheRowIsWritten) {
  // The scratch users table has no default for created_at, so the insert stores a row and returns
  // NULL there. The conversion fails only after the row is written, and the row stays.
  support::ScratchSchema scratch(DatabaseUrl(), R"sql(
    CREATE TABLE users (
      id         bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
      username   text,
      password   text,
      email      text,
      created_at timestamptz
    );
  )sql");
  ASSERT_TRUE(scratch.ok()) << scratch.error();
  UsePool(scratch.Url());
  store::User user = NewUser("pw");
  auto err = Create(user);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("pg: cannot convert column 1 (\"created_at\"): ", 0), 0u)
      << err.Text();
  auto count =
      scratch.Sql().Exec("SELECT count(*) FROM users WHERE username = $1", {user.Username});
  ASSERT_TRUE(count.ok()) << count.error;
  EXPECT_EQ(count.rows[0][0], "1");
}

TEST_F(UserStoreTest, AnEndedContextFailsWithItsError) {
  auto [ctx, cancel] = core::WithCancel(ctx_);
  cancel();
  store::User user = NewUser("pw");
  auto err = Await<core::Error>(loop_, [&] { return store_->Create(ctx, user); });
  EXPECT_TRUE(err.Is(core::ErrCanceled)) << err.Text();
  // A canceled context leaves the record without an ID.
  EXPECT_EQ(user.ID, 0);
}

}  // namespace
