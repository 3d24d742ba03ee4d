// Report streams of the client: memory, file and printer streams from the support library with
// a renderer attached, the logged-in user's report theme and the user's name as generated-by
// text.
#include <cstring>

#include "bytes_int.h"
#include "dbcxrender_int.h"
#include "dtb/client.h"
#include "dtb/object.h"
#include "dtb/objectid.h"
#include "dtb/render.h"
#include "dtb/util.h"
#include "sup/status.h"

namespace {

struct Theme {
  uint32_t editionKey;
  uint32_t themeIndex;
  _tagDTBOBJECT user;
};

uint32_t ReadTheme(SVC_HANDLE view, Theme* theme) {
  const SVC_GUID user = EntGetFixedObjectIdEx(DTB_FIXED_USER);
  uint8_t property[DTB_REPORT_THEME_BYTES] = {};
  uint32_t status =
      EntGetProperty(view, &user, DTB_REPORT_THEME_PROPERTY, sizeof property, 0, property);
  if (status == SVC_OK) status = EntGetObject(view, &user, 0, &theme->user);
  if (status != SVC_OK) return status;
  theme->themeIndex = bytes::GetU32(property);
  theme->editionKey = bytes::GetU32(property + DTB_REPORT_THEME_INDEX_OFFSET);
  return SVC_OK;
}

uint32_t Dress(SVC_HANDLE stream, const Theme& theme) {
  const uint32_t status = SvcSetStreamTheme(stream, theme.editionKey, theme.themeIndex);
  if (status != SVC_OK) return status;
  return SvcSetStreamGeneratedBy(stream, theme.user.name);
}

using Release = uint32_t (*)(SVC_HANDLE stream);

// Steps 3 and 4 of every allocation, once the stream exists; on failure it is released again.
template <typename Make>
uint32_t Allocate(SVC_HANDLE view, uint32_t options, Make allocate, Release release,
                  SVC_HANDLE* stream) {
  if (stream == nullptr) return SVC_BAD_ARGUMENT;
  *stream = 0;
  Theme theme{};
  uint32_t status = ReadTheme(view, &theme);
  if (status != SVC_OK) return status;
  SVC_HANDLE made = 0;
  status = allocate(&made);
  if (status != SVC_OK) return status;
  status = PrvAllocateRender(view, made, options);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(release(made));
    return status;
  }
  status = Dress(made, theme);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(PrvReleaseRender(made));
    SUP_IGNORE_STATUS(release(made));
    return status;
  }
  *stream = made;
  return SVC_OK;
}

uint32_t ReleaseWith(SVC_HANDLE stream, Release release) {
  // A stream that has no renderer is released all the same.
  SUP_IGNORE_STATUS(PrvReleaseRender(stream));
  return release(stream);
}

}  // namespace

uint32_t EntAllocateMemoryStream(SVC_HANDLE view, uint32_t type, uint32_t options,
                                 SVC_HANDLE* stream) {
  return Allocate(
      view, options, [&](SVC_HANDLE* made) { return SvcAllocateMemoryStream(type, options, made); },
      SvcReleaseMemoryStream, stream);
}

uint32_t EntAllocateFileStream(SVC_HANDLE view, uint32_t type, uint32_t options, PATH_MAP map,
                               const char* path, SVC_HANDLE* stream) {
  return Allocate(
      view, options,
      [&](SVC_HANDLE* made) { return SvcAllocateFileStream(type, options, map, path, made); },
      SvcReleaseFileStream, stream);
}

uint32_t EntAllocatePrinterStream(SVC_HANDLE view, uint32_t options,
                                  const SVC_PRINTER_SETUP* printer, const SVC_PRINT_RANGE* pages,
                                  SVC_HANDLE* stream) {
  return Allocate(
      view, options,
      [&](SVC_HANDLE* made) { return SvcAllocatePrinterStream(options, printer, pages, made); },
      SvcReleasePrinterStream, stream);
}

uint32_t EntReleaseMemoryStream(SVC_HANDLE stream) {
  return ReleaseWith(stream, SvcReleaseMemoryStream);
}

uint32_t EntReleaseFileStream(SVC_HANDLE stream) {
  return ReleaseWith(stream, SvcReleaseFileStream);
}

uint32_t EntReleasePrinterStream(SVC_HANDLE stream) {
  return ReleaseWith(stream, SvcReleasePrinterStream);
}

uint32_t EntCancelStream(SVC_HANDLE stream) {
  return SvcCancelStream(stream);
}

uint32_t EntUpdateStreamTheme(SVC_HANDLE view, SVC_HANDLE stream) {
  Theme theme{};
  const uint32_t status = ReadTheme(view, &theme);
  if (status != SVC_OK) return status;
  return SvcSetStreamTheme(stream, theme.editionKey, theme.themeIndex);
}
