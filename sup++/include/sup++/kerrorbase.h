// Data and common operations of the class layer's one exception: the raised code and its kind,
// the trace class it is logged under, where it was raised, and the texts derived from them.
// An error holds no class-layer object until an extra value is attached, so it can be built
// and reported before the class layer has started.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>

#include "sup/base.h"

namespace KB {

// Trace classes of the class layer. A type of their own keeps a class apart from a number
// where both can be inserted (the stream logger).
enum TRACE_MESSAGE : uint32_t {
  TRACE_SOFTBUS = 9,
  TRACE_SUP_EXC = 26,
  TRACE_PROF = 33,
  TRACE_CRITICAL = 1952,  // always written
  TRACE_RESOURCE = 1953,
  TRACE_CONTINUATION = 0x80000000u,
};

class KDriver;
class KString;
class KVariant;

class KB_EXPORT KErrorBase : public std::exception {
 public:
  enum ERROR_TYPE : uint32_t {
    KB_ERROR = 0,     // a status code of the system
    COM_ERROR = 1,    // Windows builds only
    WIN32_ERROR = 2,  // Windows builds only
    ERRNO_ERROR = 3,  // an operating-system errno value
  };

  // Room of the file, function and description texts, terminator included.
  static constexpr uint32_t TEXT_SIZE = 512;

  KErrorBase();
  KErrorBase(KErrorBase const& other);
  KErrorBase& operator=(KErrorBase const& other);
  ~KErrorBase() override;

  // Mapping runs at most once, on the first of the getters that need mapped values.
  char const* what() const noexcept override;
  virtual char const* GetDescription() const;
  virtual char const* GetFile() const;
  virtual char const* GetFunction() const;
  virtual unsigned int GetLine() const;
  virtual unsigned int GetOriginalCcode() const;
  virtual unsigned int GetCcode() const;
  virtual void SetInfo(KVariant const& value);
  virtual bool IsErrorSet() const;
  virtual ERROR_TYPE GetType() const;
  virtual TRACE_MESSAGE GetMessageMask() const;
  virtual void SetMessageMask(TRACE_MESSAGE mask);
  virtual void SetCcode(unsigned int code);
  // UTF-8, cut to 511 bytes at a whole character.
  virtual void SetDescription(char const* text) const;
  // Resets the error to a plain code: not set, trace class SOFTBUS.
  virtual KErrorBase& operator=(unsigned int code);
  virtual KString GetSummary() const;
  virtual void Copy(KErrorBase const& other);
  virtual KString GetStackTrace() const = 0;
  virtual void MapError() const;
  virtual unsigned int MapKBError() const;
  virtual void InitializeVariables();

  // An unset value when none was attached.
  KVariant GetInfo() const;
  void SetDriver(KDriver const* driver);

 protected:
  void StoreRaiseSite(unsigned int line, char const* file, char const* function);
  void SetOriginal(ERROR_TYPE type, unsigned int code);
  void MarkSet() { m_errorSet = true; }
  KDriver const* GetDriver() const { return m_driver; }
  bool IsMapped() const { return m_mapped; }
  void SetMappedCode(unsigned int code) const { m_code = code; }
  // The stored description, without running the mapping.
  char const* GetDescriptionText() const { return m_description; }

 private:
  char m_file[TEXT_SIZE];
  char m_function[TEXT_SIZE];
  unsigned int m_line;
  TRACE_MESSAGE m_mask;
  bool m_errorSet;
  // Built only when a value is attached.
  std::unique_ptr<KVariant> m_info;
  ERROR_TYPE m_type;
  unsigned int m_raisedCode;
  mutable char m_description[TEXT_SIZE];
  mutable unsigned int m_code;
  mutable bool m_mapped;
  KDriver const* m_driver;
};

}  // namespace KB
