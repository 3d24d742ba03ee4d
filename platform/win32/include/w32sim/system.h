// The stand-in's functions that some Windows versions lack, which the Windows build binds at run
// time by name: volumes and mount points, links and handle information, network shares and
// servers, security identifiers, key saves, network names, device setup and configuration, and
// network interfaces. The volumes come from the world (volume.h); of the others the world holds
// none yet but the devices of the world's "devices" file (one section per device instance
// number: "id", "parent", "class", "driver" and any number of "interface" lines, a GUID and the
// interface's path): the others answer as a machine with no shares or interfaces does. A device
// set holds every device of the world.
#pragma once

#include "w32sim/win32.h"

using BOOLEAN = uint8_t;
using HKEY = struct W32Key*;
using HWND = struct W32Window*;
using REGSAM = DWORD;
using CONFIGRET = DWORD;
using DEVINST = DWORD;
using HDEVINFO = void*;
using PSID = void*;
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);
// The device records in their 64-bit layouts; a call refuses one whose size field differs
// (ERROR_INVALID_USER_BUFFER), as Windows does.
struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  uintptr_t Reserved;
};
static_assert(sizeof(SP_DEVINFO_DATA) == 32);
struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  uintptr_t Reserved;
};
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);
struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;
  WCHAR DevicePath[1];
};
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
constexpr DWORD SPINT_ACTIVE = 1;
constexpr CONFIGRET CR_SUCCESS = 0;
constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
constexpr CONFIGRET CR_NO_SUCH_VALUE = 0x25;
constexpr ULONG CM_DRP_DRIVER = 0x0A;
// A file time's two halves, low first (file.h's FILETIME, which needs more than this header).
struct W32DriverTime {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
// A device's class driver, from its "driverDescription", "manufacturer" and "provider" lines;
// its detail adds "section", "inf" and "hardwareId" (one, ending the record's id list).
struct SP_DRVINFO_DATA_W {
  DWORD cbSize;
  DWORD DriverType;
  uintptr_t Reserved;
  WCHAR Description[256];
  WCHAR MfgName[256];
  WCHAR ProviderName[256];
  W32DriverTime DriverDate;
  uint64_t DriverVersion;
};
static_assert(sizeof(SP_DRVINFO_DATA_W) == 1568);
struct SP_DRVINFO_DETAIL_DATA_W {
  DWORD cbSize;
  W32DriverTime InfDate;
  DWORD CompatIDsOffset;
  DWORD CompatIDsLength;
  uintptr_t Reserved;
  WCHAR SectionName[256];
  WCHAR InfFileName[260];
  WCHAR DrvDescription[256];
  WCHAR HardwareID[1];
};
static_assert(sizeof(SP_DRVINFO_DETAIL_DATA_W) == 1584);
constexpr DWORD SPDIT_CLASSDRIVER = 1;
// The properties a device answers.
constexpr DWORD SPDRP_HARDWAREID = 1;
constexpr DWORD SPDRP_DRIVER = 9;
// A device's keys: its hardware key (the "Device Parameters" of its instance beneath
// SYSTEM\CurrentControlSet\Enum) or its driver key (its "driver" beneath ...\Control\Class),
// opened in the world's registry.
constexpr DWORD DIREG_DEV = 1;
constexpr DWORD DIREG_DRV = 2;
constexpr DWORD DICS_FLAG_GLOBAL = 1;
constexpr DWORD ERROR_KEY_DOES_NOT_EXIST = 0xE0000204;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;
// Records the "nothing there" answers never fill: declared, not laid out.
struct SECURITY_ATTRIBUTES;
// An adapter's address and mask as dotted texts, in a list.
struct IP_ADDR_STRING {
  IP_ADDR_STRING* Next;
  char IpAddress[16];
  char IpMask[16];
  DWORD Context;
};
// One adapter of the list GetAdaptersInfo fills, its records one after another in the buffer.
struct IP_ADAPTER_INFO {
  IP_ADAPTER_INFO* Next;
  DWORD ComboIndex;
  char AdapterName[260];
  char Description[132];
  UINT AddressLength;
  BYTE Address[8];
  DWORD Index;
  UINT Type;
  UINT DhcpEnabled;
  IP_ADDR_STRING* CurrentIpAddress;
  IP_ADDR_STRING IpAddressList;
  IP_ADDR_STRING GatewayList;
  IP_ADDR_STRING DhcpServer;
  BOOL HaveWins;
  IP_ADDR_STRING PrimaryWinsServer;
  IP_ADDR_STRING SecondaryWinsServer;
  int64_t LeaseObtained;
  int64_t LeaseExpires;
};
static_assert(sizeof(IP_ADAPTER_INFO) == 704);
// One interface of the table GetIfTable fills.
struct MIB_IFROW {
  WCHAR wszName[256];
  DWORD dwIndex;
  DWORD dwType;
  DWORD dwMtu;
  DWORD dwSpeed;
  DWORD dwPhysAddrLen;
  BYTE bPhysAddr[8];
  DWORD dwAdminStatus;
  DWORD dwOperStatus;
  DWORD dwLastChange;
  DWORD dwInOctets;
  DWORD dwInUcastPkts;
  DWORD dwInNUcastPkts;
  DWORD dwInDiscards;
  DWORD dwInErrors;
  DWORD dwInUnknownProtos;
  DWORD dwOutOctets;
  DWORD dwOutUcastPkts;
  DWORD dwOutNUcastPkts;
  DWORD dwOutDiscards;
  DWORD dwOutErrors;
  DWORD dwOutQLen;
  DWORD dwDescrLen;
  BYTE bDescr[256];
};
static_assert(sizeof(MIB_IFROW) == 860);
struct MIB_IFTABLE {
  DWORD dwNumEntries;
  MIB_IFROW table[1];
};
static_assert(sizeof(MIB_IFTABLE) == 864);
constexpr DWORD MIB_IF_ADMIN_STATUS_UP = 1;
constexpr DWORD IF_OPER_STATUS_OPERATIONAL = 5;
constexpr UINT MIB_IF_TYPE_ETHERNET = 6;
constexpr UINT MIB_IF_TYPE_LOOPBACK = 24;
// A route as Windows gives it; addresses in network order.
struct MIB_IPFORWARDROW {
  DWORD dwForwardDest;
  DWORD dwForwardMask;
  DWORD dwForwardPolicy;
  DWORD dwForwardNextHop;
  DWORD dwForwardIfIndex;
  DWORD dwForwardType;
  DWORD dwForwardProto;
  DWORD dwForwardAge;
  DWORD dwForwardNextHopAS;
  DWORD dwForwardMetric1;
  DWORD dwForwardMetric2;
  DWORD dwForwardMetric3;
  DWORD dwForwardMetric4;
  DWORD dwForwardMetric5;
};
static_assert(sizeof(MIB_IPFORWARDROW) == 56);

// All bits set: the handle no call hands out.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_NO_DATA = 232;
constexpr DWORD ERROR_NOT_CONNECTED = 2250;
constexpr DWORD NERR_NetNameNotFound = 2310;
constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
constexpr DWORD ERROR_INVALID_SID = 1337;
constexpr DWORD ERROR_NETWORK_UNREACHABLE = 1231;
constexpr DWORD NERR_ServerNotStarted = 2114;
constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;

// Milliseconds since the world's last start (its opening, W32SimRebootWorld, or a test's
// W32SimSetClock), on the stand-in's clock.
W32SIM_API ULONGLONG GetTickCount64(void);

// Whether the process (the pseudo handle of GetCurrentProcess alone) runs under WOW64: the
// world's "identity" file, [process] wow64=yes.
W32SIM_API BOOL IsWow64Process(HANDLE process, BOOL* wow64);
// The file-system redirection of a process under WOW64, per thread as on Windows: the
// disable hands out the old value that the revert takes back; another value is refused
// (ERROR_INVALID_PARAMETER). A native process has none to switch (ERROR_INVALID_FUNCTION).
W32SIM_API BOOL Wow64DisableWow64FsRedirection(LPVOID* oldValue);
W32SIM_API BOOL Wow64RevertWow64FsRedirection(LPVOID oldValue);
// The stand-in's own call, no Windows one: whether the calling thread's redirection is off.
W32SIM_API BOOL W32SimIsFsRedirectionDisabled(void);

// The system directory: the world's system root and "System32".
W32SIM_API UINT GetSystemDirectoryW(LPWSTR buffer, UINT size);

W32SIM_API HANDLE FindFirstVolumeW(LPWSTR volumeName, DWORD size);
W32SIM_API BOOL FindNextVolumeW(HANDLE find, LPWSTR volumeName, DWORD size);
W32SIM_API BOOL FindVolumeClose(HANDLE find);
W32SIM_API HANDLE FindFirstVolumeMountPointW(LPCWSTR root, LPWSTR mountPoint, DWORD size);
W32SIM_API BOOL FindNextVolumeMountPointW(HANDLE find, LPWSTR mountPoint, DWORD size);
W32SIM_API BOOL FindVolumeMountPointClose(HANDLE find);
W32SIM_API BOOL GetVolumeNameForVolumeMountPointW(LPCWSTR mountPoint, LPWSTR volumeName,
                                                  DWORD size);
W32SIM_API BOOL GetVolumePathNameW(LPCWSTR fileName, LPWSTR volumePath, DWORD size);
W32SIM_API BOOL SetVolumeMountPointW(LPCWSTR mountPoint, LPCWSTR volumeName);
// Takes a volume's drive letter ("X:\") or folder mount point (with its trailing separator) away;
// the folder stays, empty. ERROR_INVALID_PARAMETER without the separator, ERROR_NOT_A_REPARSE_POINT
// for a folder no volume is mounted at, ERROR_FILE_NOT_FOUND for a letter of none.
W32SIM_API BOOL DeleteVolumeMountPointW(LPCWSTR mountPoint);
W32SIM_API BOOL GetVolumePathNamesForVolumeNameW(LPCWSTR volumeName, LPWSTR paths, DWORD size,
                                                 DWORD* returned);
// A symbolic link at `link` (which must not exist) to `target`: "X:\..." or "\\?\X:\..." a path
// of a volume, any other text relative to the link's folder ("..\lib"); flag 0x1 a directory
// link. ERROR_ALREADY_EXISTS for a name that is taken, ERROR_INVALID_PARAMETER for other flags.
constexpr DWORD SYMBOLIC_LINK_FLAG_DIRECTORY = 0x1;
constexpr DWORD SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE = 0x2;
W32SIM_API BOOLEAN CreateSymbolicLinkW(LPCWSTR link, LPCWSTR target, DWORD flags);
W32SIM_API DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR path, DWORD size, DWORD flags);
// Both answer for the handles of the file calls (file.h).
W32SIM_API BOOL GetFileInformationByHandleEx(HANDLE file, int32_t informationClass, LPVOID buffer,
                                             DWORD size);

