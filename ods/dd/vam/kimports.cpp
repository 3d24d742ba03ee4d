// Functions of one system DLL bound by name at run time (kimports.h).
#include "kimports.h"

#if KR_VAM_VSS == 52

#include <atomic>

#include "sup/status.h"
#include "vam_int.h"

namespace vam {

// Binds a table of functions on first use and hands out their addresses. Row 0 names the library
// and each later row points at its own slot, so function 0 is m_rows[1] and m_slots[0]. The slots
// are sized up front because the rows keep their addresses.
KImports::KImports(char16_t const* library, std::initializer_list<char const*> functions)
    : m_slots(functions.size(), nullptr) {
  m_rows.push_back({library, nullptr, nullptr, SVC_IMPORT_NOT_LOADED});
  size_t at = 0;
  for (char const* function : functions) m_rows.push_back({nullptr, function, &m_slots[at++], 0});
}

KImports::~KImports() {
  if (m_bound)
    SUP_IGNORE_STATUS(SvcExtUnimportTable(m_rows.data(), static_cast<uint32_t>(m_rows.size())));
}

void* KImports::Address(size_t index, unsigned line, char const* source, char const* method) {
  if (!m_bound) {
    // The status is dropped because the slot decides: one still null is refused below, as is an
    // index past the end.
    SUP_IGNORE_STATUS(SvcExtImportTable(m_rows.data(), static_cast<uint32_t>(m_rows.size())));
    m_bound = true;
  }
  void* address = index < m_slots.size()
                      ? std::atomic_ref<void*>(m_slots[index]).load(std::memory_order_acquire)
                      : nullptr;
  if (address == nullptr) Raise(kTraceCritical, SVC_NOT_SUPPORTED, line, source, method);
  return address;
}

}  // namespace vam

#endif
