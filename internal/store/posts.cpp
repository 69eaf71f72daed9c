/*
 * Implements the posts store over prepared statements. Create and Update bind the post's fields as
 * parameters and scan the returned columns back into the caller's Post. GetById maps a row column
 * by column. DeleteById counts the affected rows. A missing row means ErrNotFound for reads and
 * deletes but ErrEditConflict for updates, whose WHERE also requires the expected version.
 */
#include <fmt/format.h>

#include "pg/pg.hpp"
#include "store/statements.hpp"
#include "store/stores.hpp"
#include "store/tags.hpp"

namespace store {

namespace {

const pg::Statement kCreate{sql::kCreatePost};
const pg::Statement kGetById{sql::kGetPostById};
const pg::Statement kUpdate{sql::kUpdatePost};
const pg::Statement kDelete{sql::kDeletePost};

// Tags is column 4 of kGetPostById's select list (id, content, title, user_id, tags, ...). It is
// read as text and decoded, not scanned into a vector.
constexpr int kTagsColumn = 4;

core::Error ScanTags(const pg::Row& row, std::optional<std::vector<std::string>>& tags) {
  std::optional<std::string> text;
  if (auto err = row.ScanColumn(kTagsColumn, text)) return err;
  // A NULL column leaves Tags absent, which differs from "{}": that decodes to an empty list.
  if (!text) {
    tags.reset();
    return {};
  }
  auto decoded = DecodeTags(*text);
  if (!decoded.ok()) {
    return core::Errorf(fmt::format("pg: cannot convert column {} (\"{}\"): {}", kTagsColumn,
                                    row.ColumnName(kTagsColumn), decoded.error().Text()));
  }
  tags = std::move(decoded.value());
  return {};
}

core::Error ScanPost(const pg::Row& row, Post& p) {
  if (auto err = row.ScanColumn(0, p.ID)) return err;
  if (auto err = row.ScanColumn(1, p.Content)) return err;
  if (auto err = row.ScanColumn(2, p.Title)) return err;
  if (auto err = row.ScanColumn(3, p.UserId)) return err;
  if (auto err = ScanTags(row, p.Tags)) return err;
  if (auto err = row.ScanColumn(5, p.CreatedAt)) return err;
  if (auto err = row.ScanColumn(6, p.UpdatedAt)) return err;
  return row.ScanColumn(7, p.Version);
}

}  // namespace

Task<core::Error> PostsStore::Create(const core::Context& ctx, Post& p) {
  pg::Params params{p.Content, p.Title, std::to_string(p.UserId), EncodeTags(p.Tags)};
  auto row = co_await db->QueryRow(ctx, kCreate, std::move(params));
  if (!row.ok()) co_return row.error();
  co_return row->Scan(p.ID, p.CreatedAt, p.UpdatedAt);
}

Task<core::Result<Post>> PostsStore::GetById(const core::Context& ctx, std::int64_t id) {
  pg::Params params{std::to_string(id)};
  auto row = co_await db->QueryRow(ctx, kGetById, std::move(params));
  if (!row.ok()) {
    if (row.error().Is(pg::ErrNoRows)) co_return ErrNotFound;
    co_return row.error();
  }
  Post post;
  if (auto err = ScanPost(row.value(), post)) co_return err;
  co_return post;
}

Task<core::Error> PostsStore::Update(const core::Context& ctx, Post& p) {
  // The order follows kUpdatePost: $1 title, $2 content, $3 id, $4 expected version.
  pg::Params params{p.Title, p.Content, std::to_string(p.ID), std::to_string(p.Version)};
  auto row = co_await db->QueryRow(ctx, kUpdate, std::move(params));
  if (!row.ok()) {
    // No row comes back both when the id is gone and when another writer already raised the
    // version. Both cases are reported as a conflict.
    if (row.error().Is(pg::ErrNoRows)) co_return ErrEditConflict;
    co_return row.error();
  }
  co_return row->Scan(p.Version, p.UpdatedAt);
}

Task<core::Error> PostsStore::DeleteById(const core::Context& ctx, std::int64_t id) {
  pg::Params params{std::to_string(id)};
  auto result = co_await db->Exec(ctx, kDelete, std::move(params));
  // The identity stays DeleteError; the cause rides along so that the log says why.
  if (!result.ok()) co_return core::Error::WithCause(DeleteError, result.error());
  auto affected = result->RowsAffected();
  if (!affected.ok()) co_return NotRowEffectedError;
  // Zero rows deleted means no post had the id.
  if (affected.value() == 0) co_return ErrNotFound;
  co_return core::Error();
}

}  // namespace store