// Network shares and the browser's server list, from the world's "shares" and "browser" files
// (world.h). A share is added at level 2 alone; the server list comes at level 101, in one
// buffer that NetApiBufferFree gives back.
constexpr DWORD STYPE_DISKTREE = 0;
constexpr DWORD SV_TYPE_WORKSTATION = 0x1;
constexpr DWORD SV_TYPE_SERVER = 0x2;
constexpr DWORD ERROR_INVALID_LEVEL = 124;
constexpr DWORD NERR_DuplicateShare = 2118;
constexpr DWORD MAX_PREFERRED_LENGTH = 0xFFFFFFFF;
struct SHARE_INFO_2 {
  LPWSTR shi2_netname;
  DWORD shi2_type;
  LPWSTR shi2_remark;
  DWORD shi2_permissions;
  DWORD shi2_max_uses;
  DWORD shi2_current_uses;
  LPWSTR shi2_path;
  LPWSTR shi2_passwd;
};
struct SERVER_INFO_100 {
  DWORD sv100_platform_id;
  LPWSTR sv100_name;
};
struct SERVER_INFO_101 {
  DWORD sv101_platform_id;
  LPWSTR sv101_name;
  DWORD sv101_version_major;
  DWORD sv101_version_minor;
  DWORD sv101_type;
  LPWSTR sv101_comment;
};
W32SIM_API DWORD NetShareAdd(LPWSTR server, DWORD level, BYTE* buffer, DWORD* parameterError);
W32SIM_API DWORD NetShareDel(LPWSTR server, LPWSTR name, DWORD reserved);
W32SIM_API DWORD NetServerEnum(LPCWSTR server, DWORD level, BYTE** buffer, DWORD preferredLength,
                               DWORD* read, DWORD* total, DWORD type, LPCWSTR domain,
                               DWORD* resume);
