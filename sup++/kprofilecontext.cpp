// The in-memory text of one profile file and its write-back.
#include "sup++/kprofilecontext.h"

#include <new>
#include <string>
#include <utility>

#include "file_int.h"
#include "replace_int.h"
#include "sup++/kerror.h"
#include "sup++/kheapptr.h"
#include "sup/osdfile.h"
#include "sup/status.h"
#include "sup/trace.h"

namespace KB {

namespace {

constexpr uint32_t kReadChunkBytes = 32768;
constexpr char kReadBufferTag[] = "Profile line buffer";
constexpr unsigned char kSectionStart = '[';
constexpr unsigned char kComment = ';';

using Bytes = std::basic_string<unsigned char>;

Bytes const& BytesOf(KString const& text) {
  return text;
}

bool StartsWith(KString const& line, unsigned char c) {
  return !BytesOf(line).empty() && BytesOf(line)[0] == c;
}

KString Trimmed(KString text) {
  text.TrimWhiteSpaces();
  return text;
}

// The key text of a line: what stands before its first "=", trimmed.
KString KeyOf(KString const& line) {
  return Trimmed(line.Split('=').first);
}

KString ValueOf(KString const& line) {
  return line.Split('=').second;
}

bool HoldsLineBreakOrNul(KString const& text) {
  for (unsigned char c : BytesOf(text)) {
    if (c == '\r' || c == '\n' || c == 0) return true;
  }
  return false;
}

// A line as read: without the LF, a CR before it, and blanks and tabs at both ends.
KString LineFrom(std::string& pending) {
  if (!pending.empty() && pending.back() == '\r') pending.pop_back();
  KString line(pending);
  pending.clear();
  line.TrimWhiteSpaces();
  return line;
}

// The value up to its first unprotected ";": a backslash arms a protection that the next ";"
// uses up. Then "\;" reads as ";" and blanks and tabs go.
KString StringValue(KString const& raw) {
  Bytes const& bytes = BytesOf(raw);
  size_t end = bytes.size();
  bool armed = false;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\\') {
      armed = true;
    } else if (bytes[i] == kComment) {
      if (!armed) {
        end = i;
        break;
      }
      armed = false;
    }
  }
  KString value(std::string(reinterpret_cast<char const*>(bytes.data()), end));
  value.Replace("\\;", ";");
  value.TrimWhiteSpaces();
  return value;
}

[[noreturn]] void Refuse(char const* operation) {
  KB_RAISE(TRACE_SUP_EXC, SVC_BAD_ARGUMENT, operation);
}

// Refuses what would break the line structure or read back as something else.
void CheckEntry(KString const& section, KString const& key, KString const& value) {
  if (HoldsLineBreakOrNul(section) || HoldsLineBreakOrNul(value) ||
      !KProfileContext::CanBeKey(key)) {
    Refuse("PutString");
  }
}

}  // namespace

bool KProfileContext::CanBeKey(KString const& key) {
  KString name = Trimmed(key);
  return !name.IsEmpty() && !HoldsLineBreakOrNul(name) && !StartsWith(name, kSectionStart) &&
         name.Find('=') == KString::NOT_FOUND;
}

KProfileContext::KProfileContext(KString const& path, bool create, char const* name)
    : KBase(name, true),
      m_path(path),
      m_changeCount(0),
      m_lock("KProfileContext"),
      m_referenceCount(0),
      m_ownerOnly(false) {
  if (!create) Read();
}

KProfileContext::KProfileContext(KString const& directory, KString const& path, bool create,
                                 char const* name)
    : KBase(name, true),
      m_path(directory + "/" + path),
      m_directory(directory),
      m_beneath(path),
      m_emptyWhenMissing(create),
      m_changeCount(0),
      m_lock("KProfileContext"),
      m_referenceCount(0),
      m_ownerOnly(false) {
  Read();
}

KProfileContext::~KProfileContext() = default;

