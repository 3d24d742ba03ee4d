// The system manager: the node's identity, directories and date patterns from the system
// profile at start, the support catalogs, the start banner, and the answers about the node
// and its operating system (type, version, symbols, class), the build number and its
// overrides and random values. Wildcard matching of names is the text area's
// (sup/text/match.cpp).
//
// The identity fields of the global record are written during the start, on the thread that
// starts the kernel, under the global-data lock, and only read afterwards. The catalog
// server's cached address, its cached flag and the domain GUID are read and written under the
// global-data lock, which is never held across a connection.
#include "sup/sysmgr.h"

#include <atomic>
#include <charconv>
#include <cstring>

#include "conn_int.h"
#include "datetime_int.h"
#include "diag_int.h"
#include "driver_int.h"
#include "file_int.h"
#include "global_int.h"
#include "guid_int.h"
#include "handle_int.h"
#include "kernel_int.h"
#include "memory_int.h"
#include "message_int.h"
#include "osd_int.h"
#include "semaphore_int.h"
#include "sup/connection.h"
#include "sup/diag.h"
#include "sup/environment.h"
#include "sup/errtext.h"
#include "sup/event.h"
#include "sup/guid.h"
#include "sup/instance.h"
#include "sup/kernel.h"
#include "sup/machinfo.h"
#include "sup/macro.h"
#include "sup/message.h"
#include "sup/pathmap.h"
#include "sup/profile.h"
#include "sup/register.h"
#include "sup/socket.h"
#include "sup/status.h"
#include "sup/thread.h"
#include "sup/trace.h"
#include "sup/utf8.h"
#include "sysmgr_int.h"

namespace {

// Sets up the node's identity from the system profile and answers questions about it afterwards.
// PrvInitSystemManager sets directories, loads catalogs, seeds the random fallback, reads the
// identity, creates the support instance and writes the banner, in an order on which the later
// steps rely. What a start takes is noted in g_system or the global record, and
// PrvDeinitSystemManager gives it back from there, also after a failed start. The node's object id
// and the catalog server's address are found on demand, over a connection where needed. Questions
// about operating system types share the table kOsTypes.
constexpr char kConfiguration[] = "configuration";
constexpr char kStatistics[] = "statistics";
constexpr char kVersionOverrides[] = "versionOverrides";
constexpr char kDefaultMachineName[] = "Computer";
constexpr uint32_t kNodeGuidKind = 0x1001;
// Counts the pattern kinds from 0 to TIME_FIXED, so TIME_FIXED has to stay the highest one;
// SetDefaultPatterns would pass over a kind numbered above it.
constexpr uint32_t kPatternKinds = TIME_FIXED + 1;
constexpr char kProcessor64[] = "x86_64";
constexpr char kSupportModule[] = "sup";
constexpr char kNodeIdPurpose[] = "Sup: Get Node Id";
constexpr char kDomainAddressPurpose[] = "Sup: Get Domain Address";
constexpr char kDatabaseServerAddress[] = "databaseServerAddress";
constexpr uint32_t kRegistrationPollMs = 1000;

struct SystemState {
  // Serves only when the operating system's random source fails. SeedRandom sets it during the
  // start and SvcGetRandomValue advances it at each fallback; being atomic, it loses no addition
  // when several threads draw at once.
  std::atomic<uint32_t> randomAccumulator;
  // Successful loads of the catalogs that the stop gives back.
  uint32_t supportLoads;
  uint32_t errorLoads;
  // SvcSetResourceDirPath leaves this flag as it is, so the stop resets the catalogs' directory
  // only when the start itself had moved it.
  bool resourceSet;  // the start moved the catalogs' directory
  std::atomic<SVC_HANDLE> versionHandler;
  bool modulesStarted;           // the start holds the module manager for the support instance
  uint32_t domainAddressCached;  // under the global-data lock, with domainAddress
};

// Initialized at compile time, so the counts, flags and handle are zero before any dynamic
// initializer runs, and a stop without an earlier start finds nothing here to give back.
constinit SystemState g_system{};

// Reaches straight into the shared record and takes no lock. The domain GUID and the catalog
// server's address change while the node runs, so the code that writes them holds the global-data
// lock around the access.
_tagSVCGLOBALDATA& Global() {
  return *SvcGetGlobalDataEx();
}

// Stores a text into a field of the global record under the global-data lock.
void StoreGlobalText(char* field, uint32_t size, const char* text) {
  PrvCopyGlobalText(text, size, field);
}

uint32_t Milliseconds() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
  return now;
}

// ---- Catalogs ----

uint32_t LoadSupportCatalog() {
  uint32_t status = PrvSupLoadMessage();
  if (status == SVC_OK) ++g_system.supportLoads;
  return status;
}

uint32_t LoadErrorCatalog() {
  uint32_t status = PrvErrLoadMessage();
  if (status == SVC_OK) ++g_system.errorLoads;
  return status;
}

// The support catalog first; the error catalog's status unless the support catalog failed.
uint32_t LoadCatalogs() {
  // Both loads are tried even when the first fails, so the error texts can be present although the
  // support catalog is not.
  uint32_t support = LoadSupportCatalog();
  uint32_t error = LoadErrorCatalog();
  return support != SVC_OK ? support : error;
}

// Gives the catalogs back in the reverse order of LoadCatalogs, one unload for each load that
// succeeded. The counts end at zero, so a second call does nothing.
void UnloadCatalogs() {
  for (; g_system.errorLoads != 0; --g_system.errorLoads) SUP_IGNORE_STATUS(PrvErrUnloadMessage());
  for (; g_system.supportLoads != 0; --g_system.supportLoads) {
    SUP_IGNORE_STATUS(PrvSupUnloadMessage());
  }
}

// ---- OS tables ----

struct OsTypeRow {
  uint32_t type;
  uint32_t osClass;
  bool server;
  const char* symbols[OS_SYMBOLS_MAX];
};

