// The numbering and hashing state of one producer of pieces: the object's own items (no bundle
// stream) or the files one bundle stream backs up. A context gives every piece its stream,
// group, subgroup and offset, and the hash texts of its chunks and of each whole data stream.
// A context is fed by one thread; the header manager that owns it numbers its groups.
#pragma once

#include <cstdint>
#include <optional>

#include "sup++/kbase.h"
#include "sup++/kheapptr.h"
#include "sup++/kqword.h"
#include "sup++/kstring.h"
#include "sup++/kwin32streamparser.h"
#include "sup++/kzelhash.h"

namespace vam {

class KPiecesHeaderManager;

class KPiecesGroupContext : public KB::KBase {
 public:
  // The stream id of the object's own pieces.
  static constexpr uint32_t OBJECT_STREAM = 0xFFFFFFFF;
  // Until the first Reset.
  static constexpr uint32_t NO_ID = 0xFFFFFFFF;

  // `stream` is the id of the bundle stream served, none for the object's own context.
  KPiecesGroupContext(KPiecesHeaderManager& manager, std::optional<uint32_t> stream,
                      char const* name);
  ~KPiecesGroupContext() override;
  KPiecesGroupContext(KPiecesGroupContext const&) = delete;
  KPiecesGroupContext& operator=(KPiecesGroupContext const&) = delete;

  // A new group: the stream hash and the offset start again, the subgroup is 0.
  virtual void Reset();
  // Every data-begin opens the next subgroup of the group.
  void NextSubGroup() { ++m_subGroupId; }
  uint32_t GetGroupId() const { return m_groupId; }
  uint32_t GetSubGroupId() const { return m_subGroupId; }
  uint32_t GetStreamId() const { return m_stream.value_or(OBJECT_STREAM); }
  KB::KQword GetOffset() const { return m_offset; }
  // The chunk's hash text; the chunk joins the data stream's hash and its length the offset
  // first, so the chunk's pieces carry the offset of its end.
  KB::KString HashChunk(void const* data, uint32_t length);
  // The hash text of every chunk since the last one; the stream hash starts again.
  KB::KString FinalizeGroupHash();
  // After every data-end.
  void ResetOffset() { m_offset = KB::KQword(0ull); }

 private:
  KB::KZelHash m_groupHash{"KZelHash"};
  KB::KZelHash m_chunkHash{"KZelHash"};
  uint32_t m_groupId = NO_ID;
  uint32_t m_subGroupId = NO_ID;
  KB::KQword m_offset;
  KPiecesHeaderManager& m_manager;
  const std::optional<uint32_t> m_stream;
};

// The context of one bundle stream's files. The raw data of an encrypted file waits in the raw
// buffer until it fills a chunk; an ordinary file's backup data goes through the parser, which
// keeps each stream record's data until it is cut.
class KPiecesFileContext : public KPiecesGroupContext {
 public:
  KPiecesFileContext(KPiecesHeaderManager& manager, uint32_t stream, char const* name);
  ~KPiecesFileContext() override;

  // A new file or file error: the parser and the raw buffer start empty.
  void Reset() override;
  KB::KHeapPtr<unsigned char>& GetRawBuffer() { return m_raw; }
  KB::KWin32StreamParser& GetParser() { return m_parser; }

 private:
  KB::KHeapPtr<unsigned char> m_raw{"KHeapPtr buffer"};
  KB::KWin32StreamParser m_parser{"KWin32StreamParser"};
};

}  // namespace vam
