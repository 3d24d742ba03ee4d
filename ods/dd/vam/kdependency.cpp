// A writer component's dependency, read from the shadow-copy service's dependency object.
#include "kdependency.h"

#if KR_VAM_VSS != 51
#include <memory>

#include "sup++/kerror.h"
#include "sup++/win/kwinutil.h"
#include "sup/trace.h"
#include "vam_int.h"

namespace vam {

namespace {

constexpr char kSource[] = "ods/dd/vam/kdependency";

struct FreeText {
  void operator()(WCHAR* text) const { SysFreeString(text); }
};
using Text = std::unique_ptr<WCHAR, FreeText>;

[[noreturn]] void Fail(HRESULT result, unsigned line) {
  KB::KError error(static_cast<KB::TRACE_MESSAGE>(kTraceCritical), static_cast<uint32_t>(result),
                   KB::KErrorBase::COM_ERROR, line, kSource, "KDependency::Initialize", Driver());
  Msg(kTraceCritical, "%s", static_cast<char const*>(error.GetSummary()));
  throw error;
}

}  // namespace

void KDependency::Initialize(IVssWMDependency* dependency) {
  GUID writer{};
  HRESULT result = dependency->GetWriterId(&writer);
  if (result < 0) Fail(result, __LINE__);
  BSTR path = nullptr;
  result = dependency->GetLogicalPath(&path);
  Text pathHeld(path);
  if (result < 0) Fail(result, __LINE__);
  BSTR component = nullptr;
  result = dependency->GetComponentName(&component);
  Text componentHeld(component);
  if (result < 0) Fail(result, __LINE__);
  m_writerId = writer;
  m_logicalPath = KB::KWinUtil::BSTR2WString(pathHeld.get());
  m_componentName = KB::KWinUtil::BSTR2WString(componentHeld.get());
}

}  // namespace vam
#endif
