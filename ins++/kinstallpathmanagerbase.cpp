// The installation paths: sixteen directories derived from the target root and the place the
// installer runs from, published in path-map entries 33 to 48 and as installation macros.
#include <strings.h>

#include <string>

#include "ins++/kinstallpathmanager.h"
#include "ins_int.h"
#include "sup++/kutil.h"

namespace KINS {

using detail::AppendPlatformSeparator;
using KB::KString;

namespace {

// Entries the kernel holds for the running program: its installation root and its directory.
constexpr unsigned int kSourceRootEntry = 2;
constexpr unsigned int kProgramEntry = 3;

enum class Base { kSource, kTarget, kProgram };

struct Entry {
  char const* macro;
  unsigned int number;
  Base base;
  // Directories below the base, each joined with one separator; a null platform word is the
  // running platform's, and kMachine the running machine's.
  char const* first;
  char const* second;
  bool trailingSeparator;
};

constexpr char kPlatform[] = "$os$";
constexpr char kMachine[] = "$osproc$";

// In the order the entries are written; installRoot is the kernel's entry 3, never written.
constexpr Entry kEntries[] = {
    {"installRootWinx86", 33, Base::kSource, "win", "x86", false},
    {"installRootWinx86_64", 34, Base::kSource, "win", "x86_64", false},
    {"rootWinX86", 36, Base::kTarget, "win", "x86", false},
    {"rootWinX86_64", 35, Base::kTarget, "win", "x86_64", false},
    {"installRootx86", 37, Base::kSource, kPlatform, "x86", false},
    {"installRootx86_64", 38, Base::kSource, kPlatform, "x86_64", false},
    {"rootx86", 40, Base::kTarget, kPlatform, "x86", false},
    {"rootx86_64", 39, Base::kTarget, kPlatform, "x86_64", false},
    {"root", 41, Base::kTarget, kPlatform, kMachine, true},
    {"config", 42, Base::kTarget, "config", nullptr, false},
    {"virtualDevices", 43, Base::kTarget, "d2d", nullptr, false},
    {"scripts", 44, Base::kTarget, "scripts", nullptr, false},
    {"doc", 45, Base::kTarget, "doc", nullptr, false},
    {"resource", 46, Base::kTarget, "resource", nullptr, false},
    {"help", 48, Base::kTarget, "help", nullptr, false},
    {"appRoot", 47, Base::kTarget, nullptr, nullptr, false},
    {"installRoot", kProgramEntry, Base::kProgram, nullptr, nullptr, false},
};

// The kernel's own words ("lin", "x86_64") stand in for their macros; everything else as
// written.
KString Word(char const* word) {
  if (word == kPlatform || word == kMachine) return KB::KUtil::ExpandMacros(word);
  return KString(word);
}

KString Build(Entry const& entry, KString const& source, KString const& target) {
  if (entry.base == Base::kProgram) return KB::KUtil::GetPathMap(kProgramEntry);
  KString path = entry.base == Base::kSource ? source : target;
  if (entry.first != nullptr) path = AppendPlatformSeparator(path) + Word(entry.first);
  if (entry.second != nullptr) path = AppendPlatformSeparator(path) + Word(entry.second);
  // The Windows build folds case here; Linux keeps the roots' case, so that copies reach the
  // directories as they are named.
  return detail::PlatformPathCase(entry.trailingSeparator ? AppendPlatformSeparator(path) : path);
}

}  // namespace

KInstallPathManagerBase::KInstallPathManagerBase(KInstaller* owner, char const* name)
    : KB::KBase(name, true), m_owner(owner), m_macros("KCustomMacro"), m_lock("KCriticalSection") {}

KInstallPathManagerBase::~KInstallPathManagerBase() = default;

void KInstallPathManagerBase::SetupInstallationPaths(unsigned char const* path) {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  KString target;
  if (path != nullptr) {
    target = path;
  } else {
    try {
      target = GetInstalledProductPath();
    } catch (KB::KError const&) {
      KB_RAISE(KB::TRACE_CRITICAL, detail::kNotInstalled, "SetupInstallationPaths");
    }
  }
  // Every value first, so that a failure to build one leaves the earlier setup whole.
  KString const source = KB::KUtil::GetPathMap(kSourceRootEntry);
  std::vector<std::pair<KString, KString>> values;
  for (Entry const& entry : kEntries)
    values.emplace_back(entry.macro, Build(entry, source, target));
  for (size_t i = 0; i < values.size(); ++i) {
    if (kEntries[i].base != Base::kProgram)
      KB::KUtil::SetPathMap(kEntries[i].number, values[i].second);
  }
  for (auto const& [name, value] : values) m_macros.AddCustomMacro(name, value);
  m_values = std::move(values);
}

KString KInstallPathManagerBase::Substitute(KString const& text,
                                            std::vector<KString>* arguments) const {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  // Installation macros are put in as their values stand: a "$" in a path is the path's own.
  // The text between them is expanded as the kernel expands texts, or for a command left to
  // the command's runner, which expands it once.
  auto expand = [&](std::string const& pending) {
    return arguments != nullptr ? KString(pending) : m_macros.ExpandMacros(KString(pending));
  };
  std::string const whole(static_cast<char const*>(text));
  std::string pending;
  KString result;
  size_t at = 0;
  while (at < whole.size()) {
    size_t const dollar = whole.find('$', at);
    size_t const close = dollar == std::string::npos ? dollar : whole.find('$', dollar + 1);
    if (close == std::string::npos) {
      pending.append(whole, at, std::string::npos);
      break;
    }
    pending.append(whole, at, dollar - at);
    std::string const name = whole.substr(dollar + 1, close - dollar - 1);
    KString const* value = nullptr;
    for (auto const& [macro, literal] : m_values) {
      if (strcasecmp(macro, name.c_str()) == 0) value = &literal;
    }
    if (value == nullptr) {
      // Not ours: the kernel's to expand, or to leave. A "$" before a digit opens no name.
      bool const plain = name.empty() || (name[0] >= '0' && name[0] <= '9');
      size_t const end = plain ? dollar + 1 : close + 1;
      pending.append(whole, dollar, end - dollar);
      at = end;
      continue;
    }
    result += expand(pending);
    pending.clear();
    if (arguments == nullptr) {
      result += *value;
    } else {
      arguments->push_back(*value);
      result += KString("\"$") +
                KB::KUtil::NumberToString<unsigned int>(
                    static_cast<unsigned int>(arguments->size()), false) +
                "\"";
    }
    at = close + 1;
  }
  return result + expand(pending);
}

KString KInstallPathManagerBase::ExpandMacros(KString const& text) const {
  return Substitute(text, nullptr);
}

KString KInstallPathManagerBase::ExpandCommand(KString const& text,
                                               std::vector<KString>& arguments) const {
  arguments.clear();
  return Substitute(text, &arguments);
}

void KInstallPathManagerBase::SetInstallPath(KString const& path) {
  KB::KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  ValidateInstallationPath(path);
  m_installPath = path;
  SetupInstallationPaths(static_cast<unsigned char const*>(m_installPath));
}

}  // namespace KINS
