/*
 * Builds the three concrete stores, all sharing the one pool handed in.
 */
#include "store/storage.hpp"

#include "store/stores.hpp"

namespace store {

Storage NewStorage(std::shared_ptr<pg::Pool> db) {
  return Storage{
      std::make_shared<PostsStore>(db),
      std::make_shared<UserStore>(db),
      std::make_shared<CommentsStore>(db),
  };
}

}  // namespace store
