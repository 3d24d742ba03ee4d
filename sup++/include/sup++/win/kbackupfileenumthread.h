// The worker of KBackupFileEnum: walks the folder tree depth first with the directory search,
// one search open per folder level of the path it is in, fills the enumerator's entries and
// hands them to its queue. Folders are entered once each (by volume serial and file index);
// mount points, junctions and symbolic links are reported but never entered.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "sup++/kworkthread.h"
#include "sup++/win/kbackupfileenum.h"

namespace KB {

class KB_EXPORT KBackupFileEnumThread : public KWorkThread {
 public:
  KBackupFileEnumThread(KBackupFileEnum* owner, char const* name = "KBackupFileEnumThread");
  ~KBackupFileEnumThread() override;
  KBackupFileEnumThread(KBackupFileEnumThread const&) = delete;
  KBackupFileEnumThread& operator=(KBackupFileEnumThread const&) = delete;

  // Copies the walk's root, pattern and flags; before each start.
  void Initialize(KBackupFileEnum* owner);

 protected:
  void Run() override;

 private:
  struct Frame;
  // What the next search step on the top frame is.
  enum class SearchState { BEGIN, CONTINUE, FINISHED };

  void Begin();
  void End();
  bool Enum(KBackupFileEnumEntry* entry);
  void FindFile(Frame& frame, KBackupFileEnumEntry* entry);
  // False when the search of the frame gave no usable name this step.
  bool TakeFound(Frame& frame, KBackupFileEnumEntry* entry);
  void CreateFindStack(KString const& path);
  void PopulateFindInfo(Frame const& frame, KBackupFileEnumEntry* entry) const;
  void PopulateReparseInfo(KBackupFileEnumEntry* entry) const;
  void HandleFindFirstError(Frame const& frame, DWORD error) const;
  void HandleFindNextError(Frame const& frame, DWORD error) const;
  bool ShouldFolderBeEnumerated(KBackupFileEnumEntry* entry);

  KBackupFileEnum* m_owner;
  KString m_rootPath;
  KString m_pattern;
  std::u16string m_widePattern;  // the pattern as every name is matched against it
  bool m_recurse = false;
  bool m_includeFolders = false;
  // The walk's state, the worker thread's alone while it runs.
  SearchState m_state = SearchState::BEGIN;
  // The folders this walk entered, by volume serial number and file index.
  std::set<std::pair<uint32_t, uint64_t>> m_visited;
  std::deque<std::unique_ptr<Frame>> m_stack;
};

}  // namespace KB
