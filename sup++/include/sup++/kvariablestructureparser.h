// Walks a buffer of packed records, either all of one size or each carrying its own 32-bit
// little-endian length at a fixed offset inside the record, and hands out pointers to them.
// Every record lies wholly inside the buffer; a record is read as a type only when it is long
// enough and suitably aligned for it. The records point into the caller's buffer, which must
// outlive their use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sup++/kbase.h"

namespace KB {

class KB_EXPORT KVariableStructureParser : public KBase {
 public:
  explicit KVariableStructureParser(char const* name);
  KVariableStructureParser(unsigned int recordValue, void const* data, unsigned int length,
                           bool fixedSize, char const* name);
  ~KVariableStructureParser() override;
  KVariableStructureParser(KVariableStructureParser const&) = delete;
  KVariableStructureParser& operator=(KVariableStructureParser const&) = delete;

  // `recordValue` is the record size with `fixedSize`, else the offset of each record's
  // length. Replaces the previous walk. Raises CRITICAL/36 for a record of length 0 or too
  // short to hold its own length, a record running past the end, trailing bytes that cannot
  // hold a record, a fixed size of 0 over a non-empty buffer, or no data for a non-zero
  // length; the records found before stay.
  void Initialize(unsigned int recordValue, void const* data, unsigned int length, bool fixedSize);

  unsigned int GetCount() const { return m_count; }
  // After GetNextEntry handed out record k, k + 1.
  unsigned int GetCurrentIndex() const { return m_currentIndex; }
  void ResetIndex() { m_currentIndex = 0; }

  // Null when the index is not below the count; raises CRITICAL/36 when the record is shorter
  // than T or not aligned for it.
  template <typename T>
  T const* GetEntry(unsigned int index) const {
    return static_cast<T const*>(RecordAs(index, sizeof(T), alignof(T)));
  }
  // The record at the current index; the index moves on whether or not there was one.
  template <typename T>
  T const* GetNextEntry() {
    unsigned int index = m_currentIndex;
    if (m_currentIndex != UINT32_MAX) ++m_currentIndex;
    return GetEntry<T>(index);
  }

 private:
  class KVariableStructureParserPrv;

  void const* RecordAs(unsigned int index, std::size_t size, std::size_t alignment) const;
  // The size of the record at the position, checked against the bytes left.
  uint32_t NextRecordSize() const;
  void AddRecord(uint32_t size);

  unsigned char const* m_data;
  uint32_t m_length;
  uint32_t m_recordValue;
  bool m_fixedSize;
  // During the walk the offset of the next record; after it, the bytes the records cover.
  uint32_t m_position;
  uint32_t m_currentIndex;
  uint32_t m_count;
  std::unique_ptr<KVariableStructureParserPrv> m_private;
};

}  // namespace KB
