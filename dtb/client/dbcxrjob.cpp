// The job families' lines on a job's status page, after the task renderer's status section:
// backup, verify and restore passes, copy options with their source and target devices and
// media, test results, media job actions per drive, slot and loader, and the state of each
// member of a job of jobs. Each family's action renderer hands the entries it does not know
// to the generic one.
#include <cstring>
#include <iterator>

#include "bytes_int.h"
#include "dbcxrjob_int.h"
#include "dbcxrtask_int.h"
#include "dtb/class.h"
#include "dtb/client.h"
#include "dtb/object.h"
#include "dtb/texts.h"
#include "sup/errtext.h"
#include "sup/format.h"
#include "sup/memory.h"
#include "sup/status.h"
#include "sup/stream.h"

namespace {

constexpr uint32_t Msg(uint32_t number) {
  return SvcMessageId(MSG_GROUP_SUPPORT, number);
}

constexpr char kMemberTag[] = "Sup: Job of jobs status property";

enum : uint32_t {
  CLASS_BACKUP = 0x340,
  CLASS_VERIFY = 0x342,
  CODE_PASS = 0x40000000,
  CODE_COPY_OPTIONS = 0x08000000,
  CODE_COPY_LAST = 0x08000004,
  CODE_TEST_DEVICE = 0x20000000,
  CODE_TEST_CURRENT = 0x20000001,
  CODE_TEST_LIMITS = 0x20000002,
  CODE_TEST_BLOCK = 0x20000003,
  CODE_TEST_LOADER = 0x20000004,
  CODE_TEST_LOADER_STATS = 0x20000005,
  CODE_JOBS_OPTIONS = 0x10000000,
  CODE_JOBS_MEMBER = 0x10000001,
  CODE_ELEMENT_ACTION = 0,
  CODE_LOADER_ACTION = 1,
  ELEMENT_NAMED_ACTION = 0x40,
  ELEMENT_REMOVED = 0x20,
  LOADER_EXCHANGE = 1,
  LOADER_PLAIN = 0,
  ANCHOR_MACHINE = 0x403,
  JOBS_REFRESH_MS = 5000,
  TEXT_BYTES = 512,
  NUMBER_BYTES = 64,
};

// A line whose label is a text rather than a message.
uint32_t TextLine(_tagDTBRENDERER* r, const char* section, const char* label, const char* value,
                  uint32_t flags) {
  return SvcStreamStringStringEx(r->stream, flags, flags, section, label, value);
}

uint32_t OptionLine(_tagDTBRENDERER* r, const char* section, uint32_t label, const char* text) {
  return PrvTSKLine(r, section, label, text != nullptr ? text : "");
}

// The display name of the object with the id, as the value of a line.
uint32_t NamedLine(_tagDTBRENDERER* r, const char* section, const char* label, const SVC_GUID& id,
                   uint32_t flags, bool* named) {
  *named = false;
  _tagDTBOBJECT object{};
  uint32_t status = PrvTSKReadObject(r, id, &object);
  if (status != SVC_OK) return status;
  if (PrvTSKGetObjectDisplayName(r, object, ANCHOR_MACHINE) != SVC_OK) return SVC_OK;
  *named = true;
  return TextLine(r, section, label, r->name, flags);
}

// The object's plain name as the value of a line.
uint32_t NameLine(_tagDTBRENDERER* r, const char* section, uint32_t label, const SVC_GUID& id) {
  _tagDTBOBJECT object{};
  const uint32_t status = PrvTSKReadObject(r, id, &object);
  if (status != SVC_OK) return status;
  return PrvTSKLine(r, section, label, object.name, DTB_TSK_EMPHASIS);
}

// ---- Backup, verify and restore ----

uint32_t LclBVRRenderAction_BVR(_tagDTBRENDERER* r, const char* section, const uint8_t* entry) {
  char text[TEXT_BYTES] = {};
  SUP_IGNORE_STATUS(EntGetBVRPassTypeString(PrvTSKValue32(entry, 0), sizeof text, text));
  uint32_t status = PrvTSKLine(r, section, Msg(0x0338), text, DTB_TSK_EMPHASIS);
  if (status != SVC_OK || !PrvTSKDetail(r)) return status;
  const uint32_t jobOptions = PrvTSKValue32(entry, 1);
  if (r->object.classId == CLASS_VERIFY)
    return OptionLine(r, section, Msg(0x034F),
                      EntGetJobOptionOfType(jobOptions, DTB_JOB_OPTION_VERIFY_MODE));
  if (r->object.classId != CLASS_BACKUP) return SVC_OK;
  static constexpr uint32_t kOptionLabels[] = {Msg(0x034B), Msg(0x0350), Msg(0x034C), Msg(0x034D),
                                               Msg(0x034E)};
  for (uint32_t type = 0; type < std::size(kOptionLabels) && status == SVC_OK; ++type)
    status = OptionLine(r, section, kOptionLabels[type], EntGetJobOptionOfType(jobOptions, type));
  if (status == SVC_OK)
    status =
        OptionLine(r, section, Msg(0x0347), EntGetDeviceOptionOfType(PrvTSKValue32(entry, 2), 0));
  if (status == SVC_OK)
    status = OptionLine(r, section, Msg(0x033C),
                        EntGetJobOptionOfType(jobOptions, DTB_JOB_OPTION_GROUP_5));
  if (status == SVC_OK)
    status = OptionLine(r, section, Msg(0x033D), EntGetCompressionString(PrvTSKValue32(entry, 3)));
  if (status != SVC_OK) return status;
  return PrvTSKFillInEncryptionModeStrings(r, section, PrvTSKValue32(entry, 4),
                                           PrvTSKValue32(entry, 5));
}

}  // namespace

