// The stand-in's Windows firewall behind its COM interfaces: the advanced firewall's policy and
// rules (Vista and later) and the authorised applications of the current profile (XP). Our own
// declarations of what the Windows build calls; each interface is a prefix of the Windows
// interface's method table in its order (every method up to the last one called), after the
// four of IDispatch, which the stand-in does not serve.
//
// World file "firewall": [policy] "profiles" the current profile types (bits: 1 domain,
// 2 private, 4 public; default 1); one [rule] per rule with "name", "description",
// "application", "protocol", "localPorts", "direction", "grouping", "profiles", "action" and
// "enabled" (0 or 1); one [application] per authorised application with "name" and "image".
// A rule is removed by name, an application by image, letters of either case alike.
#pragma once

#include "w32sim/com.h"

using VARIANT_BOOL = int16_t;
// All sixteen bits set, so the bitwise complement of VARIANT_FALSE. A plain 1 is also true to an
// if, but does not compare equal to this constant; the world file's "enabled" is written 0 or 1,
// not -1.
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Bits that combine in one LONG: 5 is domain and public (1 | 4). Test a profile with a mask, not
// with ==.
constexpr LONG NET_FW_PROFILE2_DOMAIN = 1;
constexpr LONG NET_FW_PROFILE2_PRIVATE = 2;
constexpr LONG NET_FW_PROFILE2_PUBLIC = 4;
// The protocol number of the IP header, not a bit, so protocols do not combine by or.
constexpr LONG NET_FW_IP_PROTOCOL_TCP = 6;
// Direction and action are both plain LONGs with the value 1 here, so the compiler does not notice
// one passed for the other.
constexpr LONG NET_FW_RULE_DIR_IN = 1;
constexpr LONG NET_FW_ACTION_ALLOW = 1;

// A CLSID names the object to create and the IID the interface asked of it. The four pairs are the
// starting points; the rules collection, policy, profile and application collection have no
// identifiers here and are reached through getters.
inline constexpr GUID CLSID_NetFwPolicy2 = {
    0xE2B3C97F, 0x6AE1, 0x41AC, {0x81, 0x7A, 0xF6, 0xF9, 0x21, 0x66, 0xD7, 0xDD}};
inline constexpr GUID IID_INetFwPolicy2 = {
    0x98325047, 0xC671, 0x4174, {0x8D, 0x81, 0xDE, 0xFC, 0xD3, 0xF0, 0x31, 0x86}};
inline constexpr GUID CLSID_NetFwRule = {
    0x2C5BC43E, 0x3369, 0x4C33, {0xAB, 0x0C, 0xBE, 0x94, 0x69, 0x67, 0x7A, 0xF4}};
inline constexpr GUID IID_INetFwRule = {
    0xAF230D27, 0xBABA, 0x4E42, {0xAC, 0xED, 0xF5, 0x24, 0xF2, 0x2C, 0xFC, 0xE2}};
inline constexpr GUID CLSID_NetFwMgr = {
    0x304CE942, 0x6E39, 0x40D8, {0x94, 0x3A, 0xB9, 0x13, 0xC4, 0x0C, 0x9C, 0xD4}};
inline constexpr GUID IID_INetFwMgr = {
    0xF7898AF5, 0xCAC4, 0x4632, {0xA2, 0xEC, 0xDA, 0x06, 0xE5, 0x11, 0x1A, 0xF2}};
inline constexpr GUID CLSID_NetFwAuthorizedApplication = {
    0xEC9846B3, 0x2762, 0x4A6B, {0xA2, 0x14, 0x6A, 0xCB, 0x60, 0x34, 0x62, 0xD2}};
inline constexpr GUID IID_INetFwAuthorizedApplication = {
    0xB5E64FFA, 0xC2C5, 0x444E, {0xA3, 0x01, 0xFB, 0x5E, 0x00, 0x01, 0x80, 0x50}};

