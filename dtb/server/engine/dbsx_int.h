// The catalog service module's shared declarations: its statuses and trace classes, the
// module globals, and the calls its parts make of one another.
//
// Lock hierarchy of the module, outermost first: a task's lock (taken before the database
// lock, never after it), the database lock, the login table's lock. Neither of the module's
// locks is held while waiting for a view's pins, and the memory lock is innermost everywhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dbsxdblock_int.h"
#include "dtb/catalogbackup.h"
#include "dtb/filter.h"
#include "dtb/status.h"
#include "sup/base.h"
#include "sup/event.h"
#include "sup/secret.h"
#include "sup/semaphore.h"
#include "sup/service.h"
#include "sup/taglist.h"
#include "sup/thread.h"

struct _tagSYSINS;
struct DTB_QUERY_LIST;
struct DTB_TAG_INDEX;
struct DTB_VIRTUAL_INDEX;
struct DTB_RIGHTS_LIST;

enum : uint32_t {
  DTB_TRACE = 100,
  DTB_TRACE_LEAK = 1953,
  DTB_TRACE_CONTINUATION = 0x800007A0,  // critical class, without the line's time stamp
  DTB_MESSAGE_GROUP = 30,
  DTB_SERVICE_SLOTS = 73,
  DTB_STEPS = 28,
  // A job's log options (property 0x10203): the task log's file, mail and printer settings.
  DTB_PROPERTY_LOG_OPTIONS = 0x10203,
  DTB_LOG_OPTIONS_BYTES = 800,
  DTB_STATUS_CONVERT_PROPERTIES = 1617,
  DTB_STATUS_CONVERT_OBJECTS = 1618,
  DTB_STATUS_INIT_FAILED = 1619,
  DTB_STATUS_HEAL_FAILED = 1620,
  DTB_EVENT_INIT_FAILED = 0x10016,
  DTB_EVENT_SHUTDOWN = 0x10013,
  DTB_EVENT_NEW_ADDRESS = 0x10017,
  DTB_EVENT_TERMINATION = 0x40006,
  DTB_EVENT_CONNECTION_ENDED = 0x1000F,
  DTB_RIGHT_SUPERVISOR = 0x40,
  DTB_VIEW_KIND_ENGINE = 7,
  DTB_RIGHTS_ENGINE = 0x4000007F,  // every right on the root, as the engine's own login holds
  DTB_VIRTUAL_RECORD_FIRST = 0xF0000000,
  DTB_SELECTION_ITEM_BYTES = 84,  // a view's selection list (dbsxsel_int.h)
  DTB_PARENT_ITEM_BYTES = 72,
  DTB_MAX_LOGINS = 1024,
  DTB_FORMAT_VERSION = 10,
  DTB_HEADER_CREATION = 128,
  DTB_HEADER_VERSION = 180,
  DTB_HEADER_REPAIR = 184,
  DTB_HEADER_BUILD = 248,
  DTB_PROPERTY_KEY_BYTES = 20,
  DTB_OBJECT_KEY_CLASS = 10,
  DTB_OBJECT_KEY_NAME = 14,
  DTB_OBJECT_KEY_MAX = 270,
  DTB_CATALOG_ID_KIND = 0x1001,
};

// A server view (handle type 0x90001), owned by the connection it was allocated for.
struct DTBVIEW {
  SVC_HANDLE self;
  SVC_HANDLE connection;  // 0 for the engine's own view
  SVC_GUID connectedObject;
  SVC_HANDLE cursor;
  SVC_HANDLE recordHive;
  SVC_HANDLE hive;
  void* memoryBlock;
  SVC_TAGGED_LIST selections;       // DTB_SELECTION_ITEM_BYTES items
  SVC_TAGGED_LIST selectedParents;  // DTB_PARENT_ITEM_BYTES items
  // The two lists' indexes by object id (dbsxidx_int.h), null until their first add.
  DTB_TAG_INDEX* selectionIndex;
  DTB_TAG_INDEX* parentIndex;
  SVC_TAGGED_LIST virtualRecords;   // DTB_VIRTUAL_ITEM_BYTES items
  DTB_VIRTUAL_INDEX* virtualIndex;  // by number and by parent (dbsxrec.cpp), null until an add
  // The objects a backup list built in this view opened streams at (dbsxbkl.cpp), keyed by
  // object id: read through the view they show that in their image flags, so that a data
  // stream walking an enclosing stream passes them by.
  SVC_TAGGED_LIST streamForks;
  uint32_t virtualRecordCounter;
  uint32_t kind;
  DTBFILTER filter;
  // The query (dbsxquery.cpp), under the database lock; the state is atomic for the worker's
  // last word when the lock is gone at shut-down. The list, keyed by object id, holds the
  // ancestors of the objects the filter shows; null until the first query.
  DTB_QUERY_LIST* queryList SUP_GUARDED_BY(PrvDatabaseLock());
  std::atomic<uint32_t> queryState;
  uint32_t queryContainers SUP_GUARDED_BY(PrvDatabaseLock());
  SVC_HANDLE queryEvent;
  SVC_HANDLE queryWork;
  // The redirection list (dbsxredir.cpp): a record file the job's control attaches, and the
  // entries written to it so far.
  SVC_HANDLE redirectionFile;
  uint32_t redirectionCount;
};

