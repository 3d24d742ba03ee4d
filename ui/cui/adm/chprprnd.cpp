// The rendered property pages: an object's status, history, diagnostics and audit trail, each a
// form without fields on which the catalog's rendering of one property is shown and kept
// current. They never write anything.
#include <new>

#include "chint.h"
#include "chrender.h"
#include "cui/form.h"
#include "dtb/hive.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kStyle = 0x450;
constexpr uint32_t kVirtualRows = 300;
constexpr uint32_t kRenderOptions = 3;

enum : uint32_t {
  kStatusPage = 0x41010001,
  kHistoryPage = 0x41010000,
  kDiagnosticsPage = 0x40010900,
  kAuditPage = 0x4101FF05,
};

struct RenderedKind {
  uint32_t id;
  uint32_t title;
  uint32_t help;
  uint32_t promptVariant;
  bool ofLinkTarget;  // the diagnostics of what the object stands for
};
constexpr RenderedKind kKinds[] = {
    {kStatusPage, 0xB01DB, 0xB8042, 1, false},
    {kHistoryPage, 0xB01DC, 0xB8043, 0, false},
    {kDiagnosticsPage, 0xB01DD, 0xB8044, 0, true},
    {kAuditPage, 0xB01DE, 0xB8045, 0, false},
};

struct RenderedPage {
  UsrForm usr;
  RenderPage render;
};

void ReleaseRenderedPage(RenderedPage* page) {
  SUP_IGNORE_STATUS(PrvDeinitRenderPage(&page->render));
  if (page->usr.form != 0) SUP_IGNORE_STATUS(WinReleaseForm(page->usr.form));
  delete page;
}

uint32_t CreateRendered(const RenderedKind& kind, SVC_HANDLE view, const SVC_GUID* object,
                        void** made) {
  *made = nullptr;
  auto* page = new (std::nothrow) RenderedPage{};
  if (page == nullptr) return SVC_NO_MEMORY;
  uint32_t status =
      WinAllocateForm(SvcGetMessagePtr(kind.title), kStyle, -1, -1, STD_PROP_ROWS, STD_PROP_COLUMNS,
                      kVirtualRows, STD_PROP_COLUMNS, &page->usr.form);
  if (status == SVC_OK) status = WinSetFormContextHelp(page->usr.form, kind.help);
  if (status == SVC_OK) status = WinFormCreateError(page->usr.form);
  if (status == SVC_OK) {
    RenderPage& render = page->render;
    render.view = view;
    render.objectId = *object;
    // Without a target the page renders the all-zero id the record was cleared to.
    if (kind.ofLinkTarget && EntGetLinkObjectId(view, object, &render.objectId) != SVC_OK)
      render.objectId = SVC_GUID{};
    render.propertyId = kind.id;
    render.form = page->usr.form;
    render.rows = static_cast<uint32_t>(STD_PROP_ROWS);
    render.columns = static_cast<uint32_t>(STD_PROP_COLUMNS);
    render.virtualRows = kVirtualRows;
    render.virtualColumns = static_cast<uint32_t>(STD_PROP_COLUMNS);
    render.renderOptions = kRenderOptions;
    render.promptVariant = kind.promptVariant;
    status = PrvInitRenderPage(&render);
  }
  if (status != SVC_OK) {
    ReleaseRenderedPage(page);
    return status;
  }
  *made = page;
  return SVC_OK;
}

template <uint32_t Id>
uint32_t Create(SVC_HANDLE view, const SVC_GUID* object, SVC_VARIANT*, uint32_t, void** made) {
  for (const RenderedKind& kind : kKinds) {
    if (kind.id == Id) return CreateRendered(kind, view, object, made);
  }
  return SVC_BAD_ARGUMENT;
}

uint32_t Destroy(SVC_HANDLE, const SVC_GUID*, uint32_t, void* made) {
  ReleaseRenderedPage(static_cast<RenderedPage*>(made));
  return SVC_OK;
}

}  // namespace

const CadPageModule* PrvRenderedPageModules(uint32_t* count) {
  static constexpr CadPageModule kModules[] = {
      {kStatusPage, Create<kStatusPage>, Destroy},
      {kHistoryPage, Create<kHistoryPage>, Destroy},
      {kDiagnosticsPage, Create<kDiagnosticsPage>, Destroy},
      {kAuditPage, Create<kAuditPage>, Destroy},
  };
  *count = sizeof kModules / sizeof kModules[0];
  return kModules;
}
