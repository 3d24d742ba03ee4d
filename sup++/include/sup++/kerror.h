// The class layer's one exception, thrown and caught by value, with the operating-system
// mappings of its code, the multibyte copy of its description, and the raising convention:
// build the error, write its summary under its trace class, throw it.
#pragma once

#include <ostream>

#include "sup++/kerrorbase.h"

namespace KB {

class KB_EXPORT KError : public KErrorBase {
 public:
  KError();
  KError(TRACE_MESSAGE mask, unsigned int code, ERROR_TYPE type, unsigned int line,
         char const* file, char const* function, KDriver const* driver);
  KError(KError const& other);
  KError& operator=(KError const& other);
  ~KError() override;

  // The description as last given to SetDescription, in the local multibyte encoding; the
  // catalog mapping does not refresh it.
  char const* what() const noexcept override;
  void SetDescription(char const* text) const override;
  KError& operator=(unsigned int code) override;
  KString GetStackTrace() const override;
  void MapError() const override;
  void MapErrno() const;

  // Builds a KB_ERROR error without a driver, writes its summary under the trace class and
  // throws it.
  [[noreturn]] static void Raise(TRACE_MESSAGE mask, unsigned int code, unsigned int line,
                                 char const* file, char const* function);

 private:
  mutable char m_whatText[TEXT_SIZE];
};

KB_EXPORT std::ostream& operator<<(std::ostream& stream, KError const& error);

}  // namespace KB

// Raises a KB_ERROR error for the current source position.
#define KB_RAISE(mask, code, function) \
  ::KB::KError::Raise((mask), (code), __LINE__, __FILE__, (function))
