// The SQL Server agents' scans (sql_int.h): the root object beneath the machine, the instances
// beneath the root (with their service's state and their configuration page), the databases of
// an instance (never "tempdb"; the recovery model asked of each with its name bound), and the
// files of every live database announced as exclusion filters for the file-system agent.
#include <strings.h>

#include <cstring>

#include "dtb/path.h"
#include "sql_int.h"
#include "sup/bytes.h"
#include "sup/message.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace sql {
namespace {

constexpr uint32_t kNameChars = SQL_NAME_MAX_CHARS + 1;
// The agent's flags word of the object record (offset 236): the service's state of an instance,
// the recovery model of a database.
constexpr uint32_t kAgentFlagsWord = (236 - 180) / 4;
constexpr uint32_t kPathChars = 261;
constexpr uint32_t kRemoveAllKinds = 0xFFFFFFFF;
constexpr char kListStatement[] = "sp_databases";
constexpr char kHelpStatement[] = "sp_helpdb";
constexpr char kHelpOneStatement[] = "sp_helpdb ?";
constexpr char kRecoveryStatement[] = "SELECT DATABASEPROPERTYEX(?,'Recovery')";

// A database listing's state, which the scan's scratch points to.
struct DatabaseScan {
  SQL_CONNECTION_SET set;
  SQLWCHAR name[kNameChars];
  SQLLEN nameIndicator;
  SQLUINTEGER size;
  SQLLEN sizeIndicator;
};

ODS_SCAN_HEAD* Head(void* scan) {
  return static_cast<ODS_SCAN_HEAD*>(scan);
}

uint32_t Index(void* scan) {
  return bytes::GetU32(Head(scan)->scratch);
}

void SetIndex(void* scan, uint32_t index) {
  bytes::PutU32(Head(scan)->scratch, index);
}

DatabaseScan* Listing(void* scan) {
  DatabaseScan* listing = nullptr;
  std::memcpy(&listing, Head(scan)->scratch + 8, sizeof listing);
  return listing;
}

void SetListing(void* scan, DatabaseScan* listing) {
  std::memcpy(Head(scan)->scratch + 8, &listing, sizeof listing);
}

void Fill(DTBOBJECT* object, uint32_t classId, const std::string& name) {
  std::memset(object, 0, sizeof *object);
  object->classId = classId;
  object->nameSpace = kNameSpace;
  std::strncpy(object->name, name.c_str(), sizeof object->name - 1);
}

// The scan's last path component: the instance whose databases are listed.
bool LastComponent(void* scan, std::string* name) {
  const _tagDTBPATH* path = OdsClsGetScanPath(scan);
  if (path == nullptr || path->count == 0) return false;
  _tagDTBCOMP component{};
  if (EntGetPathComponent(path, path->count - 1, &component) != 0) return false;
  component.name[sizeof component.name - 1] = '\0';
  *name = component.name;
  return true;
}

uint32_t RootObject(SQL_AGENT* agent, void* scan) {
  bool any = false;
  for (const SQL_INSTANCE& instance : Instances(agent)) any = any || !instance.found.hidden;
  if (!any) return kStatusNotHandled;
  Fill(&Head(scan)->current, agent->build->root, SvcGetMessagePtr(agent->build->rootName));
  Head(scan)->current.flags = kContainerFlags;
  Head(scan)->current.attributes = kContainerFlags;
  Msg(kTraceSql, "SQL: Major scan open [%s]", Head(scan)->current.name);
  return 0;
}

uint32_t NextInstance(SQL_AGENT* agent, void* scan) {
  std::vector<SQL_INSTANCE> instances = Instances(agent);
  if (instances.empty()) {
    Msg(kTraceSql, "SQL: No instance is found");
    return kStatusNoMore;
  }
  uint32_t index = Index(scan);
  while (index < instances.size() && instances[index].found.hidden) ++index;
  if (index >= instances.size()) {
    for (SQL_INSTANCE& instance : instances) WipeInstance(&instance);
    SetIndex(scan, index);
    Msg(kTraceSql, "SQL: End of SQL Instance");
    return kStatusNoMore;
  }
  const std::string name = instances[index].found.name;
  for (SQL_INSTANCE& instance : instances) WipeInstance(&instance);
  DTBOBJECT* object = &Head(scan)->current;
  Fill(object, agent->build->instance, name);
  object->flags = kContainerFlags;
  object->attributes = kContainerFlags;
  if (ServiceActive(name)) {
    Msg(kTraceSql, "SQL: Service for SQL instance [%s] is active", name.c_str());
    object->otherInfo[kAgentFlagsWord] = kServiceActive;
  } else {
    Msg(kTraceSql, "SQL: Service for SQL instance [%s] is currently not active", name.c_str());
  }
  SetIndex(scan, index + 1);
  SUP_IGNORE_STATUS(OdsClsUpdateConfigPage(scan, SQL_PAGE_ID, SQL_PAGE_BYTES));
  return 0;
}

void FreeListing(void* scan) {
  DatabaseScan* listing = Listing(scan);
  if (listing == nullptr) return;
  CloseConnectionSet(&listing->set);
  delete listing;
  SetListing(scan, nullptr);
}

uint32_t RecoveryModel(DatabaseScan* listing, const std::string& name) {
  SQLHSTMT statement = listing->set.statement3;
  if (statement == nullptr) {
    Msg(kTraceSql, "SQL: Recovery Model for SQL database [%s] cannot be determined", name.c_str());
    Msg(kTraceSql, "SQL: SQL instance is likely in Single user mode");
    return 0;
  }
  SQLRETURN result = ExecuteWith(statement, kRecoveryStatement, name);
  if (!SQL_SUCCEEDED(result)) {
    LogDiagnostics(SQL_HANDLE_STMT, statement);
    Msg(kTraceSql, "SQL: Error [%d] retrieving Recovery Model for SQL database [%s]",
        static_cast<int>(result), name.c_str());
    return 0;
  }
  SQLWCHAR text[kNameChars] = {};
  SQLLEN indicator = 0;
  uint32_t model = 0;
  result = SQLBindCol(statement, 1, SQL_C_WCHAR, text, sizeof text, &indicator);
  if (SQL_SUCCEEDED(result)) result = SQLFetch(statement);
  if (!SQL_SUCCEEDED(result) || indicator == SQL_NULL_DATA) {
    Msg(kTraceSql, "SQL: Unable to retrieve the Recovery Model for SQL database [%s]",
        name.c_str());
  } else {
    const std::string value = Narrow(text);
    Msg(kTraceSql, "SQL: Recovery Model for database [%s] is [%s]", name.c_str(), value.c_str());
    if (strcasecmp(value.c_str(), "FULL") == 0) model = 1;
    if (strcasecmp(value.c_str(), "SIMPLE") == 0) model = 2;
    if (strcasecmp(value.c_str(), "BULK_LOGGED") == 0) model = 4;
  }
  SQLCloseCursor(statement);
  SQLFreeStmt(statement, SQL_UNBIND);
  return model;
}

// The next listed database but "tempdb"; a row whose name came cut is passed over.
uint32_t NextDatabase(SQL_AGENT* agent, void* scan) {
  DatabaseScan* listing = Listing(scan);
  if (listing == nullptr) return kStatusNoMore;
  for (;;) {
    std::memset(listing->name, 0, sizeof listing->name);
    listing->size = 0;
    const SQLRETURN result = SQLFetch(listing->set.statement1);
    if (result == SQL_NO_DATA || !SQL_SUCCEEDED(result)) {
      if (result != SQL_NO_DATA) LogDiagnostics(SQL_HANDLE_STMT, listing->set.statement1);
      return kStatusNoMore;
    }
    if (result == SQL_SUCCESS_WITH_INFO &&
        listing->nameIndicator >= static_cast<SQLLEN>(sizeof listing->name)) {
      Msg(kTraceSql, "SQL: Database name of %ld bytes cut, passed over",
          static_cast<long>(listing->nameIndicator));
      continue;
    }
    if (listing->nameIndicator == SQL_NULL_DATA) continue;
    const std::string name = Narrow(listing->name);
    Msg(kTraceSql, "SQL: Database name: [%s]", name.c_str());
    if (name.empty() || strcasecmp(name.c_str(), "tempdb") == 0) continue;
    DTBOBJECT* object = &Head(scan)->current;
    Fill(object, agent->build->database, name);
    object->imageFlags = kDatabaseImageFlags;
    object->attributes = kContainerFlags;
    const uint64_t bytes =
        listing->sizeIndicator == SQL_NULL_DATA ? 0 : uint64_t{listing->size} * 1024;
    object->dataSizeLow = static_cast<uint32_t>(bytes);
    object->dataSizeHigh = static_cast<uint32_t>(bytes >> 32);
    object->otherInfo[kAgentFlagsWord] = RecoveryModel(listing, name);
    return 0;
  }
}

uint32_t OpenDatabases(SQL_AGENT* agent, void* scan) {
  FreeListing(scan);
  std::string name;
  if (!LastComponent(scan, &name)) return kStatusName;
  Msg(kTraceSql, "SQL: path [%s]", name.c_str());
  SQL_INSTANCE instance{};
  if (!FindInstance(agent, name.c_str(), false, &instance)) {
    Msg(kTraceSql, "SQL: Instance Name [%s] not found", name.c_str());
    return kStatusName;
  }
  Msg(kTraceSql, "SQL: Opening SQL connection to list databases under SQL instance [%s] ...",
      name.c_str());
  auto* listing = new DatabaseScan{};
  uint32_t status = OpenConnectionSet(instance, &listing->set);
  WipeInstance(&instance);
  if (status != 0) {
    Msg(kTraceSql, "SQL: Logon failed for SQL instance [%s]", name.c_str());
    delete listing;
    return kStatusNoMore;
  }
  Msg(kTraceSql, "SQL: Logon succeeded for SQL instance [%s]", name.c_str());
  SetListing(scan, listing);
  SQLHSTMT statement = listing->set.statement1;
  SQLRETURN result = Execute(statement, kListStatement);
  if (!SQL_SUCCEEDED(result)) {
    LogDiagnostics(SQL_HANDLE_STMT, statement);
    Msg(kTraceSql, "SQL: List database failed [%d]", static_cast<int>(result));
    result = Execute(statement, kHelpStatement);
  }
  if (SQL_SUCCEEDED(result)) {
    result = SQLBindCol(statement, 1, SQL_C_WCHAR, listing->name, sizeof listing->name,
                        &listing->nameIndicator);
  }
  if (SQL_SUCCEEDED(result)) {
    result = SQLBindCol(statement, 2, SQL_C_ULONG, &listing->size, sizeof listing->size,
                        &listing->sizeIndicator);
  }
  if (!SQL_SUCCEEDED(result)) {
    LogDiagnostics(SQL_HANDLE_STMT, statement);
    Msg(kTraceSql, "SQL: List database failed [%d]", static_cast<int>(result));
    FreeListing(scan);
    return kStatusNoMore;
  }
  Msg(kTraceSql, "SQL: Listing databases under SQL instance [%s]", name.c_str());
  status = NextDatabase(agent, scan);
  if (status != 0) FreeListing(scan);
  return status;
}

bool IsSystemDatabase(const std::string& name) {
  return strcasecmp(name.c_str(), "master") == 0 || strcasecmp(name.c_str(), "model") == 0 ||
         strcasecmp(name.c_str(), "msdb") == 0;
}

void Announce(SQL_AGENT* agent, const std::string& path) {
  Msg(kTraceSql, "SQL: Adding path [%s] to the exclude filter", path.c_str());
  SVC_VARIANT filter[3]{};
  filter[0].type = SVC_VT_NUMBER;
  filter[0].value.u32 = kFilterKind;
  filter[1].type = SVC_VT_PUTF8;
  filter[1].value.text = path.c_str();
  filter[2].type = SVC_VT_HANDLE;
  filter[2].value.handle = agent->instanceHandle;
  SUP_IGNORE_STATUS(SvcBroadcast(kDataStreamKind, IOCMD_ODS_ADD_FILTER, filter));
}

// The files of one database: the second result set of "sp_helpdb" for its name.
void DatabaseFiles(SQL_AGENT* agent, SQL_CONNECTION_SET* set, const std::string& name) {
  SQLHSTMT statement = set->statement2;
  Msg(kTraceSql, "SQL: Executing [sp_helpdb '%s']", name.c_str());
  SQLRETURN result = ExecuteWith(statement, kHelpOneStatement, name);
  if (SQL_SUCCEEDED(result)) result = SQLMoreResults(statement);
  if (!SQL_SUCCEEDED(result)) {
    LogDiagnostics(SQL_HANDLE_STMT, statement);
    Msg(kTraceSql, "SQL: Failed to query the file path for database [%s]", name.c_str());
    SQLCloseCursor(statement);
    return;
  }
  SQLWCHAR logical[kNameChars] = {};
  SQLWCHAR path[kPathChars] = {};
  SQLLEN logicalIndicator = 0;
  SQLLEN pathIndicator = 0;
  result = SQLBindCol(statement, 1, SQL_C_WCHAR, logical, sizeof logical, &logicalIndicator);
  if (SQL_SUCCEEDED(result)) {
    result = SQLBindCol(statement, 3, SQL_C_WCHAR, path, sizeof path, &pathIndicator);
  }
  if (!SQL_SUCCEEDED(result)) {
    LogDiagnostics(SQL_HANDLE_STMT, statement);
    Msg(kTraceSql, "SQL: Unable to retrieve absolute file path for database [%s]", name.c_str());
  }
  while (SQL_SUCCEEDED(result)) {
    std::memset(path, 0, sizeof path);
    result = SQLFetch(statement);
    if (result == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(result)) {
      LogDiagnostics(SQL_HANDLE_STMT, statement);
      Msg(kTraceSql, "SQL: SQLFetch returned with [%d]", static_cast<int>(result));
      break;
    }
    // A path that came cut would name another file.
    if (pathIndicator == SQL_NULL_DATA || pathIndicator >= static_cast<SQLLEN>(sizeof path)) {
      continue;
    }
    const std::string file = Narrow(path);
    Msg(kTraceSql, "SQL: Absolute file path for [%s] component for database [%s] is [%s]",
        Narrow(logical).c_str(), name.c_str(), file.c_str());
    if (!file.empty()) Announce(agent, file);
  }
  SQLCloseCursor(statement);
  SQLFreeStmt(statement, SQL_UNBIND);
}

}  // namespace

