// The Exchange 2000/2003 agent's discovery (ex2_int.h): the installed Exchange version and
// service pack, the Information Store service, the cluster client library and the exclusion
// filters announced to the data stream.
#include <cstring>
#include <string>

#include "ex2_int.h"
#include "sup/iobuf.h"
#include "sup/message.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"
#include "utl.h"
#include "utlwide.h"
#include "w32sim/loader.h"
#include "w32sim/registry.h"
#include "w32sim/service.h"

namespace {

using namespace ex2;

constexpr char kSetupKey[] = "Software\\Microsoft\\Exchange\\Setup";
constexpr char kVersion14Key[] = "SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup";
constexpr uint32_t kVersion2007 = 8;

}  // namespace

namespace ex2 {

EXCHANGE_SETUP ExchangeSetup() {
  EXCHANGE_SETUP setup;
  if (SvcExtRegGetSubValueDword(kTrace, HKEY_LOCAL_MACHINE, kSetupKey, "MsiProductMajor",
                                &setup.major) != SVC_OK) {
    setup.major = 0;
    return setup;
  }
  if (SvcExtRegGetSubValueDword(kTrace, HKEY_LOCAL_MACHINE, kSetupKey, "MsiProductMinor",
                                &setup.minor) != SVC_OK) {
    setup.minor = 0;
    return setup;
  }
  if (SvcExtRegGetSubValueDword(kTrace, HKEY_LOCAL_MACHINE, kSetupKey, "ServicePackBuild",
                                &setup.servicePackBuild) != SVC_OK) {
    setup.servicePackBuild = 0;
  }
  return setup;
}

uint32_t ServicePackBuild(uint32_t* build) {
  *build = 0;
  const uint32_t status =
      SvcExtRegGetSubValueDword(kTrace, HKEY_LOCAL_MACHINE, kSetupKey, "ServicePackBuild", build);
  if (status != SVC_OK) *build = 0;
  return status;
}

bool Version14KeyOpens() {
  SVC_HKEY key = nullptr;
  if (SvcExtRegOpenKey(kTrace, HKEY_LOCAL_MACHINE, kVersion14Key, KEY_READ, &key) != SVC_OK) {
    return false;
  }
  SUP_IGNORE_STATUS(SvcExtRegCloseKey(kTrace, key));
  return true;
}

bool IsExchange2007OrLater() {
  return ExchangeSetup().major == kVersion2007 || Version14KeyOpens();
}

std::u16string ServiceName(uint32_t message) {
  const char* name = SvcGetMessagePtr(message);
  return Utf16(name != nullptr ? name : "");
}

bool InfoStoreRunning() {
  const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  const std::u16string name = ServiceName(kMessageInfoStoreService);
  const SC_HANDLE service = OpenServiceW(manager, name.c_str(), SERVICE_QUERY_STATUS);
  bool running = false;
  if (service != nullptr) {
    SERVICE_STATUS status{};
    running = QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return running;
}

void TestClusterLibrary() {
  AGENT_STATE* state = State();
  if (state == nullptr) return;
  const HMODULE library = LoadLibraryW(u"clusapi.dll");
  if (library == nullptr) {
    Msg(kTrace, "EX2: Failed to load Cluster library [0x%x] ", GetLastError());
    state->clusterLibrary.store(0);
    return;
  }
  state->clusterLibrary.store(1);
  FreeLibrary(library);
}

uint32_t AddFilter(uint32_t kind, const std::string& path) {
  AGENT_STATE* state = State();
  Msg(kTrace, "EX2: Adding path [%s] to the exclude filter", path.c_str());
  SVC_VARIANT arguments[3]{};
  arguments[0].type = SVC_VT_NUMBER;
  arguments[0].value.u32 = kind;
  arguments[1].type = SVC_VT_PUTF8;
  arguments[1].value.text = path.c_str();
  arguments[2].type = SVC_VT_HANDLE;
  arguments[2].value.handle = state != nullptr ? state->instance : 0;
  SUP_IGNORE_STATUS(SvcBroadcast(UTL_DATA_STREAM_KIND, UTL_IOCMD_ADD_FILTER, arguments));
  return SVC_OK;
}

}  // namespace ex2
