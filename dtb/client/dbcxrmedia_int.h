// Status pages and columns of media, drives, loaders and their elements, drivers, machines,
// storage objects and volumes: the class slots the class registry fills in, and the page and
// column writers they share. Every text from the catalog reaches a page through the stream's
// writers and a column through PrvColumnPutText, so it comes out escaped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dtb/column.h"
#include "dtb/render.h"
#include "sup/connection.h"

// Media (dbcxrmedia.cpp).
[[nodiscard]] uint32_t PrvRender_OBJ_MEDIA(void* request);
[[nodiscard]] uint32_t PrvGetInfoColumns_OBJ_MEDIA(void* request);
[[nodiscard]] uint32_t PrvGetColumnData_OBJ_MEDIA(void* request);

// Drives, loaders and elements (dbcxrdev.cpp).
[[nodiscard]] uint32_t PrvRender_OBJ_PUR_ELEMENT_DEV(void* request);
[[nodiscard]] uint32_t PrvGetInfoColumns_OBJ_PUR_ELEMENT_DEV(void* request);
[[nodiscard]] uint32_t PrvGetColumnData_OBJ_PUR_ELEMENT_DEV(void* request);
[[nodiscard]] uint32_t PrvRender_CNT_PUR_ELEMENT_LDR(void* request);
[[nodiscard]] uint32_t PrvGetInfoColumns_CNT_PUR_ELEMENT_LDR(void* request);
[[nodiscard]] uint32_t PrvGetColumnData_CNT_PUR_ELEMENT_LDR(void* request);
[[nodiscard]] uint32_t PrvGetColumnData_OBJ_PUR_ELEMENT(void* request);
// One block of a loader's page: the elements from `first` on, each a line of its name and
// status text in the section; an element that cannot be had is left out.
[[nodiscard]] uint32_t PrvRenderElementStatus(_tagDTBRENDERER* r, uint32_t first, uint32_t count,
                                              uint32_t heading);
[[nodiscard]] uint32_t PrvGetInfoColumns_OBJ_PUR_ELEMENT_STR(void* request);
[[nodiscard]] uint32_t PrvGetColumnData_OBJ_PUR_ELEMENT_STR(void* request);

// The drivers' diagnostics page (dbcxrimg.cpp).
[[nodiscard]] uint32_t PrvRender_OBJ_PUR_DRIVER(void* request);
// Drivers, machines, storage objects and volumes (dbcxrmach.cpp).
[[nodiscard]] uint32_t PrvGetInfoColumns_OBJ_PUR_DRIVER(void* request);
[[nodiscard]] uint32_t PrvGetColumnData_OBJ_PUR_DRIVER(void* request);
[[nodiscard]] uint32_t PrvRender_CNT_DRV_MACHINE(void* request);
// The body of a machine's connection page: the connection's peer, its counters and its object.
[[nodiscard]] uint32_t LclRenderConn(_tagDTBRENDERER* r, const SYSCONINF& info);
[[nodiscard]] uint32_t PrvGetInfoColumns_CNT_DRV_MACHINE(void* request);
[[nodiscard]] uint32_t PrvGetColumnData_CNT_DRV_MACHINE(void* request);
[[nodiscard]] uint32_t PrvGetInfoColumns_OBJ_PUR_STORAGE(void* request);
[[nodiscard]] uint32_t PrvGetColumnData_OBJ_PUR_STORAGE(void* request);
[[nodiscard]] uint32_t PrvGetInfoColumns_CNT_VOLUME(void* request);
[[nodiscard]] uint32_t PrvGetColumnData_CNT_VOLUME(void* request);

namespace dtb_page {

enum : uint32_t {
  PAGE_STATUS = 0x41010001,
  LINE_EMPHASISED = 0x1000000,
  SIZE_TEXT_BYTES = 64,
  SEPARATOR_WIDTH = 0,
};

// The text of a support message; an empty one when the catalog lacks it.
const char* Text(uint32_t messageId);
// A text field of a record: at most `bytes` bytes, terminated into `out` (bytes + 1).
void FieldText(const uint8_t* at, size_t bytes, char* out);
void SizeText(uint64_t bytes, char (&out)[SIZE_TEXT_BYTES]);

// One section of a page: its heading names the group of every line written into it.
class Section {
 public:
  Section(_tagDTBRENDERER* r, uint32_t heading) : r_(r), heading_(Text(heading)) {}
  [[nodiscard]] uint32_t Begin();
  [[nodiscard]] uint32_t End();
  [[nodiscard]] uint32_t Line(const char* label, const char* value, uint32_t valueFlags = 0);
  [[nodiscard]] uint32_t Line(uint32_t label, const char* value, uint32_t valueFlags = 0) {
    return Line(Text(label), value, valueFlags);
  }
  [[nodiscard]] uint32_t Number(uint32_t label, uint32_t number);
  [[nodiscard]] uint32_t Size(uint32_t label, uint64_t bytes);
  [[nodiscard]] uint32_t Date(uint32_t label, uint32_t style, uint32_t time);
  [[nodiscard]] uint32_t Elapsed(uint32_t label, uint32_t seconds);
  [[nodiscard]] uint32_t Blank();

 private:
  _tagDTBRENDERER* r_;
  const char* heading_;
};

// The common start of a class renderer: the base class's renderer with the same record; its
// failure, or 1002 for a class that is not registered.
[[nodiscard]] uint32_t RenderBase(uint32_t classId, _tagDTBRENDERER* r);
// The base class's column functions for the class.
[[nodiscard]] uint32_t BaseColumns(uint32_t classId, DTB_COLUMN_REQUEST* r);
[[nodiscard]] uint32_t BaseInfoColumns(uint32_t classId, DTB_COLUMN_LIST_REQUEST* r);

struct InfoColumn {
  uint32_t id;
  uint32_t shown;
  uint32_t width;
};
template <size_t N>
void AddInfoColumns(DTB_COLUMN_LIST_REQUEST* r, const InfoColumn (&columns)[N]) {
  for (const InfoColumn& c : columns)
    SUP_IGNORE_STATUS(PrvAddInfoColumn(r, c.id, c.shown, c.width));
}

// A general column id (0xFF00F0 to 0xFF00F4) becomes the class's preferred column, written back
// into the request; `preferred` lists them in order, 0 where the class has none.
template <size_t N>
void MapGeneralColumn(DTB_COLUMN_REQUEST* r, const uint32_t (&preferred)[N]) {
  const uint32_t index = r->columnId - DTB_COLUMN_GENERAL_FIRST;
  if (r->columnId < DTB_COLUMN_GENERAL_FIRST || index >= N || preferred[index] == 0) return;
  r->columnId = preferred[index];
}

void LowerRefresh(DTB_COLUMN_REQUEST* r, uint32_t milliseconds);
void PutColumnSize(DTB_COLUMN_REQUEST* r, uint64_t bytes);
void PutColumnDate(DTB_COLUMN_REQUEST* r, uint32_t time);

}  // namespace dtb_page