// A cursor over the object and property indexes (handle type 0x90003), owned by a connection,
// with the child walk it carries (dbsxwalk_int.h) and the saved positions of nested walks.
typedef uint32_t (*DTB_CURSOR_MONITOR)(uint32_t event, void* data);
struct DTBCUR {
  SVC_HANDLE self;
  SVC_HANDLE connection;
  SVC_HANDLE indexCursor;
  SVC_HANDLE propertyCursor;
  uint32_t walkOptions;
  SVC_GUID parentId;
  uint32_t parentRecord;
  uint32_t walkState;
  uint32_t virtualPosition;
  SVC_GUID givenParentId;
  uint32_t depth;        // positions pushed and not yet popped
  uint32_t indexPlaced;  // the index cursor has been placed, so its position can be saved
  DTB_CURSOR_MONITOR monitor;
  uint8_t monitorData[24];
  // The device ancestry's walk state as this cursor's last part left it for the next one.
  uint32_t ancestryDepth;
  uint32_t ancestryStep;
  SVC_GUID ancestryObject;
};

// A request bound to its connection and view; the view stays pinned while it is bound.
struct _tagDTBRQU {
  SVC_HANDLE connection;
  SVC_HANDLE view;
  DTBVIEW* pointer;
};
static_assert(sizeof(_tagDTBRQU) == 24);

// What a connection's login gives it: the dispatcher's gate reads nothing else.
struct DTB_LOGIN {
  SVC_HANDLE connection;
  SVC_GUID user;
  uint32_t rootRights;
  uint32_t flags;  // DTB_LOGIN_*
  SVC_GUID userContainer;
  SVC_GUID guiProfile;
  SVC_GUID consoleProfile;
  SVC_GUID jobMedia;
  SVC_GUID actionMedia[2];
  uint32_t ticketCheck[2];  // both 0 until the connection asks for a ticket
  // The rights list of a user's login, owned by the login table's entry and used under the
  // database lock; null for the root's login and the engine's contexts.
  DTB_RIGHTS_LIST* rights;
  SVC_HANDLE delegator;  // a ticket login: the connection the ticket was issued on
};
enum : uint32_t {
  DTB_LOGIN_INTERACTIVE = 0x1,  // by name and password
  DTB_LOGIN_VALID = 0x2,
};

// A key whose logins failed lately: a digest of the peer's address or of the user's name.
struct DTB_LOGIN_FAILURE {
  uint8_t key[32];
  uint32_t failures;
  uint64_t lastMs;  // kernel clock of the last failure
};
enum : uint32_t { DTB_LOGIN_FAILURE_SLOTS = 1024 };

