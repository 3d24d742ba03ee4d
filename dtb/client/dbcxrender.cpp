// The render frame: one renderer record per report stream, the object and page it renders, and
// the four render steps of the object's class renderer around the stream's page and header;
// and RENAME_OBJECT.
#include <cstring>
#include <new>

#include "bytes_int.h"
#include "dbcxctx_int.h"
#include "dbcxrender_int.h"
#include "dtb/client.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/render.h"
#include "sup/memory.h"
#include "sup/status.h"

namespace {

constexpr char kRendererTag[] = "Dtb: Renderer";

enum : uint32_t {
  READ_FOR_RENDER = 4096,
  RENAME_VIEW = 0,
  RENAME_OBJECT = 8,
  RENAME_OPTIONS = 24,
  RENAME_NAME = 28,
  NAME_LIMIT = DTB_OBJECT_NAME_BYTES - 1,
};

uint32_t RendererOf(SVC_HANDLE stream, _tagDTBRENDERER** renderer) {
  void* info = nullptr;
  const uint32_t status = SvcGetStreamRenderInfo(stream, &info);
  if (status != SVC_OK) return status;
  if (info == nullptr) return SVC_BAD_ARGUMENT;
  *renderer = static_cast<_tagDTBRENDERER*>(info);
  return SVC_OK;
}

uint32_t RunStep(_tagDTBRENDERER* r, uint32_t step) {
  r->step = step;
  if (r->descriptor == nullptr || r->descriptor->Render == nullptr) return SVC_NOT_HANDLED;
  return r->descriptor->Render(r);
}

uint32_t DeinitObject(_tagDTBRENDERER* r) {
  uint32_t status = SVC_OK;
  if (r->initialised != 0) status = RunStep(r, DTB_RENDER_STEP_RELEASE);
  std::memset(r->classPrivate, 0, sizeof r->classPrivate);
  r->initialised = 0;
  return status;
}

// Loads the object and page into the record before every page; a new object, page or page
// options first release the current one.
uint32_t InitObject(_tagDTBRENDERER* r, const SVC_GUID& objectId, uint32_t pageId,
                    const void* pageOptions) {
  const bool replace =
      !DtbSameObjectId(r->objectId, objectId) || r->pageId != pageId ||
      (pageOptions != nullptr && std::memcmp(pageOptions, r->pageOptions, sizeof r->pageOptions));
  if (replace) {
    // The old page's release is its renderer's business; a failure there does not keep the
    // next page from being shown.
    SUP_IGNORE_STATUS(DeinitObject(r));
    r->objectId = objectId;
    r->pageId = pageId;
    if (pageOptions != nullptr) std::memcpy(r->pageOptions, pageOptions, sizeof r->pageOptions);
  }
  uint32_t status = EntGetObject(r->context, &r->objectId, READ_FOR_RENDER, &r->object);
  if (status != SVC_OK) return status;
  status = EntGetClass(r->object.classId, &r->descriptor);
  if (status != SVC_OK) return status;
  if (r->object.classId == CNT_ROOT) {
    r->parent = r->object;
  } else {
    status = EntGetObject(r->context, &r->object.parentObjectId, 0, &r->parent);
    if (status != SVC_OK) return status;
  }
  if (r->initialised != 0) return SVC_OK;
  status = RunStep(r, DTB_RENDER_STEP_INIT);
  if (status == SVC_OK) r->initialised = 1;
  return status;
}

uint32_t PageBegin(_tagDTBRENDERER* r, const SVC_GUID& objectId, uint32_t pageId,
                   const void* pageOptions) {
  uint32_t status = InitObject(r, objectId, pageId, pageOptions);
  if (status == SVC_OK) status = RunStep(r, DTB_RENDER_STEP_BEGIN_PAGE);
  if (status != SVC_OK) return status;
  r->title[sizeof r->title - 1] = '\0';
  status = SvcSetStreamTitle(r->stream, r->title);
  if (status == SVC_OK && (r->renderOptions & DTB_RENDER_NO_PAGE) == 0) {
    status = SvcBeginStreamPage(r->stream);
  }
  if (status == SVC_OK && (r->renderOptions & DTB_RENDER_NO_HEADER) == 0) {
    status = SvcStreamHeaderBegin(r->stream);
  }
  return status;
}

uint32_t PageEnd(_tagDTBRENDERER* r) {
  if ((r->renderOptions & DTB_RENDER_NO_HEADER) == 0) {
    const uint32_t status = SvcStreamHeaderEnd(r->stream);
    if (status != SVC_OK) return status;
  }
  if ((r->renderOptions & DTB_RENDER_NO_PAGE) != 0) return SVC_OK;
  return SvcEndStreamPage(r->stream);
}

}  // namespace

