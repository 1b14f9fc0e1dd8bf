// The entry point of TQ37.DLL. The runtime constructs the global objects
// before the first call and destroys them after the last (process detach).
// A FreeLibrary closes the connections to servers that the host kept open;
// at process exit the system closes them, and other threads may still be
// inside calls, so nothing is done then.
#include <windows.h>

#include "link/port_table.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) tq37::CloseKeptLinks();
  return TRUE;
}
