// The lightweight directory's container (kacdlwcntimp.h).
#include "kacdlwcntimp.h"

#include <string>

#include "kwriter.h"

namespace vam {

namespace {

// Every occurrence of `part`, left to right, without looking again across a join.
std::string RemoveAll(std::string const& text, std::string const& part) {
  std::string kept;
  size_t from = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, from)) {
    kept.append(text, from, at - from);
    from = at + part.size();
  }
  kept.append(text, from, std::string::npos);
  return kept;
}

}  // namespace

KB::KString InstanceNameOfWriter(KB::KString const& writerName) {
  const std::string name = static_cast<char const*>(writerName);
  const size_t open = name.find('(');
  if (open == std::string::npos || name.find(')') == std::string::npos) return writerName;
  const std::string inner = RemoveAll(name, name.substr(0, open + 1));
  const size_t close = inner.find(')');
  // A ")" only before the "(" leaves nothing to cut behind the instance.
  if (close == std::string::npos) return KB::KString(inner.c_str());
  return KB::KString(RemoveAll(inner, inner.substr(close)).c_str());
}

KAcdLwCntImp::KAcdLwCntImp(KManager* manager, KSysCntImp* parent, ContainerEntry const& info)
    : KVssCntImp(manager, parent, info, kBindInstance, "KAcdLwCntImp") {}

KAcdLwCntImp::~KAcdLwCntImp() = default;

uint32_t KAcdLwCntImp::GetBundleType() const {
  return kBundleType;
}

KB::KString KAcdLwCntImp::GetWriterObjectName(KWriter const& writer) const {
  return InstanceNameOfWriter(writer.GetName());
}

}  // namespace vam
