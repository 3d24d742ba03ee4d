// The loader-arm jobs' walks (insert, remove, move by the job's table) and their pieces: the
// search for an element in a state, the move of a medium out to a free import/export element
// and the destination of an element in the move table. The walks themselves are declared
// with the element job context (dbsxtskdev_int.h).
//
// Element addresses: storage elements from 100, import/export elements from 1300. A loader's
// object record holds its storage element count at 216 and its import/export count at 220;
// an element's record its address at 216 and its loader's id at 228. An element's state is
// the first word of its property 0x20010A04: 5 empty, 6 free as a destination.
// Move table (job property 0x10210, 4,064 bytes): 127 source element ids of 16 bytes, then at
// 2032 the 127 destination ids, entry i of the second half for entry i of the first.
#pragma once

#include <cstdint>
#include <vector>

#include "dbsxtskdev_int.h"

// The first address from `first` to `first + count - 1` whose element is in either state:
// 0 and the address, 2 when none is, else the catalog's error.
[[nodiscard]] uint32_t PrvTaskFindElementWithStatus(DTBELJ_CTX* context,
                                                    const DTBELJ_ELEMENT* loader, uint32_t first,
                                                    uint32_t count, uint32_t state1,
                                                    uint32_t state2, uint32_t* address);
// Moves the element's medium to the first free one of the loader's `ports` import/export
// elements, trying the next when a destination refuses it (4418, 4467 to 4470). 0 with no
// ports, 4416 when none is free. `filled` (may be null) lists the destinations this walk's
// moves filled, which are not chosen again; a successful move adds its own.
[[nodiscard]] uint32_t LclMoveElement(DTBELJ_CTX* context, uint32_t ports,
                                      const DTBELJ_ELEMENT* loader, const DTBELJ_ELEMENT* element,
                                      std::vector<uint32_t>* filled);
// The destination address of the element in the move table: 2 when the table does not name
// it, 36 when the destination is an element of another loader, else a lookup's error.
[[nodiscard]] uint32_t LclGetDestinationElementId(DTBELJ_CTX* context,
                                                  const DTBELJ_ELEMENT* element,
                                                  const uint8_t* table, uint32_t* address);
// Its pieces over the table and the destination's object record alone: the destination id of
// the first of the 127 entries that names the source (2 when none does), and the destination's
// address, 36 when it is an element of another loader than `loader`.
[[nodiscard]] uint32_t PrvGetMoveTableDestination(const uint8_t* table, const SVC_GUID& source,
                                                  SVC_GUID* destination);
[[nodiscard]] uint32_t PrvGetMoveDestinationAddress(const _tagDTBOBJECT& destination,
                                                    const SVC_GUID& loader, uint32_t* address);
