// The generated name of a media job, built when the job is saved: the job type, the host and
// what the first selection is. An element of a loader names the loader too, and several
// elements are named as all or some of the loader's slots or drives. The name is read from the
// job's stored selection list through a context of its own, so it is what was just saved.
#include <cstring>
#include <vector>

#include "dbsxhive_int.h"
#include "dbsxjobelem_int.h"
#include "dbsxobj_int.h"
#include "dbsxsel_int.h"
#include "dbsxstore_int.h"
#include "dbsxtskdev_int.h"
#include "dtb/texts.h"
#include "sup/format.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

enum : uint32_t {
  kFlatHive = 0xF00,
  kHiveFlags = 0x2F,
  kNameBytes = DTB_PROPERTY_DATA_BYTES,
  kElementLoaderWord = 8,  // an element's loader instance: nonzero inside a loader
  kElementLoaderIdWord = 12,
  kLoaderDrivesWord = 8,
  kLoaderSlotsWord = 9,
  kMsgAllSlots = 0x1E00F1,
  kMsgSomeSlots = 0x1E00F2,
  kMsgAllDrives = 0x1E00F3,
  kMsgSomeDrives = 0x1E00F4,
};

constexpr uint32_t kLoaderClasses[] = {0x250, 0x260};
constexpr uint32_t kSlotClasses[] = {0x253, 0x262, 0x254, 0x263};

// The loader an element belongs to; a loader is its own.
SVC_GUID LoaderOf(const _tagDTBOBJECT& element) {
  if (PrvIsOneOf(element.classId, kLoaderClasses)) return element.objectId;
  SVC_GUID loader{};
  std::memcpy(loader.data, &element.otherInfo[kElementLoaderIdWord], sizeof loader.data);
  return loader;
}

// The last part of the name of `count` selected elements, the first of them `first`.
const char* ElementPart(const _tagDTBOBJECT& first, const _tagDTBOBJECT& loader, uint32_t count) {
  if (PrvIsOneOf(first.classId, kSlotClasses)) {
    if (count == 1) return first.name;
    return SvcGetMessagePtr(count == loader.otherInfo[kLoaderSlotsWord] ? kMsgAllSlots
                                                                        : kMsgSomeSlots);
  }
  return SvcGetMessagePtr(count == loader.otherInfo[kLoaderDrivesWord] ? kMsgAllDrives
                                                                       : kMsgSomeDrives);
}

uint32_t LclBuildActionName(const _tagDTBRQU* request, const SVC_GUID& first, uint32_t count,
                            uint32_t jobClass, uint32_t size, char* text)
    SUP_REQUIRES(PrvDatabaseLock()) {
  _tagDTBOBJECT selected{};
  _tagDTBOBJECT host{};
  uint32_t status = DtbClsGetObject(request, &first, 0, &selected);
  if (status == SVC_OK) status = DtbClsGetHostObject(request, &first, &host);
  if (status != SVC_OK) return status;
  const char* type = EntGetJobType(jobClass);
  if (selected.otherInfo[kElementLoaderWord] == 0) {
    SUP_IGNORE_STATUS(Txtsnprintf(text, size, "%s %s\\%s", type, host.name, selected.name));
    return SVC_OK;
  }
  const SVC_GUID loaderId = LoaderOf(selected);
  _tagDTBOBJECT loader{};
  status = DtbClsGetObject(request, &loaderId, 0, &loader);
  if (status != SVC_OK) return status;
  SUP_IGNORE_STATUS(Txtsnprintf(text, size, "%s %s\\%s\\%s", type, host.name, loader.name,
                                ElementPart(selected, loader, count)));
  return SVC_OK;
}

// The name from the first included object of the stored list; empty when nothing is selected.
uint32_t NameFromSelection(const _tagDTBRQU* request, uint32_t jobClass, uint32_t size, char* text)
    SUP_REQUIRES(PrvDatabaseLock()) {
  uint32_t status = DtbClsLoadSelectionList(request);
  std::vector<DTB_SELECTION_ENTRY> points;
  if (status == SVC_OK) status = PrvGetSelectionPoints(request, &points);
  if (status != SVC_OK) return status;
  const DTB_SELECTION_ENTRY* first = nullptr;
  uint32_t count = 0;
  for (const DTB_SELECTION_ENTRY& point : points) {
    if (point.flags != DTB_SELECT_INCLUDE) continue;
    if (first == nullptr) first = &point;
    ++count;
  }
  if (first == nullptr) return SVC_OK;
  return LclBuildActionName(request, first->objectId, count, jobClass, size, text);
}

uint32_t LclGetExtendedName(const SVC_GUID& job, uint32_t jobClass, uint32_t size, char* text)
    SUP_REQUIRES(PrvDatabaseLock()) {
  text[0] = '\0';
  SVC_HANDLE context = 0;
  SVC_HANDLE view = 0;
  _tagDTBRQU request{};
  uint32_t status = DtbClsAllocateContext(nullptr, &context, &view, &request);
  if (status != SVC_OK) return status;
  request.pointer->connectedObject = job;
  status = DtbClsOpenHive(&request, &job, kFlatHive, kHiveFlags, &request.pointer->hive);
  if (status == SVC_OK) status = NameFromSelection(&request, jobClass, size, text);
  if (request.pointer->hive != 0) {
    SUP_IGNORE_STATUS(DtbClsCloseHive(&request, request.pointer->hive));
    request.pointer->hive = 0;
  }
  SUP_IGNORE_STATUS(DtbClsReleaseContext(context, view, &request));
  return status;
}

}  // namespace

uint32_t PrvSaveElementJobName(DTB_CONTROL_CALL* call) {
  if (call->primary == nullptr) return SVC_BAD_ARGUMENT;
  const _tagDTBRQU* request = call->request;
  uint32_t status = DtbClsSaveSelectionList(request);
  if (status != SVC_OK) return status;
  std::vector<char> name(kNameBytes);
  status = LclGetExtendedName(*call->objectId, call->primary->classId, kNameBytes, name.data());
  if (status != SVC_OK) return status;
  status = DtbClsPutProperty(request, call->objectId, DTB_PROPERTY_EXTENDED_NAME,
                             static_cast<uint32_t>(std::strlen(name.data()) + 1), 0, name.data());
  _tagDTBOBJECT job{};
  if (status == SVC_OK)
    status = DtbClsGetObject(request, call->objectId, DTB_OPTION_LINK_ITSELF, &job);
  if (status != SVC_OK) return status;
  job.flags |= DTB_OBJECT_FLAG_EXTENDED_NAME;
  return DtbClsUpdateObject(request, call->objectId, DTB_UPDATE_NO_RENAME, &job);
}