// Server variants are the Windows server types, the network systems and the Unix family.
constexpr OsTypeRow kOsTypes[] = {
    {1, OS_CLASS_DOS, false, {"dos"}},
    {2, OS_CLASS_WINDOWS, true, {"win", "wnt", "wns"}},
    {3, OS_CLASS_WINDOWS, false, {"win", "wnt", "wnw"}},
    {4, OS_CLASS_WINDOWS, true, {"win", "wnt", "wsb", "wns"}},
    {5, OS_CLASS_WINDOWS, false, {"win", "w9x"}},
    {6, OS_CLASS_NETWORK, true, {"net"}},
    {7, OS_CLASS_NETWORK, true, {"net", "nsb"}},
    {SVC_OS_TYPE_LINUX, OS_CLASS_LINUX, true, {"lin"}},
    {10, OS_CLASS_UNIX, true, {"bsd"}},
    {11, OS_CLASS_UNIX, true, {"sli"}},
    {12, OS_CLASS_UNIX, true, {"sls"}},
    {13, OS_CLASS_UNIX, true, {"sco"}},
    {14, OS_CLASS_MAC, false, {"mac"}},
};

// Indexed by OS class, so the order here must follow the OS_CLASS_ values. With five entries,
// classes 0 to 4 have a prefix and SvcGetOSClassPrefix answers SVC_NO_OS_PREFIX from 5 upwards.
constexpr const char* kClassPrefixes[] = {"dos", "win", "net", "lin", "unx"};

