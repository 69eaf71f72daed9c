// The storage set: the records that travel between the database, the handlers and the JSON
// bodies, and the abstract operations over posts, users and comments. Every operation takes
// the request's context first (it bounds the pool wait and the statement) and returns either
// its result or one error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/context.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "json/members.hpp"
#include "store/errors.hpp"

namespace pg {
class Pool;
}

namespace store {

template <class T>
using Task = boost::asio::awaitable<T>;

struct User {
  std::int64_t ID = 0;
  std::string Username;
  std::string Email;
  std::string Password;  // the clear password on its way in; never stored or read back
  core::Time CreatedAt;
};

// No JSON names: written under the field names ("ID", "Username", ...). "Password" is always
// written; it is only ever empty on the way out, since no read fills it.
constexpr auto JsonMembers(json::Tag<User>) {
  return json::Record<User>(
      "User", json::Field("ID", &User::ID), json::Field("Username", &User::Username),
      json::Field("Email", &User::Email), json::Field("Password", &User::Password),
      json::Field("CreatedAt", &User::CreatedAt));
}

struct Comment {
  std::int64_t ID = 0;
  std::int64_t PostID = 0;
  std::int64_t UserID = 0;
  std::string Content;
  core::Time CreatedAt;
  store::User User;  // only ID and Username are read
};

constexpr auto JsonMembers(json::Tag<Comment>) {
  return json::Record<Comment>("Comment", json::Field("ID", "id", &Comment::ID),
                               json::Field("PostID", "post_id", &Comment::PostID),
                               json::Field("UserID", "user_id", &Comment::UserID),
                               json::Field("Content", "content", &Comment::Content),
                               json::Field("CreatedAt", "created_at", &Comment::CreatedAt),
                               json::Field("User", "user", &Comment::User));
}

struct Post {
  std::int64_t ID = 0;
  std::string Content;
  std::string Title;
  std::int64_t UserId = 0;
  std::optional<std::vector<std::string>> Tags;  // nullopt: absent (NULL); empty: []
  core::Time CreatedAt;
  core::Time UpdatedAt;
  std::optional<std::vector<Comment>> Comments;  // absent except on the read answer
  std::int64_t Version = 0;
};

constexpr auto JsonMembers(json::Tag<Post>) {
  return json::Record<Post>(
      "Post", json::Field("ID", "id", &Post::ID), json::Field("Content", "content", &Post::Content),
      json::Field("Title", "title", &Post::Title), json::Field("UserId", "userId", &Post::UserId),
      json::Field("Tags", "tags", &Post::Tags),
      json::Field("CreatedAt", "createdAt", &Post::CreatedAt),
      json::Field("UpdatedAt", "updatedAt", &Post::UpdatedAt),
      json::Field("Comments", "comments", &Post::Comments),
      json::Field("Version", "version", &Post::Version));
}

class PostsRepository {
 public:
  virtual ~PostsRepository() = default;
  // Inserts `p`; fills ID, CreatedAt and UpdatedAt.
  virtual Task<core::Error> Create(const core::Context& ctx, Post& p) = 0;
  // ErrNotFound when no row was deleted; DeleteError when the statement failed.
  virtual Task<core::Error> DeleteById(const core::Context& ctx, std::int64_t id) = 0;
  // ErrNotFound when no row has the id.
  virtual Task<core::Result<Post>> GetById(const core::Context& ctx, std::int64_t id) = 0;
  // Writes Title and Content only if the row still has p.Version; then sets Version and
  // UpdatedAt to the row's new values. ErrEditConflict when no row matched.
  virtual Task<core::Error> Update(const core::Context& ctx, Post& p) = 0;
};

class UsersRepository {
 public:
  virtual ~UsersRepository() = default;
  // Inserts `user` with a salted one-way hash of its password; fills ID and CreatedAt.
  virtual Task<core::Error> Create(const core::Context& ctx, User& user) = 0;
};

class CommentsRepository {
 public:
  virtual ~CommentsRepository() = default;
  // The post's comments with their authors, newest first; empty (not absent) when none.
  virtual Task<core::Result<std::vector<Comment>>> GetByPostId(const core::Context& ctx,
                                                               std::int64_t postID) = 0;
};

struct Storage {
  std::shared_ptr<PostsRepository> Posts;
  std::shared_ptr<UsersRepository> Users;
  std::shared_ptr<CommentsRepository> Comments;
};

// The three stores over the one pool. Runs no statement and cannot fail.
Storage NewStorage(std::shared_ptr<pg::Pool> db);

}  // namespace store
