// Profiles as their users see them, and the kernel handles that carry them.
#include "sup++/kprofile.h"

#include <cstring>
#include <string>

#include "file_int.h"
#include "global_int.h"
#include "sup++/kerror.h"
#include "sup++/kprofilemanager.h"
#include "sup/file.h"
#include "sup/identity.h"
#include "sup/pathmap.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr unsigned char kSectionStart = '[';
// Room a macro expansion may add to a text.
constexpr unsigned int kExpandRoom = 4096;
// Longest key or section a command line is searched for, and longest value taken from it.
constexpr size_t kCommandLineNameBytes = 127;
constexpr size_t kCommandLineValueBytes = 1023;

KString Expanded(KString text) {
  text.Expand(text.GetByteSize() + kExpandRoom);
  return text;
}

KProfileManager& Manager() {
  if (SupProfileManager == nullptr) KB_RAISE(TRACE_SUP_EXC, SVC_BAD_ARGUMENT, "KProfile");
  return *SupProfileManager;
}

std::string Lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The value after the first place where the option form stands (without case, anywhere in the
// line): quoted up to the matching quote or the end, else up to the next blank.
bool FindOption(std::string const& line, std::string const& form, std::string& value) {
  size_t at = Lowered(line).find(Lowered(form));
  if (at == std::string::npos) return false;
  size_t start = at + form.size();
  while (start < line.size() && IsBlank(line[start])) ++start;
  size_t end = start;
  if (start < line.size() && (line[start] == '"' || line[start] == '\'')) {
    char quote = line[start++];
    end = line.find(quote, start);
    if (end == std::string::npos) end = line.size();
  } else {
    while (end < line.size() && !IsBlank(line[end])) ++end;
  }
  value = line.substr(start, std::min(end - start, kCommandLineValueBytes));
  return true;
}

bool ScanCommandLine(std::string const& line, std::string const& section, std::string const& key,
                     std::string& value) {
  if (line.empty() || section.size() > kCommandLineNameBytes ||
      key.size() > kCommandLineNameBytes) {
    return false;
  }
  if (!section.empty() && (FindOption(line, "-" + section + "." + key + "=", value) ||
                           FindOption(line, "-" + section + "." + key + ":", value))) {
    return true;
  }
  return FindOption(line, "-" + key + "=", value);
}

std::string ProcessCommandLine() {
  char line[GLOBAL_COMMAND_LINE_BYTES];
  PrvCopyGlobalText(SvcGetGlobalDataEx()->commandLine, sizeof line, line);
  return line;
}

bool StartsWith(KString const& line, unsigned char c) {
  std::basic_string<unsigned char> const& bytes = line;
  return !bytes.empty() && bytes[0] == c;
}

}  // namespace

class KProfile::PrivateData {
 public:
  // Opened beneath a map: its directory (m_path then the path beneath it); empty by path.
  KString directory;
  unsigned int keyCursor = 0;
  unsigned int sectionCursor = 0;
  std::vector<KString> lines;
  KString sectionPattern;
};

KProfile::KProfile()
    : KBase("KProfile", true),
      m_currentLineId(0),
      m_context(nullptr),
      m_private(std::make_unique<PrivateData>()) {}

KProfile::KProfile(KString const& path) : KProfile() {
  Open(path);
}

KProfile::KProfile(KString const& path, KString const& commandLine) : KProfile() {
  m_commandLine = commandLine;
  Open(path);
}

KProfile::KProfile(KProfile const& other) : KProfile() {
  m_path = other.m_path;
  if (!other.IsOpen()) return;
  if (other.m_private->directory.IsEmpty()) {
    Open(other.m_path);
  } else {
    OpenBeneath(other.m_private->directory, other.m_path, false);
  }
}

KProfile::~KProfile() {
  try {
    Close();
  } catch (KError const&) {
    // Already reported where the write-back failed.
  }
}

void KProfile::Open() {
  Close();
  char path[SVC_PATH_BYTES];
  uint32_t status = SvcGetPathName(PATH_MAP_CONFIG, SvcGetOEMDataEx()->inifile, sizeof path, path);
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, status, "Open");
  Open(KString(path));
}

void KProfile::Open(KString const& path) {
  Close();
  m_path = path;
  m_private->directory = KString();
  m_context = Manager().Open(Expanded(path));
}

