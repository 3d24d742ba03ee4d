// Functions of one system DLL bound by name at run time, for the build of Windows 5.2, whose
// systems lack the event channel and kernel transaction functions: importing them would keep the
// module from loading there, so a missing one is refused with 105 and never called.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <vector>

#include "kvambuild.h"
#include "sup/osdwin.h"

#if KR_VAM_VSS == 52

namespace vam {

// Holds the DLL loaded from its first use until it goes; not synchronised.
class KImports {
 public:
  KImports(char16_t const* library, std::initializer_list<char const*> functions);
  ~KImports();
  KImports(KImports const&) = delete;
  KImports& operator=(KImports const&) = delete;

  // The function of row `index`, of the type the caller knows it by; a KError 105 under
  // CRITICAL naming the caller's source, line and method where the system lacks it.
  template <typename Function>
  Function* Get(size_t index, unsigned line, char const* source, char const* method) {
    return reinterpret_cast<Function*>(Address(index, line, source, method));
  }

 private:
  void* Address(size_t index, unsigned line, char const* source, char const* method);

  std::vector<SVC_IMPORT> m_rows;
  std::vector<void*> m_slots;
  bool m_bound = false;
};

}  // namespace vam

#endif
