// A job's schedule: the schedule record (property 0x40010801), its media set records, rotation
// presets and event map, and the operations that read and change a record held in the caller's
// memory. The record travels as a property body in the sender's byte order, like every
// property record; every build is little-endian, so the layout below is the bytes themselves.
//
// Schedule record _tagDTBPRP_QUEUE, 264,336 bytes (words u32):
//     0  4 flags (bit 0 held)        4  4 queueType              8 16 ownerId
//    24  4 ownerClassId             28  1 rotationAllowed       29  1 reserved (server byte)
//    30  1 subDaily                 31  1 padding               32  4 reserved
//    36  4 lastRunTime              40  4 nextRunTime           44  4 startTime (slot 0)
//    48  4 minutesPerSlot           52  4 slotCount (<= 528,000) 56  4 dayOfWeekMask
//    60  4 hourOfDayMask            64  4 rotationFlags         68  4 rotationType
//    72 256 eight media set records 328  4 immediateRun         332  4 reserved
//   336 264,000 event map: two slots a byte, even slot in the low nibble; bits 0-2 the event
//       kind (the media set record the run uses), bit 3 fixed by the user.
// Media set record _tagDTBQUEUE_SET_INFO, eight words: enabled, setType, setCount, currentSet,
// interval, dayRule, dayValue, monthMask. Record index = set kind (1 minute ... 6 year).
//
// Time values are local wall-clock seconds (sup/datetime.h), so a slot n at startTime + n
// slot lengths is a step in local calendar time: a daily 23:00 run stays at 23:00 across a
// daylight-saving change, because the zone database is applied where the clock is read.
#pragma once

#include <cstddef>

#include "sup/base.h"

enum : uint32_t {
  DTB_PRP_QUEUE = 0x40010801,
  DTB_QUEUE_BYTES = 264336,
  DTB_QUEUE_HEADER_BYTES = 336,
  DTB_QUEUE_EVENT_BYTES = 264000,
  DTB_QUEUE_MAX_SLOTS = 528000,
  DTB_QUEUE_SET_KINDS = 8,
  DTB_QUEUE_MAX_INTERVAL = 9999,
  DTB_QUEUE_HELD = 0x1,
  DTB_QUEUE_EVENT_KIND = 0x7,
  DTB_QUEUE_EVENT_FIXED = 0x8,
  DTB_QUEUE_FIXED_NAMING = 0xF,  // the fixed naming kind in rotationFlags
};

// Schedule types.
enum : uint32_t {
  DTB_QUEUE_NONE = 0,
  DTB_QUEUE_NOW = 1,
  DTB_QUEUE_ON = 2,
  DTB_QUEUE_SELECTED = 3,
  DTB_QUEUE_REPEATEDLY = 4,
};

// Set kinds: the index of a media set record and the event kind of a slot that uses it.
enum : uint32_t {
  DTB_QUEUE_KIND_MINUTE = 1,
  DTB_QUEUE_KIND_HOUR = 2,
  DTB_QUEUE_KIND_DAY = 3,
  DTB_QUEUE_KIND_WEEK = 4,
  DTB_QUEUE_KIND_MONTH = 5,
  DTB_QUEUE_KIND_YEAR = 6,
};

// Set types.
enum : uint32_t {
  DTB_QUEUE_SET_INCREMENTAL = 0,
  DTB_QUEUE_SET_DIFFERENTIAL = 1,
  DTB_QUEUE_SET_FULL = 2,
  DTB_QUEUE_SET_SNAPSHOT = 3,
};

// Rotation presets; 11 is no preset.
enum : uint32_t {
  DTB_ROTATION_NONE = 0,
  DTB_ROTATION_GFS30 = 1,
  DTB_ROTATION_GFS25 = 2,
  DTB_ROTATION_GFS20 = 3,
  DTB_ROTATION_SIMPLE12 = 4,
  DTB_ROTATION_SIMPLE11 = 5,
  DTB_ROTATION_SIMPLE10 = 6,
  DTB_ROTATION_SIMPLE6 = 7,
  DTB_ROTATION_SIMPLE4 = 8,
  DTB_ROTATION_GFS54 = 9,
  DTB_ROTATION_GFS62 = 10,
  DTB_ROTATION_CUSTOM = 12,
  DTB_ROTATION_DAILY_APPEND = 13,
};

