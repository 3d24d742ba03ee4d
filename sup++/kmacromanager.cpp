// A chain of macro tables over kernel macro contexts: each manager's own definitions win over
// its parent's.
#include "sup++/kmacromanager.h"

#include "sup++/kerror.h"
#include "sup++/kheapptr.h"
#include "sup/macro.h"
#include "sup/status.h"

namespace KB {

KMacroManager::KMacroManager(KMacroManager const* parent, char const* name)
    : KBase(name, true), m_parent(parent), m_context(0) {
  uint32_t status = SvcAllocateMacroContext(name, &m_context);
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "KMacroManager");
}

KMacroManager::~KMacroManager() {
  SUP_IGNORE_STATUS(SvcReleaseMacroContext(&m_context));
}

void KMacroManager::DefineMacro(KString const& name, KString const& value) {
  SUP_IGNORE_STATUS(SvcSetCustomKeyEx(m_context, 0, name, value));
}

KString KMacroManager::ExpandString(KString const& text) const {
  KHeapPtr<unsigned char> buffer(WORK_BYTES, "KHeapPtr buffer");
  buffer.Copy(static_cast<unsigned char const*>(text), text.GetByteSize());
  SUP_IGNORE_STATUS(SvcExpandStringEx(m_context, WORK_BYTES, reinterpret_cast<char*>(*buffer)));
  KString expanded(*buffer);
  if (m_parent == nullptr) return expanded;
  return m_parent->ExpandString(expanded);
}

}  // namespace KB