uint32_t ScanBegin(SQL_AGENT* agent, uint32_t container, void* scan) {
  if (container == kClassMachine) return RootObject(agent, scan);
  if (container == agent->build->root) {
    SetIndex(scan, 0);
    return NextInstance(agent, scan);
  }
  if (container == agent->build->instance) return OpenDatabases(agent, scan);
  return kStatusBadClass;
}

uint32_t ScanNext(SQL_AGENT* agent, uint32_t container, void* scan) {
  if (container == kClassMachine) {
    Msg(kTraceSql, "SQL: Major scan read");
    return kStatusNoMore;
  }
  if (container == agent->build->root) return NextInstance(agent, scan);
  if (container == agent->build->instance) return NextDatabase(agent, scan);
  return kStatusBadClass;
}

uint32_t ScanEnd(SQL_AGENT* agent, uint32_t container, void* scan) {
  if (container == kClassMachine) {
    Msg(kTraceSql, "SQL: Major scan close");
    return 0;
  }
  if (container == agent->build->root) return 0;
  if (container == agent->build->instance) {
    FreeListing(scan);
    return 0;
  }
  return kStatusBadClass;
}

void SetUpFilters(SQL_AGENT* agent) {
  Msg(kTraceSql, "SQL: Attempting to set up filters for SQL databases");
  // The filters announced before go first, so that every begin of a backup leaves one set.
  SVC_VARIANT removal[3]{};
  removal[0].type = SVC_VT_NUMBER;
  removal[0].value.u32 = kRemoveAllKinds;
  removal[1].type = SVC_VT_PUTF8;
  removal[1].value.text = "";
  removal[2].type = SVC_VT_HANDLE;
  removal[2].value.handle = agent->instanceHandle;
  SUP_IGNORE_STATUS(SvcBroadcast(kDataStreamKind, IOCMD_ODS_REMOVE_FILTER, removal));
  std::vector<SQL_INSTANCE> instances = Instances(agent);
  for (SQL_INSTANCE& instance : instances) {
    if (instance.found.hidden) continue;
    SQL_CONNECTION_SET set{};
    const uint32_t status = OpenConnectionSet(instance, &set);
    if (status != 0) {
      Msg(kTraceSql, "SQL: Unable to connect to SQL instance [%s]. Error [%d]",
          instance.found.name.c_str(), static_cast<int>(status));
      continue;
    }
    SQLRETURN result = Execute(set.statement1, kHelpStatement);
    if (!SQL_SUCCEEDED(result)) {
      LogDiagnostics(SQL_HANDLE_STMT, set.statement1);
      Msg(kTraceSql, "SQL: List database failed [%d]", static_cast<int>(result));
      CloseConnectionSet(&set);
      break;
    }
    Msg(kTraceSql, "SQL: Listing databases under SQL instance [%s]", instance.found.name.c_str());
    SQLWCHAR name[kNameChars] = {};
    SQLLEN indicator = 0;
    std::vector<std::string> names;
    result = SQLBindCol(set.statement1, 1, SQL_C_WCHAR, name, sizeof name, &indicator);
    while (SQL_SUCCEEDED(result)) {
      std::memset(name, 0, sizeof name);
      result = SQLFetch(set.statement1);
      if (result == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(result)) {
        LogDiagnostics(SQL_HANDLE_STMT, set.statement1);
        Msg(kTraceSql, "SQL: SQLFetch returned with [%d]", static_cast<int>(result));
        break;
      }
      if (indicator == SQL_NULL_DATA || indicator >= static_cast<SQLLEN>(sizeof name)) continue;
      names.push_back(Narrow(name));
    }
    SQLCloseCursor(set.statement1);
    SQLFreeStmt(set.statement1, SQL_UNBIND);
    for (const std::string& database : names) {
      if (!IsSystemDatabase(database)) DatabaseFiles(agent, &set, database);
    }
    CloseConnectionSet(&set);
  }
  for (SQL_INSTANCE& instance : instances) WipeInstance(&instance);
}

}  // namespace sql
