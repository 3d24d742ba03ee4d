// The top of the manager's tree: the top-level containers below it and the table's root objects
// in it, behind one file-system object per custom connector the product configuration names.
// It forwards a configuration page to the top-level container that owns it and answers whether
// a writer instance is bound to an object anywhere in the tree.
//
// It is never part of a catalog path and never listed as an entry; a path of the host alone
// names it. Every operation runs under the manager's section, which is also its lock.
#pragma once

#include <cstdint>

#include "ksyscntimp.h"
#include "sup++/win/kwinutil.h"

namespace vam {

class KRootCntImp : public KSysCntImp {
 public:
  KRootCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info,
              char const* traceName = "KRootCntImp");
  ~KRootCntImp() override;

  // The custom connectors, in the order the configuration names them up to its first empty
  // field, then the table's root objects. A connector that cannot be made, or a root entry
  // without the connectors' template, ends the step: the root then has neither.
  void InstantiateSysObjects() override;
  // The containers' restore set-up; then, as no writer's components document reaches the root
  // for its own objects (the connectors), each selected one gets its object context and its
  // restore begin here, a failure kept in its context as a writer's container keeps it.
  void ObjectRestoreBegin(_tagODSTSK* task) override;
  // To the top-level containers whose page it is; a page no top-level container owns does
  // nothing. The catalog's request through the support service names no page: in its place it
  // counts the one record it carries, and goes to the first top-level container whose page is
  // of that record's size.
  void ObjectConfig(uint32_t type, uint32_t pageId, uint32_t third, void* page, char const* text,
                    uint32_t sixth, uint32_t seventh) override;
  // Whether a writer's container of the first level or below holds an object bound to that
  // writer instance.
  bool IsWriterBound(KB::KWinUtil::KWinGuid const& instanceId) const;
};

}  // namespace vam
