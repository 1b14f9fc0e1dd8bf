/*
 * tq37.h - the public C interface of the tq37 device-communication library.
 *
 * Every command export is one self-contained transaction: it opens serial
 * port COM<n>, configures it (19200 baud, 8 data bits, no parity, one stop
 * bit, the time-outs below, DTR and RTS cleared), sends one request frame to
 * one device address, reads and tests one reply frame, closes the port and
 * returns a small result code. Nothing stays open between calls.
 *
 * Time-outs: the environment variable TQ37_TIMEOUT_MS, read at every open
 * (on Windows from the process environment, so SetEnvironmentVariable works
 * while the host runs), sets the time-out T of every read and every write:
 * whole milliseconds from 1 to 60000, decimal digits only; 1000 when the
 * variable is not set. A read returns as soon as its bytes have arrived, or
 * T after it began with what had arrived; a write ends within T. Any other
 * value (empty, not a number, 0, above 60000) makes every command give
 * RC_PORT (or -1) without opening the port, and the trace line says why.
 *
 * Arguments, in this order throughout:
 *   port     - its low 8 bits are n of COM<n> (257 opens the same port as 1).
 *   address  - its low 16 bits are the device address; ADDRESS_ANY (0xFFFF)
 *              addresses any device on the line.
 *   value    - cut to the width of its field on the line, never rejected for
 *              its width (a one-byte setting sends its low 8 bits).
 *   buffers  - caller-owned, and must hold at least the bytes stated beside
 *              each function (the commands do not test for null); written
 *              only when the result is RC_OK, and then with exactly those bytes.
 *
 * Result styles (see README.md):
 *   pass-through  0, 1, 7 or 15 - 7 for no reply or a bad header, 15 for bad
 *                 check bytes or a reply that fails the command's tests.
 *   collapsed     0, 1, 8 or 15 - 8 for any failed exchange, 15 for a reply
 *                 that fails the command's tests.
 *   value         the value read (0 to 65535), or -1 on any failure.
 *
 * Threads: every function may be called from any thread at any time. Calls on
 * the same port wait for one another and run one at a time; the wait does not
 * count against a call's time-outs, and a call never fails because another
 * thread of the process has the port (a port held by another process still
 * gives RC_PORT at once). Calls on different ports run in parallel. Each call
 * writes one whole line to the trace file, and KX_DebugStart and KX_DebugEnd
 * are safe during other threads' calls. On POSIX a child forked while another
 * thread was inside a call can go on calling the library. The library creates
 * no threads of its own.
 *
 * On POSIX the device for COM<n> is the path in the environment variable
 * TQ37_COM<n> (for example TQ37_COM3=/dev/ttyUSB0), read at every open;
 * without it /dev/ttyS<n-1> for n >= 1. COM0 has no default device. A
 * variable that is set but empty names no device: RC_PORT, nothing opened.
 * The port is held exclusively for the call (flock and TIOCEXCL); a line that
 * another program has locked or put into exclusive mode gives RC_PORT without
 * a byte sent, for root too, and its exclusive mode is left as it was.
 * The line settings are read back after they are applied: a driver that does
 * not take 19200 8N1 gives RC_PORT. The library never makes a line a
 * controlling terminal; a host whose port already is its controlling
 * terminal follows job control there, as for any use of its terminal (a
 * background host is stopped, SIGTTOU, as the line is configured).
 * On Windows the port is opened as \\.\COM<n>, so ports above 9 work.
 */
#ifndef TQ37_H
#define TQ37_H

#include <stdint.h>

#if defined(_WIN32)
#define TQ37_CALL __stdcall
#else
#define TQ37_CALL
#endif

