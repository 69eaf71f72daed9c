/*
 * Implements the synchronous test-database helpers over libpq: URL building, unique names, a
 * connection that runs SQL and returns rows as text, and a scratch schema. Database opens its
 * connection in the constructor and records any failure in error_, which every Exec then returns
 * instead of running. ScratchSchema builds its name, then a URL with that schema on the search
 * path, then a Database over that URL, relying on this declaration order; it drops the schema with
 * CASCADE when destroyed.
 */
#include "support/db_fixture.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>

namespace support {

std::string TestDatabaseUrl() {
  const char* url = std::getenv("API_TEST_DATABASE_URL");
  // An unset variable gives an empty text, never a null pointer.
  return url != nullptr ? url : "";
}

std::string WithUrlParam(std::string url, std::string_view key, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // '?' starts the query part, and '&' adds to one that is already there.
  url += url.find('?') == std::string::npos ? '?' : '&';
  url.append(key).append("=");
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Unreserved characters and '/' pass as they are; every other byte becomes % and two hex
    // digits, e.g. a space (0x20) becomes "%20" and '=' becomes "%3D".
    if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      url += c;
    } else {
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 0xF];
    }
  }
  return url;
}

std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  std::string name(prefix);
  // The process id separates concurrent test processes, and the atomic counter separates calls
  // within one process.
  name += "_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  for (char& c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Any byte that is not a letter or digit, '-' included, becomes '_', and letters are lowered.
    c = std::isalnum(byte) != 0 ? static_cast<char>(std::tolower(byte)) : '_';
  }
  return name;
}

void Database::Closer::operator()(pg_conn* conn) const {
  PQfinish(conn);
}

Database::Database(const std::string& url) : conn_(PQconnectdb(url.c_str())) {
  // PQconnectdb gives a null pointer only when it cannot allocate; otherwise a failed connection
  // carries its own message.
  if (!conn_) {
    error_ = "out of memory";
  } else if (PQstatus(conn_.get()) != CONNECTION_OK) {
    error_ = PQerrorMessage(conn_.get());
  }
}

Database::~Database() = default;

SqlOutcome Database::Exec(std::string_view sql, const std::vector<SqlValue>& params) {
  SqlOutcome out;
  if (!ok()) {
    out.error = error_;
    return out;
  }
  const std::string text(sql);
  std::vector<const char*> values;
  // A nullopt parameter is passed as a null pointer, which libpq sends as SQL NULL.
  for (const SqlValue& v : params) values.push_back(v ? v->c_str() : nullptr);
  // Without parameters PQexec is used, which accepts several statements and returns the last
  // result; PQexecParams takes exactly one statement.
  PGresult* raw = params.empty()
                      ? PQexec(conn_.get(), text.c_str())
                      : PQexecParams(conn_.get(), text.c_str(), static_cast<int>(values.size()),
                                     nullptr, values.data(), nullptr, nullptr, 0);
  const std::unique_ptr<PGresult, decltype(&PQclear)> result(raw, &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  // PQresultStatus of a null result reports a fatal error, so a missing result also lands here and
  // falls back to the connection's message, or to the status name if that is empty.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    out.error = result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn_.get());
    if (out.error.empty()) out.error = PQresStatus(status);
    return out;
  }
  for (int r = 0; r < PQntuples(result.get()); ++r) {
    SqlRow row;
    for (int c = 0; c < PQnfields(result.get()); ++c) {
      if (PQgetisnull(result.get(), r, c) != 0) {
        row.emplace_back(std::nullopt);
      } else {
        // The length comes from PQgetlength, so each value is copied in full.
        row.emplace_back(std::string(PQgetvalue(result.get(), r, c),
                                     static_cast<std::size_t>(PQgetlength(result.get(), r, c))));
      }
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

ScratchSchema::ScratchSchema(const std::string& url, std::string_view ddl)
    : name_(UniqueName("scratch")),
      url_(WithUrlParam(url, "options", "-c search_path=" + name_)),
      sql_(url_) {
  if (!sql_.ok()) {
    error_ = sql_.error();
    return;
  }
  // The text has no parameters, so the CREATE SCHEMA, the SET and all of ddl run as one PQexec
  // text, and the tables in ddl are made in the new schema.
  auto created = sql_.Exec("CREATE SCHEMA " + name_ + "; SET search_path = " + name_ + "; " +
                           std::string(ddl));
  error_ = created.error;
}

ScratchSchema::~ScratchSchema() {
  // CASCADE removes the schema's tables along with it; client_min_messages = warning keeps the
  // server's notices about them quiet.
  if (sql_.ok()) {
    (void)sql_.Exec("SET client_min_messages = warning; DROP SCHEMA IF EXISTS " + name_ +
                    " CASCADE");
  }
}

}  // namespace support