// Module globals. The start-up thread writes the handles while no request runs; requests
// read them under the database lock or, for the lock handles, after the service is up.
struct DTB_GLOBALS {
  _tagSYSINS* databaseInstance;
  std::atomic<uint32_t> databaseDeiniting;
  uint32_t doneFlags;  // bit n-1 for start-up step n
  SVC_HANDLE databaseEvent;
  SVC_HANDLE connEvent;
  SVC_HANDLE databaseLock;
  SVC_SEMAPHORE* pDatabaseLock;
  SVC_HANDLE loginLock;
  SVC_SEMAPHORE* pLoginLock;
  // Password digest checks at once: a signal event posted once per free slot. The failure
  // lock guards loginFailures and is taken under no other lock and with none taken under it.
  SVC_HANDLE digestSlots;
  SVC_HANDLE failureLock;
  SVC_SEMAPHORE* pFailureLock;
  DTB_LOGIN_FAILURE loginFailures[DTB_LOGIN_FAILURE_SLOTS];
  // The database lock's hand-over (PrvYieldDatabase): the threads asking for the lock, the
  // grants so far, the holders that gave it up for a waiter, and the event that wakes them
  // once a waiter got it.
  std::atomic<uint32_t> databaseWaiters;
  std::atomic<uint64_t> databaseGrants;
  std::atomic<uint32_t> handoverWaiters;
  SVC_HANDLE handoverEvent;
  // The engine's own login: a local connection logged in as the root, its client context and
  // view, and the server view bound in globalRequest from start-up to shut-down. Engine code
  // alone reaches them: no request names the connection, and view 0 from the wire is refused.
  SVC_HANDLE globalEntContext;
  SVC_HANDLE globalEntView;
  _tagDTBRQU globalRequest;
  SVC_HANDLE globalDtbView;
  SVC_HANDLE fileControl;
  SVC_HANDLE fileObject;
  SVC_HANDLE indexObject;
  SVC_HANDLE fileProperty;
  SVC_HANDLE indexProperty;
  SVC_HANDLE fileInstance;
  SVC_HANDLE directoryLock;  // the lock file, held from the catalog's open to its close
  uint32_t databaseRestored;
  uint32_t databaseCreated;
  std::atomic<uint32_t> objectSerialNumber;
  std::atomic<uint32_t> domainSecuritySettings;  // the root's property 0x1022C, word 0
  SVC_TAGGED_LIST sessionList;
  SVC_TAGGED_LIST inventoryList;
  SVC_TAGGED_LIST lockList;
  void* hiveRecords SUP_GUARDED_BY(PrvDatabaseLock());  // records that may have hive files
  DTB_LOGIN logins[DTB_MAX_LOGINS];                     // under the login lock
};

DTB_GLOBALS& DtbGlobals();

// Secrets leave memory with this, the support library's wipe.
inline void PrvWipe(void* data, size_t length) {
  PrvWipeSecret(data, length);
}

// ---- Engine event handlers (dbsxglobal.cpp) ----
// An event handler that runs only while the catalog's instance can be pinned.
[[nodiscard]] uint32_t PrvAllocateEngineEventHandler(SVC_EVENT_ROUTINE routine, const char* name,
                                                     SVC_HANDLE* handle);
// Releases the handler when there is one and clears the handle. 0.
uint32_t PrvReleaseEngineEventHandler(SVC_HANDLE* handle);

// ---- Catalog files (dbsxfile.cpp) ----
[[nodiscard]] uint32_t PrvOpenDatabase(uint64_t startArgument);
uint32_t PrvCloseDatabase();
[[nodiscard]] uint32_t PrvCheckCreateNewDatabase(uint32_t* flag);
uint32_t PrvObjectIndexHandler(uint32_t operation, SVC_VARIANT* arguments);
uint32_t PrvPropertyIndexHandler(uint32_t operation, SVC_VARIANT* arguments);
// Renders a diagnostics row of the catalog files: code 0 the database directory, section code
// (1 to 6) << 16 | row (0 to 12) a row of that file. 36 for any other code.
uint32_t LclDiagCallback(const void* value, uint32_t code, uint32_t size, char* buffer);
// The six files' continuous mode for a batch of changes no copy reads (a load's step): as
// DtbClsBeginBackup, but the records the files grow by go in place. Ended by DtbClsEndBackup.
[[nodiscard]] uint32_t PrvBeginCatalogBatch(void);

// ---- Views, request records and the database lock (dbsxview.cpp) ----
[[nodiscard]] uint32_t PrvInitDatabaseLocks(uint64_t startArgument);
uint32_t PrvDeinitDatabaseLocks();
// The lock itself and its guards: dbsxdblock_int.h.
// Whether another thread waits for the database lock: a holder's cue to end its step.
bool PrvDatabaseWanted();
// The kernel's millisecond clock, for steps and waits timed in the engine.
inline uint32_t PrvNowMs() {
  uint32_t now = 0;
  SUP_IGNORE_STATUS(SvcGetTimeInMilliseconds(&now));
  return now;
}
enum : uint32_t { DTB_HANDOVER_WAIT_MS = 50 };
// Test point (sup/fault.h) of how long a yield waits for the waiter's grant,
// DTB_HANDOVER_WAIT_MS.
constexpr char kDtbHandoverWaitPoint[] = "catalog handover wait";
[[nodiscard]] uint32_t PrvInitViews(uint64_t startArgument);
uint32_t PrvDeinitViews();
[[nodiscard]] uint32_t DtbClsAllocateView(SVC_HANDLE connection, uint32_t kind, SVC_HANDLE* view)
    SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsReleaseView(SVC_HANDLE view) SUP_REQUIRES(PrvDatabaseLock());