// OS_TYPE_THIS_MACHINE is replaced by the running system's type before the search. A type without
// a row gives null, and each caller picks its own answer for that: not a server, no symbols, or
// the Windows class.
const OsTypeRow* FindOsType(int32_t osType) {
  uint32_t type = osType == OS_TYPE_THIS_MACHINE ? SvcGetOSType() : static_cast<uint32_t>(osType);
  for (const OsTypeRow& row : kOsTypes) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

// ---- Support instance ----

using PinnedInstance = PrvPinned<_tagSYSINS, HANDLE_TYPE_INSTANCE>;

enum MemoryFigure : uint32_t {
  FIGURE_BLOCKS_IN_USE,
  FIGURE_PEAK_BLOCKS_IN_USE,
  FIGURE_PEAK_BYTES_IN_USE,
  FIGURE_BYTES_IN_USE,
  FIGURE_FAILED_ALLOCATIONS,
  FIGURE_INVALID_RELEASES,
};

uint64_t MemoryFigureOf(const PRV_MEMORY_STATISTICS& statistics, uint32_t figure) {
  switch (figure) {
    case FIGURE_BLOCKS_IN_USE:
      return statistics.blocksInUse;
    case FIGURE_PEAK_BLOCKS_IN_USE:
      return statistics.peakBlocksInUse;
    case FIGURE_PEAK_BYTES_IN_USE:
      return statistics.peakBytesInUse;
    case FIGURE_BYTES_IN_USE:
      return statistics.bytesInUse;
    case FIGURE_FAILED_ALLOCATIONS:
      return statistics.failedAllocations;
    // Takes FIGURE_INVALID_RELEASES and also any number outside the enumeration, so a new figure
    // needs its own case or it would show the invalid releases.
    default:
      return statistics.invalidReleases;
  }
}

// The memory figures change with every allocation, so they are read when the list is read.
uint32_t RenderMemoryFigure(const void*, uint32_t figure, uint32_t size, char* buffer) {
  PRV_MEMORY_STATISTICS statistics{};
  PrvGetMemoryStatistics(&statistics);
  // The largest 64-bit value has 20 digits. The conversion may use 23 of the 24 bytes, so it
  // cannot run out of room and the last byte stays free for the terminator.
  char digits[24];
  std::to_chars_result end =
      std::to_chars(digits, digits + sizeof digits - 1, MemoryFigureOf(statistics, figure));
  *end.ptr = '\0';
  Utf8ncpy(buffer, digits, size);
  return SVC_OK;
}

uint32_t RenderProgramDirectory(const void*, uint32_t, uint32_t size, char* buffer) {
  return SvcGetPathMap(PATH_MAP_PROGRAM, size, buffer);
}

// The language changes while the node runs.
uint32_t RenderLanguage(const void*, uint32_t, uint32_t size, char* buffer) {
  PrvCopyGlobalText(Global().languageId, size, buffer);
  return SVC_OK;
}

const char* Label(uint32_t message) {
  return SvcGetMessagePtr(message);
}

// The figure's number travels with its item and comes back to RenderMemoryFigure, so one function
// serves every row of the table. The first failure ends the loop, and the items added before it
// remain.
uint32_t AddMemoryItems(_tagSYSINS* instance) {
  struct Item {
    uint32_t label;
    uint32_t figure;
  };
  static constexpr Item kItems[] = {
      {MSG_DIAG_BLOCKS_IN_USE, FIGURE_BLOCKS_IN_USE},
      {MSG_DIAG_PEAK_BLOCKS_IN_USE, FIGURE_PEAK_BLOCKS_IN_USE},
      {MSG_DIAG_PEAK_BYTES_IN_USE, FIGURE_PEAK_BYTES_IN_USE},
      {MSG_DIAG_BYTES_IN_USE, FIGURE_BYTES_IN_USE},
      {MSG_DIAG_FAILED_ALLOCATIONS, FIGURE_FAILED_ALLOCATIONS},
      {MSG_DIAG_INVALID_RELEASES, FIGURE_INVALID_RELEASES},
  };
  uint32_t status = SvcAddDiagnosticSection(instance, Label(MSG_DIAG_MEMORY));
  for (const Item& item : kItems) {
    if (status != SVC_OK) break;
    status = SvcAddDiagnosticRenderOnCall(instance, Label(item.label), nullptr, item.figure,
                                          RenderMemoryFigure);
  }
  return status;
}

// The steps form a chain: after the first failure nothing more is added, and the status reaches
// FillSupportIdentity, which then skips the memory section and the freeze.
uint32_t AddIdentityItems(_tagSYSINS* instance) {
  const _tagSVCOSIDENTITY* os = PrvGetOsIdentity();
  uint32_t status = SvcAddDiagnosticSection(instance, Label(MSG_DIAG_SYSTEM));
  if (status == SVC_OK)
    status = SvcAddDiagnosticGuid(instance, Label(MSG_DIAG_NODE_GUID), &Global().nodeGuid);
  if (status == SVC_OK)
    status = SvcAddDiagnosticString(instance, Label(MSG_DIAG_NODE_NAME), Global().nodeName);
  if (status == SVC_OK) {
    status = SvcAddDiagnosticRenderOnCall(instance, Label(MSG_DIAG_PROGRAM_DIRECTORY), nullptr, 0,
                                          RenderProgramDirectory);
  }
  if (status == SVC_OK) {
    status = SvcAddDiagnosticRenderOnCall(instance, Label(MSG_DIAG_LANGUAGE), nullptr, 0,
                                          RenderLanguage);
  }
  if (status == SVC_OK)
    status = SvcAddDiagnosticDword(instance, Label(MSG_DIAG_OS_TYPE), &os->osType);
  if (status == SVC_OK)
    status = SvcAddDiagnosticDword(instance, Label(MSG_DIAG_OS_MAJOR_VERSION), &os->osMajorVersion);
  if (status == SVC_OK)
    status = SvcAddDiagnosticDword(instance, Label(MSG_DIAG_OS_MINOR_VERSION), &os->osMinorVersion);
  if (status == SVC_OK)
    status = SvcAddDiagnosticDword(instance, Label(MSG_DIAG_OS_FLAGS), &os->osFlags);
  return status;
}

// The identity the support instance carries for the node; its items stay across a stop and
// start of the instance.
uint32_t FillSupportIdentity(SVC_HANDLE handle) {
  PinnedInstance instance(handle);
  if (instance.status() != SVC_OK) return instance.status();
  // The node GUID stands in as the object id until the catalog's own id replaces it. The lock is
  // the one ObjectIdOf takes, so a reader on another thread does not see a half-written id.
  PrvLockGlobalData();
  instance->objectId = Global().nodeGuid;
  PrvUnlockGlobalData();
  uint32_t status =
      SvcUpdateRegistrationInfo(instance.get(), SUP_WORD_BUILD_NUMBER, SvcGetBuildVersion(nullptr));
  if (status == SVC_OK)
    status = SvcUpdateRegistrationInfo(instance.get(), SUP_WORD_OS_VERSION, SvcGetOSVersion());
  if (status == SVC_OK) status = AddIdentityItems(instance.get());
  if (status == SVC_OK) status = AddMemoryItems(instance.get());
  // The freeze comes last because both sections must be in the list by then; after a failure the
  // list is left unfrozen.
  if (status == SVC_OK) PrvFreezeDiagnosticList(instance.get());
  return status;
}

// Runs after ReadIdentity, since the instance takes the node name from the global record. It
// undoes nothing itself: what it takes is noted at once, and PrvInitSystemManager answers a
// failure with the full stop.
uint32_t CreateSupportInstance(SVC_HANDLE profile) {
  uint32_t status = PrvInitModuleManager();
  if (status != SVC_OK) return status;
  g_system.modulesStarted = true;
  char name[GLOBAL_NAME_BYTES];
  PrvCopyGlobalText(Global().nodeName, sizeof name, name);
  SVC_HANDLE handle = 0;
  status = SvcAllocateInstance(0, DRIVER_TYPE_SUPPORT, kSupportModule, name, &handle);
  if (status != SVC_OK) return status;
  // Stored before the instance is started, so that ReleaseSupportInstance finds the handle even
  // when the start or the filling of the identity fails. Stored later, it would be lost on those
  // paths.
  Global().supInstance = handle;
  status = SvcStartInstance(handle, profile);
  if (status != SVC_OK) return status;
  return FillSupportIdentity(handle);
}

// Works in the reverse order of CreateSupportInstance: the instance goes first, then the hold on
// the module manager. Both marks are cleared, so a repeated call, or one after a start that never
// came this far, releases nothing.
void ReleaseSupportInstance() {
  SVC_HANDLE handle = Global().supInstance;
  if (handle != 0) SUP_IGNORE_STATUS(SvcStopAndReleaseInstance(handle));
  Global().supInstance = 0;
  if (g_system.modulesStarted) SUP_IGNORE_STATUS(PrvDeinitModuleManager());
  g_system.modulesStarted = false;
}

// ---- Node object id ----

// An id that the catalog handed out, not the node GUID it starts from.
bool IsCatalogObjectId(const SVC_GUID& id) {
  return id.data[0] == kCatalogObjectIdKind && id.data[3] != 0xFFFFFFFFu;
}

// Copies the whole GUID under the lock, so callers can test and return it without holding the lock
// and without mixing words of an old and a new id.
SVC_GUID ObjectIdOf(const _tagSYSINS& instance) {
  PrvLockGlobalData();
  SVC_GUID id = instance.objectId;
  PrvUnlockGlobalData();
  return id;
}

// A secondary process learns the id from the node's primary process.
uint32_t AskPrimaryForObjectId(_tagSYSINS* instance) {
  _tagSYSADR primary{};
  uint32_t status = SvcGetPrimaryAddress(&primary);
  if (status != SVC_OK) return status;
  SVC_HANDLE connection = 0;
  status = SvcAllocateConnection(&primary, kNodeIdPurpose, &connection);
  if (status != SVC_OK) return status;
  SVC_GUID id{};
  status = SvcGetRemoteNodeObjectId(connection, &id, 0, nullptr);
  // Released before the status is looked at, so a failed request does not leave the connection
  // open. The answer waits in a local until then; the instance's id changes only after a complete
  // success, and the lock is held just for that copy.
  SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  if (status != SVC_OK) return status;
  PrvLockGlobalData();
  instance->objectId = id;
  PrvUnlockGlobalData();
  return SVC_OK;
}

// The registration gives the id; while it runs, a caller that waits asks again every second.
uint32_t PrimaryObjectId(const _tagSYSINS& instance, uint32_t wait) {
  // A registration in refresh ends the loop at once, and the id at hand is accepted as it is.
  // While the registration is active, a nonzero wait polls with no limit on the tries, so a caller
  // that must not block passes 0. On the other ways out of the loop only an id from the catalog
  // counts; without one the answer is SVC_NODE_UNKNOWN.
  for (;;) {
    uint32_t state = 0;
    uint32_t status = SvcGetRegistrationStatus(&state, 0, nullptr);
    if (status != SVC_OK) return status;
    if (state == SVC_REGISTRATION_REFRESH) return SVC_OK;
    if (state != SVC_REGISTRATION_ACTIVE || wait == 0) break;
    SUP_IGNORE_STATUS(SvcDelay(kRegistrationPollMs));
  }
  return IsCatalogObjectId(ObjectIdOf(instance)) ? SVC_OK : SVC_NODE_UNKNOWN;
}

uint32_t SecondaryObjectId(_tagSYSINS* instance) {
  // An id from the catalog is reused once it is stored, so the primary process is asked only until
  // such an id has arrived.
  if (IsCatalogObjectId(ObjectIdOf(*instance))) return SVC_OK;
  return AskPrimaryForObjectId(instance);
}

// ---- Catalog server address ----

// The address of the profile, parsed; 100 when none is configured.
uint32_t ReadDomainAddress(_tagSYSADR* address) {
  SVC_HANDLE profile = 0;
  uint32_t status = SvcOpenSystemProfile(&profile);
  if (status != SVC_OK) return status;
  char text[GLOBAL_NAME_BYTES];
  status =
      SvcGetProfileString(profile, kConfiguration, kDatabaseServerAddress, "", sizeof text, text);
  // Closed ahead of the checks on status and text, so none of the returns below leaves the profile
  // open.
  SUP_IGNORE_STATUS(SvcCloseSystemProfile(profile));
  if (status != SVC_OK) return status;
  if (text[0] == '\0') return SVC_NO_CATALOG_SERVER;
  return SvcGetAddressFromString(text, address);
}

// Asks the server at the address for its domain GUID; the first answer becomes the node's.
uint32_t CheckDomain(const _tagSYSADR& address) {
  SVC_HANDLE connection = 0;
  uint32_t status = SvcAllocateConnection(&address, kDomainAddressPurpose, &connection);
  if (status != SVC_OK) return status;
  SVC_GUID answer{};
  status = SvcGetRemoteDomainGuid(connection, &answer, 0, nullptr);
  SUP_IGNORE_STATUS(SvcReleaseConnection(connection));
  if (status != SVC_OK) return status;
  PrvLockGlobalData();
  SVC_GUID& known = Global().domainGuid;
  // A zero first word means that no domain has been learnt yet; ForgetCatalogServer restores that
  // state at each start. Once a GUID is stored, all its words must match, and a different answer
  // gives SVC_OTHER_DOMAIN without replacing the stored one. Test and store share one hold of the
  // lock, so two first answers cannot both win.
  if (known.data[0] == 0) {
    known = answer;
  } else if (std::memcmp(known.data, answer.data, sizeof known.data) != 0) {
    status = SVC_OTHER_DOMAIN;
  }
  PrvUnlockGlobalData();
  return status;
}

// Whether the address is cached, and what it is.
bool CachedDomainAddress(_tagSYSADR* address) {
  // Flag and address are read in one hold of the lock, so the address belongs to the flag. When
  // nothing is cached the caller's variable stays as it was.
  PrvLockGlobalData();
  bool cached = g_system.domainAddressCached != 0;
  if (cached) *address = Global().domainAddress;
  PrvUnlockGlobalData();
  return cached;
}

void CacheDomainAddress(const _tagSYSADR& address) {
  PrvLockGlobalData();
  Global().domainAddress = address;
  g_system.domainAddressCached = 1;
  PrvUnlockGlobalData();
}

// ---- Start ----

void SetDefaultPatterns() {
  for (uint32_t kind = 0; kind < kPatternKinds; ++kind) {
    SUP_IGNORE_STATUS(PrvSetDateTimePattern(kind, nullptr));
  }
  PrvSetDateOrder(DATE_ORDER_MDY);
}

bool MayCreateDirectories() {
  return Global().noCreateDirectories.load() == 0;
}

uint32_t CreateMapDirectory(PATH_MAP map) {
  // With creation switched off this reports success without touching the disk, so the start goes
  // on and the directory may not exist.
  if (!MayCreateDirectories()) return SVC_OK;
  return SvcCreateDirectory(map, "", 1);
}

// Reads the base back from the path map, so the base must have been set before. SetDirectories
// therefore sets the doc directory ahead of the document folders.
uint32_t SetBelow(PATH_MAP map, PATH_MAP base, const char* leaf) {
  char directory[SVC_PATH_BYTES];
  uint32_t status = SvcGetPathMap(base, sizeof directory, directory);
  if (status != SVC_OK) return status;
  return SvcSetPathMapWithLeaf(map, directory, leaf);
}

// A directory named by the profile, or the default below the install root.
uint32_t SetFromProfile(SVC_HANDLE profile, PATH_MAP map, const char* key, const char* leaf) {
  char fallback[SVC_PATH_BYTES] = "";
  uint32_t status = SvcGetPathMap(PATH_MAP_INSTALL, sizeof fallback, fallback);
  if (status != SVC_OK) return status;
  // With a leaf the default lies below the install root: root /opt/sup and leaf "database" give
  // /opt/sup/database. A null leaf takes the map's present path as the default instead, as the log
  // directory does, so that map must already hold a path.
  if (leaf == nullptr) {
    status = SvcGetPathMap(map, sizeof fallback, fallback);
  } else {
    status = SvcAppendPathEntry(leaf, sizeof fallback, fallback);
  }
  if (status != SVC_OK) return status;
  char path[SVC_PATH_BYTES];
  status = SvcGetProfileString(profile, kConfiguration, key, fallback, sizeof path, path);
  if (status != SVC_OK) return status;
  return SvcSetPathMap(map, path);
}

// The catalogs are read from the resource directory.
uint32_t SetResourceDirectory(const char* path) {
  // The path map decides first. If it refuses the path, the catalogs' directory is not changed,
  // and the two do not drift apart.
  uint32_t status = SvcSetPathMap(PATH_MAP_RESOURCE, path);
  if (status == SVC_OK) PrvSetResourceDirectory(path);
  return status;
}

uint32_t SetResourceBelowProgram() {
  char path[SVC_PATH_BYTES];
  uint32_t status = SvcGetPathMap(PATH_MAP_PROGRAM, sizeof path, path);
  if (status == SVC_OK) status = SvcAppendPathEntry("resource", sizeof path, path);
  if (status == SVC_OK) status = SetResourceDirectory(path);
  if (status == SVC_OK) g_system.resourceSet = true;
  return status;
}

// The resource directory comes first, and StartSystemManager loads the catalogs only after this
// chain has succeeded. Each directory is created after its map is set, since CreateMapDirectory
// goes by the map. After a failure the remaining steps, the folder loop included, do nothing and
// the first status is returned.
uint32_t SetDirectories(SVC_HANDLE profile) {
  struct DocumentFolder {
    PATH_MAP map;
    const char* leaf;
  };
  static constexpr DocumentFolder kFolders[] = {
      {PATH_MAP_DOC_ADDENDUM, "Document Addendum"},
      {PATH_MAP_INSTALLATION_GUIDES, "Installation Guides"},
      {PATH_MAP_TUTORIALS, "Getting Started Tutorials"},
      {PATH_MAP_USER_GUIDES, "User Guides"},
  };
  uint32_t status = SetResourceBelowProgram();
  if (status == SVC_OK) status = SetBelow(PATH_MAP_TEMP, PATH_MAP_INSTALL, "temp");
  if (status == SVC_OK) status = CreateMapDirectory(PATH_MAP_TEMP);
  if (status == SVC_OK)
    status = SetFromProfile(profile, PATH_MAP_DATABASE, "databasePath", "database");
  if (status == SVC_OK) status = SetFromProfile(profile, PATH_MAP_LOG, "logPath", nullptr);
  if (status == SVC_OK) status = CreateMapDirectory(PATH_MAP_LOG);
  if (status == SVC_OK) status = SetBelow(PATH_MAP_DOC, PATH_MAP_INSTALL, "doc");
  for (const DocumentFolder& folder : kFolders) {
    if (status == SVC_OK) status = SetBelow(folder.map, PATH_MAP_DOC, folder.leaf);
  }
  if (status == SVC_OK) status = SetFromProfile(profile, PATH_MAP_HELP, "helpPath", "help");
  if (status == SVC_OK) status = SetBelow(PATH_MAP_VIRTUAL_DEVICES, PATH_MAP_INSTALL, "d2d");
  if (status == SVC_OK) status = CreateMapDirectory(PATH_MAP_VIRTUAL_DEVICES);
  return status;
}

// The fallback accumulator takes the profile handle, the clock and the machine name's
// moment; the GUID counter starts from the random source.
void SeedRandom(SVC_HANDLE profile, char (&machine)[GLOBAL_NAME_BYTES]) {
  // Unsigned sums wrap, so no input can overflow. The clock is read before and after the name
  // lookup, so the time it takes enters the seed: profile 5 and readings 1000, 1000 and 1003 add
  // 3008 to kRandomSeedStart.
  uint32_t seed = kRandomSeedStart + static_cast<uint32_t>(profile) + Milliseconds();
  seed += Milliseconds();
  if (OsdGetLocalMachineName(sizeof machine, machine) != SVC_OK || machine[0] == 0) {
    Utf8ncpy(machine, kDefaultMachineName, sizeof machine);
  }
  // Must be stored before SvcGetRandomValue is called below, because that call falls back on the
  // accumulator when the random source fails.
  g_system.randomAccumulator.store(seed + Milliseconds());
  uint32_t counter = 0;
  SUP_IGNORE_STATUS(SvcGetRandomValue(&counter));
  PrvSetGuidCounterStart(counter);
}

uint32_t ReadNodeName(SVC_HANDLE profile, const char* machine) {
  char name[GLOBAL_NAME_BYTES];
  uint32_t status = SvcGetProfileString(profile, kConfiguration, "nodeName", "", sizeof name, name);
  if (status != SVC_OK) return status;
  // An empty name is filled with the machine's and written back to the profile, so the node keeps
  // that name even if the machine is renamed later. If it cannot be written, the start fails.
  if (name[0] == 0) {
    Utf8ncpy(name, machine, sizeof name);
    status = SvcPutProfileString(profile, kConfiguration, "nodeName", name);
    if (status != SVC_OK) return status;
  }
  StoreGlobalText(Global().nodeName, sizeof Global().nodeName, name);
  return SVC_OK;
}

uint32_t ReadNodeGuid(SVC_HANDLE profile) {
  SVC_GUID guid{};
  uint32_t status = SvcGetProfileGuid(profile, kConfiguration, "nodeGuid", nullptr, &guid);
  if (status != SVC_OK) return status;
  // A zero first word means that the profile holds no GUID. The new one is stored in the profile
  // before the global record takes it; if that fails the start fails too, so the node does not run
  // under an identity it would lose at the next start.
  if (guid.data[0] == 0) {
    status = SvcNewGuidEx(kNodeGuidKind, 0, &guid);
    if (status == SVC_OK) status = SvcPutProfileGuid(profile, kConfiguration, "nodeGuid", &guid);
    if (status != SVC_OK) return status;
  }
  Global().nodeGuid = guid;
  return SVC_OK;
}

// Needs the support catalog, since the default domain name is one of its messages. The name is
// expanded before it is stored, so readers of the global record get the finished text.
uint32_t ReadDomain(SVC_HANDLE profile) {
  uint32_t server = 0;
  uint32_t status = SvcGetProfileYesNo(profile, kConfiguration, "isDatabaseServer", 0, &server);
  if (status != SVC_OK) return status;
  Global().isDatabaseServer = server != 0 ? 1 : 0;
  char name[GLOBAL_NAME_BYTES];
  status = SvcGetProfileString(profile, kConfiguration, "databaseServerName",
                               SvcGetMessagePtr(MSG_DEFAULT_DOMAIN_NAME), sizeof name, name);
  if (status == SVC_OK) status = SvcExpandString(sizeof name, name);
  if (status != SVC_OK) return status;
  StoreGlobalText(Global().databaseServerName, sizeof Global().databaseServerName, name);
  // Only a database server has its database directory created here; on other nodes SetDirectories
  // has set the path and nothing more.
  if (server != 0) return CreateMapDirectory(PATH_MAP_DATABASE);
  return SVC_OK;
}

uint32_t ReadIdentity(SVC_HANDLE profile, const char* machine) {
  char server[GLOBAL_NAME_BYTES];
  uint32_t status =
      SvcGetProfileString(profile, kStatistics, "server", PrvGetOEMData()->statisticsServerDefault,
                          sizeof server, server);
  if (status != SVC_OK) return status;
  StoreGlobalText(Global().statisticsServer, sizeof Global().statisticsServer, server);
  status = ReadNodeName(profile, machine);
  if (status == SVC_OK) status = ReadNodeGuid(profile);
  if (status == SVC_OK) status = ReadDomain(profile);
  if (status == SVC_OK) status = PrvLoadTimeSettings(profile);
  return status;
}

void WriteBanner() {
  char banner[GLOBAL_NAME_BYTES];
  Utf8ncpy(banner, SvcGetMessagePtr(MSG_START_BANNER), sizeof banner);
  SUP_IGNORE_STATUS(SvcExpandString(sizeof banner, banner));
  // The lock covers the whole banner, so its lines stay together among the output of other
  // threads. Without the lock there is no banner and nothing to unlock, and the start goes on, as
  // the function reports no status.
  if (MsgLock(TRACE_SIGNON_MAIN) != SVC_OK) return;
  const _tagOEMDATA* identity = PrvGetOEMData();
  const _tagSVCOSIDENTITY* os = PrvGetOsIdentity();
  constexpr TRACE_MESSAGE kMore = TRACE_SIGNON_MAIN | TRACE_CONTINUATION;
  char language[GLOBAL_LANGUAGE_BYTES];
  PrvCopyGlobalText(Global().languageId, sizeof language, language);
  MsgLocked(TRACE_SIGNON_MAIN, "%s", banner);
  MsgLocked(kMore, "     %s", identity->verdate);
  MsgLocked(kMore, "     %s", identity->copyright1);
  MsgLocked(kMore, "     %s", identity->copyright2);
  MsgLocked(kMore, "     OS Type      : %ld", static_cast<long>(os->osType));
  MsgLocked(kMore, "     OS Sub Type  : %ld", static_cast<long>(os->osSubType));
  MsgLocked(kMore, "     OS Version   : %ld.%ld", static_cast<long>(os->osMajorVersion),
            static_cast<long>(os->osMinorVersion));
  MsgLocked(kMore, "     Node Name    : %s", Global().nodeName);
  MsgLocked(kMore, "     Command Line : %s", Global().commandLine);
  MsgLocked(kMore, "     Language ID  : %s", language);
  if (os->osIssue[0] != 0) MsgLocked(kMore, "     OS Issue     : %s", os->osIssue);
  const char* manufacturer = PrvGetComputerManufacturer();
  if (manufacturer[0] != 0) MsgLocked(kMore, "     Manufacturer : %s", manufacturer);
  const char* model = PrvGetComputerModelName();
  if (model[0] != 0) MsgLocked(kMore, "     Model        : %s", model);
  MsgUnlock(TRACE_SIGNON_MAIN);
}

// Catalog texts take their placeholders when loaded, so the support catalog is loaded again
// once the node's identity is known.
uint32_t ReloadSupportCatalog() {
  // Takes back one counted load before loading again, so the count returns to 1 after success. If
  // the new load fails it stays 0, and the stop does not unload a catalog that is no longer held.
  if (g_system.supportLoads != 0) {
    --g_system.supportLoads;
    SUP_IGNORE_STATUS(PrvSupUnloadMessage());
  }
  return LoadSupportCatalog();
}

// What an earlier start in this process learnt of its catalog server: this start's profile may
// name another, so its address is read again and its domain learnt again.
void ForgetCatalogServer() {
  PrvLockGlobalData();
  g_system.domainAddressCached = 0;
  Global().domainGuid = SVC_GUID{};
  PrvUnlockGlobalData();
}

// The order carries dependencies. Directories come before the catalogs read from them, catalogs
// before the identity whose default domain name they supply, and the machine name from SeedRandom
// before the node name that may fall back on it. The support instance follows the identity because
// it carries the node's name and GUID.
uint32_t StartSystemManager(SVC_HANDLE profile) {
  ForgetCatalogServer();
  SetDefaultPatterns();
  // An embedded start gets default patterns and, where they can be loaded, the catalogs. It sets
  // no directories, reads no identity, creates no support instance and writes no banner, and
  // missing catalogs do not fail it.
  if ((Global().startFlags.load() & SVC_START_EMBEDDED) != 0) {
    SUP_IGNORE_STATUS(LoadCatalogs());
    return SVC_OK;
  }
  uint32_t status = SetDirectories(profile);
  if (status == SVC_OK) status = LoadCatalogs();
  if (status != SVC_OK) return status;
  char machine[GLOBAL_NAME_BYTES];
  SeedRandom(profile, machine);
  status = ReadIdentity(profile, machine);
  if (status == SVC_OK) status = CreateSupportInstance(profile);
  if (status != SVC_OK) return status;
  WriteBanner();
  if (ReloadSupportCatalog() != SVC_OK) return SVC_OK;
  return SvcEnableProfileTraceMessages(profile);
}

// ---- Version overrides ----

uint32_t ApplyVersionOverrides() {
  SVC_HANDLE profile = 0;
  uint32_t status =
      SvcOpenProfile(PATH_MAP_CONFIG, PrvGetOEMData()->inifile, Global().commandLine, &profile);
  if (status != SVC_OK) return status;
  _tagOEMDATA* identity = PrvGetOEMData();
  // The minor number packs two parts: 1234 is minor 12 and revision 34. They are taken apart so
  // that the profile can override either one alone.
  uint32_t major = identity->vermajor;
  uint32_t minor = identity->verminor / 100;
  uint32_t revision = identity->verminor % 100;
  uint32_t build = identity->buildnumber;
  // Each variable is both the default and the target, and the statuses are ignored, so one entry
  // that cannot be read does not keep the others from applying.
  SUP_IGNORE_STATUS(SvcGetProfileDword(profile, kVersionOverrides, "major", major, &major));
  SUP_IGNORE_STATUS(SvcGetProfileDword(profile, kVersionOverrides, "minor", minor, &minor));
  SUP_IGNORE_STATUS(
      SvcGetProfileDword(profile, kVersionOverrides, "revision", revision, &revision));
  SUP_IGNORE_STATUS(SvcGetProfileDword(profile, kVersionOverrides, "buildId", build, &build));
  identity->vermajor = major;
  identity->buildnumber = build;
  // Packs the parts again: 1234 with the minor part overridden to 13 becomes 1334. The revision
  // has to stay below 100 for the two parts to come apart as they went in.
  identity->verminor = minor * 100 + revision;
  return SvcCloseProfile(profile);
}

uint32_t LclVersionOverrideEvent(uint32_t eventId, const SVC_VARIANT* arguments, SVC_VARIANT*) {
  // The first argument holds the start flags and is read only for the startup event with arguments
  // present. Each path answers SVC_NOT_HANDLED, even after the overrides were applied, and a
  // failure to apply them goes no further.
  if (eventId != SVC_EVENT_STARTUP_COMPLETE || arguments == nullptr) return SVC_NOT_HANDLED;
  if ((arguments[0].value.u32 & SVC_START_BASIC_SERVICES) == 0) return SVC_NOT_HANDLED;
  SUP_IGNORE_STATUS(ApplyVersionOverrides());
  return SVC_NOT_HANDLED;
}

}  // namespace

