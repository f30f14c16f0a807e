#pragma once
// A PostgreSQL database of its own for one test, copied from the template database that scripts/test loads
// with the base schema, and dropped (with any connection still open to it) when the object goes. The server
// is the one at MNEMIX_TEST_DATABASE_URL; MNEMIX_TEST_PG_ZONE, when set, becomes the database's default
// time zone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "support/temp_dir.hpp"

namespace mnemix::testing {

class PgDatabase {
 public:
  // Empty when MNEMIX_TEST_DATABASE_URL is not set.
  static std::unique_ptr<PgDatabase> create(bool with_base_schema = true);
  ~PgDatabase();
  PgDatabase(const PgDatabase&) = delete;
  PgDatabase& operator=(const PgDatabase&) = delete;

  const std::string& name() const { return name_; }
  // A connection string for this database as the administrator, or as another (password-less) role.
  std::string url() const { return url_as(""); }
  std::string url_as(const std::string& user) const;

  // Statements run as the administrator on this database; query() gives the first column of the first row
  // ("" for no row or NULL). Both fail the test by throwing std::runtime_error on an error.
  void exec(const std::string& sql) const;
  std::string query(const std::string& sql) const;
  // The same, on the server's maintenance database.
  static void exec_admin(const std::string& sql);

 private:
  PgDatabase() = default;
  std::string name_;
  std::string base_;  // conninfo of the server without dbname
};

// Skips a test that needs PostgreSQL when scripts/test did not start one; under CI=true it fails instead.
#define MNEMIX_REQUIRE_POSTGRES()                                                                    \
  do {                                                                                               \
    if (::mnemix::testing::service_env("MNEMIX_TEST_DATABASE_URL").empty()) {                        \
      if (std::getenv("CI")) FAIL() << "MNEMIX_TEST_DATABASE_URL is not set: PostgreSQL is missing"; \
      GTEST_SKIP() << "PostgreSQL not available (set MNEMIX_TEST_DATABASE_URL)";                     \
    }                                                                                                \
  } while (0)

}  // namespace mnemix::testing
