// The SQL engine of a stand-in world with no node on it, for the end-to-end tests (never
// installed). "WORLD lay" declares the default instance with its databases "Sales" (full
// recovery, PAGES pages, default 256) and "Logs" (simple), and the named instance "DESK" of a
// desktop edition with "Notes"; "WORLD change INSTANCE DATABASE PAGE TEXT" changes a page
// (appending its log record); "WORLD facts INSTANCE DATABASE" prints "online|restoring DATA LOG"
// with the files' Windows paths; "WORLD secure INSTANCE DATABASE USER PASSWORD" adds a named
// instance that takes SQL logins only, with that one login and a database in the full recovery
// model. All but "facts" save the world. Exit code 1 with "failed ERROR" on
// any failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "w32sim/sqlengine.h"
#include "w32sim/world.h"

namespace {

int Failed(DWORD error) {
  std::printf("failed %lu\n", static_cast<unsigned long>(error));
  W32SimCloseWorld();
  return 1;
}

DWORD Lay(uint32_t pages) {
  DWORD error =
      W32SimSqlAddInstance("MSSQLSERVER", "Standard Edition", "8.00.194", "C:\\SQL\\Data", 0);
  if (error == 0) error = W32SimSqlAddDatabase("MSSQLSERVER", "Sales", W32SIM_SQL_FULL, pages);
  if (error == 0) error = W32SimSqlAddDatabase("MSSQLSERVER", "Logs", W32SIM_SQL_SIMPLE, 4);
  if (error == 0) {
    error =
        W32SimSqlAddInstance("DESK", "Desktop Engine (Windows)", "8.00.760", "C:\\SQL\\Desk", 0);
  }
  if (error == 0) error = W32SimSqlAddDatabase("DESK", "Notes", W32SIM_SQL_FULL, 8);
  return error;
}

DWORD Secure(const char* instance, const char* database, const char* user, const char* password) {
  const std::string folder = std::string("C:\\SQL\\") + instance;
  DWORD error = W32SimSqlAddInstance(instance, "Enterprise Edition", "8.00.194", folder.c_str(),
                                     W32SIM_SQL_LOGINS_ONLY);
  if (error == 0) error = W32SimSqlAddLogin(instance, user, password);
  if (error == 0) error = W32SimSqlAddDatabase(instance, database, W32SIM_SQL_FULL, 8);
  return error;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf(
        "usage: %s WORLD lay [PAGES] | change INSTANCE DATABASE PAGE TEXT | facts "
        "INSTANCE DATABASE | secure INSTANCE DATABASE USER PASSWORD\n",
        argv[0]);
    return 2;
  }
  DWORD error = W32SimOpenWorld(argv[1]);
  if (error != 0) return Failed(error);
  const std::string command = argv[2];
  if (command == "lay") {
    error = Lay(argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 256);
  } else if (command == "change" && argc == 7) {
    const std::string text = argv[6];
    error = W32SimSqlChangePage(
        argv[3], argv[4], static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)),
        W32SIM_SQL_PAGE_HEADER, text.data(), static_cast<uint32_t>(text.size()));
  } else if (command == "secure" && argc == 7) {
    error = Secure(argv[3], argv[4], argv[5], argv[6]);
  } else if (command == "facts" && argc == 5) {
    W32SimSqlDatabaseFacts facts{};
    error = W32SimSqlDatabase(argv[3], argv[4], &facts);
    if (error != 0) return Failed(error);
    std::printf("%s %s %s\n", facts.online ? "online" : "restoring", facts.data, facts.log);
    W32SimCloseWorld();
    return 0;
  } else {
    error = ERROR_INVALID_PARAMETER;
  }
  if (error == 0) error = W32SimSaveWorld();
  if (error != 0) return Failed(error);
  W32SimCloseWorld();
  return 0;
}
