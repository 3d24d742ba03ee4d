// A catalog path: the chain of components from the catalog root down to one object, held as
// the catalog's path record (at most 4,096 bytes) and shown as a display path ("/a/b/c").
// It converts between the two, maps a path to its object id and remembers the id, finds
// components by class and name, and isolates the machine part of a path.
//
// Path records taken whole from outside this class (a raw record, a filled buffer, a reply)
// are checked first: length + 8 within the bytes present and within 4,096; the components
// fill exactly `length` bytes in `count` steps, each at least 12 bytes, its name at most 255
// bytes and terminated inside it. A record that fails gives 36 and changes nothing.
#pragma once

#include <memory>

#include "dtb++/kobjid.h"
#include "dtb/object.h"
#include "dtb/path.h"
#include "sup++/kbase.h"
#include "sup++/kstring.h"

namespace DTB {

class KEntView;

class KB_EXPORT KEntPath : public KB::KBase {
 public:
  static constexpr unsigned int BUFFER_BYTES = 4096;
  static constexpr unsigned int NOT_FOUND = 0xFFFFFFFFu;

  explicit KEntPath(char const* name = "KEntPath");
  KEntPath(_tagDTBCOMP const& component, char const* name);
  KEntPath(KEntPath const& other);
  // `size` is the count of bytes present at `record`.
  KEntPath(_tagDTBPATH const* record, unsigned int size, char const* name);
  // Cut at "/" and "\"; a piece of 256 bytes or more gives 36, a text that does not fit 1058.
  KEntPath(KB::KString const& text, char const* name);
  KEntPath(KEntView const& view, KB::KString const& displayPath, bool option, char const* name);
  KEntPath(KEntView const& view, _tagGuid const& id, unsigned int pathFlags, char const* name);
  KEntPath(KEntView const& view, _tagDTBOBJECT const& object, unsigned int pathFlags,
           char const* name);
  ~KEntPath() override;

  // 0 when the record passes the checks above, else 36.
  static uint32_t CheckRecord(void const* record, uint32_t present);

  void Initialize(bool release);
  void AddComponent(_tagDTBCOMP const& component);
  KEntPath& operator+=(_tagDTBCOMP const& component);
  KEntPath& operator+=(KEntPath const& other);
  void SetComponent(unsigned int index, _tagDTBCOMP const& component);
  void SetHostComponent(_tagDTBCOMP const& component);
  void RemoveComponent(unsigned int index);
  void TruncateComponentCount(unsigned int count);
  void Copy(KEntPath const& other);
  void Copy(_tagDTBPATH const* record, unsigned int size);
  KEntPath& operator=(KEntPath const& other);
  // A scratch record of `size` bytes for a caller to fill; PutBuffer checks it and takes it.
  _tagDTBPATH* GetBuffer(unsigned int size);
  void PutBuffer();

  unsigned int GetComponentCount() const;
  _tagDTBCOMP const& GetComponent(unsigned int index) const;
  _tagDTBCOMP& GetComponent(unsigned int index);
  _tagDTBCOMP const& operator[](unsigned int index) const { return GetComponent(index); }
  _tagDTBCOMP& operator[](unsigned int index) { return GetComponent(index); }
  unsigned int GetComponentLength(unsigned int index) const;
  unsigned int GetRemainingComponentLength(unsigned int index) const;
  _tagDTBCOMP const& GetLeafComponent() const;
  _tagDTBCOMP& GetLeafComponent();
  KEntPath GetComponentPath(unsigned int index) const;
  _tagDTBCOMP const* FindComponentByClassId(unsigned int after, unsigned int classId) const;
  _tagDTBCOMP* FindComponentByClassId(unsigned int after, unsigned int classId);
  // Searches behind position `after`; an empty name matches any name of the class.
  unsigned int FindComponentIndex(unsigned int after, unsigned int classId,
                                  KB::KString const& name) const;
  unsigned int FindComponentIndex(unsigned int classA, KB::KString const& nameA,
                                  unsigned int classB, KB::KString const& nameB) const;
  unsigned int FindComponentIndex(unsigned int classA, KB::KString const& nameA,
                                  unsigned int classB, KB::KString const& nameB,
                                  unsigned int classC, KB::KString const& nameC) const;
  unsigned int GetHostComponentIndex() const;
  _tagDTBCOMP const& GetHostComponent() const;
  KB::KString GetHostComponentName() const;

  operator KB::KString() const;
  operator _tagDTBPATH const*() const;
  void UpdateDisplayPath() const;
  KB::KString ConvertToDisplayPath(unsigned int classId, bool skipMatch) const;
  static KB::KString ConvertToDisplayPath(void const* record, unsigned int classId, bool skipMatch);
  void UpdatePathFromDisplayPath(KEntView const& view, bool option);
  // Resolves a path built from text; afterwards it counts as the catalog's own path.
  void Normalize(KEntView const& view, bool option);
  static KB::KString ExpandDisplayPath(KEntView const& view, KB::KString const& displayPath);
  static KObjId GetHostObjectIdFromDisplayPath(KEntView const& view,
                                               KB::KString const& displayPath);

  void GetPath(KEntView const& view, _tagGuid const& id, unsigned int pathFlags);
  KObjId GetObjectId() const;
  KObjId GetObjectId(KEntView const& view, bool option) const;
  void Load(KEntView const& view);
  void Load(KEntView const& view) const;
  _tagDTBOBJECT GetObject(KEntView const& view, bool option, unsigned int flags) const;
  KObjId GetHostObjectId(KEntView const& view) const;
  KObjId AddPath(KEntView const& view) const;

  bool IsValid() const { return m_valid; }
  bool IsBuiltFromText() const { return m_fromText; }
  bool IsObjectIdKnown() const { return m_known; }

 private:
  void RequireValid(char const* operation) const;
  uint32_t Offset(unsigned int index, uint32_t* offset) const;
  void Changed();
  void TakeChecked(_tagDTBPATH const* record, uint32_t present, char const* operation);
  void TraceFailure(char const* text, bool withDisplay, char const* error) const;

  std::unique_ptr<_tagDTBPATH> m_path;
  std::unique_ptr<_tagDTBPATH> m_scratch;
  unsigned int m_scratchSize;
  mutable KB::KGuid m_id;
  mutable bool m_known;
  bool m_valid;
  bool m_fromText;
  mutable KB::KString m_display;
};

}  // namespace DTB
