// The entry point of TQ37.DLL. The runtime constructs the global objects
// before the first call and destroys them after the last (process detach),
// so there is nothing left to do here, for any reason.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