// ---- Internal ----

uint32_t PrvInitSystemManager(SVC_HANDLE profile) {
  uint32_t status = StartSystemManager(profile);
  // One cleanup serves a failure at any step, because the stop gives back only what was recorded.
  // The status returned is the start's, not the cleanup's.
  if (status != SVC_OK) SUP_IGNORE_STATUS(PrvDeinitSystemManager());
  return status;
}

uint32_t PrvDeinitSystemManager(void) {
  // Comes before the instance, the module manager and the catalogs are given back, so that
  // releases still queued are finished while these exist.
  PrvWaitForQueuedReleases();
  ReleaseSupportInstance();
  UnloadCatalogs();
  if (g_system.resourceSet) PrvSetResourceDirectory(nullptr);
  g_system.resourceSet = false;
  return SVC_OK;
}

uint32_t PrvInitVersionManager(void) {
  SVC_HANDLE handler = 0;
  uint32_t status = SvcAllocateEventHandler(
      &LclVersionOverrideEvent, "Sup: Version manager event handler", 0, nullptr, &handler);
  if (status == SVC_OK) g_system.versionHandler.store(handler);
  return status;
}

uint32_t PrvDeinitVersionManager(void) {
  // Swapping in zero takes the handle in a single step, so of two calls only one releases the
  // handler, and a stop without a start releases nothing.
  SVC_HANDLE handler = g_system.versionHandler.exchange(0);
  if (handler != 0) SUP_IGNORE_STATUS(SvcReleaseEventHandler(handler));
  return SVC_OK;
}

