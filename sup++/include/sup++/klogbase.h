// The class layer's stream logger. A statement inserts a trace class, then texts and values,
// then KLogTypes::ENDL; modifiers change how the next value is written. The line being built,
// the stack of classes and the pending modifiers are kept per thread, so one log serves every
// thread without a lock while lines are built; a finished statement is written to the trace log
// as one block under the kernel's log lock.
#pragma once

#include <cstdint>
#include <iomanip>
#include <memory>
#include <ostream>
#include <sstream>
#include <typeinfo>

#include "sup++/kbase.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kerrorbase.h"
#include "sup++/kguid.h"
#include "sup++/kheapptr.h"
#include "sup++/kqword.h"
#include "sup++/kstring.h"
#include "sup++/kthreaddata.h"

namespace KB {

class KError;

namespace KLogTypes {

enum MODIFIER : uint32_t {
  NONE = 0,      // what a context reports when no modifier is pending
  ENDL = 1,      // write the pending line, then end the statement's class
  FLUSH = 2,     // write the pending line, keep the class
  HEX = 3,       // next number as "0x" and lower-case hexadecimal digits
  CCODE = 4,     // next 32-bit number as the text of that status code
  SIZE = 5,      // next 32- or 64-bit number as a size text
  DATETIME = 6,  // next 32-bit number as a date and time
};

}  // namespace KLogTypes

// One thread's state in one log: the pending line, the class stack whose bottom entry is never
// popped, the pending modifiers and the stream that formats one value at a time.
class KB_EXPORT KLogCtx : public KBase {
 public:
  KLogCtx(TRACE_MESSAGE mask, char const* objectName);
  ~KLogCtx() override;
  KLogCtx(KLogCtx const&) = delete;
  KLogCtx& operator=(KLogCtx const&) = delete;

  void PreProcess();
  // Drops every pending modifier and empties the stream's text; its width and flags stay.
  void PostProcess();
  void ModifierPush(KLogTypes::MODIFIER modifier);
  // Returns the number still pending.
  unsigned int ModifierPop();
  KLogTypes::MODIFIER ModifierTop() const;
  void MaskPush(TRACE_MESSAGE mask);
  void MaskPop();
  TRACE_MESSAGE MaskTop() const;

  KString& GetLine() { return m_line; }
  std::ostringstream& GetStream();

  class PrivateData;

 private:
  KString m_line;
  std::unique_ptr<PrivateData> m_private;
};

// The library holds the instances of its own element types: its log's contexts, the unique
// ids, and tagged byte buffers (an empty one, or what a derived holder's Instantiate makes).
template <>
KLogCtx* KThreadData<KLogCtx>::Instantiate();
template <>
KHeapPtr<unsigned char>* KThreadData<KHeapPtr<unsigned char>>::Instantiate();
extern template class KThreadData<KLogCtx>;
extern template class KThreadData<KQword>;
extern template class KThreadData<KHeapPtr<unsigned char>>;

class KB_EXPORT KLogBase : public KBase {
 public:
  using Width = decltype(std::setw(0));

  KLogBase(TRACE_MESSAGE traceClass, char const* label, char const* objectName);
  ~KLogBase() override;
  KLogBase(KLogBase const&) = delete;
  KLogBase& operator=(KLogBase const&) = delete;

  KLogCtx* GetThreadSpecificContext();
  // The calling thread's pending line; valid until its next insertion.
  unsigned char const* GetBuffer();
  void ClearBuffer();

  virtual KLogBase& operator<<(std::type_info const& type);
  virtual KLogBase& operator<<(KLogTypes::MODIFIER const& modifier);
  // 0x80000000 turns the current class into a continuation: blank headers on every line.
  virtual KLogBase& operator<<(TRACE_MESSAGE const& traceClass);
  virtual KLogBase& operator<<(unsigned char const& value);
  virtual KLogBase& operator<<(float const& value);
  virtual KLogBase& operator<<(double const& value);
  virtual KLogBase& operator<<(unsigned int const& value);
  virtual KLogBase& operator<<(KQword const& value);
  virtual KLogBase& operator<<(KString const& text);
  // One line of up to 32 bytes per row.
  virtual KLogBase& operator<<(KHeapPtr<unsigned char> const& buffer);
  virtual KLogBase& operator<<(Width width);
  virtual KLogBase& operator<<(int const& value);
  // Text in the local multibyte encoding.
  virtual KLogBase& operator<<(char const* text);
  virtual KLogBase& operator<<(unsigned long long const& value);
  virtual KLogBase& operator<<(_tagQword const& value);
  virtual KLogBase& operator<<(unsigned short const* text);
  virtual KLogBase& operator<<(KError const& error);
  // UTF-8 text.
  virtual KLogBase& operator<<(unsigned char const* text);
  virtual KLogBase& operator<<(_tagGuid const& guid);

  class PrivateData;

 private:
  void WriteStatement(KLogCtx& context, TRACE_MESSAGE traceClass);
  void AppendSize(KLogCtx& context, uint64_t value);

  KString m_label;
  TRACE_MESSAGE m_traceClass;
  std::unique_ptr<PrivateData> m_private;
};

// The byte's number in the stream's base, not the character.
KB_EXPORT std::ostream& operator<<(std::ostream& stream, unsigned char const& value);

}  // namespace KB