#if defined(TQ37_BUILDING_LIBRARY) && !defined(_WIN32)
#define TQ37_API __attribute__((visibility("default")))
#else
#define TQ37_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define RC_OK 0        /* the device gave the expected reply; outputs written */
#define RC_PORT 1      /* the port cannot be opened or configured, or TQ37_TIMEOUT_MS is malformed */
#define RC_HEX 5       /* a hexadecimal text argument is not hexadecimal; nothing sent */
#define RC_HEADER 7    /* no reply within the read time-out, or a header that is not one */
#define RC_EXCHANGE 8  /* the exchange failed (collapsed style: 7 or 15 of the frame) */
#define RC_RANGE 12    /* device number outside 1 to 32; nothing sent */
#define RC_REPLY 15    /* bad check bytes, or a reply that fails the command's tests */

/* The request address that reaches any device on the line. */
#define ADDRESS_ANY 0xFFFF

/* ---- Checks and the record value ---------------------------------------- */

/* The device confirms its address: reply F8 <address high> <address low> from
 * that very address. Pass-through style, strict address check. */
TQ37_API int32_t TQ37_CALL KX_CheckSelf(int32_t port, int32_t address);

/* A device answers at all: reply CE 01 from any address. Collapsed style. */
TQ37_API int32_t TQ37_CALL OnlineCheckFPC(int32_t port, int32_t address);

/* The device's 16-bit record value (0 to 65535), or -1 on any failure.
 * Strict address check. */
TQ37_API int32_t TQ37_CALL KX_GetRecord(int32_t port, int32_t address);

/* ---- One-byte settings (collapsed style, lenient address check) ---------- */
/* A setter sends the low 8 bits of value; a reader writes 1 byte to *value. */

TQ37_API int32_t TQ37_CALL SetChlFPC(int32_t port, int32_t address, int32_t value);
TQ37_API int32_t TQ37_CALL ReadChlFPC(int32_t port, int32_t address, uint8_t *value);
TQ37_API int32_t TQ37_CALL SetResFPC(int32_t port, int32_t address, int32_t value);
TQ37_API int32_t TQ37_CALL ReadResFPC(int32_t port, int32_t address, uint8_t *value);
TQ37_API int32_t TQ37_CALL SetBuzzerFPC(int32_t port, int32_t address, int32_t value);
TQ37_API int32_t TQ37_CALL ReadBuzzerFPC(int32_t port, int32_t address, uint8_t *value);
TQ37_API int32_t TQ37_CALL SetRelayOnTimeFPC(int32_t port, int32_t address, int32_t value);
TQ37_API int32_t TQ37_CALL ReadRelayOnTimeFPC(int32_t port, int32_t address, uint8_t *value);
TQ37_API int32_t TQ37_CALL SetModeRstFPC(int32_t port, int32_t address, int32_t value);
TQ37_API int32_t TQ37_CALL ReadModeRstFPC(int32_t port, int32_t address, uint8_t *value);

/* ---- Device number -------------------------------------------------------- */

/* Sets the device number to the low 16 bits of number (any value). Collapsed
 * style, lenient address check against the request address. */
TQ37_API int32_t TQ37_CALL SetMacFPC(int32_t port, int32_t address, int32_t number);

/* Reads the device number of whichever device answers: the request always
 * goes to ADDRESS_ANY. Writes 2 bytes, high byte first, as received. */
TQ37_API int32_t TQ37_CALL ReadMacFPC(int32_t port, uint8_t *number);

/* Sets the device number to 1..32 (low 16 bits of number); any other number
 * gives RC_RANGE before the port is opened. The reply must come from the new
 * number. Pass-through style. */
TQ37_API int32_t TQ37_CALL KX_SetNumber(int32_t port, int32_t address, int32_t number);

/* ---- Hexadecimal-text values ----------------------------------------------
 * Texts are upper- or lower-case hexadecimal digits, two per byte, no
 * separators, no terminator needed. A setter tests every character of its
 * text first: on a character that is no digit it returns RC_HEX, the port is
 * not opened and the text is unchanged. Otherwise it converts the text in
 * place (positions 0..5, or 0..19 for the network block, then hold the bytes)
 * and sends. Setters: collapsed style. Readers: pass-through style. Both use
 * the lenient address check.
 *
 * A reader writes, on RC_OK only, the upper-case hexadecimal text of the value
 * and nothing after it: 12 characters for the clock and the Ethernet address,
 * and for the network block the 28 characters of the 14 bytes the device
 * sends followed by 12 '0' characters (the line carries 14 of the 20 bytes).
 * A reader's text can be handed straight back to its setter. */