// ---- Exported ----

uint32_t SvcSetResourceDirPath(const char* path) {
  // A path must be shorter than SVC_PATH_BYTES, which leaves room for its terminator in buffers of
  // that size.
  if (path == nullptr || std::strlen(path) >= SVC_PATH_BYTES) return SVC_BAD_ARGUMENT;
  uint32_t status = SetResourceDirectory(path);
  if (status != SVC_OK) return status;
  // The directory is switched first and the old catalogs are dropped only once that has succeeded,
  // so a refused path leaves them loaded. Both are then read from the new place; the status
  // returned is the error catalog's.
  UnloadCatalogs();
  SUP_IGNORE_STATUS(LoadSupportCatalog());
  return LoadErrorCatalog();
}

uint32_t SvcGetRandomValue(uint32_t* value) {
  if (value == nullptr) return SVC_BAD_ARGUMENT;
  // The random source is the normal path. The fallback gives the accumulator's former value plus
  // the clock and moves the accumulator on twice: from 1000 with a steady clock of 50 the answer
  // is 1050 and the accumulator ends at 1100. A valid pointer therefore gets a value and SVC_OK on
  // both paths.
  if (OsdFillRandom(value, sizeof *value) == SVC_OK) return SVC_OK;
  *value = g_system.randomAccumulator.fetch_add(Milliseconds()) + Milliseconds();
  SUP_IGNORE_STATUS(SvcPollingDispatch());
  g_system.randomAccumulator.fetch_add(Milliseconds());
  return SVC_OK;
}

