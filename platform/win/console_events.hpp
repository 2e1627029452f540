// Console control events as stop signals; exposed so that tests can call
// the handler the way the system does, on a thread of its own.
#pragma once

#include <windows.h>

namespace platform::win {

// The stop signal of a console control event, or 0 for an event the agent
// leaves to the system.
int stopSignalFor(DWORD event);

// The routine given to SetConsoleCtrlHandler once a StopSignals is armed.
BOOL WINAPI onConsoleEvent(DWORD event);

// How many stop events the routine has handed on so far (a termination
// event's call never returns, so a test waits for this instead).
unsigned consoleEventsOffered();

}  // namespace platform::win