void KProfileContext::Read() {
  int32_t descriptor = 0;
  uint32_t locked = 0;
  const uint32_t opened =
      m_beneath.IsEmpty()
          ? OsdOpenFile(m_path, SVC_OPEN_READ, &descriptor, &locked)
          : OsdOpenFileBeneath(m_directory, m_beneath, SVC_OPEN_READ, 1, &descriptor, &locked);
  // This machine's calls and Windows' name a missing file apart.
  if ((opened == SVC_OS_NO_ENTRY || opened == SVC_NO_ENTRY) && m_emptyWhenMissing) return;
  // A path beneath a map that would lead out is refused as such.
  if (opened == SVC_BAD_ARGUMENT) KB_RAISE(TRACE_SUP_EXC, SVC_BAD_ARGUMENT, "KProfileContext");
  if (opened != SVC_OK) KB_RAISE(TRACE_SUP_EXC, SVC_PROFILE_UNREADABLE, "KProfileContext");
  KHeapPtr<char> buffer(kReadChunkBytes, kReadBufferTag);
  std::string bytes;
  uint32_t status = SVC_OK;
  // At offsets, so that a file opened through another OS layer's calls reads the same.
  for (;;) {
    const uint64_t offset = bytes.size();
    const SVC_QWORD at{static_cast<uint32_t>(offset), static_cast<uint32_t>(offset >> 32)};
    uint32_t count = kReadChunkBytes;
    status = OsdReadFileAt(descriptor, &at, *buffer, &count);
    if (status != SVC_OK || count == 0) break;
    bytes.append(*buffer, count);
  }
  SUP_IGNORE_STATUS(OsdCloseFile(descriptor, locked));
  if (status != SVC_OK) KB_RAISE(TRACE_SUP_EXC, SVC_PROFILE_UNREADABLE, "KProfileContext");
  m_lines = LinesOf(bytes.data(), bytes.size());
}

std::vector<KString> KProfileContext::LinesOf(char const* bytes, size_t size) {
  std::vector<KString> lines;
  std::string pending;
  for (size_t i = 0; i < size; ++i) {
    if (bytes[i] != '\n') {
      pending.push_back(bytes[i]);
      continue;
    }
    lines.push_back(LineFrom(pending));
  }
  if (!pending.empty()) lines.push_back(LineFrom(pending));
  return lines;
}

KString KProfileContext::DecorateSection(KString const& section) {
  return KString("[") + section + "]";
}

size_t KProfileContext::FindSectionOffset(KString const& section) const {
  KString header = DecorateSection(section);
  for (size_t i = 0; i < m_lines.size(); ++i) {
    if (m_lines[i].Compare(header, false) == 0) return i;
  }
  return m_lines.size();
}

size_t KProfileContext::FindSectionKeyOffset(KString const& section, KString const& key) const {
  KString sought = Trimmed(key);
  size_t header = FindSectionOffset(section);
  if (sought.IsEmpty() || header == m_lines.size()) return m_lines.size();
  for (size_t i = header + 1; i < m_lines.size(); ++i) {
    if (StartsWith(m_lines[i], kSectionStart)) break;
    if (KeyOf(m_lines[i]).Compare(sought, false) == 0) return i;
  }
  return m_lines.size();
}

size_t KProfileContext::FindCreateSectionOffset(KString const& section) {
  size_t header = FindSectionOffset(section);
  if (header != m_lines.size()) return header + 1;
  m_lines.push_back(KString());
  m_lines.push_back(DecorateSection(section));
  return m_lines.size();
}

void KProfileContext::NonconstPreprocess() {
  ++m_changeCount;
}

KString KProfileContext::SectionOfLine(size_t at) const {
  for (size_t i = at; i-- > 0;) {
    if (StartsWith(m_lines[i], kSectionStart)) return m_lines[i];
  }
  return KString();
}

void KProfileContext::Make(Change change) {
  Apply(change);
  m_changes.push_back(std::move(change));
}

// A line removed by id is found again by its text, from its section's header on.
void KProfileContext::Apply(Change const& change) {
  switch (change.kind) {
    case Change::PUT:
      ReplaceOrAddLine(change.section, change.key, change.line);
      return;
    case Change::DELETE_KEY: {
      size_t at = FindSectionKeyOffset(change.section, change.key);
      if (at != m_lines.size()) m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(at));
      return;
    }
    case Change::DELETE_SECTION: {
      size_t header = FindSectionOffset(change.section);
      if (header == m_lines.size()) return;
      size_t end = header + 1;
      while (end < m_lines.size() && !StartsWith(m_lines[end], kSectionStart)) ++end;
      m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(header),
                    m_lines.begin() + static_cast<std::ptrdiff_t>(end));
      return;
    }
    case Change::DELETE_LINE: {
      size_t from = 0;
      for (size_t i = 0; !change.section.IsEmpty() && i < m_lines.size(); ++i) {
        if (BytesOf(m_lines[i]) == BytesOf(change.section)) {
          from = i;
          break;
        }
      }
      for (size_t i = from; i < m_lines.size(); ++i) {
        if (BytesOf(m_lines[i]) != BytesOf(change.line)) continue;
        m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
      return;
    }
  }
}

