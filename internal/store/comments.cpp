/*
 * Reads a post's comments with each author's id and username through one prepared statement. Rows
 * are walked until they run out or one fails to scan. The cursor is closed in both cases. Only
 * then is the first failure or the collected list returned.
 */
#include "pg/pg.hpp"
#include "store/statements.hpp"
#include "store/stores.hpp"

namespace store {

namespace {
const pg::Statement kByPost{sql::kCommentsByPost};
}  // namespace

Task<core::Result<std::vector<Comment>>> CommentsStore::GetByPostId(const core::Context& ctx,
                                                                    std::int64_t postID) {
  pg::Params params{std::to_string(postID)};
  auto rows = co_await db->Query(ctx, kByPost, std::move(params));
  if (!rows.ok()) co_return core::Error::Wrap("error querying comments", rows.error());

  std::vector<Comment> comments;
  // Holds the first error. Leaving the loop with break rather than co_return keeps the Close below
  // reachable.
  core::Error failure;
  while (true) {
    const bool more = co_await rows->Next();
    if (!more) break;
    Comment c;
    if (auto err = rows->Scan(c.ID, c.PostID, c.UserID, c.Content, c.CreatedAt, c.User.ID,
                              c.User.Username)) {
      failure = core::Error::Wrap("error scanning comment row", err);
      break;
    }
    comments.push_back(std::move(c));
  }
  // A scan failure wins. The cursor's own error is only checked when every row scanned.
  if (!failure && rows->Err()) failure = core::Error::Wrap("rows iteration error", rows->Err());
  // Closing gives the connection back; its own failure is not the caller's concern.
  (void)co_await rows->Close();
  if (failure) co_return failure;
  // No rows gives an empty vector, not an error.
  co_return comments;
}

}  // namespace store
