// Tests of the "ins" module's registration: the engine's member list after registration
// against the module's documented table, the slot limit, a second deregistration, the compile
// checks of argument counts, the user-interface builtins reaching the front end and the
// module events of a run.
#include "ins/module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "frontend.h"
#include "ins/frontend.h"
#include "ins_fixture.h"
#include "scr/hostcall.h"
#include "scr/status.h"
#include "scrregistry_int.h"
#include "slot_fillers.h"
#include "sup/message.h"
#include "sup/status.h"

namespace {

using ins_fixture::InsModuleTest;

// One row of the expected table. The first test compares rows with the engine's members by
// position, so inserting or moving a row here only passes if the module's own table changes the
// same way.
struct Constant {
  const char* name;
  // For a message id the upper 16 bits are the group and the lower 16 the number within it:
  // 0x2B0006 is number 6 of group 0x2B. The plain INS_ and UT_ values are small numbers with group
  // 0.
  uint32_t value;
};

// The documented constants, in the table's order.
constexpr Constant kConstants[] = {
    {"IDR_INS_DEFAULT_LANGUAGE", 0x2B0006},
    {"IDR_INS_DEFAULT_PROGRAM_GROUP_NAME", 0x2B0007},
    {"IDR_INS_DEFAULT_PROGRAM_GROUP_NAME_OLD", 0x2B000F},
    {"IDR_INS_DEFAULT_ADMIN_NAME", 0x2B0008},
    {"IDR_INS_DEFAULT_ADMIN_NAME_OLD", 0x2B0010},
    {"IDR_INS_DEFAULT_GUI_ADMIN_LINK_NAME", 0x2B0012},
    {"IDR_INS_DEFAULT_CUI_ADMIN_LINK_NAME", 0x2B0013},
    {"IDR_INS_DEFAULT_QUICK_ACCESS_NAME", 0x2B0009},
    {"IDR_INS_DEFAULT_QUICK_ACCESS_NAME_OLD", 0x2B0011},
    {"IDR_INS_DEFAULT_SERVICE_NAME", 0x2B000A},
    {"IDR_INS_DEFAULT_SERVICE_LINK_NAME", 0x2B0014},
    {"IDR_INS_DEFAULT_DOMAIN_NAME", 0x2805E4},
    {"IDR_INS_DOMAIN_NAME", 0x2B0015},
    {"IDR_INS_DEFAULT_DOCUMENT_NAME", 0x2B0016},
    {"IDR_INS_DEFAULT_DOC_QKS_NAME", 0x2B0018},
    {"IDR_INS_DEFAULT_DOC_INS_NAME", 0x2B0019},
    {"IDR_INS_DEFAULT_DOC_USR_NAME", 0x2B001A},
    {"IDR_INS_DEFAULT_DOC_ERR_NAME", 0x2B001B},
    {"IDR_INS_DEFAULT_DOC_ADD_NAME", 0x2B001C},
    {"IDR_INS_DEFAULT_DOC_CHG_NAME", 0x2B001D},
    {"IDR_INS_DEFAULT_REL_NOTES_NAME", 0x2B0025},
    {"IDR_INS_DEFAULT_RDR_NAME", 0x2B0026},
    {"IDR_INS_DEFAULT_RDR_EXEC", 0x2B000B},
    {"IDR_INS_JOBS_CREATED_TITLE", 0x2B0027},
    {"IDR_INS_JOBS_CREATED_DESC", 0x2B0028},
    {"IDR_INS_JOBS_ALREADY_EXIST_TITLE", 0x2B0029},
    {"IDR_INS_JOBS_ALREADY_EXIST_DESC", 0x2B002A},
    {"IDR_INS_JOB_CREATE_FAILED_TITLE", 0x2B002B},
    {"IDR_INS_JOB_CREATE_FAILED_DESC", 0x2B002C},
    {"IDR_WARN_ASK_CONTINUE", 0x2B0056},
    {"IDR_WARN_COPY_FILE_TITLE", 0x2B0059},
    {"IDR_WARN_COPY_FILE_DESC", 0x2B005A},
    {"IDR_WARN_SOURCE_MISSING_TITLE", 0x2B005B},
    {"IDR_WARN_SOURCE_MISSING_DESC", 0x2B005C},
    {"IDR_WARN_STOP_SERVICE_TITLE", 0x2B005D},
    {"IDR_WARN_STOP_SERVICE_DESC", 0x2B005E},
    {"IDR_WARN_START_SERVICE_TITLE", 0x2B005F},
    {"IDR_WARN_START_SERVICE_DESC", 0x2B0060},
    {"IDR_WARN_INSTALL_CORE_TITLE", 0x2B0061},
    {"IDR_WARN_INSTALL_CORE_DESC", 0x2B0062},
    {"IDR_WARN_REMOVE_CORE_TITLE", 0x2B0063},
    {"IDR_WARN_REMOVE_CORE_DESC", 0x2B0064},
    {"IDR_WARN_INSTALL_SERVICE_TITLE", 0x2B0065},
    {"IDR_WARN_INSTALL_SERVICE_DESC", 0x2B0066},
    {"IDR_WARN_REMOVE_SERVICE_TITLE", 0x2B0067},
    {"IDR_WARN_REMOVE_SERVICE_DESC", 0x2B0068},
    {"IDR_WARN_INSTALL_DESKTOP_TITLE", 0x2B0069},
    {"IDR_WARN_INSTALL_DESKTOP_DESC", 0x2B006A},
    {"IDR_WARN_INSTALL_WEB_TITLE", 0x2B006B},
    {"IDR_WARN_INSTALL_WEB_DESC", 0x2B006C},
    {"IDR_WARN_REMOVE_WEB_TITLE", 0x2B006D},
    {"IDR_WARN_REMOVE_WEB_DESC", 0x2B006E},
    {"IDR_WARN_PROCEED_INSTALL_TITLE", 0x2B0073},
    {"IDR_WARN_PROCEED_INSTALL_DESC", 0x2B0074},
    {"IDR_WARN_PROCEED_REMOVE_TITLE", 0x2B0075},
    {"IDR_WARN_PROCEED_REMOVE_DESC", 0x2B0076},
    {"IDR_WARN_PROCEED_UPGRADE_TITLE", 0x2B0077},
    {"IDR_WARN_PROCEED_UPGRADE_DESC", 0x2B0078},
    {"IDR_WARN_ONLY_DIST_MEDIA_TITLE", 0x2B007B},
    {"IDR_WARN_ONLY_DIST_MEDIA_DESC", 0x2B007C},
    {"IDR_WARN_UPGRADE_GENERIC_TITLE", 0x2B007D},
    {"IDR_WARN_UPGRADE_BEGIN_DESC", 0x2B007E},
    {"IDR_WARN_UPGRADE_PHASE1_DESC", 0x2B007F},
    {"IDR_WARN_UPGRADE_PHASE2_DESC", 0x2B0080},
    {"IDR_WARN_INSTALL_SUCCESS_TITLE", 0x2B0083},
    {"IDR_WARN_INSTALL_SUCCESS_DESC", 0x2B0084},
    {"IDR_WARN_INSTALL_FAILED_TITLE", 0x2B008A},
    {"IDR_WARN_INSTALL_FAILED_DESC", 0x2B008B},
    {"IDR_WARN_REMOVE_SUCCESS_TITLE", 0x2B0085},
    {"IDR_WARN_REMOVE_SUCCESS_DESC", 0x2B0086},
    {"IDR_WARN_REMOVE_SUCCESS_DESC_REBOOT", 0x2B0087},
    {"IDR_WARN_REMOVE_FAILED_TITLE", 0x2B008C},
    {"IDR_WARN_REMOVE_FAILED_DESC", 0x2B008D},
    {"IDR_WARN_UPGRADE_SUCCESS_TITLE", 0x2B0088},
    {"IDR_WARN_UPGRADE_SUCCESS_DESC", 0x2B0089},
    {"IDR_WARN_UPGRADE_FAILED_TITLE", 0x2B008E},
    {"IDR_WARN_UPGRADE_FAILED_DESC", 0x2B008F},
    {"IDR_WARN_INSTALL_ACTION_CANCEL_TITLE", 0x2B0090},
    {"IDR_WARN_INSTALL_ACTION_CANCEL_DESC", 0x2B0091},
    {"IDR_WARN_UNKNOWN_ERROR_TITLE", 0x2B0092},
    {"IDR_WARN_UNKNOWN_ERROR_DESC", 0x2B0093},
    {"IDR_WARN_OLD_PRODUCT_DETECTED_TITLE", 0x2B0094},
    {"IDR_WARN_OLD_PRODUCT_DETECTED_DESC", 0x2B0095},
    {"IDR_WARN_SETUP_ABORTED_TITLE", 0x2B0096},
    {"IDR_WARN_SETUP_ABORTED_DESC", 0x2B0097},
    {"IDR_WARN_UNREC_VERSION_TITLE", 0x2B006F},
    {"IDR_WARN_UNREC_VERSION_DESC", 0x2B0070},
    {"IDR_WARN_ALREADY_INSTALLED_TITLE", 0x2B0071},
    {"IDR_WARN_ALREADY_INSTALLED_DESC", 0x2B0072},
    {"IDR_WARN_INSTALL_QUICK_ACCESS_TITLE", 0x2B009C},
    {"IDR_WARN_INSTALL_QUICK_ACCESS_DESC", 0x2B009D},
    {"IDR_WARN_INSTALLED_VERSION_NEWER_TITLE", 0x2B0079},
    {"IDR_WARN_INSTALLED_VERSION_NEWER_DESC", 0x2B007A},
    {"IDR_WARN_UPGRADE_REMOVE_ACTION_TITLE", 0x2B0098},
    {"IDR_WARN_UPGRADE_REMOVE_ACTION_DESC", 0x2B0099},
    {"IDR_WARN_MASTER_SERVER_ON_NETWARE_NOT_SUPPORTED_TITLE", 0x2B009A},
    {"IDR_WARN_MASTER_SERVER_ON_NETWARE_NOT_SUPPORTED_DESC", 0x2B009B},
    {"IDR_WARN_INSTALLER_RUNNING", 0x2B00D6},
    {"IDR_WARN_ADMIN_RUNNING", 0x2B00D7},
    {"IDR_WARN_QUICK_ACCESS_RUNNING", 0x2B00D8},
    {"IDR_WARN_SERVICE_MGR_RUNNING", 0x2B00D9},
    {"IDR_WARN_INSTALL_ADDITIONAL_BINARIES_TITLE", 0x2B0057},
    {"IDR_WARN_INSTALL_ADDITIONAL_BINARIES_DESC", 0x2B0058},
    {"IDR_WARN_DISCONTINUE_NETWARE_SUPPORT_TITLE", 0x2B0054},
    {"IDR_WARN_DISCONTINUE_NETWARE_SUPPORT_DESC", 0x2B0055},
    {"IDR_STAT_TITLE_COPY_STATUS", 0x2B002D},
    {"IDR_STAT_TITLE_UPGRADE_STATUS", 0x2B002F},
    {"IDR_STAT_TITLE_INSTALL_STATUS", 0x2B002E},
    {"IDR_STAT_TITLE_REMOVE_STATUS", 0x2B0030},
    {"IDR_STAT_PROGRESS", 0x2B0053},
    {"IDR_STAT_NONE", 0x2B0031},
    {"IDR_STAT_STOPPING_SERVICE", 0x2B0032},
    {"IDR_STAT_CREATING_SERVICE", 0x2B0033},
    {"IDR_STAT_REMOVING_SERVICE", 0x2B0034},
    {"IDR_STAT_STARTING_SERVICE", 0x2B0035},
    {"IDR_STAT_CREATING_DESKTOP", 0x2B0036},
    {"IDR_STAT_REMOVING_DESKTOP", 0x2B0037},
    {"IDR_STAT_CREATING_PROGMAN", 0x2B0038},
    {"IDR_STAT_REMOVING_PROGMAN", 0x2B0039},
    {"IDR_STAT_UPDATING_REGISTRY", 0x2B003A},
    {"IDR_STAT_COPYING_FILES", 0x2B003B},
    {"IDR_STAT_COPYING_FILE", 0x2B003C},
    {"IDR_STAT_REMOVING_FILES", 0x2B003D},
    {"IDR_STAT_REMOVING_FILE", 0x2B003E},
    {"IDR_STAT_REMOVING_VIRDEV", 0x2B0040},
    {"IDR_STAT_REMOVING_POOLS", 0x2B0041},
    {"IDR_STAT_REMOVING_DATABASE", 0x2B0042},
    {"IDR_STAT_REMOVING_LOGS", 0x2B0043},
    {"IDR_STAT_REMOVING_CONFIG", 0x2B0044},
    {"IDR_STAT_INSTALL_BEGIN", 0x2B0047},
    {"IDR_STAT_UPGRADE_BEGIN", 0x2B0048},
    {"IDR_STAT_REMOVE_BEGIN", 0x2B0049},
    {"IDR_STAT_MIGRATING_PHASE1", 0x2B004A},
    {"IDR_STAT_MIGRATING_PHASE2", 0x2B004B},
    {"IDR_STAT_MIGRATING_PHASE2_TITLE", 0x2B004C},
    {"IDR_STAT_CREATING_QUICK_ACCESS", 0x2B0045},
    {"IDR_STAT_REMOVING_QUICK_ACCESS", 0x2B0046},
    {"IDR_STAT_CREATING_DEFAULT_JOBS", 0x2B004D},
    {"IDR_STAT_INSTALL_ADDITIONAL_PLAT", 0x2B004E},
    {"IDR_STAT_COMPLETE", 0x2B004F},
    {"IDR_STAT_COMPLETING_INSTALL", 0x2B0050},
    {"IDR_STAT_COMPLETING_UPGRADE", 0x2B0051},
    {"IDR_STAT_COMPLETING_REMOVAL", 0x2B0052},
    {"IDR_PKG_CORE_NAME", 0x2B00A6},
    {"IDR_PKG_CORE_DESC", 0x2B00A7},
    {"IDR_PKG_WEB_NAME", 0x2B00A8},
    {"IDR_PKG_WEB_DESC", 0x2B00A9},
    {"IDR_PKG_DESKTOP_NAME", 0x2B00AA},
    {"IDR_PKG_DESKTOP_DESC", 0x2B00AB},
    {"IDR_PKG_QUICK_ACCESS_NAME", 0x2B00AC},
    {"IDR_PKG_QUICK_ACCESS_DESC", 0x2B00AD},
    {"IDR_PKG_CREATE_DEFAULT_JOBS_NAME", 0x2B00AE},
    {"IDR_PKG_CREATE_DEFAULT_JOBS_DESC", 0x2B00AF},
    {"IDR_PKG_SERVICE_NAME", 0x2B00B0},
    {"IDR_PKG_SERVICE_DESC", 0x2B00B1},
    {"IDR_PKG_REMOTE_ADMIN_NAME", 0x2B00B2},
    {"IDR_PKG_REMOTE_ADMIN_DESC", 0x2B00B3},
    {"IDR_PKG_DISABLE_NETWORK_NAME", 0x2B00B6},
    {"IDR_PKG_DISABLE_NETWORK_DESC", 0x2B00B7},
    {"IDR_PKG_ADDITIONAL_BINARIES_NAME", 0x2B00B4},
    {"IDR_PKG_ADDITIONAL_BINARIES_DESC", 0x2B00B5},
    {"IDR_PKG_REMOVE_VIRDEV_NAME", 0x2B00B8},
    {"IDR_PKG_REMOVE_VIRDEV_DESC", 0x2B00B9},
    {"IDR_PKG_REMOVE_DATABASE_NAME", 0x2B00BA},
    {"IDR_PKG_REMOVE_DATABASE_DESC", 0x2B00BB},
    {"IDR_PKG_CREATE_FIREWALL_RULE_NAME", 0x2B00BC},
    {"IDR_PKG_CREATE_FIREWALL_RULE_DESC", 0x2B00BD},
    {"IDR_INSTALL_TO", 0x2B00C0},
    {"IDR_REMOVE_FROM", 0x2B00C1},
    {"IDR_UPGRADE_FROM", 0x2B00D1},
    {"IDR_SILENT_USAGE_TITLE", 0x2B00CF},
    {"IDR_SILENT_USAGE", 0x2B00D0},
    {"IDR_CONFIRM_INS_SELECTIONS", 0x2B00D2},
    {"IDR_CONFIRM_UPG_SELECTIONS", 0x2B00D3},
    {"IDR_INSTALLATION_DIRECTORY", 0x2B00D4},
    {"IDR_SERVICE_PRODUCT_NAME", 0x2B003F},
    {"IDR_SERVICE_DESCRIPTION", 0x280957},
    {"IDR_JOIN_DOMAIN_DESCRIPTION", 0x2B00BE},
    {"IDR_CREATE_DOMAIN_DESCRIPTION", 0x2B00BF},
    {"IDR_OPTION_HINT_QUICK", 0x2B00DA},
    {"IDR_OPTION_HINT_RECOMMENDED", 0x2B00DB},
    {"IDR_OPTION_HINT_CUSTOM", 0x2B00DC},
    {"IDR_POST_START_ADMINISTRATOR", 0x2B00A2},
    {"IDR_POST_OPEN_QUICK_START_DOCUMENTATION", 0x2B00A3},
    {"IDR_POST_OPEN_USER_GUIDE_DOCUMENTATION", 0x2B00A5},
    {"IDR_WARNING_TITLE", 0x2B00D5},
    {"INS_ACTION_NONE", 0},
    {"INS_ACTION_INSTALL", 1},
    {"INS_ACTION_REMOVE", 2},
    {"INS_ACTION_UPGRADE", 3},
    {"INS_ACTION_EXIT", 4},
    {"INS_BUTTON_OK", 0},
    {"INS_BUTTON_OKCANCEL", 1},
    {"INS_BUTTON_YESNO", 2},
    {"INS_BUTTON_BACK", 1},
    {"INS_BUTTON_NEXT", 2},
    {"INS_BUTTON_FINISH", 4},
    {"INS_BUTTON_CANCEL", 8},
    {"INS_OPTION_STD", 0},
    {"INS_OPTION_CUSTOM", 1},
    {"INS_OPTION_QUICK", 2},
    {"UT_CURRENT", 3},
};

// One row drives several tests: the registered fields, the accepted argument counts and the calls
// that reach the front end. A changed signature is therefore entered here once.
struct Builtin {
  const char* name;
  // The string's length is also the largest argument count. TypeWord spends two bits on each
  // letter, so 16 letters would fill its 32 bits; the longest row, "insOpenStatus", has 10.
  const char* parameters;  // "N" a number, "S" a text, in order
  // Equals the length of `parameters` in every row but "insUpdateStatus", which has 1 of 3.
  uint32_t minimum;
  // Compared with the member's flags as registered. It is 3 for the four insIs...Running builtins
  // and 2 for the rest.
  uint32_t attribute;
};

// The documented builtins, in the table's order.
constexpr Builtin kBuiltins[] = {
    {"insInitUI", "", 0, 2},
    {"insDeinitUI", "", 0, 2},
    {"insPopup", "SSN", 3, 2},
    {"insGetLanguage", "S", 1, 2},
    {"insPageEula", "NN", 2, 2},
    {"insSetBackground", "S", 1, 2},
    {"insSetOverlayText", "N", 1, 2},
    {"insGetOption", "NNNN", 4, 2},
    {"insClearAction", "", 0, 2},
    {"insGetAction", "N", 1, 2},
    {"insGetUpgradeRemoveAction", "NSN", 3, 2},
    {"insGetPackages", "N", 1, 2},
    {"insClearPackageList", "", 0, 2},
    {"insAddPackageToList", "NNNN", 4, 2},
    {"insGetPackageSelected", "NN", 2, 2},
    {"insCreateOrJoinDomain", "N", 1, 2},
    {"insCreateOrJoinDomainEx", "NSS", 3, 2},
    {"insGetText", "NSN", 3, 2},
    {"insGetTarget", "NS", 2, 2},
    {"insOpenStatus", "NNSNNNNNNN", 10, 2},
    {"insCloseStatus", "N", 1, 2},
    {"insUpdateStatus", "NSS", 1, 2},
    {"insUpdateSummary", "N", 1, 2},
    {"insCloseSummary", "N", 1, 2},
    {"insViewText", "SS", 2, 2},
    {"insPlaySound", "S", 1, 2},
    {"insStopSound", "", 0, 2},
    {"insLaunchAdmin", "S", 1, 2},
    {"insCompareProductVersions", "SSN", 3, 2},
    {"insRefreshDesktop", "", 0, 2},
    {"insUpgradeGetDefaultPath", "S", 1, 2},
    {"insUpgradeGetParameters", "SNSSSS", 6, 2},
    {"insUpgradeBegin", "S", 1, 2},
    {"insUpgradePhase1", "", 0, 2},
    {"insUpgradePhase2", "NS", 2, 2},
    {"insUpgradeEnd", "", 0, 2},
    {"insGetUpgradeType", "SN", 2, 2},
    {"insIsAdministratorRunning", "N", 1, 3},
    {"insIsInstallerRunning", "N", 1, 3},
    {"insIsSysTrayRunning", "N", 1, 3},
    {"insIsServiceManagerRunning", "N", 1, 3},
    {"insForceCloseOfAdministrator", "", 0, 2},
    {"insForceCloseOfInstaller", "", 0, 2},
    {"insForceCloseOfSysTray", "", 0, 2},
    {"insForceCloseOfAllApps", "", 0, 2},
    {"insIsRebootRequiredPostRemoval", "", 0, 2},
    {"insCreateFirewallRule", "SS", 2, 2},
    {"insDeleteFirewallRule", "S", 1, 2},
    {"insIsWindowsXpSp2OrHigher", "", 0, 2},
    {"insRemoveUserSettings", "", 0, 2},
    {"insViewFinalScreen", "SS", 2, 2},
    {"insPrompt", "SSN", 3, 2},
    {"insSetWaitCursor", "N", 1, 2},
};

// Two bits a parameter, argument 0 lowest: 0 a number, 1 a text.
uint32_t TypeWord(const char* parameters) {
  // Starting from zero means a number parameter needs no action, because its two-bit code is 0. A
  // builtin with no parameters gets the word 0.
  uint32_t word = 0;
  for (uint32_t i = 0; parameters[i] != '\0'; ++i) {
    // Only the low bit of each pair is ever set. "SSN" gives 1 for argument 0 plus 4 for argument
    // 1, that is 0x05; "NSN" gives 0x04.
    if (parameters[i] == 'S') word |= 1u << (2 * i);
  }
  return word;
}

// Collects the members of one module from the engine's global list, keeping list order, which the
// table comparison relies on. The pointers refer to the engine's own items and not to copies, so a
// test takes a new snapshot after it changes the registration.
std::vector<const _tagSCR_MEMBER*> RegisteredMembersOf(const char* module) {
  std::vector<const _tagSCR_MEMBER*> members;
  for (SVC_LIST_ITEM* item = PrvGetModuleMemberList()->first; item != nullptr; item = item->next) {
    // The list links items through their SVC_LIST_ITEM part. The cast back to the whole member
    // holds only while that part lies at the very start of _tagSCR_MEMBER.
    auto* member = reinterpret_cast<const _tagSCR_MEMBER*>(item);
    // Members without a module name are passed over, since strcmp must not be given a null
    // pointer. The name is compared by content, so any string equal to "ins" will do.
    if (member->moduleName != nullptr && std::strcmp(member->moduleName, module) == 0) {
      members.push_back(member);
    }
  }
  return members;
}

// A call of the builtin with `count` arguments of the types its table gives (numbers past the
// end), its value kept.
std::string CallWith(const Builtin& builtin, uint32_t count) {
  // The call is wrapped in keep() so that the script's result list shows its value. For "insPopup"
  // with 3 arguments the whole text is keep(insPopup("t0", "t1", 102));
  std::string call = std::string("keep(") + builtin.name + "(";
  for (uint32_t i = 0; i < count; ++i) {
    if (i != 0) call += ", ";
    // The length is tested first, so the index stays inside the string when `count` goes beyond
    // the table's parameters. Those extra arguments become numbers: "insInitUI" with a count of 1
    // gives insInitUI(100).
    const bool text = i < std::strlen(builtin.parameters) && builtin.parameters[i] == 'S';
    // Each argument carries its own position, as t0 or 100, so two arguments that were swapped or
    // dropped on the way would show up in a comparison.
    call += text ? "\"t" + std::to_string(i) + "\"" : std::to_string(100 + i);
  }
  return call + "));";
}

// Works by exclusion: a builtin counts as user interface unless it is listed here. A new row in
// kBuiltins is therefore expected to reach the front end until its name is added to this list, and
// a name misspelled here has the same effect.
bool IsUserInterface(const char* name) {
  static const char* const kKit[] = {"insCompareProductVersions",
                                     "insRefreshDesktop",
                                     "insUpgradeGetDefaultPath",
                                     "insUpgradeGetParameters",
                                     "insUpgradeBegin",
                                     "insUpgradePhase1",
                                     "insUpgradePhase2",
                                     "insUpgradeEnd",
                                     "insGetUpgradeType",
                                     "insIsAdministratorRunning",
                                     "insIsInstallerRunning",
                                     "insIsSysTrayRunning",
                                     "insIsServiceManagerRunning",
                                     "insForceCloseOfAdministrator",
                                     "insForceCloseOfInstaller",
                                     "insForceCloseOfSysTray",
                                     "insForceCloseOfAllApps",
                                     "insIsRebootRequiredPostRemoval",
                                     "insCreateFirewallRule",
                                     "insDeleteFirewallRule",
                                     "insIsWindowsXpSp2OrHigher",
                                     "insRemoveUserSettings"};
  for (const char* kit : kKit) {
    if (std::strcmp(kit, name) == 0) return false;
  }
  return true;
}

// Relies on the fixture having registered the module already. The expected order is all constants
// first, then all builtins, with one running index across both loops.
TEST_F(InsModuleTest, TheEngineListsEveryMemberOfTheTableInOrder) {
  const std::vector<const _tagSCR_MEMBER*> members = RegisteredMembersOf("ins");
  // This has to be an ASSERT: the loops below index `members` without a bounds check, and a
  // shorter list would be read past its end.
  ASSERT_EQ(members.size(), std::size(kConstants) + std::size(kBuiltins));
  size_t at = 0;
  for (const Constant& constant : kConstants) {
    const _tagSCR_MEMBER* member = members[at++];
    SCOPED_TRACE(constant.name);
    EXPECT_STREQ(member->name, constant.name);
    // Constants are registered with type 0x11 and builtins with 0x26; the type tells which of the
    // remaining fields are compared here, the value or the argument description.
    EXPECT_EQ(member->type, 0x11u);
    EXPECT_EQ(member->flags, 2u);
    EXPECT_EQ(member->value, constant.value);
  }
  for (const Builtin& builtin : kBuiltins) {
    const _tagSCR_MEMBER* member = members[at++];
    SCOPED_TRACE(builtin.name);
    EXPECT_STREQ(member->name, builtin.name);
    EXPECT_EQ(member->type, 0x26u);
    EXPECT_EQ(member->flags, builtin.attribute);
    // The expected word is computed from the letters by TypeWord. The next test checks some words
    // against literal values, so a mistake in that helper cannot go unnoticed on both sides.
    EXPECT_EQ(member->argumentTypes, TypeWord(builtin.parameters));
    // All 32 bits are set for every builtin, including those that take no parameters at all.
    EXPECT_EQ(member->referenceMask, 0xFFFFFFFFu);
    EXPECT_EQ(member->minimumArguments, builtin.minimum);
    // The upper limit is not stored in the table but taken from the letters: "insUpdateStatus"
    // with "NSS" has a maximum of 3 beside its minimum of 1.
    EXPECT_EQ(member->maximumArguments, std::strlen(builtin.parameters));
    EXPECT_NE(member->handler.function, nullptr);
  }
  // While registered, the module record points at the member table it was registered with. The
  // deregistration tests below rely on the counterpart, a null pointer once the module is out.
  EXPECT_EQ(InsModule.members, InsExterns);
  EXPECT_STREQ(InsModule.name, "ins");
}

// Uses hand-written words instead of TypeWord. In "insOpenStatus" the only text is argument 2, so
// the bit set is 2 * 2 = 4 and the word is 0x10.
TEST_F(InsModuleTest, ParameterTypeWordsPutArgumentZeroLowest) {
  const struct {
    const char* name;
    uint32_t types;
  } cases[] = {
      {"insPopup", 0x05},                   // text, text, number
      {"insGetUpgradeRemoveAction", 0x04},  // number, text, number
      {"insOpenStatus", 0x10},              // only the third of ten is a text
      {"insCompareProductVersions", 0x05},
  };
  const std::vector<const _tagSCR_MEMBER*> members = RegisteredMembersOf("ins");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const _tagSCR_MEMBER* found = nullptr;
    for (const _tagSCR_MEMBER* member : members) {
      if (std::strcmp(member->name, c.name) == 0) found = member;
    }
    // Stops the test here if the name was not found, before the pointer is used in the next line.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->argumentTypes, c.types);
  }
}