KString KProfileContext::GetString(KString const& section, KString const& key,
                                   KString const& def) const {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  size_t at = FindSectionKeyOffset(section, key);
  if (at == m_lines.size()) return def;
  KString value = StringValue(ValueOf(m_lines[at]));
  return value.IsEmpty() ? def : value;
}

void KProfileContext::ReplaceOrAddLine(KString const& section, KString const& key,
                                       KString const& line) {
  size_t at = FindSectionKeyOffset(section, key);
  if (at != m_lines.size()) {
    m_lines[at] = line;
    return;
  }
  size_t insertAt = FindCreateSectionOffset(section);
  m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(insertAt), line);
}

void KProfileContext::PutString(KString const& section, KString const& key, KString const& value) {
  KString name = Trimmed(key);
  CheckEntry(section, name, value);
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  NonconstPreprocess();
  KString line = name;
  if (!value.IsEmpty()) {
    KString escaped = value;
    escaped.Replace(";", "\\;");
    line += "=";
    line += escaped;
  }
  Make({Change::PUT, section, name, line});
}

template <typename T>
T KProfileContext::GetNumber(KString const& section, KString const& key, T def) const {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  size_t at = FindSectionKeyOffset(section, key);
  if (at == m_lines.size()) return def;
  return KUtil::StringToNumber<T>(Trimmed(ValueOf(m_lines[at])), false);
}

template <typename T>
void KProfileContext::PutNumber(KString const& section, KString const& key, T value, bool hex) {
  KString name = Trimmed(key);
  KString text = KUtil::NumberToString<T>(value, hex);
  CheckEntry(section, name, text);
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  NonconstPreprocess();
  Make({Change::PUT, section, name, name + "=" + text});
}

void KProfileContext::DeleteKey(KString const& section, KString const& key) {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  NonconstPreprocess();
  Make({Change::DELETE_KEY, section, key, KString()});
}

void KProfileContext::DeleteSection(KString const& section) {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  NonconstPreprocess();
  if (FindSectionOffset(section) == m_lines.size()) {
    KB_RAISE(TRACE_SUP_EXC, SVC_NOT_FOUND, "DeleteSection");
  }
  Make({Change::DELETE_SECTION, section, KString(), KString()});
}

void KProfileContext::DeleteLine(unsigned int lineId) {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  if (lineId >= m_lines.size()) KB_RAISE(TRACE_SUP_EXC, SVC_NOT_FOUND, "DeleteLine");
  NonconstPreprocess();
  Make({Change::DELETE_LINE, SectionOfLine(lineId), KString(), m_lines[lineId]});
}

void KProfileContext::GetSectionLines(KString const& section, std::vector<KString>& lines) const {
  GetSectionLinesInternal(section, KString(), lines);
}

void KProfileContext::GetSectionLines(KString const& section, KString const& key,
                                      std::vector<KString>& lines) const {
  GetSectionLinesInternal(section, key, lines);
}

void KProfileContext::GetSectionLinesInternal(KString const& section, KString const& key,
                                              std::vector<KString>& lines) const {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  lines.clear();
  KString header = DecorateSection(section);
  KString sought = Trimmed(key);
  bool inSection = false;
  for (KString const& line : m_lines) {
    if (StartsWith(line, kSectionStart)) {
      inSection = line.Compare(header, false) == 0;
      continue;
    }
    if (!inSection || line.IsEmpty() || StartsWith(line, kComment)) continue;
    if (sought.IsEmpty() || KeyOf(line).Compare(sought, false) == 0) lines.push_back(line);
  }
}

unsigned int KProfileContext::FindSectionLineId(KString const& section) const {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  size_t at = FindSectionOffset(section);
  return at == m_lines.size() ? NO_LINE : static_cast<unsigned int>(at);
}

