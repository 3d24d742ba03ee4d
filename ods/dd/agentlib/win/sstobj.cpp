// The system-state agents' one object (sstobj.h): its listing, open, close and the hand-off of
// its backup and restore, and the check of a restore's places.
#include "sstobj.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "bndfmt.h"
#include "dtb/records.h"
#include "frame.h"
#include "ods/classdrv.h"
#include "sup/instance.h"
#include "sup/lockguard.h"
#include "sup/message.h"
#include "sup/osdwin.h"
#include "sup/status.h"
#include "sup/trace.h"
#include "utlwide.h"
#include "utlwin.h"
#include "w32sim/file.h"

namespace {

constexpr uint32_t kOpenBackup = 1;
constexpr uint32_t kOpenVerify = 2;
constexpr uint32_t kExclusive = 0;

static_assert(offsetof(DTBOBJECT, flags) == 76 && offsetof(DTBOBJECT, attributes) == 84 &&
              offsetof(DTBOBJECT, nameSpace) == 276);

// The objects open now, each with its bundle context. Lock order: taken alone; a backup or
// restore runs outside it on its own context, which only its object's commands reach.
struct Objects {
  std::mutex lock;
  std::map<_tagODSOBJECT*, BND_CTX*> open;
};

Objects& TheObjects() {
  static Objects objects;
  return objects;
}

BND_CTX* Find(_tagODSOBJECT* object) {
  Objects& objects = TheObjects();
  const std::lock_guard<std::mutex> hold(objects.lock);
  const auto found = objects.open.find(object);
  return found == objects.open.end() ? nullptr : found->second;
}

uint32_t Scan(const SST_AGENT* agent, uint32_t command, SVC_VARIANT* arguments) {
  if (arguments == nullptr || arguments[0].type != SVC_VT_NUMBER) return SVC_BAD_ARGUMENT;
  if (command != IOCMD_ODS_SCAN_BEGIN || arguments[0].value.u32 != SST_CLASS_CONTAINER) {
    return SVC_NO_MORE;
  }
  if (arguments[1].type != SVC_VT_POINTER || arguments[1].value.pointer == nullptr) {
    return SVC_BAD_ARGUMENT;
  }
  if (agent->present != nullptr && !agent->present()) return SVC_NO_MORE;
  DTBOBJECT* object = &static_cast<ODS_SCAN_HEAD*>(arguments[1].value.pointer)->current;
  std::memset(object, 0, sizeof *object);
  object->classId = agent->classId;
  if (agent->word76 != 0) object->flags = agent->word76;
  object->attributes = SST_WORDS;
  object->nameSpace = SST_NAME_SPACE;
  const char* name = SvcGetMessagePtr(agent->nameMessage);
  std::snprintf(object->name, sizeof object->name, "%s", name != nullptr ? name : "");
  const uint64_t size = agent->size != nullptr ? agent->size() : 0;
  object->dataSizeLow = static_cast<uint32_t>(size);
  object->dataSizeHigh = static_cast<uint32_t>(size >> 32);
  return SVC_OK;
}

uint32_t Open(const SST_AGENT* agent, _tagODSOBJECT* object) {
  if (object->openMode == kOpenBackup || object->openMode == kOpenVerify) {
    object->value20 = 0;
    object->value45 = SST_ATTRIBUTE_45;
    object->value44 = agent->value44;
  }
  auto* ctx = new BND_CTX;
  BndInitContext(ctx, object, BndDataStreamCalls());
  const uint32_t status = BndOpenObject(ctx, agent->classId, kExclusive);
  if (status != SVC_OK) {
    BndCloseContext(ctx);
    delete ctx;
    return status;
  }
  Objects& objects = TheObjects();
  const std::lock_guard<std::mutex> hold(objects.lock);
  BND_CTX*& slot = objects.open[object];
  if (slot != nullptr) {
    // Opened again without a close: what the earlier open held goes.
    BndCloseContext(slot);
    delete slot;
  }
  slot = ctx;
  return SVC_OK;
}

uint32_t Close(const SST_AGENT* agent, _tagODSOBJECT* object) {
  BND_CTX* ctx = nullptr;
  {
    Objects& objects = TheObjects();
    const std::lock_guard<std::mutex> hold(objects.lock);
    const auto found = objects.open.find(object);
    if (found == objects.open.end()) return SVC_OK;
    ctx = found->second;
    objects.open.erase(found);
  }
  const uint32_t status = BndCloseObject(ctx, agent->classId, kExclusive);
  delete ctx;
  return status;
}

bool Folds(char a, char b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return lower(a) == lower(b);
}

bool SameEntry(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!Folds(a[i], b[i])) return false;
  }
  return true;
}

