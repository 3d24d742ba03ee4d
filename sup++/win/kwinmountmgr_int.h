// The mount manager's records as the client builds and reads them.
//
// MOUNTMGR_MOUNT_POINT, 24 bytes: 0 link name offset (4), 4 its length (2), 8 unique id offset
// (4), 12 its length (2), 16 device name offset (4), 20 its length (2); the rest zero. Names are
// UTF-16 without a terminator, lengths in bytes.
// MOUNTMGR_MOUNT_POINTS: 0 the bytes the whole answer needs (4), 4 the count of points (4), then
// the points from 8 and the names and ids behind them; offsets from the answer's start.
// MOUNTMGR_CREATE_POINT_INPUT, 8 bytes: link offset, link length, device offset, device length,
// each 2 bytes, offsets from the input's start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sup++/win/kwinmountmgrapi.h"
#include "winapi.h"

namespace KB {
namespace MountMgr {

// A query's or a delete's input: the record with one name (UTF-16) behind it at 24, as the link
// or as the device; at least 1,000 bytes, more where the name needs them. An empty name asks
// for every point. False for a name longer than a record's length field holds.
bool PointInput(std::u16string const& name, bool isLink, std::vector<unsigned char>* input);
// A create's input: the record, the link and the device, each name terminated.
bool CreateInput(std::u16string const& link, std::u16string const& device,
                 std::vector<unsigned char>* input);
// The points of an answer of `size` bytes, appended only when the whole answer holds: its count
// of records, and every name and id behind them and inside the bytes.
bool ParsePoints(unsigned char const* answer, size_t size,
                 std::vector<KWinMountMgrApi::_tagMOUNT_INFO>* points);
// The text form of a unique id: "DMIO:ID:" and the GUID of a 24-byte "DMIO:ID:" id; the UTF-16
// text of one of whole units that begins with a backslash; the GUID of the first 16 bytes of any
// other of 16 bytes or more; the upper-case hexadecimal of its bytes otherwise (a "DMIO:ID:" id too
// short for its GUID included), so that every id has one text of its own.
KString IdentifierText(unsigned char const* id, size_t size);
// The 24 bytes of the "DMIO:ID:" id of a GUID: the prefix, then the GUID's fields little-endian.
std::vector<unsigned char> DmioIdentifier(GUID const& guid);
// An answer's first field, the bytes the whole answer needs (the buffer holds at least 4), and
// the same set to an output buffer's size before it is sent.
uint32_t AnswerSize(unsigned char const* answer);
void SetAnswerSize(std::vector<unsigned char>* output);

}  // namespace MountMgr
}  // namespace KB