void KProfile::OpenBeneath(KString const& directory, KString const& path, bool create) {
  Close();
  m_path = path;
  m_private->directory = directory;
  m_context = Manager().OpenBeneath(directory, path, create);
}

void KProfile::Open(KProfile const& other) {
  Open(KString(other.m_path));
}

void KProfile::Create(KString const& path) {
  Close();
  try {
    Open(path);
    return;
  } catch (KError const& error) {
    KString expanded = Expanded(path);
    if (error.GetCcode() != SVC_PROFILE_UNREADABLE ||
        SvcDoesFileExist(PATH_MAP_NONE, expanded) != SVC_NO_ENTRY) {
      throw;
    }
    m_path = path;
    m_private->directory = KString();
    m_context = Manager().Create(expanded);
  }
}

void KProfile::Close() {
  if (m_context == nullptr) return;
  Manager().Close(&m_context);
}

void KProfile::SetLocation(KString const& path) {
  try {
    Open(path);
  } catch (KError const& error) {
    if (error.GetCcode() == SVC_OK) return;
    Create(path);
  }
}

KProfileContext* KProfile::Context(char const* operation) const {
  if (m_context == nullptr) KB_RAISE(TRACE_SUP_EXC, SVC_BAD_ARGUMENT, operation);
  return m_context;
}

bool KProfile::CommandLineValue(KString const& section, KString const& key, KString& value) const {
  std::string found;
  std::string sectionText(static_cast<char const*>(section));
  std::string keyText(static_cast<char const*>(key));
  if (!ScanCommandLine(static_cast<char const*>(m_commandLine), sectionText, keyText, found) &&
      !ScanCommandLine(ProcessCommandLine(), sectionText, keyText, found)) {
    return false;
  }
  value = Expanded(KString(found));
  return true;
}

KString KProfile::GetString(KString const& section, KString const& key, KString const& def) const {
  KProfileContext* context = Context("GetString");
  KString value;
  if (CommandLineValue(section, key, value)) return value;
  return context->GetString(section, key, def);
}

KString KProfile::GetString(KString const& section, KString const& key) const {
  KString value = GetString(section, key, KString());
  if (value.IsEmpty()) KB_RAISE(TRACE_CRITICAL, SVC_NOT_FOUND, "GetString");
  return value;
}

void KProfile::PutString(KString const& section, KString const& key, KString const& value) {
  Context("PutString")->PutString(section, key, value);
}

bool KProfile::GetYesNo(KString const& section, KString const& key, bool def) const {
  KString value = GetString(section, key, def ? "Yes" : "No");
  return value.IsEmpty() ? def : std::strchr("yYtT1+", value[0]) != nullptr;
}

void KProfile::PutYesNo(KString const& section, KString const& key, bool value) {
  PutString(section, key, value ? "Yes" : "No");
}

template <typename T>
T KProfile::GetNumber(KString const& section, KString const& key, T def) const {
  return Context("GetNumber")->GetNumber<T>(section, key, def);
}

template <typename T>
void KProfile::PutNumber(KString const& section, KString const& key, T value, bool hex) {
  Context("PutNumber")->PutNumber<T>(section, key, value, hex);
}

void KProfile::GetSectionLines(KString const& section, std::vector<KString>& lines) const {
  Context("GetSectionLines")->GetSectionLines(section, lines);
}

void KProfile::BeginSectionEnum(KString const& pattern) const {
  m_private->sectionPattern = pattern;
  m_private->sectionCursor = 0;
}

bool KProfile::EnumSection() const {
  KProfileContext* context = Context("EnumSection");
  KCritSecScopeLock hold(context->GetLock(), "KCritSecScopeLock");
  unsigned int count = context->GetLineCount();
  while (m_private->sectionCursor < count) {
    KString line = context->GetLine(m_private->sectionCursor++);
    if (!StartsWith(line, kSectionStart)) continue;
    if (PrvMatchFileName(line, m_private->sectionPattern) != SVC_OK) continue;
    m_currentSection = line;
    return true;
  }
  return false;
}

void KProfile::BeginKeyEnum(KString const& section, unsigned int* lineId) const {
  KProfileContext* context = Context("BeginKeyEnum");
  if (lineId != nullptr) {
    *lineId = context->FindSectionLineId(section);
    return;
  }
  context->GetSectionLines(section, m_private->lines);
  m_private->keyCursor = 0;
  m_currentLineId = 0;
}