// Fixed media naming kinds (low 4 bits of rotationFlags).
enum : uint32_t {
  DTB_ROTATION_FIXED_NONE = 0,
  DTB_ROTATION_FIXED_BY_WEEK_OF_MONTH = 1,
  DTB_ROTATION_FIXED_BY_DAY_OF_WEEK = 2,
  DTB_ROTATION_FIXED_BY_DAY_OF_MONTH = 3,
  DTB_ROTATION_FIXED_BY_DAY_OF_YEAR = 4,
};

struct _tagDTBQUEUE_SET_INFO {
  uint32_t enabled;
  uint32_t setType;
  uint32_t setCount;
  uint32_t currentSet;
  uint32_t interval;
  uint32_t dayRule;
  uint32_t dayValue;
  uint32_t monthMask;
};
static_assert(sizeof(_tagDTBQUEUE_SET_INFO) == 32);

struct _tagDTBPRP_QUEUE {
  uint32_t flags;
  uint32_t queueType;
  SVC_GUID ownerId;
  uint32_t ownerClassId;
  uint8_t rotationAllowed;
  uint8_t serverByte;
  uint8_t subDaily;
  uint8_t padding;
  uint32_t reserved32;
  uint32_t lastRunTime;
  uint32_t nextRunTime;
  uint32_t startTime;
  uint32_t minutesPerSlot;
  uint32_t slotCount;
  uint32_t dayOfWeekMask;
  uint32_t hourOfDayMask;
  uint32_t rotationFlags;
  uint32_t rotationType;
  _tagDTBQUEUE_SET_INFO mediaSetInfo[DTB_QUEUE_SET_KINDS];
  uint32_t immediateRun;
  uint32_t reserved332;
  uint8_t events[DTB_QUEUE_EVENT_BYTES];
};
static_assert(sizeof(SVC_GUID) == 16);
static_assert(offsetof(_tagDTBPRP_QUEUE, ownerId) == 8);
static_assert(offsetof(_tagDTBPRP_QUEUE, ownerClassId) == 24);
static_assert(offsetof(_tagDTBPRP_QUEUE, rotationAllowed) == 28);
static_assert(offsetof(_tagDTBPRP_QUEUE, subDaily) == 30);
static_assert(offsetof(_tagDTBPRP_QUEUE, reserved32) == 32);
static_assert(offsetof(_tagDTBPRP_QUEUE, lastRunTime) == 36);
static_assert(offsetof(_tagDTBPRP_QUEUE, startTime) == 44);
static_assert(offsetof(_tagDTBPRP_QUEUE, slotCount) == 52);
static_assert(offsetof(_tagDTBPRP_QUEUE, rotationFlags) == 64);
static_assert(offsetof(_tagDTBPRP_QUEUE, rotationType) == 68);
static_assert(offsetof(_tagDTBPRP_QUEUE, mediaSetInfo) == 72);
static_assert(offsetof(_tagDTBPRP_QUEUE, immediateRun) == 328);
static_assert(offsetof(_tagDTBPRP_QUEUE, reserved332) == 332);
static_assert(offsetof(_tagDTBPRP_QUEUE, events) == DTB_QUEUE_HEADER_BYTES);
static_assert(sizeof(_tagDTBPRP_QUEUE) == DTB_QUEUE_BYTES);

// Results are statuses: 0, 36 (invalid value or slot), 64 (no run found). The Ex forms take
// the record that supplies the event map and slot grid (startTime, minutesPerSlot) first and
// the record that supplies the settings (type, masks, flags, media set records, slotCount)
// second; the plain forms pass one record as both. A slot is in the map when it is below
// slotCount (at most 528,000, whatever a record claims).

