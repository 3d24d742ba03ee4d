// Objects opened for change by the class client: lock, open, save, close and unlock as one
// unit.
#include "dtb++/kentopen.h"

#include "dtb/control.h"
#include "sup++/kerror.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace DTB {

KEntOpenObject::KEntOpenObject(char const* name)
    : KB::KBase(name, true), m_parent("KEntView"), m_objectView("KEntView") {}

KEntOpenObject::KEntOpenObject(KEntView const& view, KB::KGuid const& id, char const* name)
    : KEntOpenObject(name) {
  Open(view, id);
}

KEntOpenObject::~KEntOpenObject() {
  try {
    Close(false);
  } catch (std::exception const& error) {
    Msg(KB::TRACE_CRITICAL, "Dtb++: %s: close failed: %s", GetDerivedName(), error.what());
  }
}

void KEntOpenObject::Open(KEntView const& view, KB::KGuid const& id) {
  Close(false);
  _tagGuid raw = id;
  uint32_t status = EntLockObject(view, &raw);
  if (status != SVC_OK) KB_RAISE(KB::TRACE_SUP_EXC, status, "Open");
  SVC_HANDLE objectView = 0;
  status = EntOpenObject(view, &raw, &objectView);
  if (status != SVC_OK) {
    SUP_IGNORE_STATUS(EntUnlockObject(view, &raw));
    KB_RAISE(KB::TRACE_SUP_EXC, status, "Open");
  }
  m_parent = view;
  m_id = raw;
  m_objectView = objectView;
}

void KEntOpenObject::Close(bool save) {
  if (m_id.IsNull()) return;
  if (save) {
    const uint32_t status = EntSaveObject(m_objectView);
    if (status != SVC_OK) KB_RAISE(KB::TRACE_CRITICAL, status, "Close");
  }
  _tagGuid raw = m_id;
  const uint32_t closed = EntCloseObject(m_parent, m_objectView);
  if (closed != SVC_OK)
    Msg(KB::TRACE_CRITICAL, "Dtb++: %s: close of the object failed: %u", GetDerivedName(), closed);
  const uint32_t unlocked = EntUnlockObject(m_parent, &raw);
  if (unlocked != SVC_OK)
    Msg(KB::TRACE_CRITICAL, "Dtb++: %s: unlock of the object failed: %u", GetDerivedName(),
        unlocked);
  m_id.Nullify();
}

KEntView KEntOpenObject::GetObjectView() const {
  if (m_id.IsNull()) KB_RAISE(KB::TRACE_SUP_EXC, SVC_BAD_ARGUMENT, "GetObjectView");
  return m_objectView;
}

uint64_t KEntOpenObject::GetObjectServerView() const {
  if (m_id.IsNull()) KB_RAISE(KB::TRACE_SUP_EXC, SVC_BAD_ARGUMENT, "GetObjectServerView");
  return m_objectView.GetServerSideView();
}

}  // namespace DTB