uint32_t LclBVRRenderActions(_tagDTBRENDERER* r, char* section, const uint8_t* task, uint32_t index,
                             const uint8_t* entry) {
  if (bytes::GetU32(entry) != CODE_PASS) return PrvTSKRenderActions(r, section, task, index, entry);
  if (PrvTSKSetSection(section, PrvTSKText(Msg(0x0302))) != SVC_OK) return SVC_OK;
  return LclBVRRenderAction_BVR(r, section, entry);
}

namespace {

// ---- Copies ----

uint32_t LclCpyRenderAction_COPY(_tagDTBRENDERER* r, const char* section, const uint8_t* entry) {
  const uint32_t jobOptions = PrvTSKValue32(entry, 0);
  uint32_t status = OptionLine(r, section, Msg(0x034D),
                               EntGetJobOptionOfType(jobOptions, DTB_JOB_OPTION_WRITE_MODE));
  if (status == SVC_OK)
    status =
        OptionLine(r, section, Msg(0x0347), EntGetDeviceOptionOfType(PrvTSKValue32(entry, 1), 0));
  if (status != SVC_OK || !PrvTSKDetail(r)) return status;
  status = OptionLine(r, section, Msg(0x033C),
                      EntGetJobOptionOfType(jobOptions, DTB_JOB_OPTION_GROUP_5));
  if (status != SVC_OK) return status;
  if (PrvTSKValue32(entry, 4) != 0)
    return PrvTSKFillInEncryptionModeStrings(r, section, PrvTSKValue32(entry, 2),
                                             PrvTSKValue32(entry, 3));
  return PrvTSKLine(r, section, Msg(0x033A), PrvTSKText(Msg(0x0339)));
}

}  // namespace

uint32_t LclCpyRenderActions(_tagDTBRENDERER* r, char* section, const uint8_t* task, uint32_t index,
                             const uint8_t* entry) {
  const uint32_t code = bytes::GetU32(entry);
  if (code < CODE_COPY_OPTIONS || code > CODE_COPY_LAST)
    return PrvTSKRenderActions(r, section, task, index, entry);
  static constexpr uint32_t kSections[] = {Msg(0x0302), Msg(0x00F7), Msg(0x00F8), Msg(0x00FA),
                                           Msg(0x00F9)};
  const uint32_t slot = code - CODE_COPY_OPTIONS;
  if (PrvTSKSetSection(section, PrvTSKText(kSections[slot])) != SVC_OK) return SVC_OK;
  switch (slot) {
    case 0:
      return LclCpyRenderAction_COPY(r, section, entry);
    case 1:
    case 2:
      return PrvTSKRenderAction_Media(r, section, task, index, entry);
    default:
      return PrvTSKRenderAction_Device(r, section, task, index, entry);
  }
}

