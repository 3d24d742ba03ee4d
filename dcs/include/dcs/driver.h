// What device and loader drivers call in the device controller module (libkrlindcs): the
// typed handle-to-record conversion with pinning, the device search and the class settings.
// The records themselves belong to the module; a driver sizes its instance data with the
// constants below and works on a record only through these calls.
#pragma once

#include "sup/base.h"
#include "sup/guid.h"
#include "sup/instance.h"

// Instance classes (a driver module's type) the device controller tells apart.
enum : uint32_t {
  DCS_CLASS_PHY_LOADER = 0x250,
  DCS_CLASS_PHY_TAPE = 0x251,
  DCS_CLASS_PHY_OPTICAL = 0x252,
  DCS_CLASS_PHY_REMOVABLE = 0x256,
  DCS_CLASS_VIR_LOADER = 0x260,
  DCS_CLASS_VIR_TAPE = 0x261,
  DCS_CLASS_CONTROLLER = 0x502,
  DCS_CLASS_DISK = 0x503,
  DCS_CLASS_FORMATTER = 0x504,
  DCS_CLASS_ENCRYPTION = 0x506,
};

// The module's part of a drive's or loader's instance data, behind the kernel's record. A
// driver module sets its descriptor's instance data size to the matching total.
enum : uint32_t {
  DCS_DEVICE_RECORD_BYTES = 16384,
  DCS_LOADER_RECORD_BYTES = 8192,
  DCS_DEVICE_INSTANCE_BYTES = SVC_INSTANCE_RECORD_BYTES + DCS_DEVICE_RECORD_BYTES,
  DCS_LOADER_INSTANCE_BYTES = SVC_INSTANCE_RECORD_BYTES + DCS_LOADER_RECORD_BYTES,
};

struct _tagDCSCOMMON;
struct _tagDCSDEV;
struct _tagDCSLDR;

// A drive's or loader's start sets its record up first (identity, device lock, allocation
// handle); its stop tears it down last, after its allocation references are gone. 36 for an
// instance of another class or with instance data too small for the record.
SUP_STATUS DcsClsInitDeviceRecord(_tagSYSINS* instance);
SUP_STATUS DcsClsInitLoaderRecord(_tagSYSINS* instance);
SUP_EXPORT uint32_t DcsClsDeinitRecord(_tagSYSINS* instance);

// Pin the instance behind the handle and hand out its record: drives only, loaders only, either,
// or any instance (formatters). A wrong class, an instance the device controller did not
// create, or instance data too small for the record unpins again and gives 36.
SUP_STATUS Rel_DcsClsGetDEV(SVC_HANDLE handle, _tagDCSDEV** record);
SUP_STATUS Rel_DcsClsGetLDR(SVC_HANDLE handle, _tagDCSLDR** record);
SUP_STATUS Rel_DcsClsGetDCS(SVC_HANDLE handle, _tagDCSCOMMON** record);
SUP_STATUS Rel_DcsClsGetLtf(SVC_HANDLE handle, _tagSYSINS** record);
// Unpin; the caller's pointer is cleared. A null record is a no-op (0).
SUP_EXPORT uint32_t Rel_DcsClsPutDEV(_tagDCSDEV** record);
SUP_EXPORT uint32_t Rel_DcsClsPutLDR(_tagDCSLDR** record);
SUP_EXPORT uint32_t Rel_DcsClsPutDCS(_tagDCSCOMMON** record);
SUP_EXPORT uint32_t Rel_DcsClsPutLtf(_tagSYSINS** record);
// The same with the caller's source position; a trace line (class 1950) when a file is given.
SUP_STATUS Dbg_DcsClsGetDEV(SVC_HANDLE handle, _tagDCSDEV** record, const char* file,
                            uint32_t line);
SUP_STATUS Dbg_DcsClsGetLDR(SVC_HANDLE handle, _tagDCSLDR** record, const char* file,
                            uint32_t line);
SUP_STATUS Dbg_DcsClsGetDCS(SVC_HANDLE handle, _tagDCSCOMMON** record, const char* file,
                            uint32_t line);
SUP_STATUS Dbg_DcsClsGetLtf(SVC_HANDLE handle, _tagSYSINS** record, const char* file,
                            uint32_t line);
SUP_EXPORT uint32_t Dbg_DcsClsPutDEV(_tagDCSDEV** record, const char* file, uint32_t line);
SUP_EXPORT uint32_t Dbg_DcsClsPutLDR(_tagDCSLDR** record, const char* file, uint32_t line);
SUP_EXPORT uint32_t Dbg_DcsClsPutDCS(_tagDCSCOMMON** record, const char* file, uint32_t line);
SUP_EXPORT uint32_t Dbg_DcsClsPutLtf(_tagSYSINS** record, const char* file, uint32_t line);

// The first instance of the class whose instance id equals `instanceId`; 2 when none matches
// (the handle is then not written).
SUP_STATUS DcsClsFindDevice(const SVC_GUID* instanceId, uint32_t classId, SVC_HANDLE* handle);
// The first formatter that describes itself with the format version; 4015 when none does.
SUP_STATUS DcsClsFindLtf(uint32_t formatVersion, SVC_HANDLE* handle);

// Class settings: the default, then "root", the section given (may be null), the class
// section, the model section and the instance's own section; the last that holds the key
// wins. Always 0.
SUP_EXPORT uint32_t DcsClsGetValueDword(SVC_HANDLE profile, const _tagDCSCOMMON* record,
                                        const char* section, const char* key, uint32_t defaultValue,
                                        uint32_t* value);
SUP_EXPORT uint32_t DcsClsGetValueYesNo(SVC_HANDLE profile, const _tagDCSCOMMON* record,
                                        const char* section, const char* key, uint32_t defaultValue,
                                        uint32_t* value);
