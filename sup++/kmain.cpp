// The program main object's argument vector and command-line option lookups.
#include "sup++/kmain.h"

namespace KB {

KMain::KMain(int argc, unsigned char** argv, char const* traceName)
    : KBase(traceName, true), m_argc(argc), m_argv(argv) {}

KMain::~KMain() = default;

int KMain::GetArgC() const {
  return m_argc;
}

int const& KMain::GetArgCRef() const {
  return m_argc;
}

unsigned char** KMain::GetArgV() const {
  return m_argv;
}

int KMain::FindOption(KString const& option) const {
  if (m_argv == nullptr) return m_argc;
  for (int index = 0; index < m_argc; ++index) {
    if (m_argv[index] != nullptr && option.Compare(m_argv[index], false) == 0) return index;
  }
  return m_argc;
}

KString KMain::GetCommandlineOptionString(KString const& option) const {
  int index = FindOption(option);
  if (index + 1 >= m_argc || m_argv[index + 1] == nullptr) return KString();
  return KString(m_argv[index + 1]);
}

bool KMain::CheckCommandlineOption(KString const& option) const {
  return FindOption(option) < m_argc;
}

}  // namespace KB