// Resets the schedule to the type (startTime today at 23:00 for types 1 to 4); always 0.
SUP_STATUS EntQueueSetQueueType(_tagDTBPRP_QUEUE* record, uint32_t type);
SUP_STATUS EntQueueGetQueueType(const _tagDTBPRP_QUEUE* record, uint32_t* type);
// Resets masks, rotation flags and media set records to the preset's (rotationAllowed 0 takes
// preset 0); nothing for types 0 to 3; 36 for type above 4 or preset 11 or above 13.
SUP_STATUS EntQueueSetRotationType(_tagDTBPRP_QUEUE* record, uint32_t preset);
// 0 when the record may not rotate.
SUP_STATUS EntQueueGetRotationType(const _tagDTBPRP_QUEUE* record, uint32_t* preset);
// The setters of masks and start time rebuild the event map when the value changes.
SUP_STATUS EntQueueSetDayOfWeekMask(_tagDTBPRP_QUEUE* record, uint32_t mask);
SUP_STATUS EntQueueGetDayOfWeekMask(const _tagDTBPRP_QUEUE* record, uint32_t* mask);
SUP_STATUS EntQueueSetHourOfDayMask(_tagDTBPRP_QUEUE* record, uint32_t mask);
SUP_STATUS EntQueueGetHourOfDayMask(const _tagDTBPRP_QUEUE* record, uint32_t* mask);
SUP_STATUS EntQueueSetStartTime(_tagDTBPRP_QUEUE* record, uint32_t time);
SUP_STATUS EntQueueGetStartTime(const _tagDTBPRP_QUEUE* record, uint32_t* time);
SUP_STATUS EntQueueSetRotationFlags(_tagDTBPRP_QUEUE* record, uint32_t flags);
SUP_STATUS EntQueueGetRotationFlags(const _tagDTBPRP_QUEUE* record, uint32_t* flags);
// Caps the interval at 9,999 and gives an enabled record with count 0 count 1 (in `info` too),
// stores it as the kind's record and rebuilds; 36 for a kind above 7.
SUP_STATUS EntQueueSetMediaSetInfo(_tagDTBPRP_QUEUE* record, uint32_t kind,
                                   _tagDTBQUEUE_SET_INFO* info);
// The stored record when enabled, else the kind's defaults; 36 for a kind above 7.
SUP_STATUS EntQueueGetMediaSetInfo(const _tagDTBPRP_QUEUE* record, uint32_t kind,
                                   _tagDTBQUEUE_SET_INFO* info);
SUP_STATUS EntQueueGetMediaSetInfoEx(const _tagDTBPRP_QUEUE* events,
                                     const _tagDTBPRP_QUEUE* settings, uint32_t kind,
                                     _tagDTBQUEUE_SET_INFO* info);
// Fixes a slot with an event kind (0 for no run); 36 outside the map, for a kind above 7, or a
// nonzero kind whose record is disabled.
SUP_STATUS EntQueueSetEvent(_tagDTBPRP_QUEUE* record, uint32_t slot, uint32_t kind);
SUP_STATUS EntQueueGetEvent(const _tagDTBPRP_QUEUE* record, uint32_t slot, uint32_t* kind);
SUP_STATUS EntQueueGetEventByTime(const _tagDTBPRP_QUEUE* record, uint32_t time, uint32_t* kind);
// startTime + slot lengths; 36 unless the type is 3 or 4, or when the time would pass the
// last time value.
SUP_STATUS EntQueueGetTimeOfOffset(const _tagDTBPRP_QUEUE* record, uint32_t slot, uint32_t* time);
SUP_STATUS EntQueueGetTimeOfOffsetEx(const _tagDTBPRP_QUEUE* events,
                                     const _tagDTBPRP_QUEUE* settings, uint32_t slot,
                                     uint32_t* time);
