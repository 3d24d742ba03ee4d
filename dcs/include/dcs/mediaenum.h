// The media enumeration of the device controller module (libkrlindcs): a medium read record by
// record from the stream's position to the end of the recorded data, every header, stream
// begin and end and completed object reported to a callback. The header seeks, media copy,
// import and catalog restore run on it; the recovery programs read media through it.
//
// Events and their items (an argument array of typed values):
//   0 a header was read:   pointer DCS_POSITION (where it was read), pointer _tagSYSIO (the
//                          record; the callback may put a replacement there), number cmpSize,
//                          number the drive's data rate in KB/s
//   1 an object ended complete, with attribute data (flags DCS_ENUM_OBJECTS):
//                          number the slot's logical stream id, number phyStrId, GUID the media
//                          id at the object's begin, 64-bit number the begin record's position,
//                          64-bit number the object-end value, pointer SVC_ATTRIBUTE_BUFFER
//   2 a stream began, 3 a stream ended (flags DCS_ENUM_OBJECTS):
//                          number logStrId, 64-bit number the record's position
//   4 the 1st, 101st, ... unreadable header after a continuation header: no items
// A callback's non-zero answer ends the enumeration and is its result (2 stops after a find).
#pragma once

#include <cstdint>

#include "dcs/driver.h"
#include "sup/base.h"
#include "sup/iobuf.h"
#include "sup/variant.h"

enum : uint32_t {
  DCS_ENUM_EVENT_HEADER = 0,
  DCS_ENUM_EVENT_OBJECT = 1,
  DCS_ENUM_EVENT_STREAM_BEGIN = 2,
  DCS_ENUM_EVENT_STREAM_END = 3,
  DCS_ENUM_EVENT_RESYNC = 4,
  DCS_ENUM_OBJECTS = 1,  // flags: stream and object records, events 1 to 3
  DCS_ENUM_STOP = 2,     // the answer callers give to stop after a find
  DCS_ENUM_SLOTS = 128,
  DCS_ENUM_ATTRIBUTE_LIMIT = 16u << 20,  // attribute bytes collected per object
};

typedef uint32_t (*DCS_ENUM_CALLBACK)(uint32_t event, SVC_VARIANT* items, void* context);

// `record` names an I/O buffer for the records, which may come back replaced. The caller has
// positioned the stream and holds the drive (or its tape-format lock). 0 when the recorded data
// ended, the callback's non-zero answer, or the failure.
SUP_STATUS DcsClsEnumMediaObjects(_tagDCSDEV* device, _tagSYSIO** record,
                                  DCS_ENUM_CALLBACK callback, uint32_t flags, void* context);