TQ37_API int32_t TQ37_CALL SetTimeFPC(int32_t port, int32_t address, char *text12);
TQ37_API int32_t TQ37_CALL ReadTimeFPC(int32_t port, int32_t address, char *text12);
TQ37_API int32_t TQ37_CALL SetTcpPrmFPC(int32_t port, int32_t address, char *text40);
TQ37_API int32_t TQ37_CALL ReadTcpPrmFPC(int32_t port, int32_t address, char *text40);
TQ37_API int32_t TQ37_CALL SetEthMacFPC(int32_t port, int32_t address, char *text12);
TQ37_API int32_t TQ37_CALL ReadEthMacFPC(int32_t port, int32_t address, char *text12);

/* ---- Records and clearing -------------------------------------------------- */

/* Reads the device's data records. On RC_OK writes the record count k (one
 * byte, 0..127), then each 4-byte record as 8 hexadecimal characters: exactly
 * 1 + 8 * k bytes, no terminator. A buffer of 1017 bytes always suffices.
 * The third argument is not used. Pass-through style, lenient address check. */
TQ37_API int32_t TQ37_CALL ReadDataFPC(int32_t port, int32_t address, int32_t unused,
                                       uint8_t *records);

/* Clears the device's data; the request carries the guard bytes 5A A5.
 * Pass-through style, strict address check, status byte tested. */
TQ37_API int32_t TQ37_CALL KX_ClearData(int32_t port, int32_t address);

/* Clears the device's data; the request carries the guard bytes
 * C3 3C 96 69 0F F0. Collapsed style, strict address check; the status byte is
 * not tested. On RC_OK writes the echo 0xF5 to *echo. */
TQ37_API int32_t TQ37_CALL ClearDataFPC(int32_t port, int32_t address, uint8_t *echo);

/* ---- DES ------------------------------------------------------------------ */

/* Enciphers (or, when the low byte of mode is '1', deciphers) one 8-byte block
 * with DES under the configured key. input: the first 16 characters are read,
 * upper-case hexadecimal digits only. output: at least 17 bytes; on 0 it
 * receives 16 upper-case hexadecimal characters and a zero byte. Returns 1 and
 * writes nothing when the input is not in that form, or when the key setting
 * TQ37_DES_KEY is present but not 16 hexadecimal characters. */
TQ37_API int32_t TQ37_CALL DesCode(int32_t mode, const char *input, char *output);

/* ---- Host hooks ------------------------------------------------------------ */

/* Creates or empties the trace file at path and starts tracing: every
 * transaction then appends one line (time, port, address, request and reply
 * bytes in hexadecimal, result; for a port that could not be used, the step
 * that failed and the operating system's reason instead of the bytes). A
 * trace file still open is closed first. Returns 1 when the file was created,
 * 0 when not. The file grows without limit while tracing is on.
 *
 * On POSIX the trace file is a plain file of the caller's own with mode 0600:
 * a new file is created so; an existing one is emptied and set to 0600 only
 * when it is a plain file that the caller owns and that no other program
 * holds (flock). A symbolic link, a FIFO, a device, a folder, a file owned by
 * another user (also for root), or one whose mode cannot be set gives 0 and
 * is left untouched. The file is held with flock while open; the lock goes
 * with the last descriptor, so a child forked while tracing never releases it
 * for its parent, and such a child writes no trace lines into it. */
TQ37_API uint8_t TQ37_CALL KX_DebugStart(const char *path);

/* Stops tracing and closes the trace file. Non-zero when a file was closed,
 * 0 when there was none to close. */
TQ37_API int32_t TQ37_CALL KX_DebugEnd(void);

/* Stores the host's window handle and returns it unchanged. */
TQ37_API void *TQ37_CALL KX_SetParentHandle(void *handle);

