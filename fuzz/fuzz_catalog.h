// What the runner signal fuzz targets share: a node of their own in a temporary install tree
// with the catalog module started on a database folder of its own, a small catalog tree made
// through the engine's add, and a running task in the task table whose request belongs to a
// data mover's connection, so signals and host reports reach it through the catalog's own
// request handlers, as they arrive from the wire.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dbsx_int.h"
#include "dbsxbvr_int.h"
#include "dbsxmnt_int.h"
#include "dbsxmod_int.h"
#include "dbsxtsk_int.h"
#include "driver_int.h"
#include "dtb/class.h"
#include "dtb/records.h"
#include "fuzz_files.h"
#include "sup/base.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/kernel.h"
#include "sup/module.h"
#include "sup/pathmap.h"
#include "sup/semaphore.h"
#include "sup/status.h"
#include "sup/taglist.h"

namespace fuzz_catalog {

namespace fs = std::filesystem;

constexpr uint32_t kKernelFlags = SVC_START_BASIC_SERVICES | SVC_START_SYSTEM;
constexpr uint32_t kCatalogType = 0x7A01;
constexpr uint32_t kSignalRequest = 36;
// Connection handles of the connection type; only the login table knows them. The first is
// the task's own data mover, the second a stranger with every right.
constexpr SVC_HANDLE kMover = 0x0004000100000021ull;
constexpr SVC_HANDLE kStranger = 0x0004000100000022ull;

using fuzz_files::Require;

inline char* Folder() {
  static char folder[] = "/tmp/krcatfuzzXXXXXX";
  return folder;
}

inline fs::path BinDirectory() {
  const char* given = std::getenv("KR_BIN_DIR");
  if (given != nullptr) return given;
  return fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin";
}

struct Catalog {
  SVC_HANDLE instance = 0;
  _tagDTBRQU engine{};
  SVC_GUID root{};
};

inline Catalog& Node() {
  static Catalog catalog;
  return catalog;
}

// Starts the kernel on the tree and the catalog module on its database folder, with a root
// container below which the targets add what they need.
inline void StartCatalog(const char* program) {
  Require(mkdtemp(Folder()) != nullptr);
  fuzz_files::g_folder = Folder();
  std::atexit(&fuzz_files::RemoveFolder);
  const fs::path root = Folder();
  const fs::path programs = root / "lin" / "x86_64";
  fs::create_directories(programs / "resource");
  for (const char* catalog : {"krxxxsup.msg", "krxxxerr.msg", "krxxxdtb.msg"})
    fs::copy_file(BinDirectory() / catalog, programs / "resource" / catalog);
  const fs::path config = root / "config";
  const fs::path database = root / "database";
  fs::create_directories(config);
  fs::create_directories(database);
  Require(SvcSetPathMap(PATH_MAP_CONFIG, config.c_str()) == SVC_OK);
  std::ofstream(config / "krconfig.ini")
      << "[debug]\ndebugOutput=\n[configuration]\nnodeName=fuzznode\nisDatabaseServer=yes\n";
  const std::string path = (programs / program).string();
  const char* arguments[] = {path.c_str()};
  Require(SvcInitialize(kKernelFlags, 1, arguments) == SVC_OK);
  Require(PrvInitModuleManager() == SVC_OK);
  Require(SvcSetPathMap(PATH_MAP_DATABASE, database.c_str()) == SVC_OK);
  Catalog& node = Node();
  Require(SvcAllocateVirtualInstance(0, "catalog", kCatalogType, 0, PrvDtbIoCommand,
                                     &node.instance) == SVC_OK);
  Require(SvcStartInstance(node.instance, 0) == SVC_OK);
  node.engine = DtbGlobals().globalRequest;
  Require(node.engine.pointer != nullptr);
  const SVC_GUID none{};
  PrvDatabaseGuard lock;
  Require(lock.held());
  Require(DtbClsAddSimpleObject(&node.engine, &none, DTB_OPTION_UNCHECKED, CNT_ROOT, 0, "Catalog",
                                &node.root) == SVC_OK);
}

// An object of the class below the parent, added by the engine without the class checks.
inline SVC_GUID Add(const SVC_GUID& parent, uint32_t classId, const char* name) {
  SVC_GUID id{};
  PrvDatabaseGuard lock;
  Require(lock.held());
  const uint32_t status =
      DtbClsAddSimpleObject(&Node().engine, &parent, DTB_OPTION_UNCHECKED, classId, 0, name, &id);
  if (status != SVC_OK) std::fprintf(stderr, "adding %s: %u\n", name, status);
  Require(status == SVC_OK);
  return id;
}

// The connection's login holds the rights on the root; none: no login at all.
inline void LogIn(SVC_HANDLE connection, uint32_t rootRights) {
  SUP_IGNORE_STATUS(PrvForgetConnectionLogin(connection));
  DTB_LOGIN login{};
  login.connection = connection;
  login.user = SVC_GUID{{0x1002, 7, 7, static_cast<uint32_t>(connection)}};
  login.rootRights = rootRights;
  login.flags = DTB_LOGIN_VALID;
  Require(PrvSetConnectionLogin(login) == SVC_OK);
}

// A task of the class in the task table, as its creation leaves it, whose request is the
// engine's on the mover's connection; the job is the object given. Its runner data is the
// target's; while it is null the task takes no signals.
inline DTBTASK* AllocateTask(uint32_t jobClass, const SVC_GUID& jobId) {
  SVC_HANDLE handle = 0;
  DTBTASK* task = nullptr;
  Require(SvcAllocateHandle(HANDLE_TYPE_TASK, sizeof(DTBTASK), "Fuzz task", &handle,
                            reinterpret_cast<void**>(&task)) == SVC_OK);
  std::memset(task, 0, sizeof *task);
  task->handle = handle;
  task->state = DTB_TASK_RUNNING;
  task->jobClass = jobClass;
  task->jobId = jobId;
  task->runJobId = jobId;
  task->flags = DTB_TASK_FLAGS_CREATED;
  task->request = Node().engine;
  task->request.connection = kMover;
  std::strcpy(task->name, "Fuzz task");
  Require(SvcAllocateResourceLockEx("Fuzz task lock", &task->mutex, &task->pMutex) == SVC_OK);
  Require(SvcAllocateSignalEvent("Fuzz task wake", &task->wakeEvent) == SVC_OK);
  Require(SvcSetHandleReady(HANDLE_TYPE_TASK, handle) == SVC_OK);
  return task;
}

// Entries of a runner's tagged lists.
template <typename Item>
Item* AddItem(SVC_TAGGED_LIST* list, const SVC_GUID& id) {
  void* item = nullptr;
  Require(SvcAddTaggedItemToList(list, &id, &item) == SVC_OK);
  return static_cast<Item*>(item);
}

template <typename Item, typename Visit>
void EachItem(SVC_TAGGED_LIST* list, Visit visit) {
  for (SVC_LIST_ITEM* at = list->list.first; at != nullptr; at = at->next)
    visit(*reinterpret_cast<Item*>(at));
}

// A runner context of the task with its media, host, device and stream lists, as a backup,
// restore or verify runner starts one.
inline void InitRunner(DTBTSK_BVR* runner, DTBTASK* task) {
  std::memset(runner, 0, sizeof *runner);
  runner->task = task;
  runner->request = task->request;
  runner->mount.task = task;
  runner->mount.mediaList = &runner->media;
  Require(SvcInitializeTaggedList(0, DTB_TSK_MEDIA_BYTES, &runner->media) == SVC_OK);
  Require(SvcInitializeTaggedList(0, DTB_TSK_HOST_BYTES, &runner->hosts) == SVC_OK);
  Require(SvcInitializeTaggedList(0, DTB_TSK_DEVICE_BYTES, &runner->devices) == SVC_OK);
  Require(SvcInitializeTaggedList(0, DTB_TSK_STREAM_BYTES, &runner->streams) == SVC_OK);
}

// A device's release runs on a thread of its own: it ends, and the alerts it raised are
// withdrawn, before the lists go. Task lock held.
inline void EndDeviceWork(DTBTSK_BVR* runner) {
  EachItem<DTBTSK_DEVICE>(&runner->devices, [&](DTBTSK_DEVICE& d) {
    PrvTaskLockHeld(runner->mount.task);
    LclMNTWaitForDeviceDeinit(&runner->mount, &d);
  });
  EachItem<DTBTSK_DEVICE>(&runner->devices, [&](DTBTSK_DEVICE& d) {
    if (d.alert != 0) SUP_IGNORE_STATUS(PrvMNTCancelDeviceAlert(&runner->mount, &d));
  });
}

inline void DeinitRunner(DTBTSK_BVR* runner) {
  for (SVC_TAGGED_LIST* list : {&runner->streams, &runner->devices, &runner->hosts, &runner->media})
    Require(SvcDeinitializeTaggedList(list) == SVC_OK);
}

// The id of the runner's stream at the place in its table, else `none`. Task lock held.
inline SVC_GUID NthStream(DTBTSK_BVR* runner, uint32_t n, const SVC_GUID& none) {
  SVC_GUID found = none;
  uint32_t at = 0;
  EachItem<DTBTSK_STREAM>(&runner->streams, [&](DTBTSK_STREAM& s) {
    if (at++ == n) found = s.head.item.tag;
  });
  return found;
}

// A signal record from input bytes: the record from byte 4 on, its kind and task left 0.
constexpr size_t kRecordInputBytes = DTB_TSK_SIG_BYTES - 4;
inline DTBTSK_SIG RecordFromInput(const uint8_t* in) {
  std::vector<uint8_t> bytes(DTB_TSK_SIG_BYTES, 0);
  std::memcpy(bytes.data() + 4, in, kRecordInputBytes);
  DTBTSK_SIG signal{};
  Require(DtbClsGet_DTBTSK_SIG(bytes.data(), DTB_TSK_SIG_BYTES, &signal) == SVC_OK);
  return signal;
}

// A request as the connection sends it: header and body in a packet of exactly its size, so
// a read beyond what arrived is caught.
inline std::vector<uint8_t> Packet(uint32_t command, const uint8_t* body, size_t size,
                                   size_t capacity = 0) {
  const uint32_t total = SVC_PACKET_HEADER_BYTES + static_cast<uint32_t>(size);
  std::vector<uint8_t> packet(std::max<size_t>(total, capacity));
  Require(SvcSetCommandHeader(packet.data(), SVC_SERVICE_CATALOG, command) == SVC_OK);
  Require(SvcSetCommandLength(packet.data(), total) == SVC_OK);
  if (size != 0) std::memcpy(packet.data() + SVC_PACKET_HEADER_BYTES, body, size);
  return packet;
}

// TASK_SIGNAL of the record to the task from the connection: the reply status, the record as
// answered in *record. The task lock is not held by the caller.
inline uint32_t Signal(SVC_HANDLE connection, DTBTSK_SIG* record) {
  std::vector<uint8_t> body(DTB_TSK_SIG_BYTES);
  Require(DtbClsPut_DTBTSK_SIG(record, DTB_TSK_SIG_BYTES, body.data()) == SVC_OK);
  std::vector<uint8_t> packet = Packet(kSignalRequest, body.data(), body.size());
  const uint32_t status = PrvRpl_DTB_TASK_SIGNAL(
      nullptr, connection, static_cast<uint32_t>(packet.size()), packet.data());
  uint32_t length = 0;
  Require(SvcGetCommandLength(packet.data(), &length) == SVC_OK);
  Require(length == packet.size());
  Require(DtbClsGet_DTBTSK_SIG(packet.data() + SVC_PACKET_HEADER_BYTES, DTB_TSK_SIG_BYTES,
                               record) == SVC_OK);
  return status;
}

}  // namespace fuzz_catalog