W32SIM_API DWORD NetApiBufferFree(LPVOID buffer);
// How many network result buffers are out and not yet freed.
W32SIM_API uint32_t W32SimNetBufferCount(void);

W32SIM_API BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* text);
W32SIM_API LONG RegSaveKeyExW(HKEY key, LPCWSTR file, const SECURITY_ATTRIBUTES* security,
                              DWORD flags);

W32SIM_API DWORD WNetGetUniversalNameW(LPCWSTR localPath, DWORD level, LPVOID buffer, DWORD* size);

W32SIM_API BOOL SetupDiGetDriverInfoDetailW(HDEVINFO set, SP_DEVINFO_DATA* device,
                                            SP_DRVINFO_DATA_W* driver,
                                            SP_DRVINFO_DETAIL_DATA_W* detail, DWORD size,
                                            DWORD* required);
W32SIM_API BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, SP_DEVICE_INTERFACE_DATA* interface,
                                                 SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail,
                                                 DWORD size, DWORD* required,
                                                 SP_DEVINFO_DATA* device);
W32SIM_API BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA* device,
                                            const GUID* interfaceClass, DWORD index,
                                            SP_DEVICE_INTERFACE_DATA* interface);
W32SIM_API BOOL SetupDiEnumDriverInfoW(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD type,
                                       DWORD index, SP_DRVINFO_DATA_W* driver);
