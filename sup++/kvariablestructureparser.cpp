// Walk of a buffer of packed records.
#include "sup++/kvariablestructureparser.h"

#include <vector>

#include "sup++/kerror.h"
#include "sup/status.h"

namespace KB {

namespace {

constexpr uint32_t kLengthFieldBytes = 4;

uint32_t ReadLittleEndian32(unsigned char const* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

}  // namespace

class KVariableStructureParser::KVariableStructureParserPrv : public KBase {
 public:
  struct Record {
    unsigned char const* data;
    uint32_t size;
  };

  KVariableStructureParserPrv() : KBase("KVariableStructureParserPrv", true) {}

  std::vector<Record> m_records;
};

KVariableStructureParser::KVariableStructureParser(char const* name)
    : KBase(name, true),
      m_data(nullptr),
      m_length(0),
      m_recordValue(0),
      m_fixedSize(false),
      m_position(0),
      m_currentIndex(0),
      m_count(0),
      m_private(new KVariableStructureParserPrv()) {}

KVariableStructureParser::KVariableStructureParser(unsigned int recordValue, void const* data,
                                                   unsigned int length, bool fixedSize,
                                                   char const* name)
    : KVariableStructureParser(name) {
  Initialize(recordValue, data, length, fixedSize);
}

KVariableStructureParser::~KVariableStructureParser() = default;

void KVariableStructureParser::Initialize(unsigned int recordValue, void const* data,
                                          unsigned int length, bool fixedSize) {
  m_data = static_cast<unsigned char const*>(data);
  m_length = length;
  m_recordValue = recordValue;
  m_fixedSize = fixedSize;
  m_position = 0;
  m_currentIndex = 0;
  m_count = 0;
  m_private->m_records.clear();
  if (length != 0 && data == nullptr) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "Initialize");
  while (m_position != m_length) AddRecord(NextRecordSize());
}

uint32_t KVariableStructureParser::NextRecordSize() const {
  uint32_t left = m_length - m_position;
  uint32_t size = m_recordValue;
  if (!m_fixedSize) {
    uint64_t fieldEnd = static_cast<uint64_t>(m_recordValue) + kLengthFieldBytes;
    if (fieldEnd > left) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "Initialize");
    size = ReadLittleEndian32(m_data + m_position + m_recordValue);
    // A record must hold its own length, or the next one would be read from inside it.
    if (size < fieldEnd) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "Initialize");
  }
  if (size == 0 || size > left) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "Initialize");
  return size;
}

void KVariableStructureParser::AddRecord(uint32_t size) {
  m_private->m_records.push_back({m_data + m_position, size});
  m_position += size;
  ++m_count;
}

void const* KVariableStructureParser::RecordAs(unsigned int index, std::size_t size,
                                               std::size_t alignment) const {
  if (index >= m_count) return nullptr;
  KVariableStructureParserPrv::Record const& record = m_private->m_records[index];
  if (record.size < size) KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "GetEntry");
  if (reinterpret_cast<uintptr_t>(record.data) % alignment != 0) {
    KB_RAISE(TRACE_CRITICAL, SVC_BAD_ARGUMENT, "GetEntry");
  }
  return record.data;
}

}  // namespace KB