// These four entries follow the three of IUnknown, so a derived interface's first own method is
// entry 7, counted from 0. They stay declared to hold that place. A virtual destructor or another
// virtual method here would shift each later entry.
struct IDispatch : IUnknown {
  virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
  virtual HRESULT GetTypeInfo(UINT index, DWORD locale, void** info) = 0;
  virtual HRESULT GetIDsOfNames(const GUID& iid, LPOLESTR* names, UINT count, DWORD locale,
                                LONG* ids) = 0;
  virtual HRESULT Invoke(LONG id, const GUID& iid, DWORD locale, WORD flags, void* parameters,
                         VARIANT* result, void* exception, UINT* argumentError) = 0;
};

// The order of declaration is the binary contract: get_Name is entry 7 and put_Action entry 42,
// and a pair left out or swapped makes calls land on another method without a compile error. By
// COM's rule for BSTRs, the caller frees a string a getter hands out and keeps ownership of one it
// passes to a setter.
struct INetFwRule : IDispatch {
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT put_Name(BSTR name) = 0;
  virtual HRESULT get_Description(BSTR* text) = 0;
  virtual HRESULT put_Description(BSTR text) = 0;
  virtual HRESULT get_ApplicationName(BSTR* path) = 0;
  virtual HRESULT put_ApplicationName(BSTR path) = 0;
  virtual HRESULT get_ServiceName(BSTR* name) = 0;
  virtual HRESULT put_ServiceName(BSTR name) = 0;
  virtual HRESULT get_Protocol(LONG* protocol) = 0;
  // Windows wants the protocol set before the ports, since port lists have a meaning for some
  // protocols alone.
  virtual HRESULT put_Protocol(LONG protocol) = 0;
  virtual HRESULT get_LocalPorts(BSTR* ports) = 0;
  virtual HRESULT put_LocalPorts(BSTR ports) = 0;
  virtual HRESULT get_RemotePorts(BSTR* ports) = 0;
  virtual HRESULT put_RemotePorts(BSTR ports) = 0;
  virtual HRESULT get_LocalAddresses(BSTR* addresses) = 0;
  virtual HRESULT put_LocalAddresses(BSTR addresses) = 0;
  virtual HRESULT get_RemoteAddresses(BSTR* addresses) = 0;
  virtual HRESULT put_RemoteAddresses(BSTR addresses) = 0;
  virtual HRESULT get_IcmpTypesAndCodes(BSTR* codes) = 0;
  virtual HRESULT put_IcmpTypesAndCodes(BSTR codes) = 0;
  virtual HRESULT get_Direction(LONG* direction) = 0;
  virtual HRESULT put_Direction(LONG direction) = 0;
  virtual HRESULT get_Interfaces(VARIANT* interfaces) = 0;
  virtual HRESULT put_Interfaces(VARIANT interfaces) = 0;
  virtual HRESULT get_InterfaceTypes(BSTR* types) = 0;
  virtual HRESULT put_InterfaceTypes(BSTR types) = 0;
  virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;
  virtual HRESULT put_Enabled(VARIANT_BOOL enabled) = 0;
  virtual HRESULT get_Grouping(BSTR* group) = 0;
  virtual HRESULT put_Grouping(BSTR group) = 0;
  virtual HRESULT get_Profiles(LONG* profiles) = 0;
  virtual HRESULT put_Profiles(LONG profiles) = 0;
  virtual HRESULT get_EdgeTraversal(VARIANT_BOOL* allowed) = 0;
  virtual HRESULT put_EdgeTraversal(VARIANT_BOOL allowed) = 0;
  virtual HRESULT get_Action(LONG* action) = 0;
  virtual HRESULT put_Action(LONG action) = 0;
};

// The table stops at Remove, so rules can be counted, added and removed by name through it, but
// not listed.
struct INetFwRules : IDispatch {
  virtual HRESULT get_Count(LONG* count) = 0;
  virtual HRESULT Add(INetFwRule* rule) = 0;
  virtual HRESULT Remove(BSTR name) = 0;
};