namespace {

// ---- Test jobs ----

uint32_t NumberLines(_tagDTBRENDERER* r, const char* section, const uint8_t* entry,
                     const uint32_t* labels, uint32_t count) {
  uint32_t status = SVC_OK;
  for (uint32_t i = 0; i < count && status == SVC_OK; ++i)
    status = PrvTSKNumberLine(r, section, labels[i], PrvTSKValue32(entry, i));
  return status;
}

uint32_t LclRenderTestAction_Device(_tagDTBRENDERER* r, const char* section, const uint8_t* entry) {
  uint32_t status = NameLine(r, section, Msg(0x01C4), PrvTSKValueId(entry, 0));
  if (status != SVC_OK || !PrvTSKDetail(r)) return status;
  const uint32_t code = PrvTSKValue32(entry, 1);
  if (code != 0) {
    char text[TEXT_BYTES] = {};
    SUP_IGNORE_STATUS(
        Txtsnprintf(text, sizeof text, PrvTSKText(Msg(0x01C3)), static_cast<unsigned long>(code)));
    status = PrvTSKLine(r, section, Msg(0x01C2), text);
  }
  if (status == SVC_OK) status = PrvTSKNumberLine(r, section, Msg(0x01C1), PrvTSKValue32(entry, 2));
  if (status == SVC_OK) status = PrvTSKNumberLine(r, section, Msg(0x01C0), PrvTSKValue32(entry, 3));
  return status;
}

uint32_t LclRenderTestAction_DevCurrent(_tagDTBRENDERER* r, const char* section,
                                        const uint8_t* entry) {
  if (!PrvTSKDetail(r)) return SVC_OK;
  static constexpr uint32_t kLabels[] = {Msg(0x01C8), Msg(0x01C7)};
  uint32_t status = NumberLines(r, section, entry, kLabels, 2);
  if (status != SVC_OK) return status;
  const uint64_t value = PrvTSKValue64(entry, 2);
  char text[NUMBER_BYTES] = {};
  SUP_IGNORE_STATUS(Txtsnprintf(text, sizeof text, "%8.8lx%8.8lx",
                                static_cast<unsigned long>(value >> 32),
                                static_cast<unsigned long>(value & 0xFFFFFFFFu)));
  status = PrvTSKLine(r, section, Msg(0x01C6), text);
  if (status != SVC_OK) return status;
  return PrvTSKNumberLine(r, section, Msg(0x01C5), PrvTSKValue32(entry, 3));
}

uint32_t LclRenderTestAction_DevLimits(_tagDTBRENDERER* r, const char* section,
                                       const uint8_t* entry) {
  if (!PrvTSKDetail(r)) return SVC_OK;
  static constexpr uint32_t kLabels[] = {Msg(0x01BC), Msg(0x01BD), Msg(0x01BE), Msg(0x01BF)};
  return NumberLines(r, section, entry, kLabels, 4);
}

uint32_t LclRenderTestAction_DevBlock(_tagDTBRENDERER* r, const char* section) {
  return PrvTSKDetail(r) ? PrvTSKBlank(r, section) : uint32_t{SVC_OK};
}

uint32_t LclRenderTestAction_Loader(_tagDTBRENDERER* r, const char* section, const uint8_t* entry) {
  return NameLine(r, section, Msg(0x01BB), PrvTSKValueId(entry, 0));
}

uint32_t LclRenderTestAction_LoaderStats(_tagDTBRENDERER* r, const char* section,
                                         const uint8_t* entry) {
  uint32_t status = SVC_OK;
  if (PrvTSKDetail(r)) {
    static constexpr uint32_t kLabels[] = {Msg(0x01B7), Msg(0x01B8), Msg(0x01B9)};
    status = NumberLines(r, section, entry, kLabels, 3);
  }
  if (status == SVC_OK) status = PrvTSKNumberLine(r, section, Msg(0x01BA), PrvTSKValue32(entry, 3));
  if (status != SVC_OK) return status;
  return PrvTSKBlank(r, section);
}

uint32_t TestEntry(_tagDTBRENDERER* r, const char* section, const uint8_t* entry) {
  switch (bytes::GetU32(entry)) {
    case CODE_TEST_DEVICE:
      return LclRenderTestAction_Device(r, section, entry);
    case CODE_TEST_CURRENT:
      return LclRenderTestAction_DevCurrent(r, section, entry);
    case CODE_TEST_LIMITS:
      return LclRenderTestAction_DevLimits(r, section, entry);
    case CODE_TEST_BLOCK:
      return LclRenderTestAction_DevBlock(r, section);
    case CODE_TEST_LOADER:
      return LclRenderTestAction_Loader(r, section, entry);
    default:
      return LclRenderTestAction_LoaderStats(r, section, entry);
  }
}

}  // namespace

