#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pg/pg.hpp"
#include "store/statements.hpp"
#include "store/stores.hpp"

namespace store {

namespace {

const pg::Statement kCreate{sql::kCreateUser};

// Argon2id with a fresh random salt; the text form carries the salt and the parameters.
// Empty when the hash could not be derived (libsodium only fails for lack of memory).
Task<std::string> HashPassword(std::string password) {
  std::string hash(crypto_pwhash_STRBYTES, '\0');
  const int rc =
      crypto_pwhash_str(hash.data(), password.data(), password.size(),
                        crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE);
  sodium_memzero(password.data(), password.size());
  if (rc != 0) co_return std::string();
  hash.resize(std::char_traits<char>::length(hash.c_str()));
  co_return hash;
}

}  // namespace

struct UserStore::HashWorkers {
  boost::asio::thread_pool threads{2};
};

UserStore::UserStore(std::shared_ptr<pg::Pool> db)
    : db(std::move(db)), hash_workers_(std::make_unique<HashWorkers>()) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

UserStore::~UserStore() {
  hash_workers_->threads.join();
}

Task<core::Error> UserStore::Create(const core::Context& ctx, User& user) {
  // Hashing takes a good part of a second: not worth starting for a request that has ended.
  if (auto err = ctx.Err()) co_return err;
  auto hashing = HashPassword(user.Password);
  std::string hash = co_await boost::asio::co_spawn(hash_workers_->threads, std::move(hashing),
                                                    boost::asio::use_awaitable);
  if (hash.empty()) co_return core::Errorf("hashing password: out of memory");
  pg::Params params{user.Username, std::move(hash), user.Email};
  auto row = co_await db->QueryRow(ctx, kCreate, std::move(params));
  if (!row.ok()) co_return row.error();
  co_return row->Scan(user.ID, user.CreatedAt);
}

}  // namespace store
