/*
 * Gives each test a PostgreSQL database of its own and runs statements in it. The admin URL is
 * parsed into a keyword connection string without dbname, kept in base_, and each statement adds
 * the dbname it needs. create() issues CREATE DATABASE on the postgres maintenance database under
 * a random name, copying either the schema template or template0. Every statement goes through
 * run(), which opens a new libpq connection, throws std::runtime_error on failure and closes the
 * connection again. The destructor drops the database with FORCE.
 */
#include "support/pg_database.hpp"

#include <libpq-fe.h>

#include <random>
#include <stdexcept>

#include "support/temp_dir.hpp"

namespace mnemix::testing {

namespace {

// Wraps the value in single quotes and puts a backslash before each quote or backslash, as libpq
// keyword values take them: pa'ss becomes 'pa\'ss'.
std::string quote_value(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The admin URL's host, port, user and password as a keyword connection string without dbname.
std::string server_conninfo(const std::string& url) {
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &err);
  if (!options) {
    std::string reason = err ? err : "unparsable";
    if (err) PQfreemem(err);
    throw std::runtime_error("MNEMIX_TEST_DATABASE_URL: " + reason);
  }
  std::string out;
  // PQconninfoParse fills every keyword libpq knows, ending at a null keyword. Keywords the URL
  // does not set have a null val and are left out. dbname is dropped so that each caller can add
  // its own.
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    std::string key = o->keyword;
    if (!o->val || key == "dbname") continue;
    if (!out.empty()) out += ' ';
    out += key + "=" + quote_value(o->val);
  }
  PQconninfoFree(options);
  return out;
}

// A new connection for each statement, so no session setting carries from one call to the next.
std::string run(const std::string& conninfo, const std::string& sql) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string reason = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("cannot connect to the test server: " + reason);
  }
  PGresult* res = PQexec(conn, sql.c_str());
  auto status = PQresultStatus(res);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string reason = PQresultErrorMessage(res);
    PQclear(res);
    PQfinish(conn);
    throw std::runtime_error("test statement failed: " + sql + ": " + reason);
  }
  std::string value;
  // Command results, zero rows, zero columns and a NULL first cell all leave the value as "".
  if (status == PGRES_TUPLES_OK && PQntuples(res) > 0 && PQnfields(res) > 0 && !PQgetisnull(res, 0, 0))
    value = PQgetvalue(res, 0, 0);
  PQclear(res);
  PQfinish(conn);
  return value;
}

std::string random_suffix() {
  // thread_local so that threads never share one engine. random_device seeding makes concurrent
  // test processes draw different names.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const char* hex = "0123456789abcdef";
  std::string out;
  auto v = rng();
  // Takes twelve hex digits from the low 48 bits of one draw, least significant digit first.
  for (int i = 0; i < 12; ++i, v >>= 4) out += hex[v & 15];
  return out;
}

}  // namespace

std::unique_ptr<PgDatabase> PgDatabase::create(bool with_base_schema) {
  const std::string url = service_env("MNEMIX_TEST_DATABASE_URL");
  if (url.empty()) return nullptr;
  std::unique_ptr<PgDatabase> db(new PgDatabase());
  db->base_ = server_conninfo(url);
  db->name_ = "mnemix_test_" + random_suffix();
  std::string templ = service_env("MNEMIX_TEST_DATABASE_TEMPLATE");
  if (templ.empty()) templ = "mnemix_template";
  // template0 gives an empty database without the base schema.
  const std::string source = with_base_schema ? templ : "template0";
  run(db->base_ + " dbname=postgres",
      "CREATE DATABASE " + db->name_ + " TEMPLATE " + source + " STRATEGY FILE_COPY");
  const std::string zone = service_env("MNEMIX_TEST_PG_ZONE");
  if (!zone.empty())
    run(db->base_ + " dbname=postgres", "ALTER DATABASE " + db->name_ + " SET timezone TO '" + zone + "'");
  return db;
}

PgDatabase::~PgDatabase() {
  try {
    // FORCE ends connections still open to the database. The catch keeps a failed drop from
    // throwing out of the destructor.
    run(base_ + " dbname=postgres", "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (...) {
  }
}

std::string PgDatabase::url_as(const std::string& user) const {
  std::string out = base_ + " dbname=" + name_;
  // The added user keyword follows the administrator's user in the string, and libpq uses the
  // later value.
  if (!user.empty()) out += " user=" + quote_value(user);
  return out;
}

void PgDatabase::exec(const std::string& sql) const {
  run(url(), sql);
}

std::string PgDatabase::query(const std::string& sql) const {
  return run(url(), sql);
}

void PgDatabase::exec_admin(const std::string& sql) {
  // Being static, it has no base_ and rebuilds the server conninfo from the environment on each
  // call.
  run(server_conninfo(service_env("MNEMIX_TEST_DATABASE_URL")) + " dbname=postgres", sql);
}

}  // namespace mnemix::testing