// The slot that holds the time; 36 before startTime, outside the map or unless type 3 or 4.
SUP_STATUS EntQueueGetOffsetOfTime(const _tagDTBPRP_QUEUE* record, uint32_t time, uint32_t* slot);
SUP_STATUS EntQueueGetOffsetOfTimeEx(const _tagDTBPRP_QUEUE* events,
                                     const _tagDTBPRP_QUEUE* settings, uint32_t time,
                                     uint32_t* slot);
// Type 0: 64. Type 1: now. Type 2: startTime. Types 3 and 4: the time of the first slot with
// a run, from slot 0, or under fixed naming from the slot of now; 64 when none. Other types:
// 0 with nothing written.
SUP_STATUS EntQueueGetNextRunTime(const _tagDTBPRP_QUEUE* record, uint32_t* time);
SUP_STATUS EntQueueGetNextRunTimeEx(const _tagDTBPRP_QUEUE* events,
                                    const _tagDTBPRP_QUEUE* settings, uint32_t* time);
// 1 for type 4 with a rotation preset, else 0.
SUP_EXPORT uint32_t EntQueueIsQueueRotation(const _tagDTBPRP_QUEUE* record);
// 1 when type, preset, rotation flags or any set record's enabled, interval, setCount,
// currentSet or setType differ, else 0.
SUP_EXPORT uint32_t EntQueueHasRotationChanged(const _tagDTBPRP_QUEUE* first,
                                               const _tagDTBPRP_QUEUE* second);

// Media set names, schedule texts and calendars. Texts come from the support catalog and are
// cut to the sizes given; none of these sends a request.

enum : uint32_t {
  DTB_QUEUE_NAME_BYTES = 256,
  DTB_QUEUE_DATE_BYTES = 128,
  DTB_QUEUE_INTERVAL_BYTES = 512,
};

// Calendar views of EntQueueEnumEventsEx.
enum : uint32_t {
  DTB_QUEUE_VIEW_HOURS = 0,
  DTB_QUEUE_VIEW_MONTH = 1,
  DTB_QUEUE_VIEW_RUNS = 2,
  DTB_QUEUE_VIEW_SLOTS = 3,
};

// Calendar callback codes: hour grid, month grid, list.
enum : uint32_t {
  DTB_QUEUE_HOURS_BEGIN = 10,
  DTB_QUEUE_HOURS_DAYS_BEGIN = 11,
  DTB_QUEUE_HOURS_DAYS_HEAD = 12,
  DTB_QUEUE_HOURS_DAY = 13,
  DTB_QUEUE_HOURS_DAYS_END = 14,
  DTB_QUEUE_HOURS_HOUR = 15,
  DTB_QUEUE_HOURS_CELL = 16,
  DTB_QUEUE_HOURS_CELL_DAY = 17,
  DTB_QUEUE_HOURS_CELL_END = 18,
  DTB_QUEUE_HOURS_HOUR_END = 19,
  DTB_QUEUE_HOURS_END = 20,
  DTB_QUEUE_MONTH_BEGIN = 30,
  DTB_QUEUE_MONTH_TITLE = 31,
  DTB_QUEUE_MONTH_ROW = 32,
  DTB_QUEUE_MONTH_DAY = 33,
  DTB_QUEUE_MONTH_ROW_END = 34,
  DTB_QUEUE_MONTH_END = 35,
  DTB_QUEUE_LIST_BEGIN = 40,
  DTB_QUEUE_LIST_ENTRY = 41,
  DTB_QUEUE_LIST_END = 42,
  DTB_QUEUE_NO_SLOT = 0xFFFFFFFF,
};

// Set enumeration state, zeroed by the caller before the first call. `header` is a copy of
// the record's first 336 bytes whose current set indices advance with the enumeration.
struct _tagDTBQUEUE_SET_ENUM {
  uint32_t callerWords[2];
  uint32_t setType;
  const char* setTypeText;
  const char* appendText;
  uint32_t append;
  char setKindName[DTB_QUEUE_NAME_BYTES];
  char setName[DTB_QUEUE_NAME_BYTES];
  uint32_t runTime;
  char dateText[DTB_QUEUE_DATE_BYTES];
  char timeText[DTB_QUEUE_DATE_BYTES];
  uint32_t nextSlot;
  uint8_t header[DTB_QUEUE_HEADER_BYTES];
};

