// The render frame: one renderer record per report stream, the object and page it renders, and
// the four render steps of the object's class renderer around the stream's page and header;
// RENAME_OBJECT; and the information output of an object.
#include <cstring>
#include <new>

#include "bytes_int.h"
#include "dbcxctx_int.h"
#include "dbcxrender_int.h"
#include "dtb/client.h"
#include "dtb/column.h"
#include "dtb/control.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/render.h"
#include "sup/format.h"
#include "sup/memory.h"
#include "sup/message.h"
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

// ---- Information output ----

namespace {

enum : uint32_t {
  READ_PLAIN = 0,
  OBJECT_FLAG_DESCRIBED = 0x8000,
  DESCRIPTION_PROPERTY = 0x20010101,
  DESCRIPTION_BYTES = 576,
  INFO_LINE_BYTES = 1024,
  LOCK_WORD_OFFSET = 16,  // in the reserved area: the word at byte 48 of the record
  CLASS_LINE = 1,
};

struct InfoWalk {
  SVC_HANDLE view;
  uint32_t options;
  DTB_INFO_CALLBACK callback;
  void* user;
  _tagDTBOBJECT object;
  _tagDTBOBJECT parent;
  _tagDTBCTX context;
};

uint32_t Emit(InfoWalk& w, const _tagDTBRENDER& item) {
  return w.callback(&item, w.user);
}

uint32_t EmitText(InfoWalk& w, uint32_t section, uint32_t kind, uint32_t value, const char* text) {
  _tagDTBRENDER item{};
  item.section = section;
  item.kind = kind;
  item.value = value;
  if (text != nullptr) SUP_IGNORE_STATUS(Txtsnprintf(item.text, sizeof item.text, "%s", text));
  return Emit(w, item);
}

// A context mode above 1 asks for what several objects share; the object is the only one, so
// two copies of its id give that answer without reading past it. Mode 0 names no object and
// is refused there.
uint32_t ReadContext(InfoWalk& w, const SVC_GUID& objectId, uint32_t mode) {
  const SVC_GUID ids[2] = {objectId, objectId};
  const uint32_t count = mode < 2 ? mode : 2;
  return EntGetContextInfoEx(w.view, count, ids, &w.context);
}

uint32_t ReadObjects(InfoWalk& w, const SVC_GUID& objectId, uint32_t mode) {
  uint32_t status = EntGetObject(w.view, &objectId, READ_FOR_RENDER, &w.object);
  if (status == SVC_OK && w.object.classId == OBJ_MEDIA)
    status = EntGetObject(w.view, &objectId, READ_PLAIN, &w.object);
  if (status != SVC_OK) return status;
  if (w.object.classId == CNT_ROOT) {
    w.parent = w.object;
  } else {
    status = EntGetObject(w.view, &w.object.parentObjectId, READ_PLAIN, &w.parent);
    if (status != SVC_OK) return status;
  }
  return ReadContext(w, objectId, mode);
}

uint32_t OutputHeader(InfoWalk& w) {
  uint32_t status = EntGetIconIdInfo(w.object.iconId, nullptr);
  if (status != SVC_OK) return status;
  _tagDTBRENDER item{};
  item.section = DTB_INFO_SECTION_HEADER;
  item.kind = DTB_INFO_HEADER;
  item.value = w.object.iconId;
  SUP_IGNORE_STATUS(Txtsnprintf(item.text, sizeof item.text, "%s", w.parent.name));
  SUP_IGNORE_STATUS(Txtsnprintf(item.objectName, sizeof item.objectName, "%s", w.object.name));
  if (bytes::GetU32(w.object.reserved + LOCK_WORD_OFFSET) != 0) {
    status = EntGetObjectLock(w.view, &w.object.objectId, nullptr, sizeof item.lockUser,
                              item.lockUser, sizeof item.lockNode, item.lockNode);
    if (status != SVC_OK) return status;
  }
  return Emit(w, item);
}

// A description that cannot be read is left out.
uint32_t OutputDescription(InfoWalk& w) {
  if ((w.object.flags & OBJECT_FLAG_DESCRIBED) == 0) return SVC_OK;
  char description[DESCRIPTION_BYTES] = {};
  if (EntGetProperty(w.view, &w.object.objectId, DESCRIPTION_PROPERTY, sizeof description, 0,
                     description) != SVC_OK)
    return SVC_OK;
  description[sizeof description - 1] = '\0';
  const uint32_t status = EmitText(w, DTB_INFO_SECTION_HEADER, DTB_INFO_BLANK, 0, nullptr);
  if (status != SVC_OK) return status;
  return EmitText(w, DTB_INFO_SECTION_HEADER, DTB_INFO_TEXT, 0, description);
}

uint32_t OutputClass(InfoWalk& w) {
  const char* name = SvcGetMessagePtr(w.object.msgIdClassName);
  if (name == nullptr || name[0] == '\0') return SVC_OK;
  return EmitText(w, DTB_INFO_SECTION_LINES, DTB_INFO_TEXT, CLASS_LINE, name);
}

// One information line: "title: value" (the title when the column has one); a column that
// fails or has no value gives none.
uint32_t OutputColumn(InfoWalk& w, uint32_t columnId, uint32_t* refresh) {
  char line[INFO_LINE_BYTES] = {};
  const char* title = nullptr;
  if (EntGetColumnName(columnId, &title) == SVC_OK)
    SUP_IGNORE_STATUS(Txtsnprintf(line, sizeof line, "%s: ", title));
  const uint32_t used = static_cast<uint32_t>(std::strlen(line));
  uint32_t asked = DTB_COLUMN_REFRESH_NONE;
  if (EntGetColumnData(w.view, &w.object, columnId, w.options, sizeof line - used, &asked,
                       line + used) != SVC_OK)
    return SVC_OK;
  if (asked < *refresh) *refresh = asked;
  if (line[used] == '\0') return SVC_OK;
  return EmitText(w, DTB_INFO_SECTION_LINES, DTB_INFO_TEXT, 0, line);
}

// The columns the class flags for the information output, in its order; a separator gives a
// blank line between lines, never first and never two in a row.
uint32_t OutputInfo(InfoWalk& w, uint32_t* refresh) {
  DtbPinnedView pinned(w.view);
  if (pinned.status() != SVC_OK) return pinned.status();
  uint32_t viewType = 0;
  {
    DtbContextLock hold(pinned->record);
    viewType = pinned->filter.viewType;
  }
  DTB_COLUMNS columns{};
  uint32_t status = EntGetClassColumns(w.object.classId, viewType, &columns);
  if (status != SVC_OK) return status;
  *refresh = DTB_INFO_REFRESH_MAX_MS;
  bool first = true;
  bool blank = false;
  for (uint32_t i = 0; i < columns.count && i < DTB_COLUMN_SLOTS; ++i) {
    const uint32_t id = columns.ids[i];
    if (id == 0 || columns.words[i] != 1) continue;
    if (id == DTB_COLUMN_SEPARATOR) {
      if (!first && !blank)
        status = EmitText(w, DTB_INFO_SECTION_LINES, DTB_INFO_BLANK, 0, nullptr);
      blank = true;
    } else {
      status = OutputColumn(w, id, refresh);
      blank = false;
    }
    first = false;
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t OutputCommands(InfoWalk& w) {
  for (uint32_t commandId : w.context.commandIds) {
    const _tagDTBRENDER_COMMAND* command = nullptr;
    if (commandId == 0 || EntGetCommandIdInfo(commandId, &command) != SVC_OK) continue;
    _tagDTBRENDER item{};
    std::memcpy(&item, command, sizeof *command);
    item.section = DTB_INFO_SECTION_COMMANDS;
    item.kind = DTB_INFO_COMMAND;
    const uint32_t status = Emit(w, item);
    if (status != SVC_OK) return status;
  }
  return SVC_OK;
}

uint32_t EnumObjectInfo(InfoWalk& w, const SVC_GUID& objectId, uint32_t mode, uint32_t* refresh) {
  uint32_t status = ReadObjects(w, objectId, mode);
  if (status == SVC_OK) status = OutputHeader(w);
  if (status == SVC_OK) status = OutputDescription(w);
  if (status == SVC_OK) status = OutputClass(w);
  if (status == SVC_OK) status = OutputInfo(w, refresh);
  if (status == SVC_OK) status = OutputCommands(w);
  return status;
}

}  // namespace

uint32_t EntEnumObjectInfoEx(SVC_HANDLE view, uint32_t contextMode, uint32_t options,
                             const SVC_GUID* objectId, DTB_INFO_CALLBACK callback, void* user,
                             uint32_t* refreshInterval) {
  if (objectId == nullptr || callback == nullptr) return SVC_BAD_ARGUMENT;
  InfoWalk walk{};
  walk.view = view;
  walk.options = options;
  walk.callback = callback;
  walk.user = user;
  uint32_t refresh = DTB_INFO_REFRESH_MS;
  const uint32_t status = EnumObjectInfo(walk, *objectId, contextMode, &refresh);
  if (refreshInterval != nullptr) *refreshInterval = refresh;
  return status;
}

uint32_t EntEnumObjectInfo(SVC_HANDLE view, uint32_t options, const SVC_GUID* objectId,
                           DTB_INFO_CALLBACK callback, void* user, uint32_t* refreshInterval) {
  return EntEnumObjectInfoEx(view, DTB_INFO_CONTEXT_MODE, options, objectId, callback, user,
                             refreshInterval);
}
