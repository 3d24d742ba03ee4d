// The job log page: a log hive walked in 8192-byte reads, mapped into its sections, and
// written to the render context's report stream with a table of contents.
#include <algorithm>
#include <new>

#include "bytes_int.h"
#include "dbcxctx_int.h"
#include "dbcxhive_int.h"
#include "dbcxjlog_int.h"
#include "dtb/hive.h"
#include "dtb/joblog.h"
#include "dtb/records.h"
#include "sup/format.h"
#include "sup/message.h"
#include "sup/status.h"
#include "sup/stream.h"

namespace {

enum : uint32_t {
  READ_BYTES = 8192,
  LARGEST_RECORD = 8192,
  SECTIONS = 256,
  ALL_SECTIONS = 0xFFFFFFFF,
  WHOLE_HIVE = 0xFFFFFFFF,
  TEXT_BYTES = 512,
  MSG_CONTENTS_LINE = 0x2800E0,
  MSG_SECTION_ANCHOR = 0x2800E1,
  MSG_NO_ERROR = 0x2800E2,
  MSG_CONTENTS = 0x2800E7,
  DATE_FORM = 1,
};

// The order sections are shown in, each under its title; other sections are never shown.
struct SectionTitle {
  uint32_t section;
  uint32_t title;
};
constexpr SectionTitle kSections[] = {
    {3, 0x2800ED},  {16, 0x2800EA}, {2, 0x2800E9},  {4, 0x2800F4},  {1, 0x2800E8}, {5, 0x2800E8},
    {6, 0x2800F5},  {7, 0x2800F6},  {8, 0x2800FB},  {15, 0x2800EE}, {9, 0x2800FC}, {10, 0x2800FD},
    {11, 0x2800FE}, {14, 0x2800EF}, {12, 0x2800FF}, {13, 0x280100},
};

struct PageState;
using RecordHandler = uint32_t (*)(PageState* state, uint32_t offset, const uint8_t* record,
                                   uint32_t length);

struct Section {
  bool present;
  uint32_t first;
  uint32_t end;
};

struct PageState {
  RecordHandler handler;
  DTB_RENDER_CONTEXT* render;
  uint32_t filter;
  SVC_GUID objectId;  // the page object's target, whose hive is shown
  const char* title;  // of the section being written
  uint64_t hive;
  bool mapped;
  uint32_t sectionsPresent;
  Section sections[SECTIONS];
  uint32_t offset;
  uint8_t buffer[READ_BYTES];
};

uint32_t SectionOf(const uint8_t* record) {
  return bytes::GetU32(record + 4) >> 24;
}

// Every whole record of the stretch that passes the filter goes to the handler. A record that
// does not fit in the bytes held is read again at the start of the next read; a length below
// the header or above the largest record is damage and ends the walk with what was shown.
uint32_t Walk(PageState* state, uint32_t start, uint32_t length) {
  uint32_t end = 0;
  if (length == WHOLE_HIVE) {
    const uint32_t status =
        EntGetObjectHiveSize(state->render->view, &state->objectId, state->hive, &end);
    if (status != SVC_OK) return status;
    start = 0;
  } else {
    end = start + length;
  }
  state->offset = start;
  while (state->offset < end) {
    uint32_t count = std::min<uint32_t>(READ_BYTES, end - state->offset);
    const uint32_t status = EntReadObjectHiveEx(state->render->view, &state->objectId, state->hive,
                                                state->offset, &count, state->buffer);
    if (status != SVC_OK) return status;
    if (count == 0) return SVC_OK;
    uint32_t at = 0;
    while (count - at >= DTB_LOG_HEADER_BYTES) {
      const uint32_t size = bytes::GetU32(state->buffer + at);
      if (size < DTB_LOG_HEADER_BYTES || size > LARGEST_RECORD) return SVC_OK;
      if (size > count - at) break;
      const uint8_t* record = state->buffer + at;
      if (state->filter == ALL_SECTIONS || SectionOf(record) == state->filter) {
        const uint32_t answer = state->handler(state, state->offset + at, record, size);
        if (answer != SVC_OK) return answer;
      }
      at += size;
    }
    if (at == 0) return SVC_OK;  // a torn record at the end of the hive
    state->offset += at;
  }
  return SVC_OK;
}

uint32_t MapRecord(PageState* state, uint32_t offset, const uint8_t* record, uint32_t length) {
  Section& section = state->sections[SectionOf(record)];
  if (!section.present) {
    section.present = true;
    section.first = offset;
    ++state->sectionsPresent;
  }
  section.end = offset + length;
  return SVC_OK;
}

const char* Message(uint32_t id) {
  const char* text = SvcGetMessagePtr(id);
  return text != nullptr ? text : "";
}

uint32_t OutputRecord(PageState* state, uint32_t, const uint8_t* bytes, uint32_t length) {
  DTBLOG record{};
  if (DtbClsGet_DTBLOG(bytes, length, &record) != SVC_OK) return SVC_OK;
  const SVC_HANDLE s = state->render->stream;
  const char* group = state->title;
  const char* first = record.first;
  const char* second = record.second;
  const uint32_t value = record.value;
  const auto number = static_cast<int32_t>(value);
  switch (record.typeAndSection & ~uint32_t{DTB_LOG_SECTION_MASK}) {
    case DTB_LOG_DATE_STRING:
      return SvcStreamDateString(s, group, first, DATE_FORM, value);
    case DTB_LOG_STRING_DATE:
      return SvcStreamStringDate(s, group, first, DATE_FORM, value);
    case DTB_LOG_NUMBER_STRING:
      return SvcStreamNumberString(s, group, first, number);
    case DTB_LOG_STRING_NUMBER:
      return SvcStreamStringNumber(s, group, first, number);
    case DTB_LOG_ELAPSED_STRING:
      return SvcStreamElapsedString(s, group, first, value);
    case DTB_LOG_STRING_ELAPSED:
      return SvcStreamStringElapsed(s, group, first, value);
    case DTB_LOG_STRING_STRING:
      return SvcStreamStringString(s, group, first, second);
    case DTB_LOG_STRING_ERROR:
      if (value == 0) return SvcStreamStringString(s, group, first, Message(MSG_NO_ERROR));
      return SvcStreamStringError(s, group, first, value);
    case DTB_LOG_ERROR_STRING:
      if (value == 0) return SvcStreamStringString(s, group, Message(MSG_NO_ERROR), first);
      return SvcStreamErrorString(s, group, value, first);
    case DTB_LOG_SUBSECTION_HEADING:
      return SvcStreamSubsectionHeading(s, group, first);
    case DTB_LOG_BLANK:
      return SvcStreamBlank(s, group);
    case DTB_LOG_STRING_ERROR_STRING:
      return SvcStreamStringStringEx(s, 0, STREAM_FLAGS_ERROR, group, first, second);
    case DTB_LOG_ERROR_STRING_STRING:
      return SvcStreamStringStringEx(s, STREAM_FLAGS_ERROR, 0, group, first, second);
    default:
      return SVC_OK;
  }
}

void Anchor(uint32_t section, char* anchor) {
  SUP_IGNORE_STATUS(
      Txtsnprintf(anchor, TEXT_BYTES, Message(MSG_SECTION_ANCHOR), static_cast<long>(section)));
}

uint32_t WriteContents(PageState* state) {
  const SVC_HANDLE stream = state->render->stream;
  uint32_t status = SvcStreamSectionBegin(stream, "", Message(MSG_CONTENTS));
  uint32_t running = 0;
  for (const SectionTitle& entry : kSections) {
    if (status != SVC_OK) break;
    if (!state->sections[entry.section].present) continue;
    char anchor[TEXT_BYTES];
    char line[TEXT_BYTES];
    Anchor(entry.section, anchor);
    SUP_IGNORE_STATUS(Txtsnprintf(line, sizeof line, Message(MSG_CONTENTS_LINE),
                                  static_cast<long>(++running), Message(entry.title)));
    status = SvcStreamTOC(stream, anchor, line);
  }
  const uint32_t closed = SvcStreamSectionEnd(stream, nullptr, nullptr);
  return status != SVC_OK ? status : closed;
}

uint32_t WriteSection(PageState* state, const SectionTitle& entry) {
  const Section& section = state->sections[entry.section];
  char anchor[TEXT_BYTES];
  Anchor(entry.section, anchor);
  state->title = Message(entry.title);
  uint32_t status = SvcStreamSectionBegin(state->render->stream, anchor, state->title);
  if (status != SVC_OK) return status;
  state->handler = OutputRecord;
  state->filter = entry.section;
  status = Walk(state, section.first, section.end - section.first);
  const uint32_t closed = SvcStreamSectionEnd(state->render->stream, nullptr, nullptr);
  return status != SVC_OK ? status : closed;
}

PageState* StateOf(const DTB_RENDER_CONTEXT* render) {
  if (render->privateSlot.type != SVC_VT_POINTER) return nullptr;
  return static_cast<PageState*>(render->privateSlot.value.pointer);
}

}  // namespace

