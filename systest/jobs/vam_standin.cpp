// The shadow-copy stand-in of the end-to-end tests, the module library libkrlinzvam.so (test
// only, never installed): an agent of the shadow-copy manager class 0x717 that serves the
// pieces service 0x35060606 with the scripted pieces of vam_script.h for objects opened with
// the pieces flag 0x40000, acts on the entries given back (a skipped file's remaining pieces
// are dropped, a data-hash given back unskipped releases its data to the data phase), and
// checks a restored bundle at its close. Every step is traced ("Vam stand-in: ...") for the
// test, which reads the node's log.
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "ods/classdrv.h"
#include "sup/bytes.h"
#include "sup/handle.h"
#include "sup/instance.h"
#include "sup/iobuf.h"
#include "sup/module.h"
#include "sup/service.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "vam_script.h"

namespace {

using vam_script::Bytes;

enum : uint32_t {
  kServiceId = 0x35060606,
  kServiceSlots = 3,
  kPiecesFlag = 0x40000,
  kNoMorePieces = 5118,
  kGiveBackSignature = 0xFAEFBACA,
  kEntryBytes = 56,
  kHeader = SVC_PACKET_HEADER_BYTES,
  kGetFixed = kHeader + 12,
  kSendFixed = kHeader + 8,
  kPhaseData = 1,
  // Bundle records.
  kBundleBegin = 0x47454242,
  kBundleEnd = 0x444E4542,
  kFileHeaderV1 = 0x41454446,
  kFileDataRecord = 0x41414446,
  kBundleMarker = 0xFEFFEF01,
  kBundleHeaderBytes = 20,
  kFileDataFixed = 24,
  kV1PathCount = 60,
  kV1PathList = 64,
  kWin32HeaderBytes = 20,
};

// A data-data behind a data-hash waits for the hash to come back unskipped, and then goes out
// in the data phase only.
struct Pending {
  Bytes record;
  bool held = false;
  bool dataPhase = false;
};

struct Object {
  std::string name;
  bool pieces = false;
  bool scripted = false;
  std::deque<Pending> pending;
  uint32_t decision = 0;  // the sequence of the piece out that waits for a decision; 0 none
  uint32_t given = 0;
  uint32_t returned = 0;
  std::string restored;  // stream 1 of a restore
};

struct State {
  std::mutex mutex;
  std::map<SVC_HANDLE, Object> objects;
};

// Made at the module's load, freed at its unload.
State* g_state = nullptr;

std::string NameOf(_tagODSOBJECT* object) {
  const _tagDTBCOMP* last = nullptr;
  if (object->path.count == 0 ||
      EntGetPathComponentPtr(&object->path, object->path.count - 1, &last) != SVC_OK) {
    return "";
  }
  return last->name;
}

_tagODSOBJECT* ObjectOf(SVC_VARIANT* arguments) {
  return static_cast<_tagODSOBJECT*>(arguments[0].value.pointer);
}

// The attribute block of the object as the data stream completed it at the open, its path
// among them; nothing when the handle names no object.
Bytes AttributesOf(SVC_HANDLE handle) {
  Bytes block;
  void* record = nullptr;
  if (SvcGetPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, handle, &record) != SVC_OK) return block;
  auto* object = static_cast<_tagODSOBJECT*>(record);
  uint8_t chunk[4096];
  for (uint32_t offset = 0;;) {
    uint32_t copied = 0;
    if (SvcRawReadFromAttributeBuffer(object->attributes, offset, sizeof chunk, chunk, &copied) !=
            SVC_OK ||
        copied == 0) {
      break;
    }
    block.insert(block.end(), chunk, chunk + copied);
    offset += copied;
  }
  SUP_IGNORE_STATUS(SvcPutPointerEx(nullptr, 0, HANDLE_TYPE_ODSOBJECT, handle, &record));
  return block;
}

// The object's attributes as its first stream, then each file's pieces; made at the first
// request, once the data stream has put the path into the attributes.
void Script(Object& object, const Bytes& attributes) {
  object.scripted = true;
  uint32_t sequence = 1;
  std::vector<Bytes> all =
      vam_script::StreamPieces({0, 0, vam_script::kObjectData, 0},
                               std::string(attributes.begin(), attributes.end()), false, &sequence);
  for (const vam_script::File& file : vam_script::Files(object.name)) {
    std::vector<Bytes> pieces = vam_script::FilePieces(file, &sequence);
    all.insert(all.end(), pieces.begin(), pieces.end());
  }
  bool afterHash = false;
  for (Bytes& record : all) {
    const uint32_t type = bytes::GetU32(record.data() + vam_script::kOffType);
    const bool hashed = afterHash && type == vam_script::kDataData;
    object.pending.push_back({record, hashed, hashed});
    afterHash = type == vam_script::kDataHash;
  }
}

