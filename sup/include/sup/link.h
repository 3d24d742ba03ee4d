// Desktop and session start-up links to the product's programs, and the program groups of
// other systems. On Linux a link is a desktop-entry file in the home directory of the user who
// runs the process; program groups do not exist there and answer fixed statuses.
#pragma once

#include "sup/base.h"

// The name must be one entry (no "/", not "." or ".."); no text may hold a line break, which
// would add keys to the entry: both are 36. A failure to read the user's home directory is 17.

// Writes the link into "~/.gnome-desktop" and "~/Desktop" where each exists and may be read
// and written; 0 once the home directory is known. `flags` is not used on Linux.
SUP_STATUS SvcCreateDesktopLink(const char* program, const char* iconDirectory, const char* name,
                                const char* comment, uint32_t flags);
SUP_STATUS SvcDeleteDesktopLink(const char* name, uint32_t flags);
// Writes the KDE link ("~/.kde/Autostart") and then the GNOME one ("~/.config/autostart", with
// its autostart line), creating the directories; the first failing step is the result.
SUP_STATUS SvcCreateStartupLink(const char* program, const char* iconDirectory, const char* name,
                                const char* comment, uint32_t flag);
SUP_STATUS SvcDeleteStartupLink(const char* program, const char* name, uint32_t flag);
// 0 when the KDE or the GNOME start-up link exists, 64 when neither does.
SUP_STATUS SvcDoesStartupLinkExist(const char* program, const char* name, uint32_t flag);

SUP_STATUS SvcCreateProgramGroup(const char* group, uint32_t common);
SUP_STATUS SvcDeleteProgramGroup(const char* group, uint32_t common, uint32_t flags);
SUP_STATUS SvcCreateProgramGroupItem(const char* group, const char* target, const char* item,
                                     const char* workingDirectory, uint32_t common);
SUP_STATUS SvcDeleteProgramGroupItem(const char* group, const char* item, uint32_t common);

// The OS layer beneath the calls above; program groups answer fixed statuses on Linux (0 for a
// create, 105 otherwise).
SUP_EXPORT uint32_t OsdCreateProgramGroup(const char* group, uint32_t common);
SUP_EXPORT uint32_t OsdDeleteProgramGroup(const char* group, uint32_t common, uint32_t flags);
SUP_EXPORT uint32_t OsdCreateProgramGroupItem(const char* group, const char* target,
                                              const char* item, const char* workingDirectory,
                                              uint32_t common);
SUP_EXPORT uint32_t OsdDeleteProgramGroupItem(const char* group, const char* item, uint32_t common);
SUP_STATUS OsdCreateDesktopLink(const char* program, const char* iconDirectory, const char* name,
                                const char* comment, uint32_t flags);
SUP_STATUS OsdDeleteDesktopLink(const char* name, uint32_t flags);
SUP_STATUS OsdCreateStartupLink(const char* program, const char* iconDirectory, const char* name,
                                const char* comment, uint32_t flag);
SUP_STATUS OsdDeleteStartupLink(const char* program, const char* name, uint32_t flag);
SUP_STATUS OsdDoesStartupLinkExist(const char* program, const char* name, uint32_t flag);
