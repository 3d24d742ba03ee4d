// Base of a program's main object: the argument vector it was started with and the lookup of
// command-line options. An option and its value are two separate arguments; options are
// compared whole and without regard to case, the leading dash included ("-drDebug").
#pragma once

#include "sup++/kbase.h"
#include "sup++/kstring.h"

namespace KB {

class KB_EXPORT KMain : public KBase {
 public:
  // The vector (UTF-8 texts) is not copied and must outlive the object.
  KMain(int argc, unsigned char** argv, char const* traceName = "KMain");
  ~KMain() override;
  KMain(KMain const&) = delete;
  KMain& operator=(KMain const&) = delete;

  virtual int Main() = 0;
  virtual int GetArgC() const;
  virtual int const& GetArgCRef() const;
  virtual unsigned char** GetArgV() const;

  // The argument after the first one equal to the option; empty when the option is absent or
  // is the last argument. The program name (index 0) is compared too.
  KString GetCommandlineOptionString(KString const& option) const;
  bool CheckCommandlineOption(KString const& option) const;

 private:
  // The index of the first argument equal to the option, or the count when there is none.
  int FindOption(KString const& option) const;

  int m_argc;
  unsigned char** m_argv;
};

}  // namespace KB
