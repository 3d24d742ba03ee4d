// A chain of macro tables: a manager expands with its own definitions (and the global ones,
// the built-in macros and the environment), then hands the result to its parent.
#pragma once

#include "sup++/kbase.h"
#include "sup++/kstring.h"

namespace KB {

class KB_EXPORT KMacroManager : public KBase {
 public:
  // The parent is borrowed and must outlive this manager. Throws SUP_EXC with the kernel's
  // status when no context can be had.
  KMacroManager(KMacroManager const* parent, char const* name);
  ~KMacroManager() override;
  KMacroManager(KMacroManager const&) = delete;
  KMacroManager& operator=(KMacroManager const&) = delete;

  // Defines or replaces the macro in this manager's own table; a refusal is not reported.
  virtual void DefineMacro(KString const& name, KString const& value);
  // Full expansion, for the product's own texts only. A text of more than WORK_BYTES bytes
  // with its terminator throws CRITICAL/36.
  virtual KString ExpandString(KString const& text) const;

  static constexpr uint32_t WORK_BYTES = 4096;

 private:
  KMacroManager const* m_parent;
  SVC_HANDLE m_context;
};

}  // namespace KB