uint32_t PrvRenderInit_Hive(DTB_RENDER_CONTEXT* render) {
  if (render == nullptr) return SVC_BAD_ARGUMENT;
  auto* state = new (std::nothrow) PageState{};
  if (state == nullptr) return SVC_NO_MEMORY;
  state->render = render;
  uint32_t status = PrvRunViewRead(render->view, [&](SVC_HANDLE connection, uint64_t view) {
    return PrvDtbControlObjectId(connection, view, render->objectId, DTB_CONTROL_CODE_TARGET,
                                 &state->objectId);
  });
  if (status == SVC_OK) {
    status =
        EntOpenObjectHive(render->view, &state->objectId, render->pageId & DTB_LOG_ID_HIVE_MASK,
                          DTB_HIVE_PAGE_OPEN_MODE, &state->hive);
  }
  if (status != SVC_OK) {
    delete state;
    return status;
  }
  render->privateSlot = SVC_VARIANT{};
  render->privateSlot.type = SVC_VT_POINTER;
  render->privateSlot.value.pointer = state;
  return SVC_OK;
}

uint32_t PrvRenderPage_Hive(DTB_RENDER_CONTEXT* render) {
  if (render == nullptr) return SVC_BAD_ARGUMENT;
  PageState* state = StateOf(render);
  if (state == nullptr) return SVC_BAD_ARGUMENT;
  if (!state->mapped) {
    state->handler = MapRecord;
    state->filter = ALL_SECTIONS;
    const uint32_t status = Walk(state, 0, WHOLE_HIVE);
    if (status != SVC_OK) return status;
    state->mapped = true;
  }
  if (state->sectionsPresent > 1 && (render->options & DTB_RENDER_OMIT_CONTENTS) == 0) {
    const uint32_t status = WriteContents(state);
    if (status != SVC_OK) return status;
  }
  for (const SectionTitle& entry : kSections) {
    if (!state->sections[entry.section].present) continue;
    const uint32_t status = WriteSection(state, entry);
    if (status != SVC_OK && status != SVC_NO_MORE) return status;
  }
  render->nextPage = DTB_RENDER_COMPLETE;
  return SVC_OK;
}

uint32_t PrvRenderDeinit_Hive(DTB_RENDER_CONTEXT* render) {
  if (render == nullptr) return SVC_BAD_ARGUMENT;
  PageState* state = StateOf(render);
  if (state == nullptr) return SVC_OK;
  const uint32_t status = EntCloseObjectHive(render->view, &state->objectId, state->hive);
  delete state;
  render->privateSlot = SVC_VARIANT{};
  return status;
}
