// The root class's renderer, the base of every class renderer: it titles every page, shows the
// messages page, and shows an object's job logs through the hive page, whose state lives in
// the renderer record's class private area between the steps.
#include <cstring>
#include <new>

#include "dbcxjlog_int.h"
#include "dbcxrender_int.h"
#include "dtb/joblog.h"
#include "dtb/render.h"
#include "sup/format.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/stream.h"
#include "sup/trace.h"
#include "sup/variant.h"

namespace {

enum : uint32_t {
  PAGE_SUMMARY = 0x41010000,
  PAGE_STATUS = 0x41010001,
  PAGE_MESSAGES = 0x41010002,
  PAGE_LAST_LOG = 0x4101F0FB,  // one past the last log id, titled and shown as a log all the same
  PAGE_HIVE = 0x4101FF05,
  PAGE_HIVE_RENEWED = 0x4101FF07,  // set up afresh before every body
  MSG_SECTION_MESSAGES = 0x2800E6,
  RENDER_FEW_MESSAGES = 0x20,
  FEW_MESSAGES = 1000,
  ALL_MESSAGES = 0xFFFFFFFF,
  LINE_WITHOUT_LABEL = 0x20000000,
};

// Page titles; a title formatted with the object's name where `named`.
struct PageTitle {
  uint32_t first;
  uint32_t last;
  uint32_t text;
  bool named;
};
constexpr PageTitle kTitles[] = {
    {PAGE_SUMMARY, PAGE_SUMMARY, 0x2800CF, true},
    {PAGE_STATUS, PAGE_STATUS, 0x2800CE, true},
    {PAGE_MESSAGES, PAGE_MESSAGES, 0x2800D1, false},
    {DTB_LOG_ID_FIRST, PAGE_LAST_LOG, 0x2800D3, true},
    {PAGE_HIVE, PAGE_HIVE, 0x2800D0, true},
    {PAGE_HIVE_RENEWED, PAGE_HIVE_RENEWED, 0x2800D2, false},
};

bool IsHivePage(uint32_t page) {
  return (page >= DTB_LOG_ID_FIRST && page <= PAGE_LAST_LOG) || page == PAGE_HIVE ||
         page == PAGE_HIVE_RENEWED;
}

void SetTitle(_tagDTBRENDERER* r) {
  for (const PageTitle& t : kTitles) {
    if (r->pageId < t.first || r->pageId > t.last) continue;
    const char* text = SvcGetMessagePtr(t.text);
    if (t.named) {
      SUP_IGNORE_STATUS(Txtsnprintf(r->title, sizeof r->title, text, r->object.name));
    } else {
      SUP_IGNORE_STATUS(Txtsnprintf(r->title, sizeof r->title, "%s", text));
    }
    return;
  }
  SUP_IGNORE_STATUS(Txtsnprintf(r->title, sizeof r->title, "%s", r->object.name));
}

// The hive page's render context sits in the class private area as a pointer value.
DTB_RENDER_CONTEXT* HivePage(const _tagDTBRENDERER* r) {
  SVC_VARIANT slot{};
  std::memcpy(&slot, r->classPrivate, sizeof slot);
  if (slot.type != SVC_VT_POINTER) return nullptr;
  return static_cast<DTB_RENDER_CONTEXT*>(slot.value.pointer);
}

void KeepHivePage(_tagDTBRENDERER* r, DTB_RENDER_CONTEXT* page) {
  SVC_VARIANT slot{};
  if (page != nullptr) {
    slot.type = SVC_VT_POINTER;
    slot.value.pointer = page;
  }
  std::memcpy(r->classPrivate, &slot, sizeof slot);
}

uint32_t InitHivePage(_tagDTBRENDERER* r) {
  auto* page = new (std::nothrow) DTB_RENDER_CONTEXT{};
  if (page == nullptr) return SVC_NO_MEMORY;
  page->view = r->context;
  page->stream = r->stream;
  page->objectId = r->objectId;
  page->pageId = r->pageId;
  page->options = r->renderOptions;
  const uint32_t status = PrvRenderInit_Hive(page);
  if (status != SVC_OK) {
    delete page;
    return status;
  }
  KeepHivePage(r, page);
  return SVC_OK;
}

uint32_t DeinitHivePage(_tagDTBRENDERER* r) {
  DTB_RENDER_CONTEXT* page = HivePage(r);
  if (page == nullptr) return SVC_OK;
  const uint32_t status = PrvRenderDeinit_Hive(page);
  delete page;
  KeepHivePage(r, nullptr);
  return status;
}

uint32_t RenderHivePage(_tagDTBRENDERER* r) {
  if (r->pageId == PAGE_HIVE_RENEWED) {
    SUP_IGNORE_STATUS(DeinitHivePage(r));
    const uint32_t status = InitHivePage(r);
    if (status != SVC_OK) return status;
  }
  DTB_RENDER_CONTEXT* page = HivePage(r);
  if (page == nullptr) return SVC_BAD_ARGUMENT;
  page->options = r->renderOptions;
  return PrvRenderPage_Hive(page);
}

// One line of the support library's log: its header as the label; a line without one is
// written with an empty label, marked as such.
uint32_t RenderMessageLine(const char* header, const char* text, void* user) {
  auto* r = static_cast<_tagDTBRENDERER*>(user);
  const char* section = SvcGetMessagePtr(MSG_SECTION_MESSAGES);
  if (header == nullptr || header[0] == '\0')
    return SvcStreamStringStringEx(r->stream, LINE_WITHOUT_LABEL, LINE_WITHOUT_LABEL, section, "",
                                   text);
  return SvcStreamStringString(r->stream, section, header, text);
}

uint32_t RenderMessages(_tagDTBRENDERER* r) {
  if ((r->renderOptions & DTB_RENDER_NO_BODY) != 0) return SVC_OK;
  uint32_t status = SvcStreamSectionBegin(r->stream, "", SvcGetMessagePtr(MSG_SECTION_MESSAGES));
  if (status != SVC_OK) return status;
  const uint32_t lines =
      (r->renderOptions & RENDER_FEW_MESSAGES) != 0 ? uint32_t{FEW_MESSAGES} : ALL_MESSAGES;
  status = SvcEnumLogEx(RenderMessageLine, r, lines);
  const uint32_t ended = SvcStreamSectionEnd(r->stream, nullptr, nullptr);
  return status != SVC_OK ? status : ended;
}

}  // namespace

uint32_t PrvRender_OBJ_PUR_ROOT(void* request) {
  auto* r = static_cast<_tagDTBRENDERER*>(request);
  if (r == nullptr) return SVC_BAD_ARGUMENT;
  switch (r->step) {
    case DTB_RENDER_STEP_BEGIN_PAGE:
      SetTitle(r);
      return SVC_OK;
    case DTB_RENDER_STEP_INIT:
      return IsHivePage(r->pageId) ? InitHivePage(r) : uint32_t{SVC_OK};
    case DTB_RENDER_STEP_RELEASE:
      return IsHivePage(r->pageId) ? DeinitHivePage(r) : uint32_t{SVC_OK};
    case DTB_RENDER_STEP_BODY:
      if (r->pageId == PAGE_MESSAGES) return RenderMessages(r);
      return IsHivePage(r->pageId) ? RenderHivePage(r) : uint32_t{SVC_OK};
    default:
      return SVC_BAD_ARGUMENT;
  }
}
