// The command codes and the load record that the virtual loader and its drives exchange, and
// the loader base class's calls the loader uses.
//
// Load record in the parameter block of 0x8010001 / 0x8010002 (from offset 8):
//   8 loader instance handle (8) | 16 media record (340) | 356 address of the loader's
//   encoded control record (8, this process only) | 364 the drive element
#pragma once

#include <cstdint>

#include "dcs/driver.h"
#include "dcs/loader.h"
#include "sup/base.h"
#include "sup/instance.h"
#include "sup/variant.h"

inline constexpr uint32_t VDD_IOCMD_LOAD_MEDIA = 0x8010001;
inline constexpr uint32_t VDD_IOCMD_UNLOAD_MEDIA = 0x8010002;
inline constexpr uint32_t VLD_IOCMD_OPEN_OBJECT = 0x9010001;
inline constexpr uint32_t VLD_IOCMD_WRITE_OBJECT = 0x9010002;
inline constexpr uint32_t VLD_IOCMD_READ_OBJECT = 0x9010003;
inline constexpr uint32_t VLD_IOCMD_CLOSE_OBJECT = 0x9010004;
inline constexpr uint32_t VLD_IOCMD_TRUNCATE_OBJECT = 0x9010005;
inline constexpr uint32_t VLD_IOCMD_TRUNCATE_MEDIA = 0x9010006;
// Cartridge commands: [0] the cartridge's GUID (pointer); delete also [1] secure (number).
inline constexpr uint32_t VLD_IOCMD_ALLOCATE_VTC_LIST = 0x9010007;
inline constexpr uint32_t VLD_IOCMD_RELEASE_VTC_LIST = 0x9010008;
inline constexpr uint32_t VLD_IOCMD_EXPORT_VTC = 0x9010009;
inline constexpr uint32_t VLD_IOCMD_IMPORT_VTC = 0x901000A;
inline constexpr uint32_t VLD_IOCMD_DELETE_VTC = 0x901000B;
inline constexpr uint32_t VLD_IOCMD_REPAIR_VTC = 0x901000C;
// The loaded cartridge's record into its drive element, when a drive finishes writing.
inline constexpr uint32_t VLD_IOCMD_RECORD_MEDIA = 0x901000D;
// The drive's object's written data onto the disk, before the drive records its end of data:
// [0] media, [1] object, as for close.
inline constexpr uint32_t VLD_IOCMD_FLUSH_OBJECT = 0x901000E;
inline constexpr uint32_t VLD_IOCMD_GET_GEOMETRY = 0x3010002;
inline constexpr uint32_t VLD_IOCMD_MOVE_MEDIA = 0x3010008;
inline constexpr uint32_t VLD_IOCMD_INIT_ELEMENTS = 0x301000B;
inline constexpr uint32_t VLD_IOCMD_ELEMENT_STATUS = 0x301000C;
inline constexpr uint32_t VDD_IOCMD_SET_ARCHIVED = 0x300002C;

inline constexpr uint32_t VLD_LOAD_HANDLE = 8;
inline constexpr uint32_t VLD_LOAD_MEDIA = 16;
inline constexpr uint32_t VLD_LOAD_CONTROL = 356;
inline constexpr uint32_t VLD_LOAD_ELEMENT = 364;
inline constexpr uint32_t VLD_CONTROL_FOLDER_OFFSET = 4192;