// A test's lines never end the page: what one entry cannot show leaves the others.
uint32_t LclELTRenderActions(_tagDTBRENDERER* r, char* section, const uint8_t* task, uint32_t index,
                             const uint8_t* entry) {
  const uint32_t code = bytes::GetU32(entry);
  if (code < CODE_TEST_DEVICE || code > CODE_TEST_LOADER_STATS) {
    SUP_IGNORE_STATUS(PrvTSKRenderActions(r, section, task, index, entry));
    return SVC_OK;
  }
  if (PrvTSKSetSection(section, PrvTSKText(Msg(0x02FA))) != SVC_OK) return SVC_OK;
  SUP_IGNORE_STATUS(TestEntry(r, section, entry));
  return SVC_OK;
}

namespace {

// ---- Jobs of jobs ----

uint32_t JobsOptions(_tagDTBRENDERER* r, const uint8_t* entry) {
  if (!PrvTSKDetail(r)) return SVC_OK;
  const char* section = PrvTSKText(Msg(0x0303));
  const uint32_t options = PrvTSKValue32(entry, 0);
  uint32_t status = SvcStreamSectionBegin(r->stream, "", section);
  if (status == SVC_OK)
    status = PrvTSKLine(r, section, Msg(0x0307),
                        PrvTSKText((options & 0x1) != 0 ? Msg(0x0308) : Msg(0x0309)));
  if (status == SVC_OK)
    status = PrvTSKLine(r, section, Msg(0x0304),
                        PrvTSKText((options & 0x2) != 0 ? Msg(0x0305) : Msg(0x0306)));
  const uint32_t ended = SvcStreamSectionEnd(r->stream, nullptr, nullptr);
  return status != SVC_OK ? status : ended;
}

uint32_t LclJOJRenderAction_Job(_tagDTBRENDERER* r, const uint8_t* entry) {
  const SVC_GUID jobId = PrvTSKValueId(entry, 0);
  _tagDTBOBJECT job{};
  uint32_t status = EntGetObject(r->context, &jobId, 0, &job);
  if (status != SVC_OK) return status;
  void* block = nullptr;
  status = SvcAllocateMemory(DTB_TSK_STATUS_BYTES, 0, kMemberTag, &block);
  if (status != SVC_OK) return status;
  auto* task = static_cast<uint8_t*>(block);
  std::memset(task, 0, DTB_TSK_STATUS_BYTES);
  status = EntGetPropertyEx(r->context, &jobId, nullptr, DTB_TSK_PROPERTY_STATUS,
                            DTB_TSK_STATUS_BYTES, PrvTSKDetail(r) ? 1 : 0, nullptr, task);
  if (status == SVC_OK) {
    status = SvcStreamSectionBegin(r->stream, "", job.name);
    if (status == SVC_OK) status = PrvRenderTaskStatus(r, job.name, true, task);
    if (status == SVC_OK && PrvTSKDetail(r))
      status = PrvTSKRenderDtbStatus(r, job.name, task + DTB_TSK_ENTRY);
    const uint32_t ended = SvcStreamSectionEnd(r->stream, nullptr, nullptr);
    if (status == SVC_OK) status = ended;
  }
  SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  return status;
}

}  // namespace

uint32_t LclJOJRenderActions(_tagDTBRENDERER* r, char*, const uint8_t*, uint32_t,
                             const uint8_t* entry) {
  switch (bytes::GetU32(entry)) {
    case CODE_JOBS_OPTIONS:
      return JobsOptions(r, entry);
    case CODE_JOBS_MEMBER:
      return LclJOJRenderAction_Job(r, entry);
    default:
      return SVC_OK;
  }
}

