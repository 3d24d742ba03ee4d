// The Exchange 2000/2003 agent "ex2" (krwinex2.dll): the machine's Exchange root, its storage
// groups (each one instance of the Exchange database engine, backed up and restored through the
// Exchange backup client) and the message transfer agent's queued messages.
//
// Module state (AGENT_STATE) lives from the start to the stop; the storage-group list, the
// directory records, the settings, the defaults and the server name are guarded by its one lock,
// and readers take copies. The open objects' transfers are in a map under a lock of their own.
// Lock order: the state's lock is never held while the objects' lock is taken, nor the other way.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "ex2page.h"
#include "excstream.h"
#include "frame.h"
#include "ods/classdrv.h"
#include "sup/base.h"
#include "sup/iobuf.h"
#include "sup/semaphore.h"
#include "sup/threadsafety.h"

struct ESE_INSTANCE_INFO;
class ExcSink;

namespace ex2 {

enum : uint32_t {
  // Classes, in the order of their registration.
  kClassMachine = 1027,
  kClassRoot = 1601,
  kClassStorageGroupContainer = 1602,
  kClassStorageGroup = 1603,
  kClassInfoStore = 1604,
  kClassSiteReplication = 1605,
  kClassMta = 1606,
  kClassKeyService = 1607,
  // Texts of the system's catalogs.
  kMessageRootName = 0x280564,
  kMessageInfoStoreService = 0x1F0012,
  kMessageMtaService = 0x1F0013,
  // Scanned objects' words.
  kObjectFlags = 32,
  kObjectAttributes = 32,
  kRootNameSpace = 5,
  kStorageGroupNameSpace = 3,
  kStorageGroupImageFlag = 0x20,
  kCircularLoggingBit = 0x1,
  kCircularLoggingWord = 14,  // the scanned object's other-info word at offset 236
  // Backup methods.
  kMethodFull = 0,
  kMethodIncremental = 16,
  kMethodDifferential = 32,
  kOptionDoNotFinalize = 0x1000000,
  kModeNoServices = 2,
  // Text sizes.
  kNameUnits = 261,
  kDirectoryRecordBytes = 1570,
  kProfileTextBytes = 257,
  // Trace classes.
  kTrace = 208,
  kTraceDetail = 209,
  kTraceCritical = 1952,
  // Statuses.
  kStatusOk = 0,
  kStatusNotFoundInList = 1,
  kStatusNoMore = 2,
  kStatusNotSupported = 3,
  kStatusNoCluster = 4,
  kStatusNoMemory = 14,
  kStatusNotFound = 64,
  kStatusLdap = 192,
  kStatusUnsupportedClass = 3000,
  kStatusBadArgument = 3022,
  kStatusNoData = 3085,
  kStatusStoreNotActive = 3129,
  kStatusNodeTree = 3130,
  kStatusMalformed = 3201,
  kStatusServicePack = 3203,
  kStatusInUse = 3213,
  kStatusExchangeError = 3214,
  kStatusCircularLogging = 3258,
};

// The Exchange codes the agent tells apart.
enum : uint32_t {
  kEseStoreNotActive = 0xC7FF07D7,
  kEseNotRunning = 0xC7FF07DB,
  kEseCircularLogging = 0xC800020E,
  kEseForceFull = 0xC8000230,
  kEseDatabaseInUse = 0xC7FF0BCE,
  kEseDatabaseAttached = 0xC7FE1F41,
  kEseRestoreError2 = 0xC7FE1F42,
  kEseRestoreError5 = 0xC7FE1F45,
  kEseRestoreError6 = 0xC7FE1F46,
  kEseBadArgument = 0xC7FF07D4,
  kEseWriteItself = 0xC7FF0FA5,
};

// Result of the agent's transfers: a kind (0 success, 1 an Exchange code, 2 a status of the
// system or of this agent) and the code, as the stream's records give it.
using RESULT = EXC_RESULT;

// One storage-group directory record, from the directory's storage-group entry.
struct SG_DIRECTORY_RECORD {
  std::u16string name;
  uint32_t circularLogging = 0;
  std::u16string objectGuid;
  std::u16string created;
};

// One database of a storage group as the backup client lists it.
struct SG_DATABASE {
  std::u16string displayName;
  std::vector<std::u16string> streams;  // paths of its files, in the client's order
  uint8_t guid[16] = {};                // in its in-memory byte order
};

// One storage group (one instance of the database engine) as the backup client lists it.
struct STORAGE_GROUP {
  uint64_t instanceId = 0;
  std::u16string name;
  std::vector<SG_DATABASE> databases;
};

// Case-insensitive comparisons of ASCII letters (the names the agent compares are the
// storage groups' and the directory's, compared as Exchange compares them).
bool SameNoCase(const std::u16string& a, const std::u16string& b);
std::string Utf8(const std::u16string& text);
std::u16string Utf16(const std::string& text);

// The agent's state from its start to its stop (made by the start, freed by the stop).
struct AGENT_STATE {
  SVC_HANDLE lockHandle = 0;
  SVC_SEMAPHORE* lock = nullptr;
  std::u16string serverName SUP_GUARDED_BY(lock);
  AGENT_DEFAULTS defaults SUP_GUARDED_BY(lock);
  std::vector<STORAGE_GROUP> groups SUP_GUARDED_BY(lock);
  std::u16string recoveryGroup SUP_GUARDED_BY(lock);
  std::vector<SG_DIRECTORY_RECORD> directory SUP_GUARDED_BY(lock);
  std::vector<SG_SETTINGS> settings SUP_GUARDED_BY(lock);
  // The backup-client context an open storage-group scan keeps until its close (0: none).
  uint64_t scanContext SUP_GUARDED_BY(lock) = 0;
  std::atomic<uint32_t> clusterLibrary{0};
  std::atomic<uint32_t> mtaState{0};
  SVC_HANDLE instance = 0;
};
// The running agent's state; null before the start and after the stop.
AGENT_STATE* State();

// Copies of the state for readers.
AGENT_DEFAULTS Defaults();
std::vector<SG_SETTINGS> Settings();
std::vector<STORAGE_GROUP> Groups();
// The settings of the storage group of that name (UTF-8, any case); false when none.
bool FindSettings(const std::string& name, SG_SETTINGS* settings);

// The transfer of one opened object (one backup or restore), cleared at every open; kept in
// the agent's map of open objects from the open to the close.
struct TRANSFER {
  uint32_t classId = 0;
  uint32_t reading = 0;
  uint32_t method = kMethodFull;
  // The stream writer: its offset, whether the attribute record is written, and the object's
  // byte total.
  uint64_t writeOffset = 0;
  uint32_t attributesWritten = 0;
  uint64_t byteTotal = 0;
  // The stream reader: the buffer it holds and the position inside it.
  _tagSYSIO* held = nullptr;
  uint32_t heldAt = 0;
  // Restore.
  uint32_t finalize = 0;
  uint32_t dataFormat = 0;
  uint32_t redirect = 0;
  std::u16string restoreLogDir;
  uint32_t databaseInUse = 0;
  uint32_t throughClient = 0;
  // The transfer's own copy of the server name.
  std::u16string serverName;
};
// The transfer of an open object; null when the object is not open here. The transfer belongs
// to the object's command thread from its open to its close.
TRANSFER* TransferOf(_tagODSOBJECT* object);

// Exchange's setup values (0 where missing; a failed read leaves the later ones 0).
struct EXCHANGE_SETUP {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t servicePackBuild = 0;
};
EXCHANGE_SETUP ExchangeSetup();
// The service-pack build alone; the registry read's status.
uint32_t ServicePackBuild(uint32_t* build);
// The Exchange 2010 setup key opens.
bool Version14KeyOpens();
// Product major version 8, or the Exchange 2010 setup key opens.
bool IsExchange2007OrLater();
// The service named by a message of the system's catalogs.
std::u16string ServiceName(uint32_t message);
bool InfoStoreRunning();
// At the start: whether the cluster client library loads (the state's flag).
void TestClusterLibrary();
// "EX2: Adding path [%s] to the exclude filter" and the filter broadcast to the data stream;
// 0.
uint32_t AddFilter(uint32_t kind, const std::string& path);

// The backup client's lists as the agent keeps them: a multi-string (null: none), and its
// instance array.
std::vector<std::u16string> MultiString(const char16_t* list);
std::vector<STORAGE_GROUP> CopyInstances(uint32_t count, const ESE_INSTANCE_INFO* instances);

// Storage groups (ex2groups.cpp). The refresh takes the backup client's list for the server,
// rebuilds the settings beside it and, with `filters`, announces the exclusion filters; with
// `keepContext` the client's context stays in the state for the storage-group scan's close.
uint32_t RefreshGroups(bool filters, bool keepContext);
void EndScanContext(AGENT_STATE* state);
// The sizes of the files of every database of the storage group of that exact name.
uint64_t StorageGroupSize(const std::u16string& name);
// The circular-logging flag of the directory record of that name (any case); false for none.
bool CircularLogging(const std::u16string& name);
// The scan of the Exchange root (class 1601): the storage groups from the last to the first,
// the recovery storage group left out, then the MTA object (not on Exchange 2007 or later).
uint32_t ContainerScanOpen(ODS_SCAN_HEAD* scan);
uint32_t ContainerScanNext(ODS_SCAN_HEAD* scan);
uint32_t ContainerScanClose();

// Discovery (ex2disc.cpp). The Exchange server's name: kept once found; else the node tree of
// the backup client, the "servername" setting, the cluster's virtual server or the local node.
uint32_t ServerName(std::u16string* name);

// Directory (ex2dir.cpp): the storage groups' entries of the machine's domain into the state's
// directory records and the recovery storage group's name; 64 for no domain or no entry, 192
// for a failed directory call.
uint32_t QueryDirectory();

// Backup (ex2backup.cpp): the standard read object of a storage group after its attribute
// record, the whole stream through `sink`; the mapped status.
uint32_t BackupTransfer(_tagODSOBJECT* object, TRANSFER* transfer, ExcSink& sink);
RESULT LclEseBackupWork(_tagODSOBJECT* object, TRANSFER* transfer, ExcSink& sink);

// Objects (ex2object.cpp): the map of open objects, made at the start and freed at the stop;
// the open, the standard read and write and the close of an object.
uint32_t InitObjects();
void FreeObjects();
uint32_t ServeObject(_tagSYSINS* instance, uint32_t command, _tagODSOBJECT* object,
                     SVC_VARIANT* arguments);
// Open for backup of a storage group or the MTA: the method and the object's words.
uint32_t OpenForBackup(_tagODSOBJECT* object, TRANSFER* transfer);
// The storage-group name of an object: the last component of its catalog path.
uint32_t StorageGroupName(const _tagODSOBJECT* object, std::string* name);

// Configuration (0x1000004): [0] kind, [1] page id, [2] the page's bytes, [3] the page,
// [4] the object name (UTF-8); the pages applied to the state under its lock (ex2page.h).
uint32_t Configure(SVC_VARIANT* arguments);

// The Exchange error table: a transfer's result as the status the caller gets. An Exchange
// code first has its description logged.
uint32_t MapResult(RESULT result);
// "EX2: Microsoft Exchange Error Description [0x%x]: %s" for the code.
void LogExchangeError(uint32_t code);
// The I/O entry's last step: a result with either top bit set is logged with its text (the
// backup client's message table, then the system's) and becomes 3214.
uint32_t MapOsError(uint32_t status);

}  // namespace ex2

AGENT_MODULE* PrvEx2Module();
