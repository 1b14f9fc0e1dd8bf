/*
 * Points a fleet at the store a case asks for: SQLite needs no change, while a PostgreSQL case
 * gets a new database on one shared server.
 */
#include "store_kind.h"

#include <memory>

#include "postgres_server.h"

namespace tq37test {

std::string KindName(StoreKind kind) {
  return kind == StoreKind::kSqlite ? "sqlite" : "postgresql";
}

std::string UseKind(Fleet& fleet, StoreKind kind) {
  if (kind == StoreKind::kSqlite) return "";
  static const std::unique_ptr<PostgresServer> server = std::make_unique<PostgresServer>();
  if (!server->error().empty()) return server->error();
  // Counts up across calls, fleet1 then fleet2, so no two cases share a database.
  static int databases = 0;
  const std::string database = "fleet" + std::to_string(++databases);
  const std::string url = server->CreateDatabase(database);
  PostgresServer* shared = server.get();
  fleet.UseStore(
      "[store]\nkind = \"postgresql\"\nurl = \"" + url + "\"\n",
      [shared, database](const std::string& sql) { return shared->Query(database, sql); });
  return "";
}

}  // namespace tq37test
