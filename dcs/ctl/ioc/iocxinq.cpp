// The reader of a SCSI port's inquiry data block: bus entries and the chains of unit records,
// each checked against the bytes of the answer and each record visited once, so that a port
// that answers damage or a cycle ends the walk rather than the process.
#include <vector>

#include "iocinq.h"
#include "sup/bytes.h"
#include "sup/status.h"

namespace {

constexpr uint32_t kDamaged = 13;

bool Within(uint64_t offset, uint64_t bytes, uint32_t size) {
  return offset <= size && bytes <= size - offset;
}

}  // namespace

uint32_t PrvIocReadInquiryBlock(const uint8_t* block, uint32_t size, IOC_PORT_UNIT* units,
                                uint32_t capacity, uint32_t* count) {
  if (count == nullptr || (units == nullptr && capacity != 0)) return SVC_BAD_ARGUMENT;
  *count = 0;
  if (block == nullptr) return SVC_BAD_ARGUMENT;
  if (size < 1) return kDamaged;
  const uint32_t buses = block[0];
  if (!Within(IOC_INQ_BUS_TABLE, uint64_t{buses} * IOC_INQ_BUS_BYTES, size)) return kDamaged;
  // A record is known by its offset: one met again is a cycle.
  std::vector<bool> visited(size, false);
  for (uint32_t bus = 0; bus < buses; ++bus) {
    const uint8_t* entry = block + IOC_INQ_BUS_TABLE + bus * IOC_INQ_BUS_BYTES;
    if (entry[IOC_INQ_BUS_UNITS] == 0) continue;
    uint32_t offset = bytes::GetU32(entry + IOC_INQ_BUS_FIRST);
    while (offset != 0) {
      if (!Within(offset, IOC_INQ_UNIT_DATA, size)) return kDamaged;
      const uint8_t* record = block + offset;
      const uint32_t length = bytes::GetU32(record + IOC_INQ_UNIT_LENGTH);
      if (length == 0 || !Within(uint64_t{offset} + IOC_INQ_UNIT_DATA, length, size)) {
        return kDamaged;
      }
      if (visited[offset]) return kDamaged;
      visited[offset] = true;
      if (*count < capacity) {
        units[*count] = IOC_PORT_UNIT{bus, record[IOC_INQ_UNIT_TARGET], record[IOC_INQ_UNIT_LUN],
                                      record[IOC_INQ_UNIT_CLAIMED] != 0 ? 1u : 0u,
                                      record[IOC_INQ_UNIT_DATA] & uint32_t{IOC_INQ_TYPE_MASK}};
        ++*count;
      }
      offset = bytes::GetU32(record + IOC_INQ_UNIT_NEXT);
    }
  }
  return SVC_OK;
}
