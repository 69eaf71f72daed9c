// The concrete stores over the shared connection pool. Each holds the pool and nothing that
// changes, so any number of requests use them at once.
#pragma once

#include <memory>

#include "store/storage.hpp"

namespace store {

class PostsStore final : public PostsRepository {
 public:
  explicit PostsStore(std::shared_ptr<pg::Pool> db) : db(std::move(db)) {}
  Task<core::Error> Create(const core::Context& ctx, Post& p) override;
  Task<core::Error> DeleteById(const core::Context& ctx, std::int64_t id) override;
  Task<core::Result<Post>> GetById(const core::Context& ctx, std::int64_t id) override;
  Task<core::Error> Update(const core::Context& ctx, Post& p) override;

 private:
  std::shared_ptr<pg::Pool> db;
};

class CommentsStore final : public CommentsRepository {
 public:
  explicit CommentsStore(std::shared_ptr<pg::Pool> db) : db(std::move(db)) {}
  Task<core::Result<std::vector<Comment>>> GetByPostId(const core::Context& ctx,
                                                       std::int64_t postID) override;

 private:
  std::shared_ptr<pg::Pool> db;
};

class UserStore final : public UsersRepository {
 public:
  explicit UserStore(std::shared_ptr<pg::Pool> db);
  ~UserStore() override;
  Task<core::Error> Create(const core::Context& ctx, User& user) override;

 private:
  std::shared_ptr<pg::Pool> db;
  // Password hashing is slow and memory-hungry by design: it runs on threads of its own,
  // never on the I/O threads.
  struct HashWorkers;
  std::unique_ptr<HashWorkers> hash_workers_;
};

}  // namespace store
