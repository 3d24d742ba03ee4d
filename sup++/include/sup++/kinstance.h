// One driver instance of a class-based module. The object embeds the kernel's instance record,
// so the kernel's handle for the instance points straight into it; the class-object word kept
// beside the record leads from the record back to the object.
#pragma once

#include <cstddef>

#include "sup++/kbase.h"
#include "sup++/kguid.h"
#include "sup++/kstring.h"
#include "sup/base.h"

struct _tagSYSINS;

namespace KB {

class KB_EXPORT KInstance : public KBase {
 public:
  // Room for the kernel's record and the class-object word behind it; the build checks that
  // both fit.
  static constexpr std::size_t RECORD_ROOM = 1024;
  static constexpr unsigned int OTHER_INFO_WORDS = 24;

  explicit KInstance(char const* traceName);
  ~KInstance() override;
  KInstance(KInstance const&) = delete;
  KInstance& operator=(KInstance const&) = delete;

  operator _tagSYSINS const*() const;
  operator _tagSYSINS*();
  // The instance's handle value.
  operator unsigned long long() const;
  // Load state: 0 stopped, 1 running, 2 stopping, 3 starting.
  unsigned int GetState() const;

  virtual KString LogicalName() const;
  // Marks a registration update pending, so the instance goes to the catalog again.
  virtual void InstanceUpdated();
  // Valid once the instance is registered with the catalog; before that SUP_EXC/104.
  virtual _tagGuid GetObjectId() const;
  // Index 24 or more raises CRITICAL/36.
  virtual unsigned int GetOtherInfo(unsigned int index) const;
  // Index 24 or more raises CRITICAL/36. Does not mark a registration update.
  virtual void SetOtherInfo(unsigned int index, unsigned int value);

  // The object a record embedded in a KInstance belongs to; null for a null record. Only for
  // records made by the class layer's instance allocator.
  static KInstance* FromRecord(_tagSYSINS* record);

 private:
  _tagSYSINS* Record();
  _tagSYSINS const* Record() const;

  alignas(std::max_align_t) unsigned char m_record[RECORD_ROOM];
};

}  // namespace KB