// The route to the advanced firewall's rules: create the policy, take get_Rules, fill a separately
// created INetFwRule and pass it to Add.
struct INetFwPolicy2 : IDispatch {
  // The result is a mask and may hold several profiles at once, such as 3 for domain and private.
  virtual HRESULT get_CurrentProfileTypes(LONG* profiles) = 0;
  virtual HRESULT get_FirewallEnabled(LONG profile, VARIANT_BOOL* enabled) = 0;
  virtual HRESULT put_FirewallEnabled(LONG profile, VARIANT_BOOL enabled) = 0;
  virtual HRESULT get_ExcludedInterfaces(LONG profile, VARIANT* interfaces) = 0;
  virtual HRESULT put_ExcludedInterfaces(LONG profile, VARIANT interfaces) = 0;
  virtual HRESULT get_BlockAllInboundTraffic(LONG profile, VARIANT_BOOL* block) = 0;
  virtual HRESULT put_BlockAllInboundTraffic(LONG profile, VARIANT_BOOL block) = 0;
  virtual HRESULT get_NotificationsDisabled(LONG profile, VARIANT_BOOL* disabled) = 0;
  virtual HRESULT put_NotificationsDisabled(LONG profile, VARIANT_BOOL disabled) = 0;
  virtual HRESULT get_UnicastResponsesToMulticastBroadcastDisabled(LONG profile,
                                                                   VARIANT_BOOL* disabled) = 0;
  virtual HRESULT put_UnicastResponsesToMulticastBroadcastDisabled(LONG profile,
                                                                   VARIANT_BOOL disabled) = 0;
  // Entry 18, reached by keeping the eleven methods above in place. The collection comes back as a
  // reference the caller releases.
  virtual HRESULT get_Rules(INetFwRules** rules) = 0;
};

// Filled in by the caller before INetFwAuthorizedApplications::Add; the image path is also the key
// that Remove takes, while the name is not.
struct INetFwAuthorizedApplication : IDispatch {
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT put_Name(BSTR name) = 0;
  virtual HRESULT get_ProcessImageFileName(BSTR* path) = 0;
  virtual HRESULT put_ProcessImageFileName(BSTR path) = 0;
};

struct INetFwAuthorizedApplications : IDispatch {
  virtual HRESULT get_Count(LONG* count) = 0;
  virtual HRESULT Add(INetFwAuthorizedApplication* application) = 0;
  virtual HRESULT Remove(BSTR imageFileName) = 0;
};

// The older interface works on one profile, so its methods take no profile argument, unlike those
// of INetFwPolicy2.
struct INetFwProfile : IDispatch {
  virtual HRESULT get_Type(LONG* type) = 0;
  virtual HRESULT get_FirewallEnabled(VARIANT_BOOL* enabled) = 0;
  virtual HRESULT put_FirewallEnabled(VARIANT_BOOL enabled) = 0;
  virtual HRESULT get_ExceptionsNotAllowed(VARIANT_BOOL* notAllowed) = 0;
  virtual HRESULT put_ExceptionsNotAllowed(VARIANT_BOOL notAllowed) = 0;
  virtual HRESULT get_NotificationsDisabled(VARIANT_BOOL* disabled) = 0;
  virtual HRESULT put_NotificationsDisabled(VARIANT_BOOL disabled) = 0;
  virtual HRESULT get_UnicastResponsesToMulticastBroadcastDisabled(VARIANT_BOOL* disabled) = 0;
  virtual HRESULT put_UnicastResponsesToMulticastBroadcastDisabled(VARIANT_BOOL disabled) = 0;
  // This getter and the next three hand out interfaces not declared here; void** keeps their
  // entries, so get_AuthorizedApplications stays at 20.
  virtual HRESULT get_RemoteAdminSettings(void** settings) = 0;
  virtual HRESULT get_IcmpSettings(void** settings) = 0;
  virtual HRESULT get_GloballyOpenPorts(void** ports) = 0;
  virtual HRESULT get_Services(void** services) = 0;
  virtual HRESULT get_AuthorizedApplications(INetFwAuthorizedApplications** applications) = 0;
};

struct INetFwPolicy : IDispatch {
  virtual HRESULT get_CurrentProfile(INetFwProfile** profile) = 0;
};

// The older route runs from here through get_LocalPolicy, get_CurrentProfile and
// get_AuthorizedApplications; each step yields its own reference to release.
struct INetFwMgr : IDispatch {
  virtual HRESULT get_LocalPolicy(INetFwPolicy** policy) = 0;
};
