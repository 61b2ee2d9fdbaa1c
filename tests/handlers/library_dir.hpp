// A working directory of its own for handler tests, with a migrated
// "mirabend.db" set as DB while the test runs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "database/database.hpp"
#include "sql/sql.hpp"

namespace handlers_test {

class LibraryDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/mb_handlers_test_XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    auto pool = database::OpenAndMigrate("mirabend.db");
    ASSERT_TRUE(pool) << pool.error();
    pool_.reset(*pool);
  }
  void TearDown() override {
    database::DB = nullptr;
    pool_.reset();
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::filesystem::path old_cwd_;
  std::unique_ptr<sql::Pool> pool_;
};

}  // namespace handlers_test
