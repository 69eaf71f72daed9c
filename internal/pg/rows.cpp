/*
 * Turns the column text of a result row into C++ values, and steps through the results of a query.
 * Row reads from a shared result by row index and checks column bounds. Rows keeps the lease,
 * context and current result in State. Next hands out the rows of the current result, then asks
 * the connection for the next result until none is left or one fails. Finish gives the lease back
 * at that point. Close drains whatever is left, and the destructor abandons a connection still
 * busy with unfinished rows.
 */
#include <charconv>
#include <utility>

#include "pg/pool_impl.hpp"
#include "pg/timestamp.hpp"

namespace pg {
namespace {

// A column's text for an error message: quoted, and cut short when long.
std::string Quoted(std::string_view text) {
  // The limit is in bytes, not characters.
  constexpr std::size_t kMax = 64;
  std::string out = "\"";
  if (text.size() <= kMax) {
    out.append(text);
  } else {
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // UTF-8
    out.append(text.substr(0, cut)).append("...");
  }
  out += '"';
  return out;
}

}  // namespace

// ---- Row ----

int Row::ColumnCount() const noexcept {
  // A default Row has no result and so has no columns.
  return result_ ? result_->Columns() : 0;
}

std::string_view Row::ColumnName(int col) const noexcept {
  if (col < 0 || col >= ColumnCount()) return {};
  return result_->ColumnName(col);
}

bool Row::IsNull(int col) const noexcept {
  // A column out of range counts as NULL.
  if (col < 0 || col >= ColumnCount()) return true;
  return result_->IsNull(row_, col);
}

std::string_view Row::Text(int col) const noexcept {
  if (col < 0 || col >= ColumnCount()) return {};
  return result_->Value(row_, col);
}

core::Error Row::CheckScanCount(std::size_t targets) const {
  if (!result_) return core::Errorf("pg: no row to scan");
  const auto columns = static_cast<std::size_t>(ColumnCount());
  if (targets != columns) {
    return core::Errorf("pg: expected " + std::to_string(columns) +
                        " destination arguments in Scan, not " + std::to_string(targets));
  }
  return {};
}

core::Error Row::ConversionError(int col, std::string_view what, std::string_view into) const {
  std::string text = "pg: cannot convert column " + std::to_string(col) + " (\"";
  text.append(ColumnName(col)).append("\"): ").append(what).append(" into ").append(into);
  return core::Errorf(std::move(text));
}

namespace {

core::Error OutOfRange(int col, int columns) {
  return core::Errorf("pg: column index " + std::to_string(col) + " out of range [0, " +
                      std::to_string(columns) + ")");
}

}  // namespace

core::Error Row::ScanColumn(int col, std::int64_t& out) const {
  // The range is checked first, because IsNull reports true for an out-of-range column and would
  // give the wrong error.
  if (col < 0 || col >= ColumnCount()) return OutOfRange(col, ColumnCount());
  if (IsNull(col)) return ConversionError(col, "NULL", "int64");
  const std::string_view text = Text(col);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number: "12abc" fails, and a value beyond int64 fails with
  // result_out_of_range.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return ConversionError(col, Quoted(text), "int64");
  }
  out = value;
  return {};
}

core::Error Row::ScanColumn(int col, std::string& out) const {
  if (col < 0 || col >= ColumnCount()) return OutOfRange(col, ColumnCount());
  if (IsNull(col)) return ConversionError(col, "NULL", "text");
  out.assign(Text(col));
  return {};
}

core::Error Row::ScanColumn(int col, std::optional<std::string>& out) const {
  if (col < 0 || col >= ColumnCount()) return OutOfRange(col, ColumnCount());
  if (IsNull(col)) {
    // NULL gives an empty optional rather than an error.
    out.reset();
  } else {
    out.emplace(Text(col));
  }
  return {};
}

core::Error Row::ScanColumn(int col, core::Time& out) const {
  if (col < 0 || col >= ColumnCount()) return OutOfRange(col, ColumnCount());
  if (IsNull(col)) return ConversionError(col, "NULL", "timestamp");
  const std::string_view text = Text(col);
  const auto parsed = ParseTimestamp(text);
  if (!parsed) return ConversionError(col, Quoted(text), "timestamp");
  out = *parsed;
  return {};
}

// ---- CommandResult ----

core::Result<std::int64_t> CommandResult::RowsAffected() const {
  if (!affected_) {
    return core::Errorf("pg: command \"" + tag_ + "\" reports no count of affected rows");
  }
  return *affected_;
}

// ---- Rows ----

Rows::Rows(std::unique_ptr<State> state) : state_(std::move(state)) {}
Rows::Rows(Rows&&) noexcept = default;

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    // previous takes over the old state, and its destructor abandons the old query if it was still
    // busy.
    Rows previous(std::move(*this));  // ends our old rows when it goes out of scope
    state_ = std::move(other.state_);
    current_ = std::move(other.current_);
  }
  return *this;
}

Rows::~Rows() {
  // Ended rows have already given their lease back.
  if (!state_ || state_->ended) return;
  detail::Conn* conn = state_->lease.conn();
  // Rows not read to their end: the server may still be working on them.
  if (conn != nullptr && conn->Busy()) conn->Abandon();
}

core::Error Rows::Err() const {
  return state_ ? state_->err : core::Error();
}

void Rows::Finish() {
  // Once ended is set, Next, Close and the destructor return at once.
  state_->ended = true;
  state_->lease = detail::Lease();  // the connection goes back now, not when the rows die
}

Task<bool> Rows::Next() {
  if (!state_ || state_->ended) co_return false;
  State& s = *state_;
  while (true) {
    // Rows of the current result come first; next_row indexes within that result.
    if (s.result && s.next_row < s.result->Rows()) {
      current_ = Row(s.result, s.next_row++);
      co_return true;
    }
    detail::Conn* conn = s.lease.conn();
    // The current result is used up, so the next one is read from the same connection.
    auto next = co_await conn->NextResult(s.ctx);
    if (!next.ok()) {
      s.err = next.error();
      Finish();
      co_return false;
    }
    s.result = std::move(next.value());
    s.next_row = 0;
    // A null result means the reply has no more results.
    if (!s.result) {  // all results read
      Finish();
      co_return false;
    }
    const auto status = s.result->status();
    // Results of any other status keep the loop going, handing out whatever rows they hold.
    if (status == detail::Result::Status::kError || status == detail::Result::Status::kOther) {
      s.err = s.result->ToError();
      s.result.reset();
      auto drained = co_await conn->Drain(s.ctx);
      (void)drained;  // the error that ended the rows is the one to report
      Finish();
      co_return false;
    }
  }
}

Task<core::Error> Rows::Close() {
  if (!state_ || state_->ended) co_return core::Error();
  // The drain's error, if any, is what Close reports.
  auto drained = co_await state_->lease.conn()->Drain(state_->ctx);
  Finish();
  co_return drained;
}

}  // namespace pg
