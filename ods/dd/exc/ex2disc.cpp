// The Exchange 2000/2003 agent's discovery (ex2_int.h): the installed Exchange version and
// service pack, the Information Store service, the cluster client library and the exclusion
// filters announced to the data stream.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "ex2_int.h"
#include "sup/iobuf.h"
#include "sup/lockguard.h"
#include "sup/message.h"
#include "sup/osdwin.h"
#include "sup/profile.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "sup/variant.h"
#include "utl.h"
#include "utlwide.h"
#include "w32sim/clusapi.h"
#include "w32sim/ese.h"
#include "w32sim/loader.h"
#include "w32sim/registry.h"
#include "w32sim/service.h"

namespace {

using namespace ex2;

constexpr char kSetupKey[] = "Software\\Microsoft\\Exchange\\Setup";
constexpr char kVersion14Key[] = "SOFTWARE\\Microsoft\\ExchangeServer\\v14\\Setup";
constexpr uint32_t kVersion2007 = 8;
constexpr char kProfileSection[] = "Exchange Server";
constexpr char kProfileServerName[] = "servername";
constexpr uint32_t kComputerNameUnits = 64;
constexpr uint32_t kClusterNodeUnits = 261;

uint32_t MappedLastError() {
  return UtlMapOsError(GetLastError(), 0);
}

// The cluster client's calls, bound from "clusapi.dll" when a lookup first needs them.
struct CLUSTER_CALLS {
  HMODULE library = nullptr;
  decltype(&OpenCluster) openCluster = nullptr;
  decltype(&ClusterOpenEnum) openEnum = nullptr;
  decltype(&ClusterEnum) enumerate = nullptr;
  decltype(&ClusterCloseEnum) closeEnum = nullptr;
  decltype(&CloseCluster) closeCluster = nullptr;
  bool Bound() const {
    return openCluster != nullptr && openEnum != nullptr && enumerate != nullptr &&
           closeEnum != nullptr && closeCluster != nullptr;
  }
};

template <typename Function>
void Bind(HMODULE library, const char* name, Function* function) {
  // Through the generic function type, as the loader's address is of no one signature.
  *function =
      reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

CLUSTER_CALLS BindCluster() {
  CLUSTER_CALLS calls;
  calls.library = LoadLibraryW(u"clusapi.dll");
  if (calls.library == nullptr) return calls;
  Bind(calls.library, "OpenCluster", &calls.openCluster);
  Bind(calls.library, "ClusterOpenEnum", &calls.openEnum);
  Bind(calls.library, "ClusterEnum", &calls.enumerate);
  Bind(calls.library, "ClusterCloseEnum", &calls.closeEnum);
  Bind(calls.library, "CloseCluster", &calls.closeCluster);
  return calls;
}

bool ClusterLibrary() {
  const AGENT_STATE* state = State();
  return state != nullptr && state->clusterLibrary.load() != 0;
}

// 0 when the local computer is a node of the cluster reached through the name, else 64; 4
// without the cluster library; the mapped last error of an open that failed.
uint32_t ClusterTest(const std::u16string& name, const std::u16string& computer) {
  if (!ClusterLibrary()) return kStatusNoCluster;
  CLUSTER_CALLS calls = BindCluster();
  if (!calls.Bound()) {
    if (calls.library != nullptr) FreeLibrary(calls.library);
    return kStatusNoCluster;
  }
  uint32_t status = kStatusNotFound;
  HCLUSTER cluster = calls.openCluster(name.c_str());
  HCLUSENUM nodes = cluster != nullptr ? calls.openEnum(cluster, CLUSTER_ENUM_NODE) : nullptr;
  if (cluster == nullptr || nodes == nullptr) {
    status = MappedLastError();
  } else {
    Msg(kTrace, "EX2: Enumerating cluster resource [%s]", Utf8(name).c_str());
    bool member = false;
    DWORD ended = 0;
    for (DWORD index = 0;; ++index) {
      char16_t node[kClusterNodeUnits] = {};
      DWORD units = kClusterNodeUnits;
      DWORD type = 0;
      ended = calls.enumerate(nodes, index, &type, node, &units);
      if (ended != 0) break;
      node[kClusterNodeUnits - 1] = u'\0';
      Msg(kTrace, "EX2:     Enumeration found node [%s]", Utf8(node).c_str());
      member = member || SameNoCase(std::u16string(node), computer);
    }
    Msg(kTrace, "EX2: Cluster enumeration ended with error [%lu]",
        static_cast<unsigned long>(ended));
    status = member ? uint32_t{SVC_OK} : uint32_t{kStatusNotFound};
  }
  if (nodes != nullptr) calls.closeEnum(nodes);
  if (cluster != nullptr) calls.closeCluster(cluster);
  FreeLibrary(calls.library);
  return status;
}

// A walk of the node tree's servers: the root alone at its level with at least one child; the
// children are servers, and a child with children of its own is malformed.
uint32_t WalkNodes(const ESE_NODE* tree, const std::function<bool(const std::u16string&)>& take,
                   std::u16string* found) {
  if (tree == nullptr || tree->next != nullptr || tree->child == nullptr) return kStatusNotFound;
  for (const ESE_NODE* node = tree->child; node != nullptr; node = node->next) {
    if (node->child != nullptr) return kStatusNotFound;
    const std::u16string name = node->name != nullptr ? node->name : u"";
    if (take(name)) {
      *found = name.substr(0, kNameUnits - 1);
      return SVC_OK;
    }
  }
  return kStatusNotFound;
}

uint32_t ComputerName(std::u16string* name) {
  char16_t buffer[kComputerNameUnits] = {};
  DWORD size = kComputerNameUnits;
  if (!GetComputerNameW(buffer, &size)) return MappedLastError();
  *name = std::u16string(buffer, std::min<DWORD>(size, kComputerNameUnits - 1));
  return SVC_OK;
}

uint32_t ClusterLookup(const ESE_NODE* tree, std::u16string* found) {
  std::u16string computer;
  const uint32_t named = ComputerName(&computer);
  if (named != SVC_OK) return named;
  if (!ClusterLibrary()) return kStatusNoCluster;
  Msg(kTrace, "EX2: Retrieving name of the Exchange Server from the Cluster");
  return WalkNodes(
      tree,
      [&](const std::u16string& name) {
        Msg(kTrace, "EX2: Checking owner of cluster resource [%s]", Utf8(name).c_str());
        return ClusterTest(name, computer) == SVC_OK;
      },
      found);
}

uint32_t LocalNodeLookup(const ESE_NODE* tree, std::u16string* found) {
  std::u16string computer;
  const uint32_t named = ComputerName(&computer);
  if (named != SVC_OK) return named;
  Msg(kTrace, "EX2: Retrieving name of the local Exchange node");
  return WalkNodes(
      tree, [&](const std::u16string& name) { return name == computer; }, found);
}

std::string ProfileServerName() {
  SVC_HANDLE profile = 0;
  if (SvcOpenSystemProfile(&profile) != SVC_OK) return {};
  char name[kProfileTextBytes] = {};
  if (SvcGetProfileString(profile, kProfileSection, kProfileServerName, "", sizeof name, name) !=
      SVC_OK) {
    name[0] = '\0';
  }
  SUP_IGNORE_STATUS(SvcCloseProfile(profile));
  return name;
}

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

uint32_t ServerName(std::u16string* name) {
  AGENT_STATE* state = State();
  if (state == nullptr) return kStatusBadArgument;
  {
    SvcLockGuard hold(state->lockHandle, state->lock);
    if (!hold.held()) return hold.status();
    if (!state->serverName.empty()) {
      *name = state->serverName;
      return SVC_OK;
    }
  }
  ESE_NODE* tree = nullptr;
  const HRESULT got = HrESEBackupRestoreGetNodes(nullptr, &tree);
  if (got != 0) {
    if (static_cast<uint32_t>(got) == kEseStoreNotActive) {
      Msg(kTrace, "EX2: Exchange Information Store service may not be active.");
      return kStatusStoreNotActive;
    }
    Msg(kTrace, "EX2: HrESEBackupRestoreGetNodes returned error [0x%x]",
        static_cast<uint32_t>(got));
    return kStatusNodeTree;
  }
  const std::string configured = ProfileServerName();
  Msg(kTrace, "EX2: SERVERNAME value for the Exchange Server from Config file is [%s]",
      configured.c_str());
  std::u16string found = Utf16(configured).substr(0, kNameUnits - 1);
  uint32_t status = SVC_OK;
  if (found.empty()) {
    status = ClusterLookup(tree, &found);
    if (status != SVC_OK) status = LocalNodeLookup(tree, &found);
  }
  Msg(kTrace, "EX2: Exchange Server name to connect [%s]", Utf8(found).c_str());
  ESEBackupRestoreFreeNodes(tree);
  if (status != SVC_OK) return status;
  SvcLockGuard hold(state->lockHandle, state->lock);
  if (!hold.held()) return hold.status();
  // Another caller may have found it meanwhile; the first one found stays.
  if (state->serverName.empty()) state->serverName = found;
  *name = state->serverName;
  return SVC_OK;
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
