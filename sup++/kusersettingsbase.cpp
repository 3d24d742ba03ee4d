// The common part of the per-user settings: where the settings file is.
#include "sup++/kusersettingsbase.h"

namespace KB {

KUserSettingsBase::KUserSettingsBase(char const* name) : KBase(name, true) {}

KUserSettingsBase::~KUserSettingsBase() = default;

}  // namespace KB
