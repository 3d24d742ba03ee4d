// The operations the manager calls on the objects of its tree, in the order of their virtual
// tables, behind those of the node base (containers: ksyscntimp.h, the root: krootcntimp.h);
// the objects' implementations come with the tree's classes.
#pragma once

#include <cstdint>
#include <vector>

#include "krootcntimp.h"
#include "ksyscntimp.h"
#include "ksysimpbase.h"
#include "ksysobjimp.h"
#include "sup++/kstring.h"
#include "sup++/win/kwinutil.h"
#include "sup/base.h"

struct _tagDTBPATH;
struct _tagODSOBJECT;
struct _tagODSTSK;

namespace vam {

class KManager;
class KClientCtx;
class KSysObjCtx;

}  // namespace vam