uint32_t SvcGetOSType(void) {
  return PrvGetOsIdentity()->osType;
}

uint32_t SvcGetOSSubType(void) {
  return PrvGetOsIdentity()->osSubType;
}

uint32_t SvcGetOSFlags(void) {
  return PrvGetOsIdentity()->osFlags;
}

uint32_t SvcGetOSMajorVersion(void) {
  return PrvGetOsIdentity()->osMajorVersion;
}

uint32_t SvcGetOSMinorVersion(void) {
  return PrvGetOsIdentity()->osMinorVersion;
}

uint32_t SvcGetOSVersion(void) {
  // The major number sits above the low eight bits, which hold the minor: version 5.15 gives 5 *
  // 256 + 15 = 1295.
  return SvcGetOSMajorVersion() << 8 | SvcGetOSMinorVersion();
}

uint32_t SvcIsOS64(void) {
  return Utf8icmp(PrvGetOsIdentity()->osProcessor, kProcessor64) == 0 ? 1 : 0;
}

uint32_t SvcIsServerOSEx(int32_t osType) {
  const OsTypeRow* row = FindOsType(osType);
  return row != nullptr && row->server ? 1 : 0;
}

uint32_t SvcIsServerOS(void) {
  return SvcIsServerOSEx(OS_TYPE_THIS_MACHINE);
}