// The engine has 32 module slots; with every one taken the module is refused and its record
// stays as it was.
TEST_F(InsModuleTest, WithEverySlotTakenRegistrationIsRefusedWith2527) {
  // The module has to be out first: while it holds a slot of its own, a further registration would
  // not show what happens to a newcomer. It also brings the record into its unregistered state for
  // the snapshot below.
  ASSERT_EQ(SeDeregisterModule(&InsModule), SVC_OK);
  slot_fillers::SlotFillers fillers;
  // Without this the refusal below would prove nothing, as a free slot could still be left.
  ASSERT_TRUE(fillers.Full()) << "the slots never ran out";
  // Taken after the deregistration and before the refused attempt, so the slot comparison shows
  // the effect of that attempt alone.
  const _tagSCR_MODULE before = InsModule;
  EXPECT_EQ(SeRegisterModule(&InsModule, InsExterns), SCR_NO_MODULE_SLOT);
  EXPECT_EQ(InsModule.members, nullptr);
  EXPECT_EQ(InsModule.slot, before.slot);
  // A refusal must not leave a part of the table behind: not one member of the module may be in
  // the engine's list.
  EXPECT_TRUE(RegisteredMembersOf("ins").empty());
  // The fillers have to give their slots back before the next line, otherwise the registration
  // there would be refused as well.
  EXPECT_TRUE(fillers.Release());
  // Shows that a refused record can still be registered later, and leaves the module registered as
  // the test found it.
  EXPECT_EQ(SeRegisterModule(&InsModule, InsExterns), SVC_OK);
}