uint32_t PrvAllocateRender(SVC_HANDLE view, SVC_HANDLE stream, uint32_t options) {
  void* block = nullptr;
  uint32_t status = SvcAllocateMemory(sizeof(_tagDTBRENDERER), 0, kRendererTag, &block);
  if (status != SVC_OK) return status;
  auto* r = new (block) _tagDTBRENDERER{};
  r->context = view;
  r->spare[1] = 0xFFFFFFFF;
  r->spare[2] = 1;
  r->refreshInterval = DTB_RENDER_REFRESH_MS;
  r->renderOptions = options;
  r->stream = stream;
  SUP_IGNORE_STATUS(EntInvalidateObjectId(&r->objectId));
  status = SvcSetStreamRenderInfo(stream, r);
  if (status != SVC_OK) SUP_IGNORE_STATUS(SvcReleaseMemory(block));
  return status;
}

uint32_t PrvReleaseRender(SVC_HANDLE stream) {
  _tagDTBRENDERER* r = nullptr;
  uint32_t status = RendererOf(stream, &r);
  if (status != SVC_OK) return status;
  status = DeinitObject(r);
  SUP_IGNORE_STATUS(SvcSetStreamRenderInfo(stream, nullptr));
  SUP_IGNORE_STATUS(SvcReleaseMemory(r));
  return status;
}

uint32_t EntGetRenderOptions(SVC_HANDLE stream, uint32_t* options) {
  if (options == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBRENDERER* r = nullptr;
  const uint32_t status = RendererOf(stream, &r);
  if (status == SVC_OK) *options = r->renderOptions;
  return status;
}

uint32_t EntSetRenderOptions(SVC_HANDLE stream, uint32_t options) {
  _tagDTBRENDERER* r = nullptr;
  const uint32_t status = RendererOf(stream, &r);
  if (status == SVC_OK) r->renderOptions = options;
  return status;
}

uint32_t EntRenderProperty(SVC_HANDLE stream, const SVC_GUID* objectId, uint32_t pageId,
                           const void* pageOptions, uint32_t pageNumber,
                           uint32_t* refreshInterval) {
  if (objectId == nullptr) return SVC_BAD_ARGUMENT;
  _tagDTBRENDERER* r = nullptr;
  uint32_t status = RendererOf(stream, &r);
  if (status != SVC_OK) return status;
  status = SvcSetStreamPageNumber(stream, pageNumber);
  if (status == SVC_OK) status = PageBegin(r, *objectId, pageId, pageOptions);
  if (status != SVC_OK) return status;
  if ((r->renderOptions & DTB_RENDER_NO_BODY) == 0) {
    // The body's own failures show in the page; the page is closed all the same.
    SUP_IGNORE_STATUS(RunStep(r, DTB_RENDER_STEP_BODY));
  }
  status = PageEnd(r);
  if (refreshInterval != nullptr) *refreshInterval = r->refreshInterval;
  return status == STREAM_MORE_PAGES ? SVC_OK : status;
}

uint32_t EntRenameObject(SVC_HANDLE view, const SVC_GUID* objectId, uint32_t options,
                         const char* name) {
  if (objectId == nullptr || name == nullptr) return SVC_BAD_ARGUMENT;
  const size_t length = std::strlen(name);
  if (length > NAME_LIMIT) return SVC_BAD_ARGUMENT;
  uint8_t body[uint32_t{RENAME_NAME} + DTB_OBJECT_NAME_BYTES] = {};
  std::memcpy(body + RENAME_NAME, name, length);
  const uint32_t bytes = RENAME_NAME + static_cast<uint32_t>(length) + 1;
  return PrvRunViewChange(view, [&](SVC_HANDLE connection, uint64_t serverView) {
    bytes::PutU64(body + RENAME_VIEW, serverView);
    DtbPutObjectId(body + RENAME_OBJECT, *objectId);
    bytes::PutU32(body + RENAME_OPTIONS, options);
    return PrvDtbRequest(connection, DTB_REQUEST_RENAME_OBJECT, body, bytes, {nullptr, 0, false});
  });
}
