// The module descriptor of a class-based module and the texts it points to, owned by the
// module's driver object.
#pragma once

#include "sup++/kstring.h"
#include "sup/base.h"
#include "sup/module.h"

namespace KB {

class KDriverBase;

class KB_EXPORT KModule {
 public:
  // The reserved word is not used.
  KModule(KDriverBase* driver, unsigned int driverType, KString const& shortName,
          unsigned int reserved, KString const& description, KString const& notice1,
          KString const& notice2, SVC_INSTANCE_ALLOCATOR allocateData,
          SVC_INSTANCE_RELEASER releaseData);
  ~KModule();
  // The descriptor points into the strings.
  KModule(KModule const&) = delete;
  KModule& operator=(KModule const&) = delete;

  operator _tagSYSMOD const*() const;
  // For the kernel's registration, which writes the module handle into it.
  operator _tagSYSMOD*();
  // Null clears the I/O entry.
  void SetIoHandler(SVC_IO_ENTRY entry);

 private:
  KString m_shortName;
  KString m_description;
  KString m_notice1;
  KString m_notice2;
  _tagSYSMOD m_descriptor;
};

}  // namespace KB