// Deregistering is repeatable: the second call also answers SVC_OK and changes nothing.
TEST_F(InsModuleTest, ASecondDeregistrationLeavesTheRecordUnchanged) {
  ASSERT_EQ(SeDeregisterModule(&InsModule), SVC_OK);
  EXPECT_EQ(InsModule.members, nullptr);
  EXPECT_TRUE(RegisteredMembersOf("ins").empty());
  _tagSCR_MODULE before;
  // memcpy and memcmp cover the record byte for byte, padding included. A plain assignment need
  // not copy padding, and the comparison could then fail for no real reason.
  std::memcpy(&before, &InsModule, sizeof before);
  EXPECT_EQ(SeDeregisterModule(&InsModule), SVC_OK);
  EXPECT_EQ(std::memcmp(&before, &InsModule, sizeof before), 0);
  std::string error;
  // With the module out, its builtin is unknown to the compiler and no code results. The same
  // script compiles again after the registration below, so the missing module was the only cause.
  EXPECT_EQ(Compile("keep(insRefreshDesktop());", &error), SCR_NO_CODE);
  EXPECT_EQ(SeRegisterModule(&InsModule, InsExterns), SVC_OK);
  EXPECT_EQ(Compile("keep(insRefreshDesktop());", &error), SVC_OK) << error;
}