namespace {

// ---- Media jobs ----

uint32_t LclRenderElementAction(_tagDTBRENDERER* r, const char* section, const uint8_t* entry) {
  const SVC_GUID elementId = PrvTSKValueId(entry, 1);
  _tagDTBOBJECT element{};
  uint32_t status = PrvTSKReadObject(r, elementId, &element);
  if (status != SVC_OK) return status;
  const uint32_t flags = PrvTSKValue32(entry, 4);
  char label[TEXT_BYTES] = {};
  if ((flags & ELEMENT_NAMED_ACTION) != 0) {
    const SVC_GUID loader = PrvTSKValueId(entry, 2);
    status = EntGetElementActionString(r->context, &loader, PrvTSKValue32(entry, 0), sizeof label,
                                       label);
    if (status != SVC_OK) return status;
  } else {
    SUP_IGNORE_STATUS(
        Txtsnprintf(label, sizeof label, "%s",
                    PrvTSKText((flags & ELEMENT_REMOVED) != 0 ? Msg(0x03A8) : Msg(0x0364))));
  }
  if (PrvTSKGetObjectDisplayName(r, element, ANCHOR_MACHINE) != SVC_OK) return SVC_OK;
  status = TextLine(r, section, label, r->name, DTB_TSK_EMPHASIS);
  if (status != SVC_OK) return status;
  if (PrvTSKOutputMedia(r, section, 0, elementId) != SVC_OK) return SVC_OK;
  const SVC_GUID second = PrvTSKValueId(entry, 3);
  if (!PrvTSKDetail(r) || EntCheckObjectId(&second) != SVC_OK) return SVC_OK;
  bool named = false;
  return NamedLine(r, section, PrvTSKText(Msg(0x01C9)), second, 0, &named);
}

uint32_t LclRenderLoaderAction(_tagDTBRENDERER* r, const char* section, const uint8_t* entry) {
  const uint32_t kind = PrvTSKValue32(entry, 0);
  const char* label = kind == LOADER_EXCHANGE ? PrvTSKText(Msg(0x01A4))
                      : kind == LOADER_PLAIN  ? PrvTSKText(Msg(0x01A5))
                                              : "";
  bool named = false;
  uint32_t status = NamedLine(r, section, label, PrvTSKValueId(entry, 1), DTB_TSK_EMPHASIS, &named);
  if (status != SVC_OK || !named || kind != LOADER_EXCHANGE) return status;
  status = NamedLine(r, section, PrvTSKText(Msg(0x01A6)), PrvTSKValueId(entry, 2), 0, &named);
  if (status != SVC_OK || !named) return status;
  return NamedLine(r, section, PrvTSKText(Msg(0x01A7)), PrvTSKValueId(entry, 3), 0, &named);
}

}  // namespace

uint32_t LclRenderActions(_tagDTBRENDERER* r, const uint8_t* task) {
  const uint32_t count = PrvTSKActionCount(task);
  if (count == 0) return SVC_OK;
  const char* section = PrvTSKText(Msg(0x030C));
  const uint32_t status = SvcStreamSectionBegin(r->stream, "", section);
  if (status != SVC_OK) return status;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = PrvTSKEntry(task, i);
    const uint32_t code = bytes::GetU32(entry);
    if (code == CODE_ELEMENT_ACTION) {
      SUP_IGNORE_STATUS(LclRenderElementAction(r, section, entry));
    } else if (code == CODE_LOADER_ACTION) {
      SUP_IGNORE_STATUS(LclRenderLoaderAction(r, section, entry));
    }
  }
  return SvcStreamSectionEnd(r->stream, nullptr, nullptr);
}

namespace {

// The family's lines on the status page's body, after its base class's.
uint32_t RenderFamily(uint32_t classId, void* request, uint32_t mask,
                      DTB_TSK_ACTION_RENDERER renderer) {
  auto* r = static_cast<_tagDTBRENDERER*>(request);
  if (r == nullptr) return SVC_BAD_ARGUMENT;
  const uint32_t status = PrvTSKRenderBase(classId, r);
  if (status != SVC_OK || !PrvTSKIsStatusBody(r)) return status;
  const uint8_t* task = PrvTSKStatusBuffer(r);
  if (task == nullptr) return SVC_BAD_ARGUMENT;
  if (renderer == nullptr) return LclRenderActions(r, task);
  return PrvTSKProcessActions(r, task, mask, renderer);
}

}  // namespace

uint32_t PrvRender_OBJ_PUR_BVR_JOB(void* request) {
  return RenderFamily(OBJ_PUR_BVR_JOB, request, DTB_TSK_BITS_BVR, LclBVRRenderActions);
}

uint32_t PrvRender_CNT_JOB_COPY(void* request) {
  return RenderFamily(CNT_JOB_COPY, request, DTB_TSK_BITS_COPY, LclCpyRenderActions);
}

uint32_t PrvRender_OBJ_PUR_ELEMTST_JOB(void* request) {
  return RenderFamily(OBJ_PUR_ELEMTST_JOB, request, DTB_TSK_BITS_TEST, LclELTRenderActions);
}

uint32_t PrvRender_OBJ_JOB_OF_JOBS(void* request) {
  const uint32_t status =
      RenderFamily(OBJ_JOB_OF_JOBS, request, DTB_TSK_BITS_JOBS, LclJOJRenderActions);
  auto* r = static_cast<_tagDTBRENDERER*>(request);
  if (status == SVC_OK && r != nullptr && PrvTSKIsStatusBody(r))
    r->refreshInterval = JOBS_REFRESH_MS;
  return status;
}

uint32_t PrvRender_OBJ_PUR_ELEMENT_JOB(void* request) {
  return RenderFamily(OBJ_PUR_ELEMENT_JOB, request, 0, nullptr);
}
