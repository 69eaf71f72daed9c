// A store under test: `S` over a pool of its own on the test database, a loop to run its calls
// on, and a plain connection for looking at and arranging rows directly.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pg_harness.hpp"
#include "support/db_fixture.hpp"

namespace pgtest {

template <class S>
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DATABASE();
    sql_ = std::make_unique<support::Database>(DatabaseUrl());
    ASSERT_TRUE(sql_->ok()) << sql_->error();
    UsePool(DatabaseUrl());
  }

  // Talks to the database at `url` from now on.
  void UsePool(const std::string& url) {
    store_.reset();
    pool_ = std::make_shared<pg::Pool>(loop_.executor(), url);
    store_ = std::make_unique<S>(pool_);
  }

  Loop loop_;  // first: outlives the pool
  core::Context ctx_;
  std::unique_ptr<support::Database> sql_;
  std::shared_ptr<pg::Pool> pool_;
  std::unique_ptr<S> store_;
};

}  // namespace pgtest