// The entries of a path; false for one that names no place plainly.
bool Entries(const std::string& path, std::vector<std::string>* entries) {
  entries->clear();
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string::npos) end = path.size();
    entries->push_back(path.substr(start, end - start));
    start = end + 1;
  }
  // A place given with a trailing separator.
  if (entries->size() > 1 && entries->back().empty()) entries->pop_back();
  if (entries->empty()) return false;
  const std::string& drive = entries->front();
  if (drive.size() != 2 || drive[1] != ':' || !std::isalpha(static_cast<unsigned char>(drive[0]))) {
    return false;
  }
  for (size_t i = 1; i < entries->size(); ++i) {
    const std::string& entry = (*entries)[i];
    if (entry.empty() || entry == "." || entry == ".." || entry.find(':') != std::string::npos) {
      return false;
    }
  }
  return true;
}

bool StartsWith(const std::vector<std::string>& path, const std::vector<std::string>& head) {
  if (path.size() < head.size()) return false;
  for (size_t i = 0; i < head.size(); ++i) {
    if (!SameEntry(path[i], head[i])) return false;
  }
  return true;
}

}  // namespace

bool SstMatchName(const std::string& name, const std::string& pattern) {
  size_t n = 0, p = 0, star = std::string::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || Folds(pattern[p], name[n]))) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

uint32_t SstCheckPlace(const char* recorded, const std::vector<SST_PLACE>& places,
                       std::string* live) {
  std::vector<std::string> path;
  if (recorded == nullptr || !Entries(recorded, &path)) return SST_STATUS_BAD_RECORD;
  std::vector<std::string> place;
  for (const SST_PLACE& one : places) {
    if (!Entries(one.path, &place)) continue;
    bool taken = false;
    switch (one.kind) {
      case SST_PLACE::kFile:
        taken = path.size() == place.size() && StartsWith(path, place);
        break;
      case SST_PLACE::kTree:
        taken = StartsWith(path, place);
        break;
      case SST_PLACE::kPattern:
        taken = path.size() == place.size() + 1 && StartsWith(path, place) &&
                SstMatchName(path.back(), one.pattern);
        break;
    }
    if (!taken) continue;
    if (live != nullptr) {
      // The live place's own spelling, so that no entry of another letter case is made beside it.
      *live = place[0];
      for (size_t i = 1; i < path.size(); ++i)
        *live += "\\" + (i < place.size() ? place[i] : path[i]);
      if (path.size() == 1) *live += "\\";
    }
    return SVC_OK;
  }
  return SST_STATUS_BAD_RECORD;
}

uint32_t SstCheckRecorded(void* user, const char* recorded, uint32_t size, char* target) {
  auto* check = static_cast<SST_PLACE_CHECK*>(user);
  std::string live;
  uint32_t status = SstCheckPlace(recorded, check->places, &live);
  if (status == SVC_OK && (target == nullptr || live.size() >= size))
    status = SST_STATUS_BAD_RECORD;
  for (const std::string& suffix : check->workingSuffixes) {
    if (status == SVC_OK && live.size() >= suffix.size() &&
        SameEntry(live.substr(live.size() - suffix.size()), suffix)) {
      status = SST_STATUS_BAD_RECORD;
    }
  }
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "%s: Restore refused for the place '%s'", check->prefix, recorded);
    return status;
  }
  std::memcpy(target, live.c_str(), live.size() + 1);
  check->last = live;
  return SVC_OK;
}

void SstStage(SST_STAGED_SET* set, const std::string& target) {
  if (UtlPathExists((target + set->stageSuffix).c_str()) != 0) set->targets.push_back(target);
}

