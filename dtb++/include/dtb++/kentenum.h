// Walks of the catalog tree through server cursors: one object per call, depth first, with
// one find entry per open level and nothing read ahead. The typed walks choose their start and
// keep out of subtrees that cannot hold what they report. Beside them the selection points of
// a job and a snapshot of an object's open alerts.
//
// A walk enters no level deeper than a 4,096-byte path can name (340 components): a deeper
// container, as a link cycle makes, is reported but not entered, and a trace line says so.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "dtb++/kentcontext.h"
#include "dtb++/kentpath.h"
#include "dtb++/kobjid.h"
#include "dtb/alert.h"
#include "dtb/clipboard.h"
#include "dtb/object.h"

namespace DTB {

// One open level of a walk: the object whose children it lists and the last child fetched.
struct _tagFIND_STACK {
  _tagDTBOBJECT parent;
  _tagDTBOBJECT child;
  bool reportAfter;  // report the parent once its level is exhausted
};

class KB_EXPORT KEntCursor : public KB::KBase {
 public:
  explicit KEntCursor(char const* name = "KEntCursor");
  KEntCursor(SVC_HANDLE viewHandle, char const* name);
  KEntCursor(KEntCursor const&) = delete;
  KEntCursor& operator=(KEntCursor const&) = delete;
  ~KEntCursor() override;

  void Allocate(KEntView const& view);
  // Never throws: the cursor's release status is not looked at.
  void Release();
  void Reset();
  KEntCursor& operator++(int);
  KEntCursor& operator--(int);
  operator uint64_t() const { return m_cursor; }
  uint64_t PushCount() const { return m_pushes; }

 private:
  KEntView m_view;
  uint64_t m_cursor;
  uint64_t m_pushes;
};

class KB_EXPORT KEntObjectEnum : public KB::KBase {
 public:
  static constexpr unsigned int MAX_LEVELS = 340;
  static constexpr uint32_t CONTAINER = 0x20;

  explicit KEntObjectEnum(char const* name = "KEntObjectEnum");
  KEntObjectEnum(KEntView const& view, _tagGuid const& parentId, unsigned int filterFlags,
                 bool recursive, char const* name);
  KEntObjectEnum(KEntObjectEnum const&) = delete;
  KEntObjectEnum& operator=(KEntObjectEnum const&) = delete;
  ~KEntObjectEnum() override;

  virtual void Begin(KEntView const& view, _tagGuid const& parentId, unsigned int filterFlags,
                     bool recursive);
  virtual KEntPath GetCurrentObjectPath();
  // Empties the stack; a failed cursor pop is traced and ends the popping, never thrown.
  virtual void End();
  virtual bool Enum();
  virtual void Skip();
  virtual void PushFindStack(_tagFIND_STACK& entry);
  virtual void PopFindStack(_tagFIND_STACK const& entry);

  void CreateFindStack(_tagGuid const& id);
  void CreateFindStack(_tagDTBOBJECT const& record);
  unsigned int HandleError(unsigned int status) const;

  _tagDTBOBJECT const& GetCurrentObject() const { return m_current; }
  uint64_t GetCursorPushCount() const { return m_cursor.PushCount(); }
  std::size_t GetLevelCount() const { return m_stack.size(); }
  KEntView const& GetView() const { return m_view; }

 protected:
  _tagDTBOBJECT m_current;

 private:
  bool Fetch(_tagFIND_STACK& entry);