// Receives (record, code, five values, text or null, user value); a nonzero result ends the
// enumeration and is returned.
typedef uint32_t (*DTB_QUEUE_EVENT_CALLBACK)(const _tagDTBPRP_QUEUE* record, uint32_t code,
                                             uint32_t value1, uint32_t value2, uint32_t value3,
                                             uint32_t value4, uint32_t value5, const char* text,
                                             void* user);

// The media set the run at a time uses: kind, index, set type, append flag, kind name and set
// name; any output may be null. Own-slot 1 takes the time's own slot kind, 0 the highest kind
// pending up to it. No rotation: 0 with kind 0 and empty names; 36 for a time outside the map
// or an index not below its count; 64 for no run.
SUP_STATUS EntQueueGetMediaSetNamesEx(const _tagDTBPRP_QUEUE* events,
                                      const _tagDTBPRP_QUEUE* settings, uint32_t ownSlot,
                                      uint32_t time, uint32_t* kind, uint32_t* index,
                                      uint32_t* setType, uint32_t* append, uint32_t kindNameSize,
                                      char* kindName, uint32_t nameSize, char* name);
SUP_STATUS EntQueueGetMediaSetNames(const _tagDTBPRP_QUEUE* record, uint32_t time, uint32_t* kind,
                                    uint32_t* index, uint32_t* setType, uint32_t* append,
                                    uint32_t kindNameSize, char* kindName, uint32_t nameSize,
                                    char* name);
// The name of the next run's media set, or an empty text.
SUP_EXPORT void EntQueueGetNextMediaSet(const _tagDTBPRP_QUEUE* record, uint32_t size,
                                        char* buffer);
SUP_EXPORT void EntQueueGetMainRotationFolderName(uint32_t size, char* buffer);
// Moves to the next run and fills the state; 36 past the last run.
SUP_STATUS EntQueueEnumSets(const _tagDTBPRP_QUEUE* record, _tagDTBQUEUE_SET_ENUM* state);
// The set text of the first run at or after the slot; empty without rotation.
SUP_STATUS EntQueueGetProjectedMediaSetInfoTextEx(const _tagDTBPRP_QUEUE* record,
                                                  const _tagDTBPRP_QUEUE* settings, uint32_t slot,
                                                  uint32_t size, char* buffer);
SUP_STATUS EntQueueGetProjectedMediaSetInfoText(const _tagDTBPRP_QUEUE* record, uint32_t slot,
                                                uint32_t size, char* buffer);
// How often a set kind runs, in words; 0.
SUP_STATUS EntQueueGetIntervalInfoTextEx(const _tagDTBPRP_QUEUE* record,
                                         const _tagDTBPRP_QUEUE* settings, uint32_t kind,
                                         uint32_t size, char* buffer);
SUP_STATUS EntQueueGetIntervalInfoText(const _tagDTBPRP_QUEUE* record, uint32_t kind, uint32_t size,
                                       char* buffer);
// Drives the callback through a calendar view: hours of `count` days from `time` (slots of at
// most an hour), the month of `time` (daily slots), or `count` runs or slots from `time`.
// 36 for types 0 and 1, an unknown view or a grid the view cannot show.
SUP_STATUS EntQueueEnumEventsEx(const _tagDTBPRP_QUEUE* record, uint32_t view, uint32_t time,
                                uint32_t count, DTB_QUEUE_EVENT_CALLBACK callback, void* user);
// The hour grid for sub-daily schedules, else the month grid.
SUP_STATUS EntQueueEnumEvents(const _tagDTBPRP_QUEUE* record, uint32_t time, uint32_t count,
                              DTB_QUEUE_EVENT_CALLBACK callback, void* user);