// Every builtin takes exactly its table's count; "insUpdateStatus" alone may leave out its two
// texts.
TEST_F(InsModuleTest, ArgumentCountsAreCheckedWhenTheScriptCompiles) {
  for (const Builtin& builtin : kBuiltins) {
    SCOPED_TRACE(builtin.name);
    const uint32_t maximum = static_cast<uint32_t>(std::strlen(builtin.parameters));
    std::string error;
    // For most rows this runs once, as minimum and maximum are equal. For "insUpdateStatus" it
    // compiles calls with 1, 2 and 3 arguments.
    for (uint32_t count = builtin.minimum; count <= maximum; ++count) {
      EXPECT_EQ(Compile(CallWith(builtin, count), &error), SVC_OK) << count << ": " << error;
    }
    // The count is unsigned: for a minimum of 0, subtracting 1 would wrap to 0xFFFFFFFF and
    // CallWith would try to build a call with that many arguments.
    if (builtin.minimum > 0) {
      EXPECT_EQ(Compile(CallWith(builtin, builtin.minimum - 1), &error), SCR_NO_CODE);
      // Too few arguments are reported as C2513 and too many as C2512. Checking the number as well
      // as the status makes sure the script failed for the intended reason and not for some other
      // mistake in its text.
      EXPECT_NE(error.find("error C2513"), std::string::npos) << error;
    }
    EXPECT_EQ(Compile(CallWith(builtin, maximum + 1), &error), SCR_NO_CODE);
    EXPECT_NE(error.find("error C2512"), std::string::npos) << error;
  }
  std::string error;
  // The count is right here but the first argument is a number where a text belongs, which is a
  // separate error, C2514.
  EXPECT_EQ(Compile("keep(insPopup(1, \"text\", 0));", &error), SCR_NO_CODE);
  EXPECT_NE(error.find("error C2514"), std::string::npos) << error;
}

