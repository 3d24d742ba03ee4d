// A catalog and a device controller of the tests' own for the backup engine: the catalog's
// tree of objects, its streams and its answers to task signals, and the records the device
// takes, all behind the backup call table and the task catalog's object and property reads.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dtb/alert.h"
#include "dtb/client.h"
#include "dtb/objectid.h"
#include "ods/classdrv.h"
#include "odsx_int.h"
#include "odsxbkp_int.h"
#include "odsxcmd_int.h"
#include "odsxtask_int.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/status.h"
#include "task_catalog.h"

namespace backup_world {

constexpr SVC_HANDLE kDevice = 0x5151;
constexpr SVC_HANDLE kTaskView = task_catalog::kTaskView;
constexpr SVC_HANDLE kCatalogTask = 0x1234567;
constexpr uint32_t kStartTime = 0x5F000000;
constexpr uint32_t kSlot = 5;

inline SVC_GUID Id(uint32_t n) {
  return SVC_GUID{{0x1002, 0x77, 0, n}};
}

inline std::string Key(const SVC_GUID& id) {
  return std::string(reinterpret_cast<const char*>(&id), sizeof id);
}

struct Record {
  uint32_t tag = 0;
  uint32_t mode = 0;
  uint32_t logStrId = 0;
  uint32_t phyStrId = 0;
  uint32_t compType = 0;
  uint64_t offset = 0;
  uint32_t cmpSize = 0;
  uint32_t uncSize = 0;
  std::string data;
  uint64_t position = 0;
};

struct Signal {
  DTBTSK_SIG record;
  std::vector<uint8_t> bytes;  // as the catalog codec puts it
};

// The catalog's tree of objects, its streams and its answers to signals; the device's records.
class World {
 public:
  static World*& Current() {
    static World* current = nullptr;
    return current;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, DTBOBJECT> objects;
  std::map<std::string, std::vector<SVC_GUID>> children;
  struct Stream {
    SVC_GUID id;
    std::vector<SVC_GUID> roots;
    uint32_t waitForLast = 0;
    uint32_t reportedCount = 0;   // 0: the roots' count; past it the last root is repeated
    bool alwaysTooSmall = false;  // answers 123 with its count however large the buffer
  };
  std::vector<Stream> streams;
  std::vector<uint32_t> capacities;  // of every stream request
  std::vector<Signal> signals;
  // Answers of posted signals not yet delivered.
  struct Posted {
    DTB_TASK_SIGNAL_ANSWER* answer;
    uint32_t status;
    DTBTSK_SIG record;
  };
  std::vector<Posted> posted;
  // Next children asked for without waiting: answered as the catalog serves them, in the order
  // sent, and delivered with the posted signals.
  struct PostedNext {
    DTB_NEXT_OBJECT_ANSWER* answer;
    uint32_t status;
    DTBOBJECT record;
  };
  std::vector<PostedNext> postedNext;
  // The catalog refuses the next child asked for after the object of this key (waited or not)
  // with the status; empty: never.
  std::string refuseNextAfter;
  uint32_t refuseNextStatus = 1001;
  // Answers of data records sent without waiting, not yet read: they come as the device
  // controller's connection reads them, at its next exchange, its settle or a full window.
  struct PostedWrite {
    DCS_WRITE_ANSWER* answer;   // a data record's, or else
    DCS_HEADER_ANSWER* header;  // a header record's
    uint32_t status;
    uint64_t position;
  };
  std::vector<PostedWrite> postedWrites;
  std::vector<Record> records;
  uint32_t waitedMs = 0;
  uint32_t answeringMs = 0;  // a scripted answer's own time on the world's clock
  // Answers: a function of the signal, which may change the record; else the defaults.
  std::function<uint32_t(DTBTSK_SIG&)> answer;
  // The device refuses the Nth record (counted from 1) with the status; 0: never.
  uint32_t refuseRecord = 0;
  uint32_t refuseStatus = 4012;
  uint32_t refuseEvery = 0;  // refuse every Nth instead
  uint32_t recordCount = 0;
  // Blocks the writes of headers until released, to hold the queue.
  bool holdHeaders = false;
  uint32_t live = 0;
  uint32_t mostLive = 0;
  uint32_t nextDevice = 1;
  std::map<uint64_t, std::vector<std::pair<std::vector<SVC_GUID>, size_t>>> cursors;
  uint64_t cursorCount = 0;
  uint32_t connects = 0;
  uint32_t disconnects = 0;
  std::map<std::string, std::string> commands;  // object id: "pre|post|fail" lines
  std::vector<std::string> journal;             // alerts and job-log lines, in order
  std::vector<std::vector<uint8_t>> alerts;
  uint32_t drMode = 0;

  // A catalog object under the parent; flags are the selection flags, the key its size.
  SVC_GUID Add(const SVC_GUID& id, const SVC_GUID& parent, uint32_t classId, const char* name,
               uint32_t flags, uint64_t key = 0) {
    DTBOBJECT record{};
    record.objectId = id;
    record.parentObjectId = parent;
    record.classId = classId;
    record.flags = flags;
    record.dataSizeLow = static_cast<uint32_t>(key);
    record.dataSizeHigh = static_cast<uint32_t>(key >> 32);
    std::snprintf(record.name, sizeof record.name, "%s", name);
    std::lock_guard<std::mutex> hold(mutex);
    objects[Key(id)] = record;
    const SVC_GUID none{};
    if (SvcCompareGuid(&parent, &none) != 0) children[Key(parent)].push_back(id);
    return id;
  }

  // Forgets what an earlier run of a table test sent and wrote.
  void NewRun() {
    std::lock_guard<std::mutex> hold(mutex);
    signals.clear();
    records.clear();
    streams.clear();
    capacities.clear();
    waitedMs = 0;
    answeringMs = 0;
    recordCount = 0;
  }

  std::vector<uint32_t> Codes() {
    std::lock_guard<std::mutex> hold(mutex);
    std::vector<uint32_t> codes;
    for (const Signal& signal : signals) codes.push_back(signal.record.code);
    return codes;
  }

  std::vector<Signal> SignalsOf(uint32_t code) {
    std::lock_guard<std::mutex> hold(mutex);
    std::vector<Signal> found;
    for (const Signal& signal : signals) {
      if (signal.record.code == code) found.push_back(signal);
    }
    return found;
  }

  std::vector<Record> Records() {
    std::lock_guard<std::mutex> hold(mutex);
    return records;
  }

  // Waits (bounded) until the predicate holds under the lock.
  bool Until(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(30), done);
  }
};

// ---- The call table over the world ----

// The answer of one signal: the world records it and answers as scripted.
inline uint32_t AnswerSignal(SVC_HANDLE view, DTBTSK_SIG* record) {
  World& world = *World::Current();
  EXPECT_EQ(view, kTaskView);
  DTBTSK_SIG answer = *record;
  uint32_t status = SVC_OK;
  {
    std::unique_lock<std::mutex> hold(world.mutex);
    Signal signal{*record, std::vector<uint8_t>(DTB_TSK_SIG_BYTES)};
    EXPECT_EQ(DtbClsPut_DTBTSK_SIG(record, DTB_TSK_SIG_BYTES, signal.bytes.data()), SVC_OK);
    world.signals.push_back(signal);
    // Defaults: a device for every stream, slot 5, one active stream.
    switch (record->code) {
      case ODS_SIG_ALLOCATE_STREAM:
        ++world.live;
        world.mostLive = std::max(world.mostLive, world.live);
        break;
      case ODS_SIG_RELEASE_STREAM:
        --world.live;
        break;
      case ODS_SIG_ALLOCATE_DEVICE:
        answer.streamId = Id(0x900 + world.nextDevice++);
        break;
      case ODS_SIG_INIT_DEVICE:
        answer.deviceStream = kSlot;
        break;
      case ODS_SIG_STREAM_POLL:
        answer.words[4] = 1;
        break;
      case ODS_SIG_STREAM_STOP:
        status = 2;
        break;
      default:
        break;
    }
    std::function<uint32_t(DTBTSK_SIG&)> scripted = world.answer;
    hold.unlock();
    if (scripted) status = scripted(answer);
  }
  world.changed.notify_all();
  if (status == SVC_OK) *record = answer;
  if (status == ODS_STATUS_DEVICE_BUSY) record->taskFlags = answer.taskFlags;
  return status;
}

// Signals posted without waiting are answered as the catalog's connection delivers them: the
// answers wait until the next signal that waits for its own, or a settle.
inline void DeliverPosted() {
  World& world = *World::Current();
  std::vector<World::Posted> due;
  std::vector<World::PostedNext> next;
  {
    std::lock_guard<std::mutex> hold(world.mutex);
    due.swap(world.posted);
    next.swap(world.postedNext);
  }
  for (World::PostedNext& posted : next) {
    posted.answer->answered(posted.answer, posted.status,
                            posted.status == SVC_OK ? &posted.record : nullptr);
  }
  for (World::Posted& posted : due) {
    posted.answer->answered(posted.answer, posted.status,
                            posted.status == SVC_OK ? &posted.record : nullptr);
  }
}

inline uint32_t TaskSignal(SVC_HANDLE view, DTBTSK_SIG* record) {
  DeliverPosted();
  return AnswerSignal(view, record);
}

inline uint32_t PostSignal(SVC_HANDLE view, const DTBTSK_SIG* record,
                           DTB_TASK_SIGNAL_ANSWER* answer) {
  World& world = *World::Current();
  DTBTSK_SIG answered = *record;
  const uint32_t status = AnswerSignal(view, &answered);
  std::lock_guard<std::mutex> hold(world.mutex);
  world.posted.push_back({answer, status, answered});
  return SVC_OK;
}

inline uint32_t SettleSignals(SVC_HANDLE view) {
  EXPECT_EQ(view, kTaskView);
  DeliverPosted();
  return SVC_OK;
}

inline uint32_t NextStream(SVC_HANDLE task, SVC_HANDLE view, const SVC_GUID*, SVC_GUID* cursor,
                           uint32_t* waitForLast, uint32_t* capacity, SVC_GUID* roots) {
  World& world = *World::Current();
  EXPECT_EQ(task, kCatalogTask);
  EXPECT_EQ(view, kTaskView);
  std::lock_guard<std::mutex> hold(world.mutex);
  world.capacities.push_back(*capacity);
  size_t at = 0;
  const SVC_GUID none{};
  if (SvcCompareGuid(cursor, &none) != 0) {
    while (at < world.streams.size() && SvcCompareGuid(&world.streams[at].id, cursor) != 0) ++at;
    ++at;
  }
  if (at >= world.streams.size()) return ODS_STATUS_NO_MORE;
  const World::Stream& stream = world.streams[at];
  const uint32_t count =
      stream.reportedCount != 0 ? stream.reportedCount : static_cast<uint32_t>(stream.roots.size());
  if (count > *capacity || stream.alwaysTooSmall) {
    *capacity = count;
    return ODS_STATUS_TOO_SMALL;
  }
  *capacity = count;
  *cursor = stream.id;
  *waitForLast = stream.waitForLast;
  // A count past the roots given repeats the last of them.
  for (uint32_t i = 0; i < count; ++i)
    roots[i] = stream.roots[std::min<size_t>(i, stream.roots.size() - 1)];
  return SVC_OK;
}

inline uint32_t AllocateCursor(SVC_HANDLE, uint64_t* cursor) {
  World& world = *World::Current();
  std::lock_guard<std::mutex> hold(world.mutex);
  *cursor = ++world.cursorCount;
  world.cursors[*cursor].push_back({});
  return SVC_OK;
}

inline uint32_t ReleaseCursor(SVC_HANDLE, uint64_t cursor) {
  World& world = *World::Current();
  std::lock_guard<std::mutex> hold(world.mutex);
  EXPECT_EQ(world.cursors.erase(cursor), 1u);
  return SVC_OK;
}

inline uint32_t PushCursor(SVC_HANDLE, uint64_t cursor) {
  World& world = *World::Current();
  std::lock_guard<std::mutex> hold(world.mutex);
  auto& stack = world.cursors[cursor];
  stack.push_back(stack.back());
  return SVC_OK;
}

inline uint32_t PopCursor(SVC_HANDLE, uint64_t cursor) {
  World& world = *World::Current();
  std::lock_guard<std::mutex> hold(world.mutex);
  auto& stack = world.cursors[cursor];
  EXPECT_GT(stack.size(), 1u);
  stack.pop_back();
  return SVC_OK;
}

inline uint32_t GetObject(_tagODSTSK*, const SVC_GUID* id, DTBOBJECT* record) {
  World& world = *World::Current();
  std::lock_guard<std::mutex> hold(world.mutex);
  auto found = world.objects.find(Key(*id));
  if (found == world.objects.end()) return 1004;
  *record = found->second;
  return SVC_OK;
}

// The path of an object: its ancestors from the top, each a component of its class.
inline uint32_t GetPath(_tagODSTSK*, const SVC_GUID* id, uint32_t size, _tagDTBPATH* path) {
  World& world = *World::Current();
  std::lock_guard<std::mutex> hold(world.mutex);
  std::vector<DTBOBJECT> chain;
  SVC_GUID at = *id;
  for (auto found = world.objects.find(Key(at)); found != world.objects.end();
       found = world.objects.find(Key(at))) {
    chain.push_back(found->second);
    at = found->second.parentObjectId;
  }
  std::memset(path, 0, size);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const uint32_t status = EntAppendPathObject(path, &*it, size);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

inline uint32_t FirstChild(_tagODSTSK*, uint64_t cursor, const SVC_GUID* parent,
                           DTBOBJECT* record) {
  World& world = *World::Current();
  std::lock_guard<std::mutex> hold(world.mutex);
  auto& top = world.cursors[cursor].back();
  top = {world.children[Key(*parent)], 0};
  if (top.first.empty()) return ODS_STATUS_NO_MORE;
  *record = world.objects[Key(top.first[0])];
  top.second = 1;
  return SVC_OK;
}

inline uint32_t NextChild(_tagODSTSK*, uint64_t cursor, DTBOBJECT* record) {
  World& world = *World::Current();
  std::lock_guard<std::mutex> hold(world.mutex);
  auto& top = world.cursors[cursor].back();
  if (top.second > 0 && top.second <= top.first.size() &&
      Key(top.first[top.second - 1]) == world.refuseNextAfter)
    return world.refuseNextStatus;
  if (top.second >= top.first.size()) return ODS_STATUS_NO_MORE;
  *record = world.objects[Key(top.first[top.second++])];
  return SVC_OK;
}

inline uint32_t PostNextChild(_tagODSTSK* task, uint64_t cursor, DTB_NEXT_OBJECT_ANSWER* answer) {
  World& world = *World::Current();
  World::PostedNext posted{answer, SVC_OK, {}};
  posted.status = NextChild(task, cursor, &posted.record);
  std::lock_guard<std::mutex> hold(world.mutex);
  world.postedNext.push_back(posted);
  return SVC_OK;
}

inline uint32_t ConnectDevice(SVC_HANDLE view, const SVC_GUID* device, SVC_HANDLE* handle) {
  World& world = *World::Current();
  EXPECT_EQ(view, kTaskView);
  EXPECT_EQ(EntCheckObjectId(device), SVC_OK);
  std::lock_guard<std::mutex> hold(world.mutex);
  ++world.connects;
  *handle = kDevice;
  return SVC_OK;
}

inline uint32_t DisconnectDevice(SVC_HANDLE device) {
  World& world = *World::Current();
  EXPECT_EQ(device, kDevice);
  std::lock_guard<std::mutex> hold(world.mutex);
  ++world.disconnects;
  return SVC_OK;
}

// The Nth record may be refused; the positions count the records written.
inline uint32_t Accept(World& world, Record record) {
  ++world.recordCount;
  const bool refused = world.recordCount == world.refuseRecord ||
                       (world.refuseEvery != 0 && world.recordCount % world.refuseEvery == 0);
  if (refused) return world.refuseStatus;
  record.position = 0x1000 + world.records.size();
  world.records.push_back(record);
  return SVC_OK;
}

inline void AnswerWrite(const World::PostedWrite& write) {
  if (write.answer != nullptr) {
    write.answer->answered(write.answer, write.status, write.status == SVC_OK ? 4000 : 0);
    return;
  }
  const SVC_GUID media = Id(0xAAA);
  write.header->answered(write.header, write.status, write.status == SVC_OK ? &media : nullptr,
                         write.status == SVC_OK ? write.position : 0);
}

// Hands every record's answer still owed to its owner, oldest first; under the world's lock,
// as the connection's request lock is held while answers are read.
inline void AnswerWrites(World& world) {
  for (const World::PostedWrite& write : world.postedWrites) AnswerWrite(write);
  world.postedWrites.clear();
}

// A posted record's answer owed; a window of 16 unread answers reads the oldest first.
inline void Owe(World& world, const World::PostedWrite& write) {
  if (world.postedWrites.size() == SVC_POSTED_WINDOW) {
    const World::PostedWrite oldest = world.postedWrites.front();
    world.postedWrites.erase(world.postedWrites.begin());
    AnswerWrite(oldest);
  }
  world.postedWrites.push_back(write);
}

inline Record HeaderRecord(uint32_t mode, uint32_t tag, uint32_t logStrId, uint32_t phyStrId,
                           uint32_t compType, const uint64_t* offset) {
  Record record;
  record.tag = tag;
  record.mode = mode;
  record.logStrId = logStrId;
  record.phyStrId = phyStrId;
  record.compType = compType;
  record.offset = offset != nullptr ? *offset : 0;
  return record;
}

inline uint32_t WriteHeader(SVC_HANDLE device, uint32_t mode, uint32_t tag, uint32_t logStrId,
                            uint32_t phyStrId, uint32_t compType, const uint64_t* offset,
                            SVC_GUID* media, uint64_t* position) {
  World& world = *World::Current();
  EXPECT_EQ(device, kDevice);
  uint32_t status = SVC_OK;
  {
    std::unique_lock<std::mutex> hold(world.mutex);
    world.changed.wait_for(hold, std::chrono::seconds(30), [&] { return !world.holdHeaders; });
    AnswerWrites(world);
    status = Accept(world, HeaderRecord(mode, tag, logStrId, phyStrId, compType, offset));
    if (status == SVC_OK) {
      if (media != nullptr) *media = Id(0xAAA);
      *position = world.records.back().position;
    }
  }
  world.changed.notify_all();
  return status;
}

// A header record taken as it arrives, its answer owed as a data record's is.
inline uint32_t PostHeader(SVC_HANDLE device, uint32_t mode, uint32_t tag, uint32_t logStrId,
                           uint32_t phyStrId, uint32_t compType, const uint64_t* offset,
                           DCS_HEADER_ANSWER* answer) {
  World& world = *World::Current();
  EXPECT_EQ(device, kDevice);
  {
    std::unique_lock<std::mutex> hold(world.mutex);
    world.changed.wait_for(hold, std::chrono::seconds(30), [&] { return !world.holdHeaders; });
    const uint32_t status =
        Accept(world, HeaderRecord(mode, tag, logStrId, phyStrId, compType, offset));
    Owe(world, {nullptr, answer, status, status == SVC_OK ? world.records.back().position : 0});
  }
  world.changed.notify_all();
  return SVC_OK;
}

// The device controller takes the record as it arrives; its answer is owed until the
// connection reads it. A window of 16 unread answers reads the oldest first.
inline uint32_t PostBuffer(SVC_HANDLE device, _tagSYSIO** buffer, DCS_WRITE_ANSWER* answer) {
  World& world = *World::Current();
  EXPECT_EQ(device, kDevice);
  const uint8_t* packet = PrvPacket(*buffer);
  const SYSDATA header = PrvGetHeader(*buffer);
  Record record;
  record.mode = bytes::GetU32(packet + ODS_RECORD_MODE_AT);
  record.tag = header.tag;
  record.logStrId = header.logStrId;
  record.phyStrId = header.phyStrId;
  record.compType = header.compType;
  record.offset = header.offset;
  record.cmpSize = header.cmpSize;
  record.uncSize = header.uncSize;
  record.data.assign(reinterpret_cast<const char*>(PrvBufferData(*buffer)), header.cmpSize);
  {
    std::lock_guard<std::mutex> hold(world.mutex);
    Owe(world, {answer, nullptr, Accept(world, record), 0});
  }
  world.changed.notify_all();
  return SVC_OK;
}

inline uint32_t SettleDevice(SVC_HANDLE device) {
  World& world = *World::Current();
  EXPECT_EQ(device, kDevice);
  std::lock_guard<std::mutex> hold(world.mutex);
  AnswerWrites(world);
  return SVC_OK;
}

inline uint32_t FlushWrite(SVC_HANDLE device) {
  EXPECT_EQ(device, kDevice);
  return SVC_OK;
}

inline void Wait(_tagODSTSK*, uint32_t milliseconds) {
  World& world = *World::Current();
  std::lock_guard<std::mutex> hold(world.mutex);
  world.waitedMs += milliseconds;
}

inline uint32_t RaiseAlert(SVC_HANDLE view, const _tagDTBALERT_RQU* record, SVC_HANDLE* alert) {
  World& world = *World::Current();
  EXPECT_EQ(view, kTaskView);
  std::vector<uint8_t> bytes(DTB_ALERT_RECORD_BYTES);
  DtbPutAlertRecord(bytes.data(), *record);
  std::lock_guard<std::mutex> hold(world.mutex);
  world.journal.push_back("alert " + std::to_string(record->code));
  world.alerts.push_back(bytes);
  *alert = 1;
  return SVC_OK;
}

inline uint32_t LogStringError(SVC_HANDLE view, uint64_t, uint32_t section, uint32_t status,
                               const char* text) {
  World& world = *World::Current();
  EXPECT_EQ(view, kTaskView);
  EXPECT_EQ(section, ODS_JOB_LOG_ERROR_SECTION);
  std::lock_guard<std::mutex> hold(world.mutex);
  world.journal.push_back("log " + std::to_string(status) + " " + text);
  return SVC_OK;
}

inline uint32_t IsDrMode() {
  return World::Current()->drMode;
}

// The world's clock: the time waited and the time the catalog took to answer.
inline uint64_t ClockMs() {
  World& world = *World::Current();
  std::lock_guard<std::mutex> hold(world.mutex);
  return world.waitedMs + world.answeringMs;
}

constexpr ODS_BACKUP_CALLS kWorldCalls = {
    TaskSignal,    PostSignal, SettleSignals,  NextStream,    AllocateCursor,
    ReleaseCursor, PushCursor, PopCursor,      GetObject,     GetPath,
    FirstChild,    NextChild,  PostNextChild,  ConnectDevice, DisconnectDevice,
    WriteHeader,   PostBuffer, PostHeader,     SettleDevice,  FlushWrite,
    Wait,          RaiseAlert, LogStringError, IsDrMode,      ClockMs,
};

// The task's catalog reads the world's objects and their commands; the rest as the tests'
// task catalog has it.
inline uint32_t WorldCatObject(SVC_HANDLE view, const SVC_GUID* id, DTBOBJECT* record) {
  if (GetObject(nullptr, id, record) == SVC_OK) return SVC_OK;
  return task_catalog::CatGetObject(view, id, record);
}

inline uint32_t WorldCatProperty(SVC_HANDLE view, const SVC_GUID* id, uint32_t property,
                                 uint32_t size, void* value) {
  World& world = *World::Current();
  if (property == ODS_COMMAND_PROPERTY) {
    std::lock_guard<std::mutex> hold(world.mutex);
    auto found = world.commands.find(Key(*id));
    if (found == world.commands.end()) return 1020;
    auto* bytes = static_cast<uint8_t*>(value);
    std::memset(bytes, 0, size);
    std::string lines = found->second + "||";
    for (uint32_t type = 0; type < ODS_COMMAND_TYPES; ++type) {
      const size_t bar = lines.find('|');
      std::snprintf(reinterpret_cast<char*>(bytes) + type * ODS_COMMAND_LINE_BYTES,
                    ODS_COMMAND_LINE_BYTES, "%s", lines.substr(0, bar).c_str());
      lines.erase(0, bar + 1);
      bytes::PutU32(bytes + 777 + 4 * type, 1);  // on every host
    }
    return SVC_OK;
  }
  return task_catalog::CatGetProperty(view, id, property, size, value);
}

// The world answers the backup engine's calls and the task catalog's object and property reads;
// `catalog` must live as long as the world is in use.
inline void UseWorld(World* world, const ODS_BACKUP_CALLS* calls, ODS_CATALOG_CALLS* catalog) {
  World::Current() = world;
  PrvOdsSetBackupCalls(calls);
  *catalog = task_catalog::kCalls;
  catalog->getObject = WorldCatObject;
  catalog->getProperty = WorldCatProperty;
  PrvOdsSetCatalogCalls(catalog);
}

inline void LeaveWorld() {
  // Every signal sent without waiting had its answer taken before its stream ended.
  EXPECT_TRUE(World::Current()->posted.empty());
  EXPECT_TRUE(World::Current()->postedNext.empty());
  EXPECT_TRUE(World::Current()->postedWrites.empty());
  PrvOdsSetBackupCalls(nullptr);
  PrvOdsSetCatalogCalls(nullptr);
  World::Current() = nullptr;
}

inline _tagODSTSK* TaskRecord(SVC_HANDLE handle) {
  void* record = nullptr;
  EXPECT_EQ(SvcGetPointerEx(nullptr, 0, ODS_HANDLE_TASK, handle, &record), SVC_OK);
  auto* task = static_cast<_tagODSTSK*>(record);
  EXPECT_EQ(SvcPutPointerEx(nullptr, 0, ODS_HANDLE_TASK, handle, &record), SVC_OK);
  return task;
}

// Waits (bounded) until the task's throttler and streams ended.
inline bool BackupEnded(SVC_HANDLE handle) {
  _tagODSTSK* task = TaskRecord(handle);
  for (int step = 0; step < 3000; ++step) {
    if (task->throttlers.load() == 0 && task->runningStreams.load() == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace backup_world