[[nodiscard]] uint32_t DtbClsGetRequest(SVC_HANDLE connection, SVC_HANDLE view,
                                        _tagDTBRQU* request);
uint32_t DtbClsPutRequest(_tagDTBRQU* request);
// Pin and unpin a view like a request binding does: view 0 is the engine's own for engine code
// (connection 0) only, and a connection pins only the views it owns (else 1001). The pointer
// is written on success only.
[[nodiscard]] uint32_t DtbClsGetView(SVC_HANDLE connection, SVC_HANDLE view, DTBVIEW** pointer);
uint32_t DtbClsPutView(SVC_HANDLE connection, SVC_HANDLE view, DTBVIEW* pointer);
[[nodiscard]] uint32_t DtbClsGetGlobalView(DTBVIEW** pointer);
uint32_t DtbClsPutGlobalView(DTBVIEW* pointer);
// A login context for engine code: a local connection named "Dtb: Task Process" logged in as
// `login` (the root when null) with every right, a client context and client view on it, and a
// server view of the engine's kind bound to the client view and, when `request` is given,
// bound in it. Called with the database lock held; a failure leaves nothing behind.
[[nodiscard]] uint32_t DtbClsAllocateContext(const SVC_GUID* login, SVC_HANDLE* context,
                                             SVC_HANDLE* view, _tagDTBRQU* request)
    SUP_REQUIRES(PrvDatabaseLock());
// Undoes it, for whichever of the three are given (0 or null: not given). Database lock held.
uint32_t DtbClsReleaseContext(SVC_HANDLE context, SVC_HANDLE view, _tagDTBRQU* request)
    SUP_REQUIRES(PrvDatabaseLock());
// Marks the handle not ready once no one else has it pinned and hands out its object. With
// `dispatch` set the caller holds the database lock, which is given up while the pins are
// waited for, since their holders need it to finish; the wait is reported every three minutes
// and goes on. The status of the withdrawal.
[[nodiscard]] uint32_t DtbClsSetHandleNotReadyWithDispatch(uint32_t type, SVC_HANDLE handle,
                                                           uint32_t dispatch, void** object);
// Test point (sup/fault.h) of how long a withdrawal waits between its reports, three minutes.
constexpr char kDtbPinReportPoint[] = "catalog pin report period";
[[nodiscard]] uint32_t DtbClsAllocateCursor(SVC_HANDLE connection, SVC_HANDLE* cursor);
uint32_t DtbClsReleaseCursor(SVC_HANDLE cursor) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvRpl_DTB_VIEW(_tagSYSINS* instance, SVC_HANDLE connection, uint32_t length,
                         uint8_t* packet);

// ---- Connections and logins (dbsxconn.cpp) ----
[[nodiscard]] uint32_t PrvInitDtbConnectionManager(uint64_t startArgument);
uint32_t PrvDeinitDtbConnectionManager();
uint32_t PrvReleaseConnectionResources(SVC_HANDLE connection);
// The login a connection holds: 0 and the record, or 1001 when it holds none.
[[nodiscard]] uint32_t PrvGetConnectionLogin(SVC_HANDLE connection, DTB_LOGIN* login);
// Records a connection's login (the login request's part); 58 when the table is full.
[[nodiscard]] uint32_t PrvSetConnectionLogin(const DTB_LOGIN& login);
uint32_t PrvForgetConnectionLogin(SVC_HANDLE connection);
// Interactive logins of the user, over all connections.
uint32_t PrvCountInteractiveLogins(const SVC_GUID& user);
// Whether the connection may use a handle the owner holds: its own, or those of the connection
// whose ticket it logged in with.
bool PrvMayUseHandlesOf(SVC_HANDLE connection, SVC_HANDLE owner);
