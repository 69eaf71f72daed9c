// Synchronous access to the test database for setting up rows that the service never writes
// (comments, users, odd column values) and for looking at what it wrote. One libpq connection
// per object, used from one thread.
//
//   support::Database db(support::TestDatabaseUrl());
//   ASSERT_TRUE(db.ok()) << db.error();
//   auto id = db.Exec("INSERT INTO users (username, password) VALUES ($1, 'x') RETURNING id",
//                     {name});
//   ASSERT_TRUE(id.ok()) << id.error;
//   std::string user_id = *id.rows[0][0];
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;

namespace support {

// A value in PostgreSQL's text form; nullopt is SQL NULL.
using SqlValue = std::optional<std::string>;
using SqlRow = std::vector<SqlValue>;

// API_TEST_DATABASE_URL, or an empty text when it is not set.
std::string TestDatabaseUrl();

// `url` with one more query parameter; `value` is percent-encoded here.
std::string WithUrlParam(std::string url, std::string_view key, std::string_view value);

// A name that no other test process uses at the same time: `prefix`, this process's id and a
// counter, in lower case letters, digits and underscores (usable as an SQL identifier).
std::string UniqueName(std::string_view prefix);

struct SqlOutcome {
  std::string error;  // the client's or the server's message; empty on success
  std::vector<SqlRow> rows;
  bool ok() const { return error.empty(); }
};

class Database {
 public:
  explicit Database(const std::string& url);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  bool ok() const { return error_.empty(); }
  // Why the connection could not be made.
  const std::string& error() const { return error_; }

  // Runs `sql` with parameters $1, $2, ... bound in text form. Without parameters the text
  // may hold several statements; the rows are those of the last one.
  SqlOutcome Exec(std::string_view sql, const std::vector<SqlValue>& params = {});

 private:
  struct Closer {
    void operator()(pg_conn* conn) const;
  };
  std::unique_ptr<pg_conn, Closer> conn_;
  std::string error_;
};

// A schema of the caller's own in the test database, for rows that the real tables refuse
// (a NULL where they say NOT NULL, a comment without its user). Connections opened over Url()
// find its tables first, under the real tables' names, so the code under test runs its usual
// statements against them; other tests running at the same time never see them. The schema
// and everything in it is dropped with the object.
class ScratchSchema {
 public:
  // Creates the schema and runs `ddl` in it; check ok() before use.
  ScratchSchema(const std::string& url, std::string_view ddl);
  ~ScratchSchema();
  ScratchSchema(const ScratchSchema&) = delete;
  ScratchSchema& operator=(const ScratchSchema&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  // The database's URL with this schema first on the search path.
  const std::string& Url() const { return url_; }
  // A connection over Url(), for setting up rows.
  Database& Sql() { return sql_; }

 private:
  std::string name_;
  std::string url_;
  Database sql_;
  std::string error_;
};

}  // namespace support