uint32_t Open(_tagODSOBJECT* object) {
  Object made;
  made.name = NameOf(object);
  made.pieces = object->readFlag != 0 && (object->objectFlags & kPiecesFlag) != 0;
  std::lock_guard<std::mutex> hold(g_state->mutex);
  g_state->objects[object->handle] = std::move(made);
  return SVC_OK;
}

// ---- The restored bundle ----

std::u16string FirstPath(const uint8_t* header, uint32_t size) {
  std::u16string path;
  for (uint32_t at = kV1PathList; at + 1 < size; at += 2) {
    const char16_t unit = static_cast<char16_t>(bytes::GetU16(header + at));
    if (unit == u'*' || unit == 0) return path;
    path.push_back(unit);
  }
  return u"";
}

// The records in order without a gap: BBEG, per file its header and data records ending with
// an empty one, BEND; each file's path and data as the script has them.
std::string CheckBundle(const Object& object, std::string* files, uint32_t* records) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(object.restored.data());
  const size_t size = object.restored.size();
  const std::vector<vam_script::File> script = vam_script::Files(object.name);
  const vam_script::File* file = nullptr;
  std::string data;
  bool ended = false;
  size_t at = 0;
  for (uint32_t sequence = 0; at < size; ++sequence) {
    if (ended) return "a record after the bundle end";
    if (size - at < kBundleHeaderBytes) return "a torn record at " + std::to_string(at);
    const uint8_t* record = bytes + at;
    const uint32_t type = bytes::GetU32(record);
    const uint32_t length = bytes::GetU32(record + 16);
    if (length < kBundleHeaderBytes || length > size - at) return "a bad record size";
    if (bytes::GetU32(record + 12) != sequence)
      return "sequence " + std::to_string(sequence) + " missing";
    if (type != kFileHeaderV1 && bytes::GetU32(record + 4) != kBundleMarker) return "no marker";
    if ((sequence == 0) != (type == kBundleBegin)) return "no bundle begin first";
    if (type == kBundleEnd) {
      if (file != nullptr) return "the bundle ends inside a file";
      ended = true;
    } else if (type == kFileHeaderV1) {
      if (file != nullptr) return "a file header inside a file";
      if (length <= kV1PathList || bytes::GetU32(record + kV1PathCount) != 1) return "a bad header";
      const std::u16string path = FirstPath(record, length);
      for (const vam_script::File& known : script) {
        if (known.path == path) file = &known;
      }
      if (file == nullptr) return "a header of an unknown file";
      data.clear();
    } else if (type == kFileDataRecord) {
      if (file == nullptr || length < kFileDataFixed) return "file data outside a file";
      const uint32_t count = bytes::GetU32(record + kBundleHeaderBytes);
      if (count != length - kFileDataFixed) return "a file data size mismatch";
      if (count != 0) {
        data.append(reinterpret_cast<const char*>(record + kFileDataFixed), count);
      } else {
        // A Win32 data stream: its 20-byte stream header, then the file's bytes.
        if (data.size() < kWin32HeaderBytes) return "no stream header";
        const auto* stream = reinterpret_cast<const uint8_t*>(data.data());
        if (bytes::GetU32(stream) != vam_script::kWin32DataStream ||
            bytes::GetU64(stream + 8) != file->content.size() || bytes::GetU32(stream + 16) != 0 ||
            data.compare(kWin32HeaderBytes, std::string::npos, file->content) != 0) {
          return "the data of file " + std::to_string(file->id) + " differs";
        }
        *files += (files->empty() ? "" : ",") + std::to_string(file->id);
        file = nullptr;
      }
    } else if (type != kBundleBegin) {
      return "an unknown record type";
    }
    at += length;
    *records = sequence + 1;
  }
  return ended ? "" : "no bundle end";
}

uint32_t Close(_tagODSOBJECT* object) {
  Object closed;
  {
    std::lock_guard<std::mutex> hold(g_state->mutex);
    auto found = g_state->objects.find(object->handle);
    if (found == g_state->objects.end()) return SVC_OK;
    closed = std::move(found->second);
    g_state->objects.erase(found);
  }
  if (closed.pieces) {
    Msg(TRACE_DEVELOPER, "Vam stand-in: closed %s, %u pieces given, %u given back",
        closed.name.c_str(), closed.given, closed.returned);
  } else if (object->writeFlag != 0) {
    std::string files;
    uint32_t records = 0;
    const std::string fault = CheckBundle(closed, &files, &records);
    if (fault.empty()) {
      Msg(TRACE_DEVELOPER, "Vam stand-in: accepted %s, %u records, files %s", closed.name.c_str(),
          records, files.c_str());
    } else {
      Msg(TRACE_DEVELOPER, "Vam stand-in: refused %s: %s", closed.name.c_str(), fault.c_str());
    }
  }
  return SVC_OK;
}