/* Records a stop request. No command consults it. */
TQ37_API void TQ37_CALL KX_StopReadData(void);

/* ---- Version, buffer sizes and result names -------------------------------
 * What a host would otherwise copy by hand. Nothing here is exported: the
 * function below is compiled into the host.
 *
 * The version below is the one place it is written: the build takes it from
 * here for the shared library, the Windows version resource, the CMake and
 * pkg-config packages and the tq37 program. */

#define TQ37_VERSION_MAJOR 1
#define TQ37_VERSION_MINOR 0
#define TQ37_VERSION_PATCH 0
#define TQ37_VERSION_TWEAK 1

/* "1.0.0.1", and 0x01000001 (one byte a part) for comparisons in #if. */
#define TQ37_VERSION_TEXT_(a, b, c, d) #a "." #b "." #c "." #d
#define TQ37_VERSION_TEXT(a, b, c, d) TQ37_VERSION_TEXT_(a, b, c, d)
#define TQ37_VERSION_STRING \
  TQ37_VERSION_TEXT(TQ37_VERSION_MAJOR, TQ37_VERSION_MINOR, TQ37_VERSION_PATCH, TQ37_VERSION_TWEAK)
#define TQ37_VERSION_NUMBER                                                              \
  ((TQ37_VERSION_MAJOR << 24) | (TQ37_VERSION_MINOR << 16) | (TQ37_VERSION_PATCH << 8) | \
   TQ37_VERSION_TWEAK)

/* Buffer sizes. The readers write no terminator; the text sizes leave room
 * for one that the host adds (text[12] = 0) before printing. */
#define TQ37_RECORDS_MAX_BYTES 1017 /* ReadDataFPC: count byte and 127 records */
#define TQ37_CLOCK_TEXT_BYTES 13    /* ReadTimeFPC, SetTimeFPC: 12 characters */
#define TQ37_ETHERNET_TEXT_BYTES 13 /* ReadEthMacFPC, SetEthMacFPC: 12 characters */
#define TQ37_NETWORK_TEXT_BYTES 41  /* ReadTcpPrmFPC, SetTcpPrmFPC: 40 characters */
#define TQ37_DES_TEXT_BYTES 17      /* DesCode output: 16 characters and its terminator */

#if defined(_MSC_VER) && !defined(__cplusplus)
#define TQ37_INLINE __inline
#else
#define TQ37_INLINE inline
#endif

/* A result code's name and a short sentence about it, for messages. */
typedef struct TQ37_ResultText {
  const char *name;     /* "RC_HEADER"; "unknown" for a code the library never returns */
  const char *sentence; /* "no reply within 1 s, or a reply header that is not one" */
} TQ37_ResultText;

static TQ37_INLINE TQ37_ResultText TQ37_DescribeResult(int32_t code) {
  static const struct {
    int32_t code;
    TQ37_ResultText text;
  } known[] = {
      {RC_OK, {"RC_OK", "the device gave the expected reply"}},
      {RC_PORT, {"RC_PORT", "the serial port cannot be opened or configured"}},
      {RC_HEX, {"RC_HEX", "a hexadecimal text argument is not hexadecimal; nothing was sent"}},
      {RC_HEADER, {"RC_HEADER", "no reply within 1 s, or a reply header that is not one"}},
      {RC_EXCHANGE,
       {"RC_EXCHANGE", "the exchange failed: no reply, a bad header or bad check bytes"}},
      {RC_RANGE, {"RC_RANGE", "the device number is not 1 to 32; nothing was sent"}},
      {RC_REPLY, {"RC_REPLY", "bad check bytes, or a reply that fails the command's tests"}},
  };
  const TQ37_ResultText unknown = {"unknown", "not a result code of this library"};
  unsigned i;
  for (i = 0; i < sizeof known / sizeof known[0]; ++i) {
    if (known[i].code == code) return known[i].text;
  }
  return unknown;
}

#ifdef __cplusplus
}
#endif

#endif /* TQ37_H */
