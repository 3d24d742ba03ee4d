// Internal side of the job log page: the part of a render context the page reads and writes,
// and the page functions the render frame calls for a log.
#pragma once

#include <cstdint>

#include "sup/base.h"
#include "sup/variant.h"

enum : uint32_t {
  DTB_RENDER_OMIT_CONTENTS = 0x2,  // render option: no table of contents
  DTB_RENDER_COMPLETE = 0xFFFFFFFF,
  DTB_HIVE_PAGE_OPEN_MODE = 13,
};

struct DTB_RENDER_CONTEXT {
  SVC_HANDLE view;
  SVC_HANDLE stream;
  SVC_GUID objectId;  // the page's object; its target holds the log
  uint32_t pageId;    // the log id
  uint32_t options;
  uint32_t nextPage;        // DTB_RENDER_COMPLETE once the page is written
  SVC_VARIANT privateSlot;  // the page's own state, a pointer variant
};

// Opens the log hive of the page's target and keeps the page state in the private slot; on
// failure nothing is kept.
[[nodiscard]] uint32_t PrvRenderInit_Hive(DTB_RENDER_CONTEXT* render);
// Writes the log: a table of contents when more than one section is present, then each
// present section in the page's section order.
[[nodiscard]] uint32_t PrvRenderPage_Hive(DTB_RENDER_CONTEXT* render);
// Closes the hive and frees the state.
[[nodiscard]] uint32_t PrvRenderDeinit_Hive(DTB_RENDER_CONTEXT* render);