uint32_t Write(_tagODSOBJECT* object, _tagSYSIO* buffer) {
  const uint32_t size = PrvGetHeader(buffer).uncSize;
  std::lock_guard<std::mutex> hold(g_state->mutex);
  auto found = g_state->objects.find(object->handle);
  if (found == g_state->objects.end()) return SVC_BAD_ARGUMENT;
  found->second.restored.append(reinterpret_cast<const char*>(PrvBufferData(buffer)), size);
  return SVC_OK;
}

// ---- The pieces service ----

void DropFile(Object& object, uint32_t file) {
  for (auto at = object.pending.begin(); at != object.pending.end();) {
    if (bytes::GetU32(at->record.data() + vam_script::kOffFile) == file) {
      at = object.pending.erase(at);
    } else {
      ++at;
    }
  }
}

// A data-hash given back: its data follows in the data phase, or not at all when skipped.
void DecideData(Object& object, uint32_t file, bool skip) {
  for (auto at = object.pending.begin(); at != object.pending.end(); ++at) {
    if (!at->held || bytes::GetU32(at->record.data() + vam_script::kOffFile) != file) continue;
    if (skip) {
      object.pending.erase(at);
    } else {
      at->held = false;
    }
    return;
  }
}

uint32_t TakeBack(Object& object, const uint8_t* entries, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = entries + i * kEntryBytes;
    if (bytes::GetU32(entry) != kGiveBackSignature ||
        bytes::GetU32(entry + vam_script::kOffLength) != kEntryBytes) {
      Msg(TRACE_DEVELOPER, "Vam stand-in: %s refused a given-back entry", object.name.c_str());
      return SVC_BAD_ARGUMENT;
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = entries + i * kEntryBytes;
    const uint32_t type = bytes::GetU32(entry + vam_script::kOffType);
    const uint32_t file = bytes::GetU32(entry + vam_script::kOffFile);
    const uint32_t skip = bytes::GetU32(entry + vam_script::kOffSkip);
    const uint32_t sequence = bytes::GetU32(entry + vam_script::kOffSequence);
    Msg(TRACE_DEVELOPER, "Vam stand-in: %s given back file %u sequence %u type %u skip %u",
        object.name.c_str(), file, sequence, type, skip);
    if (sequence == object.decision) object.decision = 0;
    if (type == vam_script::kDataHash) {
      DecideData(object, file, skip != 0);
    } else if (skip != 0) {
      DropFile(object, file);
    }
  }
  object.returned += count;
  return SVC_OK;
}

// The next batch: up to and including the next piece that waits for a decision; none while
// such a piece is out, and requested data only in the data phase.
Bytes NextBatch(Object& object, uint32_t phase) {
  Bytes batch;
  while (object.decision == 0 && !object.pending.empty()) {
    const Pending& next = object.pending.front();
    const uint32_t type = bytes::GetU32(next.record.data() + vam_script::kOffType);
    if (next.held || (next.dataPhase && phase != kPhaseData)) break;
    Msg(TRACE_DEVELOPER, "Vam stand-in: %s gave %s", object.name.c_str(),
        vam_script::PieceLine(next.record.data()).c_str());
    batch.insert(batch.end(), next.record.begin(), next.record.end());
    const bool decision =
        type == vam_script::kDataHash ||
        (type == vam_script::kDataEnd &&
         bytes::GetU32(next.record.data() + vam_script::kOffDataType) == vam_script::kFileData);
    if (decision) object.decision = bytes::GetU32(next.record.data() + vam_script::kOffSequence);
    object.pending.pop_front();
    ++object.given;
  }
  return batch;
}

// The object named by the request, opened for pieces; 36 for any other.
Object* PiecesObject(uint64_t handle) {
  auto found = g_state->objects.find(handle);
  if (found == g_state->objects.end() || !found->second.pieces) return nullptr;
  return &found->second;
}

uint32_t Reply(SVC_HANDLE connection, uint8_t* packet, const Bytes& body) {
  if (body.empty()) return SvcSetCommandLength(packet, kHeader);
  uint8_t* reply = nullptr;
  const uint32_t total = kHeader + static_cast<uint32_t>(body.size());
  const uint32_t status = SvcResizeConnectionBuffer(connection, total, &reply);
  if (status != SVC_OK) return status;
  std::memcpy(reply + kHeader, body.data(), body.size());
  return SvcSetCommandLength(reply, total);
}

