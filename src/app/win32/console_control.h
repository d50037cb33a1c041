#pragma once
// The console control handler StopSignals installs with SetConsoleCtrlHandler, for tests that
// play the console: Windows can't be asked to send Ctrl-Break or a close request on demand.
// Returns TRUE when the event was taken (FALSE hands it to the next handler, in the end the
// system's, which ends the process). For close, log-off and shut-down it never returns once
// it has taken the event.

#include <windows.h>

namespace vorna::app {

BOOL handle_console_control(DWORD event);

}  // namespace vorna::app