void KProfile::BeginKeyEnum(KString const& section, KString const& key,
                            unsigned int* lineId) const {
  KProfileContext* context = Context("BeginKeyEnum");
  if (lineId != nullptr) {
    *lineId = context->FindSectionKeyLineId(section, key);
    return;
  }
  context->GetSectionLines(section, key, m_private->lines);
  m_private->keyCursor = 0;
  m_currentLineId = 0;
}

bool KProfile::EnumKey(unsigned int* lineId, bool expand) const {
  KProfileContext* context = Context("EnumKey");
  KString line;
  unsigned int id;
  if (lineId != nullptr) {
    KCritSecScopeLock hold(context->GetLock(), "KCritSecScopeLock");
    id = *lineId;
    if (!context->GetNextLine(id, line)) return false;
    *lineId = id;
  } else {
    if (m_private->keyCursor >= m_private->lines.size()) {
      m_private->lines.clear();
      return false;
    }
    line = m_private->lines[m_private->keyCursor++];
    id = m_private->keyCursor;
  }
  std::pair<KString, KString> parts = line.Split('=');
  m_currentKey = expand ? Expanded(parts.first) : parts.first;
  m_currentValue = expand ? Expanded(parts.second) : parts.second;
  m_currentLineId = id;
  return true;
}

void KProfile::DeleteKey(KString const& section, KString const& key) {
  Context("DeleteKey")->DeleteKey(section, key);
}

void KProfile::DeleteSection(KString const& section) {
  Context("DeleteSection")->DeleteSection(section);
}

void KProfile::DeleteLine(unsigned int lineId) {
  Context("DeleteLine")->DeleteLine(lineId);
}

void KProfile::PutCommandLine(KString const& commandLine) {
  m_commandLine = commandLine;
}

KString KProfile::GetCommandLine() const {
  return m_commandLine;
}

void KProfile::RestrictToOwner() {
  Context("RestrictToOwner")->RestrictToOwner();
}

template KB_EXPORT unsigned int KProfile::GetNumber<unsigned int>(KString const&, KString const&,
                                                                  unsigned int) const;
template KB_EXPORT void KProfile::PutNumber<unsigned int>(KString const&, KString const&,
                                                          unsigned int, bool);
template KB_EXPORT void KProfile::PutNumber<unsigned short>(KString const&, KString const&,
                                                            unsigned short, bool);

// ---- handles ----

KProfileHandle::KProfileHandle(KString const& path, KString const& commandLine, char const* name)
    : KHandle<KProfile>(HANDLE_TYPE_PROFILE, "Sup++: Profile Handle", name),
      m_path(path),
      m_commandLine(commandLine),
      m_create(false) {}

KProfileHandle::KProfileHandle(Beneath, KString const& directory, KString const& path,
                               char const* name)
    : KHandle<KProfile>(HANDLE_TYPE_PROFILE, "Sup++: Profile Handle", name),
      m_path(path),
      m_directory(directory),
      m_create(false) {}

KProfileHandle::KProfileHandle(SVC_HANDLE value, char const* name)
    : KHandle<KProfile>(HANDLE_TYPE_PROFILE, value, name), m_create(false) {}

KProfileHandle::~KProfileHandle() = default;

void KProfileHandle::Open() {
  Ready((SvcGetGlobalDataEx()->startFlags.load() & START_FLAG_CREATE_PROFILES) != 0);
}

void KProfileHandle::Create() {
  Ready(true);
}

void KProfileHandle::Ready(bool create) {
  m_create = create;
  if (m_state == STATE_READY) return;
  if (m_state == STATE_EMPTY) Allocate();
  SetReady();
}

KProfile* KProfileHandle::CreateType() {
  auto profile = std::make_unique<KProfile>();
  profile->PutCommandLine(m_commandLine);
  if (!m_directory.IsEmpty()) {
    profile->OpenBeneath(m_directory, m_path, m_create);
  } else if (m_create) {
    profile->Create(m_path);
  } else {
    profile->Open(m_path);
  }
  return profile.release();
}

KProfileHandlePtr::KProfileHandlePtr(SVC_HANDLE value, char const* name)
    : KHandlePtr<KProfile>(HANDLE_TYPE_PROFILE, value, name) {}

}  // namespace KB
