// The directory walk: a stack of open directory searches, the deepest on top, and one state
// that applies to the top entry.
#include "sup++/kfileenum.h"

#include <algorithm>
#include <string>
#include <vector>

#include "sup++/kerror.h"
#include "sup++/kutil.h"
#include "sup/status.h"
#include "sup/sysmgr.h"

namespace KB {

namespace {

enum : uint32_t {
  STATE_START = 0,     // start the listing of the directory on top
  STATE_CONTINUE = 1,  // take its next entry
  STATE_FINISHED = 2,  // the directory just searched has no more entries
};

bool IsDirectory(SVC_FIND const& find) {
  return (find.attributes & SVC_ATTRIBUTE_DIRECTORY) != 0;
}

std::string AsciiUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// The kernel's matching without case stops "*" at a "." of the name, so "*" would pass over
// every name with an extension. The walk compares exactly instead, over upper-cased texts,
// with the quoting character "/" turned into the exact mode's own.
bool NameMatches(KString const& pattern, char const* name) {
  if (pattern.IsEmpty()) return true;
  std::string items = AsciiUpper(static_cast<char const*>(pattern));
  std::replace(items.begin(), items.end(), '/', '\\');
  return SvcCheckMatch(MATCH_MODE_EXACT, items.c_str(), AsciiUpper(name).c_str()) == SVC_OK;
}

}  // namespace

class KFileEnum::KFileEnumPrv {
 public:
  uint32_t state = STATE_START;
  std::vector<std::shared_ptr<_tagFIND_STACK>> stack;
  KString pattern;
  bool recurse = false;
  bool reportDirectories = false;
};

KFileEnum::_tagFIND_STACK::_tagFIND_STACK() : find{} {}

KFileEnum::_tagFIND_STACK::~_tagFIND_STACK() {
  SUP_IGNORE_STATUS(SvcFindClose(&find));
}

KFileEnum::KFileEnum(char const* name)
    : KBase(name, true),
      m_currentFind{},
      m_currentIsDirectory(false),
      m_private(std::make_unique<KFileEnumPrv>()) {}

KFileEnum::KFileEnum(KString const& pathWithPattern, bool recurse, bool reportDirectories,
                     char const* name)
    : KFileEnum(name) {
  BeginFileEnum(KUtil::RemoveFileFromPath(pathWithPattern), KUtil::GetFileFromPath(pathWithPattern),
                recurse, reportDirectories);
}

KFileEnum::KFileEnum(KString const& directory, KString const& pattern, bool recurse,
                     bool reportDirectories, char const* name)
    : KFileEnum(name) {
  BeginFileEnum(directory, pattern, recurse, reportDirectories);
}

KFileEnum::~KFileEnum() {
  EndFileEnum();
}

void KFileEnum::BeginFileEnum(KString const& directory, KString const& pattern, bool recurse,
                              bool reportDirectories) {
  EndFileEnum();
  if (directory.IsEmpty()) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "BeginFileEnum");
  KFileEnumPrv& walk = *m_private;
  walk.state = STATE_START;
  walk.pattern = pattern;
  walk.recurse = recurse;
  walk.reportDirectories = reportDirectories;
  CreateFindStack(directory);
}

void KFileEnum::EndFileEnum() {
  m_private->stack.clear();
  m_currentIsDirectory = false;
}

bool KFileEnum::EnumFile() {
  KFileEnumPrv& walk = *m_private;
  while (!walk.stack.empty()) {
    std::shared_ptr<_tagFIND_STACK> top = walk.stack.back();
    walk.stack.pop_back();
    try {
      FindFile(*top);
    } catch (KError const&) {
      // The directory that failed is dropped; its parent goes on where it stopped.
      walk.state = STATE_CONTINUE;
      throw;
    }
    if (walk.state == STATE_FINISHED) {
      walk.state = STATE_CONTINUE;
      continue;
    }
    bool directory = IsDirectory(top->find);
    walk.stack.push_back(top);
    if (directory && walk.recurse) {
      CreateFindStack(top->path + top->find.name);
      walk.state = STATE_START;
    }
    m_currentIsDirectory = directory;
    if (directory && !walk.reportDirectories) continue;
    if (NameMatches(walk.pattern, top->find.name)) return true;
  }
  return false;
}

void KFileEnum::CreateFindStack(KString const& directory) {
  auto entry = std::make_shared<_tagFIND_STACK>();
  entry->path = KUtil::AppendPathSep(directory);
  m_private->stack.push_back(entry);
}

void KFileEnum::FindFile(_tagFIND_STACK& entry) {
  KFileEnumPrv& walk = *m_private;
  // An empty search pattern lists every entry; the walk's own pattern is applied to names.
  uint32_t status = walk.state == STATE_START
                        ? SvcFindFirst(PATH_MAP_NONE, entry.path, nullptr, &entry.find)
                        : SvcFindNext(&entry.find);
  if (status != SVC_OK) {
    // A failed next has closed the search already; a failed start never opened one.
    HandleError(status);
    walk.state = STATE_FINISHED;
    return;
  }
  walk.state = STATE_CONTINUE;
  // The search leaves a directory's size as the previous entry had it.
  if (IsDirectory(entry.find)) entry.find.size = {};
  m_currentPath = entry.path + entry.find.name;
  m_currentFind = entry.find;
  // The copy is for reading: it must not be taken for the live search and closed.
  m_currentFind.open = 0;
  m_currentFind.stream = nullptr;
  m_currentSize = entry.find.size;
}

void KFileEnum::HandleError(unsigned int status) const {
  if (status == SVC_NO_MORE || status == SVC_NOT_FOUND) return;
  KB_RAISE(TRACE_CRITICAL, status, "HandleError");
}

}  // namespace KB
