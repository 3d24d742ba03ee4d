// The tables by which the engine's other parts reach the registration table and registration
// reaches driver control and configuration; the registration manager installs them at its
// start (true) and removes them at its stop (false).
#pragma once

void PrvRegInstallCalls(bool install);