  KEntPath m_path;
  unsigned int m_state;
  bool m_skip;
  bool m_recursive;
  std::vector<std::unique_ptr<_tagFIND_STACK>> m_stack;
  KEntView m_view;
  KEntCursor m_cursor;
  unsigned int m_filterFlags;
};

// The objects a job selects, walked on the job's open view: containers that are selected or
// hold a selection (0x08000000), other objects that are selected (0x04000000). Shadow-copy
// agent manager containers (1814) are reported after their contents.
class KB_EXPORT KEntJobEnum : public KEntObjectEnum {
 public:
  explicit KEntJobEnum(char const* name = "KEntJobEnum");
  KEntJobEnum(KEntView const& jobView, char const* name);
  KEntJobEnum(KEntView const& jobView, KObjId const& id, bool recursive, char const* name);
  void Begin(KEntView const& jobView);
  void Begin(KEntView const& jobView, KObjId const& id, bool recursive);
  using KEntObjectEnum::Begin;
  void PushFindStack(_tagFIND_STACK& entry) override;
  void Skip() override;
  bool Enum() override;
};

// The machines of the catalog; file-system roots are not entered.
class KB_EXPORT KEntHostEnum : public KEntObjectEnum {
 public:
  KEntHostEnum(KEntView const& view, char const* name);
  void Begin(KEntView const& view);
  using KEntObjectEnum::Begin;
  bool Enum() override;
};

// The Exchange objects below a path's object.
class KB_EXPORT KEntExchangeEnum : public KEntObjectEnum {
 public:
  explicit KEntExchangeEnum(char const* name = "KEntExchangeEnum");
  KEntExchangeEnum(KEntView const& view, KEntPath const& path, char const* name);
  void Begin(KEntView const& view, KEntPath const& path);
  using KEntObjectEnum::Begin;
  bool Enum() override;
};

// The SQL Server containers below a path's object.
class KB_EXPORT KEntSqlEnum : public KEntObjectEnum {
 public:
  explicit KEntSqlEnum(char const* name = "KEntSqlEnum");
  KEntSqlEnum(KEntView const& view, KEntPath const& path, char const* name);
  void Begin(KEntView const& view, KEntPath const& path);
  using KEntObjectEnum::Begin;
  bool Enum() override;
};

class KB_EXPORT KEntSelectionPointEnum : public KB::KBase {
 public:
  explicit KEntSelectionPointEnum(char const* name = "KEntSelectionPointEnum");
  KEntSelectionPointEnum(KEntView const& view, char const* name);
  KEntSelectionPointEnum(KEntView const& view, KObjId const& hostId, char const* name);
  KEntSelectionPointEnum(KEntSelectionPointEnum const&) = delete;
  KEntSelectionPointEnum& operator=(KEntSelectionPointEnum const&) = delete;
  ~KEntSelectionPointEnum() override;

  void Begin(KEntView const& view);
  void Begin(KEntView const& view, KObjId const& hostId);
  bool Enum();
  bool IsCurrentEntryOnHost() const;
  bool IsSelected() const;
  unsigned int GetClassId() const;
  unsigned int GetFlags() const;
  KEntPath const& GetPath() const;
  void End();

 private:
  _tagDTBSELPOINT const& Current(char const* operation) const;
  _tagDTBOBJECT const& Object() const;

  std::vector<_tagDTBSELPOINT> m_points;
  KObjId m_host;
  KEntView m_view;
  mutable KEntPath m_path;
  mutable _tagDTBOBJECT m_object;
  unsigned int m_next;
  _tagDTBSELPOINT const* m_currentEntry;
};

class KB_EXPORT KEntAlertEnum : public KB::KBase {
 public:
  KEntAlertEnum(SVC_HANDLE viewHandle, char const* name);
  KEntAlertEnum(SVC_HANDLE viewHandle, _tagGuid const& objectId, char const* name);
  KEntAlertEnum(KEntAlertEnum const&) = delete;
  KEntAlertEnum& operator=(KEntAlertEnum const&) = delete;
  ~KEntAlertEnum() override;

  void Begin(_tagGuid const& objectId);
  bool Enum();
  _tagDTBALERT_RQU const& GetCurrentAlert() const { return m_current; }
  uint64_t GetCurrentAlertKey() const { return m_currentKey; }

 private:
  static uint32_t Take(SVC_HANDLE alert, _tagDTBALERT_RQU const* record, void* user);

  _tagDTBALERT_RQU m_current;
  uint64_t m_currentKey;
  SVC_HANDLE m_view;
  std::map<uint64_t, _tagDTBALERT_RQU> m_alerts;
  std::map<uint64_t, _tagDTBALERT_RQU>::const_iterator m_at;
};

}  // namespace DTB
