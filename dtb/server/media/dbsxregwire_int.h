// The tables by which the engine's other parts reach the registration table and registration
// reaches driver control and configuration; start-up installs them once the registration
// manager has started (true) and removes them before it stops (false).
#pragma once

void PrvRegInstallCalls(bool install);