// Each user-interface builtin reaches the front end's function with the parameters as the
// script passed them, and the front end's status is the call's value.
TEST_F(InsModuleTest, UserInterfaceBuiltinsReachTheFrontEndWithTheirParameters) {
  for (const Builtin& builtin : kBuiltins) {
    if (!IsUserInterface(builtin.name)) continue;
    SCOPED_TRACE(builtin.name);
    const uint32_t count = static_cast<uint32_t>(std::strlen(builtin.parameters));
    // Set before the run, since the front end answers during the call. The same number must then
    // come out of keep(), which shows the status travelling back through the builtin.
    frontend_.Answer(builtin.name, 118);
    // The recorded calls add up over the loop, so the test looks for exactly one more than before
    // and reads the last.
    const size_t before = frontend_.Calls().size();
    EXPECT_EQ(Run(CallWith(builtin, count)), std::vector<std::string>{"118"});
    ASSERT_EQ(frontend_.Calls().size(), before + 1);
    const ins_frontend::Call& call = frontend_.Calls().back();
    EXPECT_EQ(call.builtin, builtin.name);
    std::vector<std::string> expected;
    for (uint32_t i = 0; i < count; ++i) {
      // Mirrors what CallWith wrote into the script; texts are recorded with their quotes. For
      // "insPopup" the list is "t0" and "t1" in quotes, then 102.
      expected.push_back(builtin.parameters[i] == 'S' ? "\"t" + std::to_string(i) + "\""
                                                      : std::to_string(100 + i));
    }
    EXPECT_EQ(call.parameters, expected);
  }
  // Replaces the 118 that the loop left as this builtin's answer.
  frontend_.Answer("insUpdateStatus", 0);
  EXPECT_EQ(Run("keep(insUpdateStatus(0x2B003B));"), std::vector<std::string>{"0"});
  // Only the one argument the script wrote is recorded, as decimal 2818107; nothing is filled in
  // for the two texts left out.
  EXPECT_EQ(frontend_.Calls().back().parameters,
            std::vector<std::string>{std::to_string(0x2B003B)});
}