namespace {

// One target of a staged set: where it stood and whether its live file went aside.
struct Placed {
  std::string target;
  bool aside;
  DWORD attributes;
};

// Takes the live file's place back from what the set put there.
void PutBackOne(const SST_STAGED_SET& set, const Placed& placed) {
  const std::u16string target = utl::Wide(placed.target);
  const std::u16string aside = utl::Wide(placed.target + set.asideSuffix);
  SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
  const bool back =
      placed.aside ? MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE
                   : DeleteFileW(target.c_str()) != FALSE;
  if (!back) {
    Msg(TRACE_CRITICAL, "%s: Failed to put back the former file (%lu) '%s'", set.prefix,
        static_cast<unsigned long>(GetLastError()), placed.target.c_str());
    return;
  }
  if (placed.aside) SetFileAttributesW(target.c_str(), placed.attributes);
}

// The live file aside (a read-only one loses that bit while it is moved) and the staged file
// onto its name; on failure the live file stays or comes back.
uint32_t PutOne(const SST_STAGED_SET& set, const std::string& target, Placed* placed) {
  const std::u16string live = utl::Wide(target);
  const std::u16string staged = utl::Wide(target + set.stageSuffix);
  const std::u16string aside = utl::Wide(target + set.asideSuffix);
  placed->target = target;
  placed->attributes = GetFileAttributesW(live.c_str());
  placed->aside = placed->attributes != INVALID_FILE_ATTRIBUTES;
  if (placed->aside && (placed->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    // A file recorded where a folder lives would put the folder's whole tree aside.
    Msg(TRACE_CRITICAL, "%s: A file is recorded where a folder lives '%s'", set.prefix,
        target.c_str());
    return SST_STATUS_BAD_RECORD;
  }
  uint32_t status = SVC_OK;
  if (placed->aside) {
    // A former file left by an earlier restore goes; only while the live file is there.
    if (GetFileAttributesW(aside.c_str()) != INVALID_FILE_ATTRIBUTES) {
      status = UtlDeleteFile((target + set.asideSuffix).c_str(), 1);
    }
    if (status == SVC_OK) {
      SetFileAttributesW(live.c_str(), placed->attributes & ~FILE_ATTRIBUTE_READONLY);
      if (!MoveFileExW(live.c_str(), aside.c_str(), 0)) {
        status = UtlMapOsError(GetLastError(), 0);
        SetFileAttributesW(live.c_str(), placed->attributes);
      }
    }
  }
  if (status == SVC_OK && !MoveFileExW(staged.c_str(), live.c_str(), 0)) {
    status = UtlMapOsError(GetLastError(), 0);
    if (placed->aside) PutBackOne(set, *placed);
  }
  if (status != SVC_OK) {
    Msg(TRACE_CRITICAL, "%s: Failed to put file in place (%lu) '%s'", set.prefix,
        static_cast<unsigned long>(status), target.c_str());
  }
  return status;
}

}  // namespace

uint32_t SstPutStagedSet(SST_STAGED_SET* set, uint32_t status) {
  std::vector<Placed> done;
  for (const std::string& target : set->targets) {
    if (status != SVC_OK) break;
    Placed placed;
    status = PutOne(*set, target, &placed);
    if (status == SVC_OK) done.push_back(placed);
  }
  if (status != SVC_OK) {
    for (auto it = done.rbegin(); it != done.rend(); ++it) PutBackOne(*set, *it);
    for (const std::string& target : set->targets) {
      const std::string staged = target + set->stageSuffix;
      if (UtlPathExists(staged.c_str()) != 0) SUP_IGNORE_STATUS(UtlDeleteFile(staged.c_str(), 1));
    }
    for (const std::string& side : set->sides) SUP_IGNORE_STATUS(UtlDeleteFile(side.c_str(), 1));
    return status;
  }
  for (const Placed& placed : done) {
    if (!placed.aside) continue;
    const std::string aside = placed.target + set->asideSuffix;
    if (UtlDeleteFile(aside.c_str(), 1) != SVC_OK) {
      Msg(TRACE_CRITICAL, "%s: Failed to delete the former file '%s'", set->prefix, aside.c_str());
    }
  }
  return SVC_OK;
}

uint32_t SstRestoreStagedBundle(BND_CTX* ctx, SST_PLACE_CHECK* check, uint16_t type,
                                const char* stageSuffix, const char* asideSuffix,
                                uint32_t* processed, uint32_t* sections) {
  *processed = 0;
  *sections = 0;
  const std::string stageTemplate =
      std::string("$BUNDLEMGR_ORIG_PATH$$BUNDLEMGR_ORIG_FILE$") + stageSuffix;
  check->workingSuffixes = {stageSuffix, asideSuffix};
  ctx->checkRecorded = SstCheckRecorded;
  ctx->checkUser = check;
  SST_STAGED_SET set{check->prefix, stageSuffix, asideSuffix, {}, {}};
  uint64_t offset = 0;
  uint32_t status = BndReadBegin(ctx, sections, &offset);
  for (uint32_t section = 0; status == SVC_OK && section < *sections; ++section) {
    uint16_t found = 0;
    uint32_t count = 0;
    status = BndReadSection(ctx, 0, &found, &count, nullptr, nullptr, &offset);
    if (status == SVC_OK && (found != type || count == bnd::kCountUnknown)) {
      status = SST_STATUS_BAD_RECORD;
    }
    for (uint32_t file = 0; status == SVC_OK && file < count; ++file) {
      check->last.clear();
      status = BndRestoreFile(ctx, nullptr, stageTemplate.c_str(), BND_RESTORE_OVERWRITE, &offset);
      if (status != SVC_OK) break;
      ++*processed;
      if (!check->last.empty()) SstStage(&set, check->last);
    }
    if (status == SVC_OK) status = SstReadSectionEnd(ctx, type, &offset);
  }
  ctx->checkRecorded = nullptr;
  ctx->checkUser = nullptr;
  return SstPutStagedSet(&set, SstRestoreResult(status));
}

std::string SstLiveSpelling(const std::string& path) {
  if (path.size() < 3 || path[1] != ':' || path[2] != '\\') return path;
  std::string live = path.substr(0, 2);
  bool present = true;
  for (size_t start = 3; start <= path.size();) {
    size_t end = path.find('\\', start);
    if (end == std::string::npos) end = path.size();
    std::string entry = path.substr(start, end - start);
    if (present && !entry.empty()) {
      WIN32_FIND_DATAW found{};
      const HANDLE find = FindFirstFileW(utl::Wide(live + "\\" + entry).c_str(), &found);
      present = find != INVALID_HANDLE_VALUE;
      if (present) {
        entry = utl::Narrow(found.cFileName);
        FindClose(find);
      }
    }
    live += "\\" + entry;
    start = end + 1;
  }
  return live;
}

uint32_t SstRestoreResult(uint32_t status) {
  return status == BND_STATUS_END_OF_OBJECT ? uint32_t{SST_STATUS_BAD_RECORD} : status;
}

uint32_t SstReadSectionEnd(BND_CTX* ctx, uint16_t type, uint64_t* offset) {
  uint8_t record[bnd::kSectionBytes];
  uint32_t status = BndGetData(ctx, sizeof record, record, offset);
  if (status != SVC_OK) return status;
  bnd::SectionRecord closing;
  status = bnd::DecodeSection(record, sizeof record, &closing);
  if (status != SVC_OK) return status;
  if ((closing.header.flags & bnd::kFlagEnd) == 0 || closing.header.type != type) {
    return SST_STATUS_BAD_RECORD;
  }
  return SVC_OK;
}

void SstReleaseObjects() {
  Objects& objects = TheObjects();
  const std::lock_guard<std::mutex> hold(objects.lock);
  for (auto& [object, ctx] : objects.open) {
    BndCloseContext(ctx);
    delete ctx;
  }
  objects.open.clear();
}

uint32_t SstServe(const SST_AGENT* agent, _tagSYSINS* instance, uint32_t command,
                  SVC_VARIANT* arguments) {
  switch (command) {
    case IOCMD_CONFIGURATION:
      return agent->answersConfiguration ? uint32_t{SVC_OK}
                                         : AgtDefer(instance, command, arguments);
    case IOCMD_ODS_BEGIN_RESTORE:
      return agent->answersBeginRestore ? uint32_t{SVC_OK} : AgtDefer(instance, command, arguments);
    case IOCMD_ODS_SCAN_BEGIN:
    case IOCMD_ODS_SCAN_NEXT:
    case IOCMD_ODS_SCAN_END:
      return Scan(agent, command, arguments);
    case IOCMD_ODS_OBJECT_READ:
    case IOCMD_ODS_OBJECT_WRITE:
      return SST_STATUS_NOT_HANDLED;
    case IOCMD_ODS_OBJECT_OPEN:
    case IOCMD_ODS_OBJECT_CLOSE:
    case IOCMD_ODS_SERVICE_READ:
    case IOCMD_ODS_SERVICE_WRITE: {
      if (arguments == nullptr || arguments[0].type != SVC_VT_POINTER ||
          arguments[0].value.pointer == nullptr) {
        return SVC_BAD_ARGUMENT;
      }
      auto* object = static_cast<_tagODSOBJECT*>(arguments[0].value.pointer);
      if (command == IOCMD_ODS_OBJECT_OPEN) return Open(agent, object);
      if (command == IOCMD_ODS_OBJECT_CLOSE) return Close(agent, object);
      BND_CTX* ctx = Find(object);
      if (ctx == nullptr) return SVC_BAD_ARGUMENT;
      return command == IOCMD_ODS_SERVICE_READ ? agent->backup(object, ctx)
                                               : agent->restore(object, ctx);
    }
    default:
      return AgtDefer(instance, command, arguments);
  }
}

namespace {

uint32_t SizeRoutine(uint64_t* bytes, uint32_t* objects, SVC_HANDLE user, uint32_t* state) {
  auto* cache = reinterpret_cast<SST_SIZE_CACHE*>(static_cast<uintptr_t>(user));
  *bytes = SstMeasureSize(cache, state);
  *objects = 1;
  return SVC_OK;
}

}  // namespace

void SstStartSizeCache(SST_SIZE_CACHE* cache, const char* lockName, uint32_t traceClass,
                       const char* failureText) {
  const uint32_t status = SvcAllocateResourceLockEx(lockName, &cache->lockHandle, &cache->lock);
  if (status != SVC_OK) {
    Msg(traceClass, failureText, static_cast<unsigned long>(status));
    cache->lockHandle = 0;
    cache->lock = nullptr;
  }
  if (cache->lock != nullptr) {
    SvcLockGuard hold(cache->lockHandle, cache->lock);
    cache->bytes = 0;
    cache->scans = 0;
    cache->tickets = 0;
    cache->keptTicket = 0;
  }
  cache->threadState = BND_SIZE_IDLE;
  if (BndInitSizeLock(&cache->thread) != SVC_OK) return;
  if (BndStartSizeThread(SizeRoutine, static_cast<SVC_HANDLE>(reinterpret_cast<uintptr_t>(cache)),
                         &cache->thread, &cache->threadState) != SVC_OK) {
    BndFreeSizeLock(&cache->thread);
    cache->thread.sync = nullptr;
  }
}

uint32_t SstWaitSizeThread(SST_SIZE_CACHE* cache) {
  if (cache->thread.sync == nullptr) return SVC_OK;
  return BndWaitSizeThread(&cache->thread, &cache->threadState);
}

void SstStopSizeCache(SST_SIZE_CACHE* cache) {
  if (cache->thread.sync != nullptr) {
    SUP_IGNORE_STATUS(SstWaitSizeThread(cache));
    BndFreeSizeLock(&cache->thread);
    cache->thread.sync = nullptr;
  }
  if (cache->lockHandle != 0)
    SUP_IGNORE_STATUS(SvcReleaseResourceLockEx(cache->lockHandle, &cache->lock));
  cache->lockHandle = 0;
  cache->lock = nullptr;
}

namespace {

// 0 without the lock: nothing is kept then.
uint64_t TakeTicket(SST_SIZE_CACHE* cache) {
  if (cache->lock == nullptr) return 0;
  SvcLockGuard hold(cache->lockHandle, cache->lock);
  return hold.held() ? ++cache->tickets : 0;
}

void Keep(SST_SIZE_CACHE* cache, uint64_t ticket, uint64_t bytes) {
  if (ticket == 0) return;
  SvcLockGuard hold(cache->lockHandle, cache->lock);
  if (!hold.held() || ticket < cache->keptTicket) return;
  cache->bytes = bytes;
  cache->keptTicket = ticket;
}

}  // namespace

void SstStoreSize(SST_SIZE_CACHE* cache, uint64_t bytes) {
  Keep(cache, TakeTicket(cache), bytes);
}

uint64_t SstMeasureSize(SST_SIZE_CACHE* cache, const uint32_t* stop) {
  const uint64_t ticket = TakeTicket(cache);
  uint64_t bytes = 0;
  if (cache->measure == nullptr || cache->measure(&bytes, stop) != SVC_OK) bytes = 0;
  Keep(cache, ticket, bytes);
  return bytes;
}

uint64_t SstScanSize(SST_SIZE_CACHE* cache, uint32_t every) {
  if (cache->lock == nullptr) return SstMeasureSize(cache, nullptr);
  {
    SvcLockGuard hold(cache->lockHandle, cache->lock);
    if (!hold.held()) return 0;
    const bool fresh = cache->scans++ % every == 0;
    if (!fresh) return cache->bytes;
  }
  return SstMeasureSize(cache, nullptr);
}
