// A tagged value of one of four kinds (flag, 32-bit number, 64-bit number, UTF-8 text) held in
// an owned buffer; errors carry one as their optional extra value.
#pragma once

#include <cstdint>

#include "sup++/kheapptr.h"
#include "sup++/kstring.h"
#include "sup/txtutil.h"

namespace KB {

class KB_EXPORT KVariant {
 public:
  enum KIND : uint32_t {
    KIND_NONE = 0,
    KIND_FLAG = 1,
    KIND_NUMBER32 = 2,
    KIND_NUMBER64 = 3,
    KIND_TEXT = 4,
  };

  KVariant();
  KVariant(bool value);
  // Kind 2 keeps the low 32 bits.
  KVariant(unsigned int value);
  KVariant(unsigned long value);
  KVariant(unsigned long long const& value);
  KVariant(_tagQword const& value);
  KVariant(KString const& text);
  KVariant(char const* text);
  KVariant(unsigned char const* text);
  KVariant(KVariant const& other);
  KVariant& operator=(KVariant const& other);
  ~KVariant();

  bool IsSet() const;
  void Initialize();
  // Never throws: a value that cannot be read gives "Error processing variant".
  KString GetString() const;

  bool operator==(KVariant const& other) const;
  // Comparing with a value of another kind throws KError SUP_EXC/180.
  bool operator==(bool value) const;
  bool operator==(unsigned int value) const;
  bool operator==(unsigned long value) const;
  bool operator==(unsigned long long const& value) const;
  bool operator==(_tagQword const& value) const;
  bool operator==(KString const& text) const;
  bool operator==(char const* text) const;
  bool operator==(unsigned char const* text) const;

 private:
  void Store(KIND kind, void const* bytes, uint32_t size);
  bool Equals(KIND kind, void const* bytes, uint32_t size) const;

  KHeapPtr<unsigned char> m_value;
  KIND m_kind;
};

}  // namespace KB
