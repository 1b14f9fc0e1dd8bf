/*
 * The exports of TQ37.DLL as a host that loads it at run time sees them: one
 * function-pointer type per signature, each with the standard Windows calling
 * convention spelled out (not taken from tq37.h), and the list of all exports
 * with their type and the bytes of argument slots that the function removes
 * from the stack on 32-bit.
 */
#ifndef TQ37_TESTS_WINDOWS_EXPORT_TYPES_H
#define TQ37_TESTS_WINDOWS_EXPORT_TYPES_H

#include <stdint.h>

#include "tq37.h" /* TQ37_CALL_RECORD */

typedef int32_t(__stdcall* Tq37PairFn)(int32_t port, int32_t address);
typedef int32_t(__stdcall* Tq37ValueFn)(int32_t port, int32_t address, int32_t value);
typedef int32_t(__stdcall* Tq37ByteOutFn)(int32_t port, int32_t address, uint8_t* out);
typedef int32_t(__stdcall* Tq37MacFn)(int32_t port, uint8_t* number);
typedef int32_t(__stdcall* Tq37TextFn)(int32_t port, int32_t address, char* text);
typedef int32_t(__stdcall* Tq37RecordsFn)(int32_t port, int32_t address, int32_t unused,
                                          uint8_t* records);
typedef int32_t(__stdcall* Tq37DesFn)(int32_t mode, const char* input, char* output);
typedef uint8_t(__stdcall* Tq37DebugStartFn)(const char* path);
typedef int32_t(__stdcall* Tq37DebugEndFn)(void);
typedef void*(__stdcall* Tq37ParentFn)(void* handle);
typedef void(__stdcall* Tq37StopFn)(void);
typedef int32_t(__stdcall* Tq37SetDeviceFn)(int32_t port, const char* device);
typedef int32_t(__stdcall* Tq37SetTimeoutFn)(int32_t port, int32_t milliseconds);
typedef int32_t(__stdcall* Tq37LastCallFn)(TQ37_CALL_RECORD* record);
typedef const char*(__stdcall* Tq37VersionFn)(void);

/* X(name, function-pointer type, argument bytes) */
#define TQ37_EXPORT_LIST(X)                   \
  X(KX_CheckSelf, Tq37PairFn, 8)              \
  X(OnlineCheckFPC, Tq37PairFn, 8)            \
  X(KX_GetRecord, Tq37PairFn, 8)              \
  X(SetChlFPC, Tq37ValueFn, 12)               \
  X(ReadChlFPC, Tq37ByteOutFn, 12)            \
  X(SetResFPC, Tq37ValueFn, 12)               \
  X(ReadResFPC, Tq37ByteOutFn, 12)            \
  X(SetBuzzerFPC, Tq37ValueFn, 12)            \
  X(ReadBuzzerFPC, Tq37ByteOutFn, 12)         \
  X(SetRelayOnTimeFPC, Tq37ValueFn, 12)       \
  X(ReadRelayOnTimeFPC, Tq37ByteOutFn, 12)    \
  X(SetModeRstFPC, Tq37ValueFn, 12)           \
  X(ReadModeRstFPC, Tq37ByteOutFn, 12)        \
  X(SetMacFPC, Tq37ValueFn, 12)               \
  X(ReadMacFPC, Tq37MacFn, 8)                 \
  X(KX_SetNumber, Tq37ValueFn, 12)            \
  X(SetTimeFPC, Tq37TextFn, 12)               \
  X(ReadTimeFPC, Tq37TextFn, 12)              \
  X(SetTcpPrmFPC, Tq37TextFn, 12)             \
  X(ReadTcpPrmFPC, Tq37TextFn, 12)            \
  X(SetEthMacFPC, Tq37TextFn, 12)             \
  X(ReadEthMacFPC, Tq37TextFn, 12)            \
  X(ReadDataFPC, Tq37RecordsFn, 16)           \
  X(KX_ClearData, Tq37PairFn, 8)              \
  X(ClearDataFPC, Tq37ByteOutFn, 12)          \
  X(DesCode, Tq37DesFn, 12)                   \
  X(KX_DebugStart, Tq37DebugStartFn, 4)       \
  X(KX_DebugEnd, Tq37DebugEndFn, 0)           \
  X(KX_SetParentHandle, Tq37ParentFn, 4)      \
  X(KX_StopReadData, Tq37StopFn, 0)           \
  X(TQ37_SetPortDevice, Tq37SetDeviceFn, 8)   \
  X(TQ37_SetPortTimeout, Tq37SetTimeoutFn, 8) \
  X(TQ37_LastCall, Tq37LastCallFn, 4)         \
  X(TQ37_SetPortKeep, Tq37SetTimeoutFn, 8)    \
  X(TQ37_Version, Tq37VersionFn, 0)

#endif