unsigned int KProfileContext::FindSectionKeyLineId(KString const& section,
                                                   KString const& key) const {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  size_t at = FindSectionKeyOffset(section, key);
  return at == m_lines.size() ? NO_LINE : static_cast<unsigned int>(at);
}

bool KProfileContext::GetNextLine(unsigned int& lineId, KString& line) const {
  if (lineId == NO_LINE) return false;
  for (unsigned int id = lineId + 1; id < m_lines.size(); ++id) {
    line = Trimmed(m_lines[id]);
    if (line.IsEmpty() || StartsWith(line, kComment)) continue;
    lineId = id;
    return !StartsWith(line, kSectionStart);
  }
  return false;
}

unsigned int KProfileContext::GetLineCount() const {
  return static_cast<unsigned int>(m_lines.size());
}

KString KProfileContext::GetLine(unsigned int lineId) const {
  if (lineId >= m_lines.size()) KB_RAISE(TRACE_SUP_EXC, SVC_NOT_FOUND, "GetLine");
  return m_lines[lineId];
}

void KProfileContext::AddReference() {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  ++m_referenceCount;
}

unsigned int KProfileContext::RemoveReference() {
  if (m_referenceCount != 0) --m_referenceCount;
  return m_referenceCount;
}

unsigned int KProfileContext::GetReferenceCount() const {
  return m_referenceCount;
}

bool KProfileContext::IsChanged() const {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  return m_changeCount != 0;
}

void KProfileContext::RestrictToOwner() {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  m_ownerOnly = true;
}

// Under the directory's lock: the file's lines as they stand, with this context's changes made
// again on them, as the bytes to write.
uint32_t KProfileContext::Merge(void* context, char const* current, uint64_t size, uint32_t,
                                void const** data, uint64_t* newSize) {
  auto* self = static_cast<KProfileContext*>(context);
  try {
    self->m_merged = self->LinesOf(current, static_cast<size_t>(size));
    // The changes are made by the same code as when they were first made, on the file's lines
    // in place of the context's.
    self->m_merged.swap(self->m_lines);
    try {
      for (Change const& change : self->m_changes) self->Apply(change);
    } catch (...) {
      self->m_merged.swap(self->m_lines);
      throw;
    }
    self->m_merged.swap(self->m_lines);
    // Every line ends with LF; a run of empty lines is written as its first.
    std::string& text = self->m_text;
    text.clear();
    bool previousEmpty = false;
    for (KString const& line : self->m_merged) {
      bool empty = line.IsEmpty();
      if (!(empty && previousEmpty)) {
        text.append(reinterpret_cast<char const*>(BytesOf(line).data()), BytesOf(line).size());
        text.push_back('\n');
      }
      previousEmpty = empty;
    }
    *data = text.data();
    *newSize = text.size();
    return SVC_OK;
  } catch (std::bad_alloc const&) {
    return SVC_NO_MEMORY;
  }
}

void KProfileContext::Commit() {
  KCritSecScopeLock hold(m_lock, "KCritSecScopeLock");
  if (m_changeCount == 0) return;
  uint32_t status =
      m_beneath.IsEmpty()
          ? OsdMergeProfileFile(m_path, m_ownerOnly ? 1 : 0, Merge, this)
          : OsdMergeProfileFileBeneath(m_directory, m_beneath, m_ownerOnly ? 1 : 0, Merge, this);
  std::vector<KString> merged = std::move(m_merged);
  m_merged.clear();
  m_text.clear();
  m_text.shrink_to_fit();
  if (status == SVC_OK) {
    m_lines = std::move(merged);
    m_changes.clear();
    return;
  }
  Msg(TRACE_CRITICAL, "[KB::KProfileContext] Failed to save changes to profile %s",
      static_cast<char const*>(m_path));
  KB_RAISE(TRACE_CRITICAL, SVC_PROFILE_UNWRITABLE, "Commit");
}

template KB_EXPORT unsigned int KProfileContext::GetNumber<unsigned int>(KString const&,
                                                                         KString const&,
                                                                         unsigned int) const;
template KB_EXPORT void KProfileContext::PutNumber<unsigned int>(KString const&, KString const&,
                                                                 unsigned int, bool);
template KB_EXPORT void KProfileContext::PutNumber<unsigned short>(KString const&, KString const&,
                                                                   unsigned short, bool);

}  // namespace KB
