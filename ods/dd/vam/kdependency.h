// One dependency of a writer component on a component of another writer, as the writer's
// metadata declares it: the writer, the logical path and the name of the component depended on.
// The older interface declares no dependencies: its build has no such class.
#pragma once

#include "kvambuild.h"
#if KR_VAM_VSS != 51
#include "sup++/kbase.h"
#include "sup++/kstring.h"
#include "w32sim/vss.h"
#include "winapi.h"

namespace vam {

class KDependency : public KB::KBase {
 public:
  explicit KDependency(char const* name = "KDependency") : KBase(name, true) {}

  // Asks the dependency for its writer, logical path and component name, in that order; a
  // failing request throws CRITICAL with its result (type COM), the texts taken freed.
  void Initialize(IVssWMDependency* dependency);

  GUID const& WriterId() const { return m_writerId; }
  KB::KString const& LogicalPath() const { return m_logicalPath; }
  KB::KString const& ComponentName() const { return m_componentName; }

 private:
  GUID m_writerId{};
  KB::KString m_logicalPath;
  KB::KString m_componentName;
};

}  // namespace vam
#endif
