// The stand-in's cluster client (clusapi.dll): our own declarations of the calls the Windows
// build binds by name, over the world's clusters.
//
// World file "cluster": one [cluster] per cluster: "name", "node" per member machine, "server"
// per virtual server it hosts. OpenCluster reaches a cluster by its name or a virtual server's,
// letters folded; a null name is the cluster this machine is a node of. The library loads only
// where the world's "modules" list "<systemRoot>\System32\clusapi.dll" (W32SimAddCluster).
#pragma once

#include "w32sim/win32.h"

using HCLUSTER = struct W32Cluster*;
using HCLUSENUM = struct W32ClusterEnum*;

constexpr DWORD CLUSTER_ENUM_NODE = 0x1;

// Null with the last error RPC_S_SERVER_UNAVAILABLE (1722) for a name no cluster answers to.
W32SIM_API HCLUSTER OpenCluster(LPCWSTR name);
W32SIM_API BOOL CloseCluster(HCLUSTER cluster);
// An enumeration of the kinds asked for; only nodes are listed.
W32SIM_API HCLUSENUM ClusterOpenEnum(HCLUSTER cluster, DWORD types);
// The item at `index`: its kind and name. ERROR_NO_MORE_ITEMS past the last; ERROR_MORE_DATA
// with the units needed (without the terminator) where the name does not fit.
W32SIM_API DWORD ClusterEnum(HCLUSENUM enumeration, DWORD index, DWORD* type, LPWSTR name,
                             DWORD* units);
W32SIM_API DWORD ClusterCloseEnum(HCLUSENUM enumeration);

// For tests and world builders: a cluster of these nodes and virtual servers (each a list of
// names, every one ended by a terminator, the list by another), and the library listed.
W32SIM_API DWORD W32SimAddCluster(LPCWSTR name, LPCWSTR nodes, LPCWSTR servers);
