// A table of macro definitions of its own: expansion with it looks names up here first, then
// in the global definitions, the built-in macros and the environment.
#pragma once

#include "sup++/kbase.h"
#include "sup++/kstring.h"

namespace KB {

class KB_EXPORT KCustomMacro : public KBase {
 public:
  // Throws CRITICAL with the kernel's status when no context can be had.
  explicit KCustomMacro(char const* name);
  ~KCustomMacro() override;
  KCustomMacro(KCustomMacro const&) = delete;
  KCustomMacro& operator=(KCustomMacro const&) = delete;

  // Defines or replaces the macro; throws CRITICAL with the kernel's status (30 when the
  // table is full).
  void AddCustomMacro(KString const& name, KString const& value);
  // Full expansion, for the product's own texts only; throws SUP_EXC with the kernel's status.
  KString ExpandMacros(KString const& text) const;

 private:
  SVC_HANDLE m_context;
};

}  // namespace KB