// A text the front end writes into a parameter passed as a variable comes back to the script.
TEST_F(InsModuleTest, ResultsComeBackThroughVariablesTheScriptPassed) {
  // Both arguments are variables rather than literals, and the script reads them again after the
  // calls. They are kept as eng and 3, the values the front end was given.
  EXPECT_EQ(Run("string language = \"eng\"; number action = 3;"
                "insGetLanguage(language); insGetAction(action);"
                "keep(language); keep(action);"),
            (std::vector<std::string>{"eng", "3"}));
  // Guards the two indexed accesses below.
  ASSERT_EQ(frontend_.Calls().size(), 2u);
  // The front end's record shows a text with its quotes, while keep() above yields it without
  // them.
  EXPECT_EQ(frontend_.Calls()[0].parameters, std::vector<std::string>{"\"eng\""});
  EXPECT_EQ(frontend_.Calls()[1].parameters, std::vector<std::string>{"3"});
}

// The installation texts the script loads itself: every message id of the table in their
// group has a text, and the first names the file that marks the post-KB8.5 layout.
TEST_F(InsModuleTest, TheInstallationCatalogHoldsATextForEveryMessageIdOfTheTable) {
  const std::string catalog = std::string("kr") + kInsMessageCatalog + ".msg";
  // The catalog must be in the test tree's resource directory before it is loaded. This form of
  // copy_file throws if the copy fails or the target already exists, which ends the test at this
  // point.
  std::filesystem::copy_file(catalog_fixture::ProgramDirectory() / catalog,
                             tree_.Program().parent_path() / "resource" / catalog);
  ASSERT_EQ(SvcLoadMessage(INS_MESSAGE_GROUP, kInsMessageCatalog), SVC_OK);
  size_t texts = 0;
  for (const Constant& constant : kConstants) {
    // Skips rows of other groups. INS_ACTION_INSTALL has the value 1 and so group 0, and 0x2805E4
    // belongs to group 0x28, which this catalog does not supply.
    if (constant.value >> 16 != INS_MESSAGE_GROUP) continue;
    SCOPED_TRACE(constant.name);
    const char* text = SvcGetMessagePtr(constant.value);
    ASSERT_NE(text, nullptr);
    // A pointer that is not null is not enough; a text beginning with an asterisk also counts as a
    // failure.
    EXPECT_NE(text[0], '*') << text;
    ++texts;
  }
  // Keeps the loop from passing without having checked anything, as it would if no row matched the
  // group.
  EXPECT_GT(texts, 0u);
  const std::string marker = SvcGetMessagePtr(INS_MSG_POST_KB85_MARKER);
  EXPECT_FALSE(marker.empty());
  // The marker is used as a plain file name, so it may hold neither a path separator nor a
  // wildcard.
  EXPECT_EQ(marker.find_first_of("/*"), std::string::npos) << marker;
  // Unloads the group again so that its texts do not stay loaded after the test.
  EXPECT_EQ(SvcUnloadMessage(INS_MESSAGE_GROUP), SVC_OK);
}

