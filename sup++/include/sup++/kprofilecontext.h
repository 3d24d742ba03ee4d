// The text of one profile file held in memory as its list of lines: look-ups, changes,
// listings and the write-back that replaces the file whole. One context per file path is
// shared by every user of the file in the process (see KProfileManager).
//
// File format: lines end with LF (a CR before it is dropped on reading); each line is held
// without leading and trailing blanks and tabs. "[name]" starts a section, any line beginning
// with "[" ends one; "key=value" or a bare key; ";" starts a comment line, and inside a value
// read as a string an unprotected ";" starts a comment (a backslash protects the next ";").
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "sup++/kbase.h"
#include "sup++/kcriticalsection.h"
#include "sup++/kstring.h"

namespace KB {

class KB_EXPORT KProfileContext : public KBase {
 public:
  // Line ids are plain positions in the line list; they shift when lines come and go.
  static constexpr unsigned int NO_LINE = 0xFFFFFFFFu;

  // With create false the file is read (KError SUP_EXC/32 when it cannot be); with create
  // true the context starts empty.
  KProfileContext(KString const& path, bool create, char const* name);
  // A profile at a relative path beneath a map's directory, read and written beneath it (see
  // OsdOpenFileBeneath), so that no link swapped in after a check leads out; GetPath() gives
  // the two joined. The file is read when it exists; when it is missing, create true starts
  // the context empty and create false raises SUP_EXC/32.
  KProfileContext(KString const& directory, KString const& path, bool create, char const* name);
  ~KProfileContext() override;
  KProfileContext(KProfileContext const&) = delete;
  KProfileContext& operator=(KProfileContext const&) = delete;

  // The value without its inline comment, "\;" read as ";", trimmed; the default when the key
  // is missing or that leaves nothing.
  KString GetString(KString const& section, KString const& key, KString const& def) const;
  // False for a key that PutString refuses.
  static bool CanBeKey(KString const& key);
  // Replaces the key's line or adds one below the section's header (the section is appended
  // when missing). A ";" in the value is written as "\;" so that it reads back unchanged.
  // Texts that cannot stand in a line are refused with KError SUP_EXC/36: an empty key, CR,
  // LF or NUL anywhere, a key beginning with "[" or holding "=".
  void PutString(KString const& section, KString const& key, KString const& value);
  // Instantiated for unsigned int. The value's digits after "0x" (hexadecimal) or decimal,
  // up to the first other character; KError SUP_EXC/176 when there is no digit.
  template <typename T>
  T GetNumber(KString const& section, KString const& key, T def) const;
  // Instantiated for unsigned int and unsigned short: decimal, or "0x" and lower-case digits.
  template <typename T>
  void PutNumber(KString const& section, KString const& key, T value, bool hex);

  void DeleteKey(KString const& section, KString const& key);
  // The header and every line up to the next line beginning with "["; KError SUP_EXC/64 for a
  // missing section.
  void DeleteSection(KString const& section);
  // KError SUP_EXC/64 for an id that is not below the number of lines.
  void DeleteLine(unsigned int lineId);

  // The lines of every header of the section, in file order, without comment and empty lines;
  // with a key only the lines of that key.
  void GetSectionLines(KString const& section, std::vector<KString>& lines) const;
  void GetSectionLines(KString const& section, KString const& key,
                       std::vector<KString>& lines) const;

  // The first header of the section, or NO_LINE.
  unsigned int FindSectionLineId(KString const& section) const;
  // The key's line in the first section of the name, or NO_LINE.
  unsigned int FindSectionKeyLineId(KString const& section, KString const& key) const;
  // Moves the id to the next key line of the same section and returns its text; false at the
  // section's end (the id then names the next header) or the list's end. Takes no lock: its
  // caller holds GetLock().
  bool GetNextLine(unsigned int& lineId, KString& line) const;
  // For enumerations that step through the lines under the lock themselves.
  unsigned int GetLineCount() const;
  KString GetLine(unsigned int lineId) const;
  KCriticalSectionBase const& GetLock() const { return m_lock; }

  void AddReference();
  // Run under the manager's lock.
  unsigned int RemoveReference();
  unsigned int GetReferenceCount() const;

  // Writes this context's changes since it was read or last committed over the file as it
  // stands now, when something changed: under the directory's lock the file is read again,
  // the changes are made to its lines in the order they were made here, and the result
  // replaces the file and becomes the context's lines. So two processes that change
  // different keys of one profile both keep their change; for one key the later commit wins.
  // KError CRITICAL/33 when the file cannot be written; the previous file and the context then
  // stay as they were, and the changes are kept for the next commit.
  void Commit();
  // True once a change was made; a context stays changed after its commit.
  bool IsChanged() const;
  // A file that does not exist yet is created readable by its owner only (it holds a secret).
  void RestrictToOwner();
  KString const& GetPath() const { return m_path; }

 private:
  void Read();
  void GetSectionLinesInternal(KString const& section, KString const& key,
                               std::vector<KString>& lines) const;
  static KString DecorateSection(KString const& section);
  // Positions in m_lines; size() for "not found".
  size_t FindSectionOffset(KString const& section) const;
  size_t FindSectionKeyOffset(KString const& section, KString const& key) const;
  size_t FindCreateSectionOffset(KString const& section);
  // One change as it is made again on the lines read at commit.
  struct Change {
    enum Kind { PUT, DELETE_KEY, DELETE_SECTION, DELETE_LINE } kind;
    KString section;
    KString key;
    KString line;  // PUT: the new line; DELETE_LINE: the text of the line removed
  };

  void ReplaceOrAddLine(KString const& section, KString const& key, KString const& line);
  void NonconstPreprocess();
  // Makes the change on m_lines and keeps it for the commit.
  void Make(Change change);
  void Apply(Change const& change);
  // The header of the section a line belongs to, empty before the first header.
  KString SectionOfLine(size_t at) const;
  static std::vector<KString> LinesOf(char const* bytes, size_t size);
  static uint32_t Merge(void* context, char const* current, uint64_t size, uint32_t exists,
                        void const** data, uint64_t* newSize);

  KString m_path;
  // Beneath a map: the map's directory and the path beneath it, both empty otherwise.
  KString m_directory;
  KString m_beneath;
  bool m_emptyWhenMissing = false;  // beneath a map: a missing file reads as empty
  // Guarded by m_lock. The manager's lock is always taken before it, never after.
  std::vector<KString> m_lines;
  uint32_t m_changeCount;
  std::vector<Change> m_changes;  // since the lines were read or last committed
  std::vector<KString> m_merged;  // during a commit: the lines being written
  std::string m_text;             // during a commit: their bytes
  KCriticalSection m_lock;
  // Raised under m_lock, lowered and read under the manager's lock: atomic for both.
  std::atomic<uint32_t> m_referenceCount;
  bool m_ownerOnly;
};

}  // namespace KB
