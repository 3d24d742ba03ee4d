// A macro table of its own over a kernel macro context, released with the object.
#include "sup++/kcustommacro.h"

#include "sup++/kerror.h"
#include "sup++/kheapptr.h"
#include "sup/macro.h"
#include "sup/status.h"

namespace KB {

namespace {
// Room that expansion may grow the text by.
constexpr uint32_t kExpansionRoom = 1024;
}  // namespace

KCustomMacro::KCustomMacro(char const* name) : KBase(name, true), m_context(0) {
  uint32_t status = SvcAllocateMacroContext(name, &m_context);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "KCustomMacro");
}

KCustomMacro::~KCustomMacro() {
  SUP_IGNORE_STATUS(SvcReleaseMacroContext(&m_context));
}

void KCustomMacro::AddCustomMacro(KString const& name, KString const& value) {
  uint32_t status = SvcSetCustomKeyEx(m_context, 0, name, value);
  if (status != SVC_OK) KB_RAISE(TRACE_CRITICAL, status, "AddCustomMacro");
}

KString KCustomMacro::ExpandMacros(KString const& text) const {
  uint32_t size = text.GetByteSize() + kExpansionRoom;
  KHeapPtr<char> buffer(size, "Sup++: Custom macro expansion buffer");
  buffer.Copy(static_cast<unsigned char const*>(text), text.GetByteSize());
  uint32_t status = SvcExpandStringEx(m_context, size, *buffer);
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "ExpandMacros");
  return KString(static_cast<char const*>(*buffer));
}

}  // namespace KB