uint32_t SvcIsClientOSEx(int32_t osType) {
  // The plain opposite of the server test, so a type missing from kOsTypes counts as a client.
  return SvcIsServerOSEx(osType) != 0 ? 0 : 1;
}

uint32_t SvcIsClientOS(void) {
  return SvcIsClientOSEx(OS_TYPE_THIS_MACHINE);
}

uint32_t SvcGetOSSymbolsEx(int32_t osType, _tagOSSYMBOLS* symbols) {
  if (symbols == nullptr) return SVC_BAD_ARGUMENT;
  *symbols = _tagOSSYMBOLS{};
  const OsTypeRow* row = FindOsType(osType);
  if (row == nullptr) return SVC_OK;
  // A list shorter than the array ends at its first null, a full one at the end of the array. Type
  // 5 gives "win" and "w9x" with a count of 2. The result points at the table's own constant
  // strings, so the caller frees nothing.
  for (const char* symbol : row->symbols) {
    if (symbol == nullptr) break;
    symbols->symbols[symbols->count++] = symbol;
  }
  return SVC_OK;
}

uint32_t SvcGetOSSymbols(_tagOSSYMBOLS* symbols) {
  return SvcGetOSSymbolsEx(OS_TYPE_THIS_MACHINE, symbols);
}

uint32_t SvcGetOSClassEx(int32_t osType) {
  const OsTypeRow* row = FindOsType(osType);
  // An unknown type is answered as Windows; together with the server test it passes for a Windows
  // client.
  return row != nullptr ? row->osClass : OS_CLASS_WINDOWS;
}

