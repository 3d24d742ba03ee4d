// A world for the media copy and import tasks: a scripted source medium that the walk reports
// record by record, a catalog that records signals, media sessions and instances, and a target
// drive that records what it is sent. Tests reach it through the task's call table.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../../ltf/ltfstream.h"
#include "dcs/iopb.h"
#include "dcsxicr.h"
#include "dcsxrec_int.h"
#include "dtb/objectid.h"
#include "sup/attribute.h"
#include "sup/bytes.h"
#include "sup/iobuf.h"
#include "sup/status.h"

namespace icr_world {

constexpr uint32_t kRootClass = 0x180;
constexpr uint32_t kChildClass = 0x200;  // accepted under kRootClass
constexpr uint32_t kNever = 0xFFFFFFFF;

// One record of the source medium; an "OEND" with attribute data completes its object.
struct SourceRecord {
  uint32_t tag;
  uint32_t logStrId;
  uint32_t phyStrId;
  std::vector<uint8_t> data;
  uint64_t offset = 0;
  std::string path;      // "OEND": the object's file name ("" for a block without a path)
  bool damaged = false;  // the walk passes over it as damage
  uint32_t time = 0;     // "OEND": its stream's logical id, as the object event gives it
};

inline SourceRecord Rec(const char (&tag)[5], uint32_t logStrId = 0, uint32_t phyStrId = 0) {
  return {LtfTag(tag), logStrId, phyStrId, {}, 0, {}, false};
}
inline SourceRecord DataRec(uint32_t phyStrId, const std::string& text) {
  return {LtfTag("DATU"), 1, phyStrId, std::vector<uint8_t>(text.begin(), text.end()), 0, {},
          false};
}
// An object's end in the stream of `time`; its logStrId is the backup status.
inline SourceRecord EndRec(uint32_t time, uint32_t phyStrId, const std::string& path,
                           uint64_t offset, uint32_t status = 0) {
  return {LtfTag("OEND"), status, phyStrId, {}, offset, path, false, time};
}

// What the target drive was sent, one entry per call.
struct TargetCall {
  std::string call;  // "header", "buffer", "begin", "end", "flush"
  uint32_t tag = 0;
  uint32_t phyStrId = 0;
  uint32_t value = 0;  // begin: the span flags
  std::vector<uint8_t> data;
};

struct AddedInstance {
  uint64_t session;
  _tagDTBINSTANCE record;
};

struct Signal {
  uint32_t code;
  uint32_t status;  // at 212
  std::vector<uint8_t> record;
};

struct World {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<SourceRecord> source;
  std::vector<Signal> signals;
  std::vector<std::string> sessions;  // "open <time>", "close", "bind"
  std::vector<AddedInstance> instances;
  std::vector<std::string> paths;
  std::vector<TargetCall> target;
  uint32_t targetFailsAt = kNever;  // the index of the target call that fails
  uint32_t targetFailure = 4021;
  uint32_t connectTarget = SVC_OK;
  uint32_t connects = 0;
  uint32_t disconnects = 0;
  SVC_GUID connectedDrive{};  // the drive the last connection named
  // The catalog call refused: "open", "close", "bind", "path" or "instance", at which of its
  // calls (0: the first). Refused closes are still recorded as tried.
  std::string catalogFails;
  uint32_t catalogFailsAt = 0;
  uint32_t catalogFailure = 4016;
  std::map<std::string, uint32_t> catalogCalls;
  uint32_t taskFlags = 0;
  uint64_t nextSession = 500;
  uint32_t endCode = 0;  // the signal that ends the task
  bool ended = false;
  std::vector<DCS_POSITION> positionsSet;
  std::vector<uint64_t> commands;
  size_t changeMediumAt = std::string::npos;  // the drive is on another medium from here on