W32SIM_API BOOL SetupDiBuildDriverInfoList(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD type);
W32SIM_API HDEVINFO SetupDiGetClassDevsW(const GUID* setupClass, LPCWSTR enumerator, HWND parent,
                                         DWORD flags);
W32SIM_API BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set);
W32SIM_API BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, SP_DEVINFO_DATA* device, LPWSTR id,
                                            DWORD size, DWORD* required);
W32SIM_API BOOL SetupDiOpenDeviceInfoW(HDEVINFO set, LPCWSTR id, HWND parent, DWORD flags,
                                       SP_DEVINFO_DATA* device);
W32SIM_API BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, SP_DEVINFO_DATA* device,
                                                  DWORD property, DWORD* type, BYTE* buffer,
                                                  DWORD size, DWORD* required);
W32SIM_API BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA* device);
W32SIM_API HKEY SetupDiOpenDevRegKey(HDEVINFO set, SP_DEVINFO_DATA* device, DWORD scope,
                                     DWORD profile, DWORD keyType, REGSAM access);

// Unplugging, a world call: the device instance and every device beneath it leave the world's
// device tree with their interfaces; 0, or ERROR_NOT_FOUND for an instance the tree lacks.
W32SIM_API DWORD W32SimUnplugDevice(DEVINST device);

W32SIM_API CONFIGRET CM_Get_Parent(DEVINST* parent, DEVINST device, ULONG flags);
W32SIM_API CONFIGRET CM_Get_Device_IDW(DEVINST device, LPWSTR buffer, ULONG size, ULONG flags);
W32SIM_API CONFIGRET CM_Get_DevNode_Registry_PropertyW(DEVINST device, ULONG property, ULONG* type,
                                                       LPVOID buffer, ULONG* size, ULONG flags);