uint32_t SvcGetOSClass(void) {
  return SvcGetOSClassEx(OS_TYPE_THIS_MACHINE);
}

uint32_t SvcGetOSClassPrefix(uint32_t osClass, uint32_t size, char* buffer) {
  if (buffer == nullptr && size != 0) return SVC_BAD_ARGUMENT;
  if (osClass >= sizeof kClassPrefixes / sizeof kClassPrefixes[0]) return SVC_NO_OS_PREFIX;
  Utf8ncpy(buffer, kClassPrefixes[osClass], size);
  return SVC_OK;
}

uint32_t SvcIsDatabaseServer(void) {
  return Global().isDatabaseServer != 0 ? 1 : 0;
}

uint32_t SvcSetCatalogId(const SVC_GUID* id) {
  // A null id clears the catalog id to four zero words.
  for (uint32_t word = 0; word < 4; ++word) {
    Global().catalogId[word].store(id != nullptr ? id->data[word] : 0);
  }
  return SVC_OK;
}

uint32_t SvcGetCatalogId(SVC_GUID* id) {
  if (id == nullptr) return SVC_BAD_ARGUMENT;
  for (uint32_t word = 0; word < 4; ++word) id->data[word] = Global().catalogId[word].load();
  return SVC_OK;
}

uint32_t SvcGetNodeName(uint32_t size, char* buffer) {
  if (buffer == nullptr && size != 0) return SVC_BAD_ARGUMENT;
  PrvCopyGlobalText(Global().nodeName, size, buffer);
  return SVC_OK;
}

uint32_t SvcGetNodeGuid(SVC_GUID* guid) {
  if (guid == nullptr) return SVC_BAD_ARGUMENT;
  *guid = Global().nodeGuid;
  return SVC_OK;
}

uint32_t SvcGetDomainName(uint32_t size, char* buffer) {
  if (buffer == nullptr && size != 0) return SVC_BAD_ARGUMENT;
  PrvCopyGlobalText(Global().databaseServerName, size, buffer);
  return SVC_OK;
}

uint32_t SvcGetDomainGuid(SVC_GUID* guid) {
  if (guid == nullptr) return SVC_BAD_ARGUMENT;
  *guid = Global().domainGuid;
  return SVC_OK;
}

uint32_t SvcGetBuildVersion(uint32_t* number) {
  // Read from the product data at each call, so a build number changed by ApplyVersionOverrides
  // shows from then on. The number is also the return value, and callers that need only that pass
  // null.
  uint32_t build = PrvGetOEMData()->buildnumber;
  if (number != nullptr) *number = build;
  return build;
}

uint32_t SvcGetNodeObjectIdEx(uint32_t wait, SVC_GUID* objectId) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  // The id lives on the support instance, so the call needs that instance and checks the pin's
  // status before touching it.
  PinnedInstance instance(Global().supInstance);
  if (instance.status() != SVC_OK) return instance.status();
  uint32_t status = Global().isSecondary.load() != 0 ? SecondaryObjectId(instance.get())
                                                     : PrimaryObjectId(*instance.get(), wait);
  // The id is read again under the lock after the lookup, which may have just replaced it. On
  // failure the caller's variable is not written.
  if (status == SVC_OK) *objectId = ObjectIdOf(*instance.get());
  return status;
}

uint32_t SvcGetNodeObjectId(SVC_GUID* objectId) {
  return SvcGetNodeObjectIdEx(1, objectId);
}

uint32_t SvcGetDomainAddressEx(uint32_t check, _tagSYSADR* address) {
  _tagSYSADR found{};
  // A cached address is answered without a connection, whatever check says. A changed profile
  // entry therefore takes effect only after SvcInvalidateDomainGuid or at a new start.
  if (CachedDomainAddress(&found)) {
    if (address != nullptr) *address = found;
    return SVC_OK;
  }
  uint32_t status =
      SvcIsDatabaseServer() != 0 ? SvcGetPrimaryAddress(&found) : ReadDomainAddress(&found);
  // A database server uses its primary address and needs no profile entry; other nodes read
  // theirs. A requested check comes before the caching, so an address that fails it is not kept
  // and the next call tries again.
  if (status == SVC_OK && check != 0) status = CheckDomain(found);
  if (status != SVC_OK) return status;
  CacheDomainAddress(found);
  if (address != nullptr) *address = found;
  return SVC_OK;
}

uint32_t SvcGetDomainAddress(_tagSYSADR* address) {
  return SvcGetDomainAddressEx(1, address);
}

uint32_t SvcGetDomainAddressString(uint32_t size, char* buffer) {
  if (buffer == nullptr || size == 0) return SVC_BAD_ARGUMENT;
  // Emptied first, so a failed lookup leaves a valid empty string; this write is also why size 0
  // is refused.
  buffer[0] = '\0';
  _tagSYSADR address{};
  uint32_t status = SvcGetDomainAddress(&address);
  if (status != SVC_OK) return status;
  return SvcGetStringFromAddress(&address, size, buffer);
}

uint32_t SvcInvalidateDomainGuid(void) {
  PrvLockGlobalData();
  // Drops only the cached address. The domain GUID stays, so the next checked lookup still has to
  // find a server of the same domain.
  g_system.domainAddressCached = 0;
  PrvUnlockGlobalData();
  return SVC_OK;
}