// Event 1 comes before the first call into the module and event 2 at the end of the run, once
// each per run, with the same data slot the builtins get; a run that never calls the module
// hears neither.
TEST_F(InsModuleTest, EachRunThatUsesTheModuleHearsEvents1And2Once) {
  // Three calls in one run, yet only two events are expected: they belong to the run and not to
  // the single call.
  Run("insInitUI(); insClearAction(); insDeinitUI();");
  ASSERT_EQ(frontend_.Events().size(), 2u);
  EXPECT_EQ(frontend_.Events()[0].event, 1u);
  EXPECT_EQ(frontend_.Events()[1].event, 2u);
  ASSERT_EQ(frontend_.Calls().size(), 3u);
  for (const ins_frontend::Call& call : frontend_.Calls()) {
    EXPECT_EQ(call.moduleData, frontend_.Events()[0].moduleData);
  }
  EXPECT_EQ(frontend_.Events()[1].moduleData, frontend_.Events()[0].moduleData);
  // Needed beside the comparisons above, which would also hold if every data pointer were null.
  EXPECT_NE(frontend_.Events()[0].moduleData, nullptr);

  Run("keep(1);");
  // Events add up over the runs, so an unchanged count of 2 means that this run, which never calls
  // the module, caused none.
  EXPECT_EQ(frontend_.Events().size(), 2u);
  Run("insStopSound();");
  // The third run adds a pair of its own, found at positions 2 and 3. Having been used in an
  // earlier run does not spare the module a new event 1.
  ASSERT_EQ(frontend_.Events().size(), 4u);
  EXPECT_EQ(frontend_.Events()[2].event, 1u);
  EXPECT_EQ(frontend_.Events()[3].event, 2u);
}

}  // namespace
