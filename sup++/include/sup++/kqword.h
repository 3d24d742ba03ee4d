// A 64-bit unsigned number object over the kernel's two-halves record, for functions that
// take a _tagQword*, and the stream output of the record as one decimal number.
#pragma once

#include <ostream>

#include "sup++/kbase.h"
#include "sup/txtutil.h"

namespace KB {

class KB_EXPORT KQword : public KBase {
 public:
  KQword();
  KQword(unsigned long long value);
  KQword(_tagQword const& value);
  KQword(KQword const& other);
  ~KQword() override;
  // Copies the value only.
  KQword& operator=(KQword const& other);

  unsigned long long GetDword64() const;
  operator _tagQword() const;
  _tagQword* operator&();
  _tagQword const* operator&() const;

  // Modulo 2^64.
  KQword& operator+=(KQword const& other);
  KQword operator-(KQword const& other) const;
  // Rounded towards zero; a divisor of 0 throws KError CRITICAL/36.
  KQword operator/(KQword const& other) const;

 private:
  _tagQword m_value;
};

// The stream's own flags apply (std::hex gives hexadecimal digits).
KB_EXPORT std::ostream& operator<<(std::ostream& stream, _tagQword const& value);

}  // namespace KB
