// Views and request records pinned for a scope through the kernel's pinned-pointer type: the
// module's get calls check what a connection may pin, and the scope's end unpins, on every path
// out of it. DtbClsGetView and DtbClsGetRequest stay for pins handed across calls.
// - PrvPinView(connection, view, &status) pins as DtbClsGetView does; on a refusal the pin
//   holds nothing and `status` says why.
// - PrvBoundRequest request(connection, view) binds as DtbClsGetRequest does; get() is the
//   request, null when the binding was refused (status() says why).
#pragma once

#include <cstdint>

#include "dbsx_int.h"
#include "sup/handle.h"
#include "sup/pinned.h"
#include "sup/status.h"

using PrvPinnedView = PrvPinned<DTBVIEW, HANDLE_TYPE_VIEW>;

[[nodiscard]] inline PrvPinnedView PrvPinView(SVC_HANDLE connection, SVC_HANDLE view,
                                              uint32_t* status) {
  DTBVIEW* record = nullptr;
  *status = DtbClsGetView(connection, view, &record);
  return *status == SVC_OK ? PrvPinnedView::Adopt(record->self, record) : PrvPinnedView();
}

class PrvBoundRequest {
 public:
  PrvBoundRequest(SVC_HANDLE connection, SVC_HANDLE view)
      : view_(PrvPinView(connection, view, &status_)) {
    if (view_.held()) request_ = _tagDTBRQU{connection, view_->self, view_.get()};
  }
  PrvBoundRequest(const PrvBoundRequest&) = delete;
  PrvBoundRequest& operator=(const PrvBoundRequest&) = delete;

  uint32_t status() const { return status_; }
  const _tagDTBRQU* get() const { return view_.held() ? &request_ : nullptr; }
  // Unbinds before the scope's end: the unpin's status.
  [[nodiscard]] uint32_t reset() {
    request_ = _tagDTBRQU{};
    return view_.reset();
  }

 private:
  uint32_t status_ = SVC_OK;
  PrvPinnedView view_;
  _tagDTBRQU request_{};
};