// The world file "adapters" lists the machine's network adapters, one section each:
//   index        the interface index
//   name         the adapter's name, e.g. "{GUID}"
//   description  its description
//   address      its hardware address, "00-1A-2B-3C-4D-5E"
//   ip           "a.b.c.d/bits", default none (0.0.0.0)
//   gateway      "a.b.c.d", default none
//   mtu, speed   default 1500 and 1000000000
// A world without the file has the machine's loopback alone (index 1, "{LOOPBACK}",
// "Software Loopback Interface 1", 127.0.0.1/8, of the loopback type); an empty file, none.
// GetAdaptersInfo fills their list (ERROR_BUFFER_OVERFLOW and the size needed when it does not
// fit, ERROR_NO_DATA without adapters); GetIfTable their interface table, in the file's order
// (ERROR_INSUFFICIENT_BUFFER and the size needed when it does not fit).
W32SIM_API DWORD GetIfTable(MIB_IFTABLE* table, ULONG* size, BOOL order);
// The interface of the world file "routes" whose route holds the destination (network order,
// first octet in the lowest-addressed byte), the longest prefix first; one section per route:
//   destination  "a.b.c.d/bits"
//   interface    the interface index
//   gateway      "a.b.c.d", the next hop, default 0.0.0.0
// ERROR_NETWORK_UNREACHABLE where no route holds it. GetBestRoute gives that route's
// destination, mask, next hop and interface.
W32SIM_API DWORD GetBestInterface(DWORD destination, DWORD* index);
W32SIM_API DWORD GetBestRoute(DWORD destination, DWORD source, MIB_IPFORWARDROW* route);
W32SIM_API ULONG GetAdaptersInfo(IP_ADAPTER_INFO* adapters, ULONG* size);

// A transport protocol as Winsock lists it.
struct WSAPROTOCOLCHAIN {
  int ChainLen;
  DWORD ChainEntries[7];
};
struct WSAPROTOCOL_INFOW {
  DWORD dwServiceFlags1;
  DWORD dwServiceFlags2;
  DWORD dwServiceFlags3;
  DWORD dwServiceFlags4;
  DWORD dwProviderFlags;
  GUID ProviderId;
  DWORD dwCatalogEntryId;
  WSAPROTOCOLCHAIN ProtocolChain;
  int iVersion;
  int iAddressFamily;
  int iMaxSockAddr;
  int iMinSockAddr;
  int iSocketType;
  int iProtocol;
  int iProtocolMaxOffset;
  int iNetworkByteOrder;
  int iSecurityScheme;
  DWORD dwMessageSize;
  DWORD dwProviderReserved;
  WCHAR szProtocol[256];
};
static_assert(sizeof(WSAPROTOCOL_INFOW) == 628);
constexpr int SOCKET_ERROR = -1;
constexpr DWORD WSAEFAULT = 10014;
// The protocols of the world file "protocols", one section each: "name", "family" (default 2),
// "type" (1 stream, 2 datagram), "protocol" (6, 17, ...), "entry" (the catalog entry id).
// `protocols`, when given, is a zero-ended list of the protocol numbers wanted. The count of
// records written, or SOCKET_ERROR with WSAENOBUFS and the length needed when they do not fit.
W32SIM_API int WSAEnumProtocolsW(int* protocols, WSAPROTOCOL_INFOW* buffer, DWORD* length);
// Winsock's last error is the thread's last error.
W32SIM_API int WSAGetLastError();

// The system's metrics; SM_CLEANBOOT alone is answered (any other index gives 0): 0 for a
// normal start, 1 for a safe mode, 2 for the safe mode with network, from the "OptionValue"
// (REG_DWORD) of HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\SafeBoot\Option that
// Windows writes in a safe mode: 1 minimal, 2 with network, 3 the directory-services repair
// mode, which starts without the network.
constexpr int SM_CLEANBOOT = 67;
W32SIM_API int GetSystemMetrics(int index);