  uint32_t EndStatus() {
    for (const Signal& s : signals) {
      if (s.code == endCode) return s.status;
    }
    return 0xDEAD;
  }
  uint32_t CountOf(uint32_t code) {
    uint32_t n = 0;
    for (const Signal& s : signals) n += s.code == code ? 1 : 0;
    return n;
  }
};

inline World* g_world = nullptr;

// Counts a catalog call; whether it is the one to refuse. Under the world's lock.
inline bool Refused(World& w, const std::string& call) {
  return w.catalogCalls[call]++ == w.catalogFailsAt && call == w.catalogFails;
}

inline void Put32(std::vector<uint8_t>& to, uint32_t value) {
  uint8_t word[4];
  bytes::PutU32(word, value);
  to.insert(to.end(), word, word + 4);
}

// A path record root/<name> of the built-in classes.
inline std::vector<uint8_t> PathRecord(const std::string& name) {
  std::vector<uint8_t> body;
  const std::pair<uint32_t, std::string> components[] = {{kRootClass, "root"}, {kChildClass, name}};
  for (const auto& [classId, text] : components) {
    Put32(body, classId);
    body.insert(body.end(), {5, 0, 0, 0});
    body.insert(body.end(), text.begin(), text.end());
    body.push_back(0);
    while (body.size() % 4 != 0) body.push_back(0);
  }
  std::vector<uint8_t> record;
  Put32(record, static_cast<uint32_t>(body.size()));
  Put32(record, 2);
  record.insert(record.end(), body.begin(), body.end());
  return record;
}

inline void Fill(_tagSYSIO* buffer, const SourceRecord& r) {
  auto* packet = reinterpret_cast<uint8_t*>(buffer + 1);
  const uint32_t options = bytes::GetU32(packet + 56);
  std::memset(packet, 0, DCS_LTF_DATA_AT);
  bytes::PutU32(packet + 56, options);
  bytes::PutU32(packet + 60, r.tag);
  bytes::PutU32(packet + 64, r.logStrId);
  bytes::PutU32(packet + 68, r.phyStrId);
  bytes::PutU32(packet + 76, static_cast<uint32_t>(r.data.size()));
  bytes::PutU32(packet + 80, static_cast<uint32_t>(r.data.size()));
  bytes::PutU64(packet + 84, r.offset);
  if (!r.data.empty()) std::memcpy(packet + DCS_LTF_DATA_AT, r.data.data(), r.data.size());
}

inline SVC_VARIANT Var(uint32_t type, uint64_t value) {
  SVC_VARIANT v{};
  v.type = type;
  v.value.u64 = value;
  return v;
}

// The walk as the media enumeration makes it: an object's event before its end record's
// header event; damaged records reach no callback and are counted.
inline uint32_t Enumerate(_tagDCSDEV* device, _tagSYSIO** record,
                          uint32_t (*callback)(uint32_t, SVC_VARIANT*, void*), uint32_t,
                          void* context, DCS_ENUM_DAMAGE* damage) {
  World& w = *g_world;
  std::vector<uint32_t> open;     // streams with an object begun
  std::vector<uint32_t> dropped;  // of those, the ones a damaged record cost their attributes
  auto in = [](const std::vector<uint32_t>& set, uint32_t phy) {
    return std::find(set.begin(), set.end(), phy) != set.end();
  };
  for (size_t i = 0; i < w.source.size(); ++i) {
    const SourceRecord& r = w.source[i];
    if (r.damaged) {
      if (damage != nullptr && damage->records++ == 0) damage->firstPosition = i;
      dropped.insert(dropped.end(), open.begin(), open.end());
      continue;
    }
    Fill(*record, r);
    if (i == w.changeMediumAt) {
      PrvDcsLockDevice(&device->common);
      device->media.mediaObjectId = SVC_GUID{{0x99}};
      PrvDcsUnlockDevice(&device->common);
    }
    if (r.tag == LtfTag("OBGN")) open.push_back(r.phyStrId);
    const bool complete = r.tag == LtfTag("OEND") && !r.path.empty() && !in(dropped, r.phyStrId);
    if (r.tag == LtfTag("OEND")) {
      std::erase(open, r.phyStrId);
      std::erase(dropped, r.phyStrId);
    }
    if (complete) {
      SVC_ATTRIBUTE_BUFFER* attributes = nullptr;
      EXPECT_EQ(SvcAllocateAttributeBuffer(&attributes), SVC_OK);
      const std::vector<uint8_t> path = r.path == "-" ? std::vector<uint8_t>{} : PathRecord(r.path);
      if (!path.empty()) {
        EXPECT_EQ(SvcPutTagBytes(&attributes, 4, static_cast<uint32_t>(path.size()), path.data()),
                  SVC_OK);
      }
      uint8_t word[4];
      bytes::PutU32(word, 45);
      EXPECT_EQ(SvcPutTagBytes(&attributes, 45, 4, word), SVC_OK);
      SVC_VARIANT items[6] = {Var(SVC_VT_NUMBER, r.time),   Var(SVC_VT_NUMBER, r.phyStrId),
                              Var(SVC_VT_GUID, 0),          Var(SVC_VT_UINT64, i),
                              Var(SVC_VT_UINT64, r.offset), Var(SVC_VT_POINTER, 0)};
      items[5].value.pointer = attributes;
      const uint32_t status = callback(DCS_ENUM_EVENT_OBJECT, items, context);
      SUP_IGNORE_STATUS(SvcReleaseAttributeBuffer(attributes));
      if (status != SVC_OK) return status;
    }
    DCS_POSITION position{static_cast<uint32_t>(i), 0};
    SVC_VARIANT items[4] = {Var(SVC_VT_POINTER, 0), Var(SVC_VT_POINTER, 0),
                            Var(SVC_VT_NUMBER, r.data.size()), Var(SVC_VT_NUMBER, 0)};
    items[0].value.pointer = &position;
    items[1].value.pointer = *record;
    const uint32_t status = callback(DCS_ENUM_EVENT_HEADER, items, context);
    *record = static_cast<_tagSYSIO*>(items[1].value.pointer);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

inline uint32_t SignalTask(SVC_HANDLE, uint8_t* record) {
  World& w = *g_world;
  std::lock_guard<std::mutex> hold(w.mutex);
  const uint32_t code = bytes::GetU32(record);
  w.signals.push_back({code, bytes::GetU32(record + 212),
                       std::vector<uint8_t>(record, record + DCS_SIG_RECORD_BYTES)});
  bytes::PutU32(record + 224, w.taskFlags);
  if (code == w.endCode) {
    w.ended = true;
    w.changed.notify_all();
  }
  return SVC_OK;
}

inline uint32_t AddPath(SVC_HANDLE, const _tagDTBPATH* path, SVC_GUID* objectId) {
  World& w = *g_world;
  std::lock_guard<std::mutex> hold(w.mutex);
  if (Refused(w, "path")) return w.catalogFailure;
  const auto* bytes = reinterpret_cast<const uint8_t*>(path);
  w.paths.emplace_back(reinterpret_cast<const char*>(bytes + 32));
  *objectId = SVC_GUID{};
  objectId->data[0] = static_cast<uint32_t>(w.paths.size());
  return SVC_OK;
}

inline uint32_t AddInstance(SVC_HANDLE, uint64_t session, const SVC_GUID*,
                            const _tagDTBINSTANCE* record, SVC_GUID* instanceId) {
  World& w = *g_world;
  std::lock_guard<std::mutex> hold(w.mutex);
  if (Refused(w, "instance")) return w.catalogFailure;
  w.instances.push_back({session, *record});
  *instanceId = SVC_GUID{};
  instanceId->data[0] = 0x1000 + static_cast<uint32_t>(w.instances.size());
  instanceId->data[1] = 0x00020003;
  return SVC_OK;
}

inline uint32_t OpenSession(SVC_HANDLE, const SVC_GUID*, uint32_t time, uint64_t* session) {
  World& w = *g_world;
  std::lock_guard<std::mutex> hold(w.mutex);
  if (Refused(w, "open")) return w.catalogFailure;
  w.sessions.push_back("open " + std::to_string(time));
  *session = w.nextSession++;
  return SVC_OK;
}

inline uint32_t CloseSession(SVC_HANDLE, uint64_t session) {
  World& w = *g_world;
  std::lock_guard<std::mutex> hold(w.mutex);
  w.sessions.push_back("close " + std::to_string(session));
  return Refused(w, "close") ? w.catalogFailure : uint32_t{SVC_OK};
}

inline uint32_t CopySetSession(SVC_HANDLE, uint64_t, uint64_t session, const SVC_GUID*) {
  World& w = *g_world;
  std::lock_guard<std::mutex> hold(w.mutex);
  if (Refused(w, "bind")) return w.catalogFailure;
  w.sessions.push_back("bind " + std::to_string(session));
  return SVC_OK;
}

inline uint32_t ConnectTarget(SVC_HANDLE, const SVC_GUID* drive, SVC_HANDLE* target) {
  World& w = *g_world;
  std::lock_guard<std::mutex> hold(w.mutex);
  w.connectedDrive = *drive;
  if (w.connectTarget != SVC_OK) return w.connectTarget;
  ++w.connects;
  *target = 0x4400;
  return SVC_OK;
}

inline uint32_t DisconnectTarget(SVC_HANDLE) {
  World& w = *g_world;
  std::lock_guard<std::mutex> hold(w.mutex);
  ++w.disconnects;
  return SVC_OK;
}

// Records a target call; the one at `targetFailsAt` answers the failure instead.
inline uint32_t Sent(TargetCall call) {
  World& w = *g_world;
  std::lock_guard<std::mutex> hold(w.mutex);
  if (w.target.size() == w.targetFailsAt) return w.targetFailure;
  w.target.push_back(std::move(call));
  return SVC_OK;
}

inline uint32_t BeginSession(SVC_HANDLE, uint32_t flags) {
  return Sent({"begin", 0, 0, flags, {}});
}
inline uint32_t EndSession(SVC_HANDLE) {
  return Sent({"end", 0, 0, 0, {}});
}
inline uint32_t Flush(SVC_HANDLE) {
  return Sent({"flush", 0, 0, 0, {}});
}
inline uint32_t WriteHeader(SVC_HANDLE, uint32_t, uint32_t tag, uint32_t, uint32_t phyStrId,
                            uint32_t, const uint64_t*, SVC_GUID* media, uint64_t* position) {
  World& w = *g_world;
  size_t index = 0;
  {
    std::lock_guard<std::mutex> hold(w.mutex);
    index = w.target.size();
  }
  const uint32_t status = Sent({"header", tag, phyStrId, 0, {}});
  if (status != SVC_OK) return status;
  *media = SVC_GUID{};
  media->data[0] = 0xC0;
  *position = 0x7000 + index;
  return SVC_OK;
}
inline uint32_t WriteBuffer(SVC_HANDLE, _tagSYSIO** buffer, uint32_t*) {
  const auto* packet = reinterpret_cast<const uint8_t*>(*buffer + 1);
  const uint32_t size = bytes::GetU32(packet + 76);
  return Sent({"buffer", bytes::GetU32(packet + 60), bytes::GetU32(packet + 68), 0,
               std::vector<uint8_t>(packet + DCS_LTF_DATA_AT, packet + DCS_LTF_DATA_AT + size)});
}

inline uint32_t SetPosition(_tagDCSDEV*, const DCS_POSITION* position) {
  std::lock_guard<std::mutex> hold(g_world->mutex);
  g_world->positionsSet.push_back(*position);
  return SVC_OK;
}
inline uint32_t GetPosition(_tagDCSDEV*, uint32_t, DCS_POSITION* position) {
  *position = DCS_POSITION{0x1234, 0x5};
  return SVC_OK;
}
inline uint32_t Command(_tagDCSDEV*, uint32_t code, SVC_VARIANT* arguments) {
  std::lock_guard<std::mutex> hold(g_world->mutex);
  if (code == DCS_IOCMD_COPY_MEDIA) g_world->commands.push_back(arguments[0].value.u64);
  return SVC_NOT_HANDLED;
}

inline const DCS_ICR_CALLS kCalls = {
    SignalTask,    AddPath,          AddInstance,  OpenSession, CloseSession, CopySetSession,
    ConnectTarget, DisconnectTarget, BeginSession, EndSession,  Flush,        WriteHeader,
    WriteBuffer,   Enumerate,        SetPosition,  GetPosition, Command};

}  // namespace icr_world
