// Class handlers of the network side of the catalog: the network container and workgroups,
// a machine's devices container and context menu, removable drives' menus and the media
// action container.
#pragma once

#include <cstdint>

enum : uint32_t {
  DTB_COMMAND_BAND_OBJECT = 0xFF8004,
  DTB_COMMAND_BAND_INSTANCES = 0xFF8101,
  DTB_COMMAND_BAND_INSTANCE_AGENT = 0xFF8201,
  DTB_COMMAND_RECOVER = 0xFF8300,
  DTB_COMMAND_SCAN_DEVICES = 0xFFF020,
  DTB_PAGE_WORKGROUP = 0x20010C02,
  DTB_VIEW_KIND_MEDIA_ACTIONS = 11,
};

uint32_t PrvGetContextInfo_CNT_NETWORK(void* call);
uint32_t PrvGetContextInfo_CNT_WORKGROUP(void* call);
uint32_t PrvGetPages_CNT_WORKGROUP(void* call);
uint32_t PrvGetContextInfo_CNT_DEVICES(void* call);
uint32_t PrvGetObject_CNT_ACTION_MEDIA(void* call);
uint32_t PrvGetContextInfo_CNT_DRV_MACHINE(void* call) SUP_REQUIRES(PrvDatabaseLock());
uint32_t PrvGetContextInfo_OBJ_PHY_REMOVABLE(void* call);