uint32_t GetPieces(_tagSYSINS*, SVC_HANDLE connection, uint32_t length, uint8_t* packet) {
  if (length < kGetFixed || (length - kGetFixed) % kEntryBytes != 0) {
    SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
    return SVC_BAD_ARGUMENT;
  }
  const uint32_t phase = bytes::GetU32(packet + kHeader);
  const uint64_t handle = bytes::GetU64(packet + kHeader + 4);
  const Bytes attributes = AttributesOf(handle);
  Bytes batch;
  uint32_t status = SVC_OK;
  {
    std::lock_guard<std::mutex> hold(g_state->mutex);
    Object* object = PiecesObject(handle);
    if (object == nullptr) {
      status = SVC_BAD_ARGUMENT;
    } else {
      if (!object->scripted) Script(*object, attributes);
      status = TakeBack(*object, packet + kGetFixed, (length - kGetFixed) / kEntryBytes);
      if (status == SVC_OK) batch = NextBatch(*object, phase);
      if (status == SVC_OK && batch.empty() && object->pending.empty() && object->decision == 0)
        status = kNoMorePieces;
    }
  }
  const uint32_t replied = Reply(connection, packet, status == SVC_OK ? batch : Bytes{});
  return status != SVC_OK ? status : replied;
}

uint32_t SendPieces(_tagSYSINS*, SVC_HANDLE, uint32_t length, uint8_t* packet) {
  SUP_IGNORE_STATUS(SvcSetCommandLength(packet, kHeader));
  if (length < kSendFixed || (length - kSendFixed) % kEntryBytes != 0) return SVC_BAD_ARGUMENT;
  std::lock_guard<std::mutex> hold(g_state->mutex);
  Object* object = PiecesObject(bytes::GetU64(packet + kHeader));
  if (object == nullptr) return SVC_BAD_ARGUMENT;
  return TakeBack(*object, packet + kSendFixed, (length - kSendFixed) / kEntryBytes);
}

const SVC_REQUEST_HANDLER kTable[kServiceSlots] = {nullptr, GetPieces, SendPieces};

// ---- The module ----

uint32_t Start(_tagSYSINS* instance) {
  SVC_HANDLE handle = 0;
  uint32_t status = SvcGetInstanceHandle(instance, &handle);
  if (status == SVC_OK) status = OdsClsRegisterClass(&handle, vam_script::kVamClass);
  if (status == SVC_OK) status = SvcRegisterService(instance, "Vam stand-in", kServiceId, 0);
  if (status != SVC_OK) return status;
  return SvcUpdateLoadState(instance, INSTANCE_RUNNING);
}

uint32_t Stop(_tagSYSINS* instance) {
  SUP_IGNORE_STATUS(SvcDeregisterService(instance));
  SVC_HANDLE handle = 0;
  if (SvcGetInstanceHandle(instance, &handle) == SVC_OK)
    SUP_IGNORE_STATUS(OdsClsDeregisterClass(&handle, vam_script::kVamClass));
  return SvcUpdateLoadState(instance, INSTANCE_STOPPED);
}

uint32_t Serve(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_AUTODETECT:
    case IOCMD_PRE_REGISTER:
      return SVC_OK;
    case IOCMD_START:
      return Start(instance);
    case IOCMD_STOP:
      return Stop(instance);
    case SVC_IOCMD_SERVICE_REQUEST:
      return SvcDispatchService(instance, kServiceSlots, kTable, arguments);
    case IOCMD_ODS_OBJECT_OPEN:
      return Open(ObjectOf(arguments));
    case IOCMD_ODS_OBJECT_CLOSE:
      return Close(ObjectOf(arguments));
    case IOCMD_ODS_SERVICE_READ:
      // Pieces objects give no buffers: their data goes through the pieces service.
      return SVC_OK;
    case IOCMD_ODS_OBJECT_WRITE:
      return Write(ObjectOf(arguments), static_cast<_tagSYSIO*>(arguments[1].value.pointer));
    default:
      return OdsClsClassIoCommand(instance, command, arguments);
  }
}

// No exception leaves the module's entry.
uint32_t Entry(_tagSYSINS* instance, uint32_t command, SVC_VARIANT* arguments) {
  try {
    return Serve(instance, command, arguments);
  } catch (const std::bad_alloc&) {
    return SVC_NO_MEMORY;
  } catch (...) {
    Msg(TRACE_CRITICAL, "Vam stand-in: command 0x%x failed", command);
    return SVC_BAD_ARGUMENT;
  }
}

_tagSYSMOD g_module = {0,
                       ODS_AGENT_INSTANCE_TYPE,
                       0,
                       vam_script::kModuleName,
                       MODULE_FLAG_REENTRANT,
                       "Shadow-copy stand-in",
                       "",
                       "",
                       Entry,
                       nullptr,
                       nullptr,
                       0,
                       nullptr,
                       nullptr};

}  // namespace

SUP_EXPORT uint32_t _ModuleLoad(void) {
  if (g_state == nullptr) g_state = new State;
  return SvcRegisterModule(&g_module);
}

SUP_EXPORT uint32_t _ModuleUnload(void) {
  const uint32_t status = SvcDeregisterModule(&g_module);
  delete g_state;
  g_state = nullptr;
  return status;
}
