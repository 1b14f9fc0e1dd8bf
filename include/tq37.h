/*
 * tq37.h - the public C interface of the tq37 device-communication library.
 *
 * Every command export is one self-contained transaction: it opens serial
 * port COM<n>, configures it (19200 baud, 8 data bits, no parity, one stop
 * bit, the time-outs below, DTR and RTS cleared), sends one request frame to
 * one device address, reads and tests one reply frame, closes the port and
 * returns a small result code. Nothing stays open between calls, but a
 * serial device server's connection that the host asks to keep
 * (TQ37_SetPortKeep, below).
 *
 * Time-outs: a call's time-out T is what TQ37_SetPortTimeout set for its
 * port; else the environment variable TQ37_TIMEOUT_MS, read at every open
 * (on Windows from the process environment, so SetEnvironmentVariable works
 * while the host runs): whole milliseconds from 1 to 60000, decimal digits
 * only; else 1000. T bounds every read and every write: a read returns as
 * soon as its bytes have arrived, or T after it began with what had arrived;
 * a write ends within T; a read's T counts from the request's last byte
 * handed to the line or the server. Reaching a serial device server, its
 * connection and negotiation together end within C, which is T but at least
 * 1000 ms. After a call on the port gave up waiting (no reply, or part of one,
 * within T), the first later call whose reply the late one could pass for
 * (the same command, from an address it takes) waits until nothing has
 * arrived for T, at most 2 T, and gives RC_PORT, nothing sent, when bytes
 * kept coming: a late reply is never taken for a fresh one. A malformed
 * TQ37_TIMEOUT_MS (empty, not a number, 0, above 60000) makes every command
 * that reads it give RC_PORT (or -1) without opening the port; TQ37_LastCall
 * and the trace line say why.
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
 * Result styles (see docs/library.md):
 *   pass-through  0, 1, 7 or 15 - 7 for no reply or a bad header, 15 for bad
 *                 check bytes or a reply that fails the command's tests.
 *   collapsed     0, 1, 8 or 15 - 8 for any failed exchange, 15 for a reply
 *                 that fails the command's tests.
 *   value         the value read (0 to 65535), or -1 on any failure.
 *
 * Threads: every function may be called from any thread at any time. Calls on
 * the same port wait for one another and run one at a time, in the order in
 * which they arrived, so a waiting call waits for the calls ahead of it and
 * for no others; the wait does not count against a call's time-outs, and a
 * call never fails because another thread of the process has the port (a
 * port held by another process still gives RC_PORT at once). On POSIX two
 * port numbers whose devices turn out to be the same device (/dev/ttyUSB0
 * and its /dev/serial/by-id/ link) queue as one port from then on, until
 * either's device is set again. Calls on different ports run in parallel.
 * Each call writes one whole line to the trace file, and KX_DebugStart and
 * KX_DebugEnd are safe during other threads' calls. The library creates no
 * threads of its own.
 *
 * On POSIX no function of the library is a cancellation point: a thread
 * cancelled (pthread_cancel) during a call finishes the call, port released,
 * and acts on the cancel at its next cancellation point in the host. A child
 * forked while another thread was inside a call can go on calling the
 * library, and a port's lock never outlives the call that took it, whatever
 * children hold copies of its descriptor.
 *
 * The environment must not change (setenv, putenv, unsetenv) while another
 * thread may be inside a call: the C library gives no safe way to read it
 * then. A host that configures ports while calls run uses TQ37_SetPortDevice
 * and TQ37_SetPortTimeout instead, which are safe at any time.
 *
 * The device of COM<n> is what TQ37_SetPortDevice named for it; else, on
 * POSIX, the path in the environment variable TQ37_COM<n> (for example
 * TQ37_COM3=/dev/ttyUSB0), read at every open; else the default:
 * /dev/ttyS<n-1> for n >= 1 on POSIX, \\.\COM<n> on Windows (so ports above
 * 9 work). COM0 has no default device on POSIX. A TQ37_COM<n> that is set but
 * empty names no device: RC_PORT, nothing opened.
 *
 * A device may also be a serial device server on the network, named by URL
 * (through TQ37_SetPortDevice, or TQ37_COM<n>; on Windows the process
 * environment's TQ37_COM<n> counts for URLs only):
 *   rfc2217://HOST:PORT  Telnet with COM-PORT-OPTION (RFC 2217): the call
 *                        connects, asks for 19200 8N1, no flow control, DTR
 *                        and RTS cleared and both directions purged, checks
 *                        every answer, and sends the request only then. A
 *                        server that refuses COM-PORT-OPTION or answers a
 *                        setting otherwise, is busy ("Port already in use")
 *                        or closes first gives RC_PORT, nothing sent, with
 *                        the server's words in TQ37_LastCall and the trace.
 *                        Every data byte that came before the answers (a
 *                        banner) is dropped; 0xFF is doubled both ways.
 *   tcp://HOST:PORT      raw bytes: the server must run its line at 19200 8N1
 *                        itself, since raw TCP can neither set nor check it.
 *                        What is there right after the connect is dropped;
 *                        anything the server sends later (a banner, its
 *                        "Port already in use") reaches the reply, which then
 *                        fails its tests. A server that sends without a pause
 *                        gives RC_PORT once C has passed.
 *   ...?keep=SECONDS     the one query key: keep the connection open between
 *                        calls (0 to 3600; see TQ37_SetPortKeep). Nothing else
 *                        may follow HOST:PORT.
 * HOST is a numeric IPv4 address (10.0.0.7) or a bracketed IPv6 one ([::1],
 * [fe80::1%2]); a host name gives RC_PORT with nothing opened, since a name
 * lookup has neither a time-out nor a way without allocating: resolve names
 * first (the tq37 program and the bindings do). Any other scheme:// gives
 * RC_PORT and is never opened as a path. The connection and the negotiation
 * together are bounded by C; the reply's reads by T each, as on a serial
 * line. Windows loads Winsock (ws2_32.dll) the first time a call reaches a
 * server.
 *
 * The port is held exclusively for the call (flock and TIOCEXCL); a line that
 * another program has locked or put into exclusive mode gives RC_PORT without
 * a byte sent, for root too, and its exclusive mode is left as it was.
 * The line settings are read back after they are applied: a driver that does
 * not take 19200 8N1 gives RC_PORT. The library never makes a line a
 * controlling terminal; a host whose port already is its controlling
 * terminal follows job control there, as for any use of its terminal (a
 * background host is stopped, SIGTTOU, as the line is configured).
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
#define RC_OK 0       /* the device gave the expected reply; outputs written */
#define RC_PORT 1     /* the port cannot be opened or configured, or TQ37_TIMEOUT_MS is malformed */
#define RC_HEX 5      /* a hexadecimal text argument is not hexadecimal; nothing sent */
#define RC_HEADER 7   /* no reply within the read time-out, or a header that is not one */
#define RC_EXCHANGE 8 /* the exchange failed (collapsed style: 7 or 15 of the frame) */
#define RC_RANGE \
  12 /* device number outside 1 to 32; nothing sent (extensions: value out of range) */
#define RC_REPLY 15 /* bad check bytes, or a reply that fails the command's tests */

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
TQ37_API int32_t TQ37_CALL ReadChlFPC(int32_t port, int32_t address, uint8_t* value);
TQ37_API int32_t TQ37_CALL SetResFPC(int32_t port, int32_t address, int32_t value);
TQ37_API int32_t TQ37_CALL ReadResFPC(int32_t port, int32_t address, uint8_t* value);
TQ37_API int32_t TQ37_CALL SetBuzzerFPC(int32_t port, int32_t address, int32_t value);
TQ37_API int32_t TQ37_CALL ReadBuzzerFPC(int32_t port, int32_t address, uint8_t* value);
TQ37_API int32_t TQ37_CALL SetRelayOnTimeFPC(int32_t port, int32_t address, int32_t value);
TQ37_API int32_t TQ37_CALL ReadRelayOnTimeFPC(int32_t port, int32_t address, uint8_t* value);
TQ37_API int32_t TQ37_CALL SetModeRstFPC(int32_t port, int32_t address, int32_t value);
TQ37_API int32_t TQ37_CALL ReadModeRstFPC(int32_t port, int32_t address, uint8_t* value);

/* ---- Device number -------------------------------------------------------- */

/* Sets the device number to the low 16 bits of number (any value). Collapsed
 * style, lenient address check against the request address. */
TQ37_API int32_t TQ37_CALL SetMacFPC(int32_t port, int32_t address, int32_t number);

/* Reads the device number of whichever device answers: the request always
 * goes to ADDRESS_ANY. Writes 2 bytes, high byte first, as received. */
TQ37_API int32_t TQ37_CALL ReadMacFPC(int32_t port, uint8_t* number);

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

TQ37_API int32_t TQ37_CALL SetTimeFPC(int32_t port, int32_t address, char* text12);
TQ37_API int32_t TQ37_CALL ReadTimeFPC(int32_t port, int32_t address, char* text12);
TQ37_API int32_t TQ37_CALL SetTcpPrmFPC(int32_t port, int32_t address, char* text40);
TQ37_API int32_t TQ37_CALL ReadTcpPrmFPC(int32_t port, int32_t address, char* text40);
TQ37_API int32_t TQ37_CALL SetEthMacFPC(int32_t port, int32_t address, char* text12);
TQ37_API int32_t TQ37_CALL ReadEthMacFPC(int32_t port, int32_t address, char* text12);

/* ---- Records and clearing -------------------------------------------------- */

/* Reads the device's data records. On RC_OK writes the record count k (one
 * byte, 0..127), then each 4-byte record as 8 hexadecimal characters: exactly
 * 1 + 8 * k bytes, no terminator. A buffer of 1017 bytes always suffices.
 * The third argument is not used. Pass-through style, lenient address check. */
TQ37_API int32_t TQ37_CALL ReadDataFPC(int32_t port, int32_t address, int32_t unused,
                                       uint8_t* records);

/* Clears the device's data; the request carries the guard bytes 5A A5.
 * Pass-through style, strict address check, status byte tested. */
TQ37_API int32_t TQ37_CALL KX_ClearData(int32_t port, int32_t address);

/* Clears the device's data; the request carries the guard bytes
 * C3 3C 96 69 0F F0. Collapsed style, strict address check; the status byte is
 * not tested. On RC_OK writes the echo 0xF5 to *echo. */
TQ37_API int32_t TQ37_CALL ClearDataFPC(int32_t port, int32_t address, uint8_t* echo);

/* ---- DES ------------------------------------------------------------------ */

/* Enciphers (or, when the low byte of mode is '1', deciphers) one 8-byte block
 * with DES under the configured key. input: the first 16 characters are read,
 * upper-case hexadecimal digits only. output: at least 17 bytes; on 0 it
 * receives 16 upper-case hexadecimal characters and a zero byte. Returns 1 and
 * writes nothing when the input is not in that form, or when the key setting
 * TQ37_DES_KEY is present but not 16 hexadecimal characters. */
TQ37_API int32_t TQ37_CALL DesCode(int32_t mode, const char* input, char* output);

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
TQ37_API uint8_t TQ37_CALL KX_DebugStart(const char* path);

/* Stops tracing and closes the trace file. Non-zero when a file was closed,
 * 0 when there was none to close. */
TQ37_API int32_t TQ37_CALL KX_DebugEnd(void);

/* Stores the host's window handle and returns it unchanged. */
TQ37_API void* TQ37_CALL KX_SetParentHandle(void* handle);

/* Records a stop request. No command consults it. */
TQ37_API void TQ37_CALL KX_StopReadData(void);

/* ---- Extensions: a port's device and time-out, the record of a call ------
 * Beside the functions above, which every host of the library knows, these
 * five are this library's own (exported from libtq37.so and both DLLs, with
 * the same calling convention). Each may be called from any thread at any
 * time. */

/* Names the device of COM<port & 0xFF> for this process: a path on POSIX
 * ("/dev/ttyUSB0", "/dev/serial/by-id/..."), a device name on Windows ("COM7"
 * is opened as \\.\COM7; "\\.\COM12" and other names as given), or on both a
 * serial device server's URL ("rfc2217://10.0.0.7:4001", "tcp://[::1]:2000";
 * see the top of this file: a malformed one gives RC_PORT with the reason at
 * the call, not here). It comes before TQ37_COM<n> and the default. NULL or
 * "" returns the port to the environment and the default. The text is copied;
 * no pointer is kept. It takes effect at the next call on that port: a call
 * on the port in progress ends first, so this waits for it. Returns RC_OK;
 * RC_RANGE for a text longer than TQ37_DEVICE_MAX characters, which changes
 * nothing. */
TQ37_API int32_t TQ37_CALL TQ37_SetPortDevice(int32_t port, const char* device);

/* The time-out of COM<port & 0xFF>'s calls in milliseconds, 1 to 60000; 0
 * returns the port to TQ37_TIMEOUT_MS and the default. Takes effect at the
 * next call on that port. Returns RC_OK; RC_RANGE for any other value, which
 * changes nothing. */
TQ37_API int32_t TQ37_CALL TQ37_SetPortTimeout(int32_t port, int32_t milliseconds);

#define TQ37_DEVICE_MAX 1023 /* characters of a device's text */

/* Keeps the connection of COM<port & 0xFF> to a serial device server open
 * between calls, for up to seconds idle: 1 to 3600. 0, the default, is a
 * connection per call, and closes one kept open (after the call on the port
 * in progress). The same can be said in the server's URL, whose one query
 * key it is ("rfc2217://10.0.0.7:4001?keep=30"); once the host has called
 * this for a port, its value counts and the URL's does not. A serial line is
 * opened per call whatever this says.
 *
 * The library makes no thread: a connection idle longer than its time is
 * closed by the next call on the port, which connects anew; it is closed too
 * by TQ37_SetPortKeep(port, 0), by a new device for the port, and when the
 * library is unloaded or the process exits. While it is kept, the server's
 * port is busy for every other client (ser2net takes one at a time); another
 * port number of this process naming the same server closes it and takes
 * the server over. Before each request on a kept connection what the server
 * sent since the last call is dropped (with RFC 2217 after a purge of the
 * server's buffers). A kept connection found ended before the request (the
 * server restarted, the network reset it) is made again, once, within the
 * connection's bound; once a request has been written it is never sent
 * again, on any connection. A connection whose server vanished without a
 * word is found by TCP keep-alive: probes after 5 s without traffic, one a
 * second, three unanswered (8 s; on Windows without a probe count, 15 s).
 * A child forked never uses the parent's kept connection, and a call ends
 * with the connection usable or closed. Returns RC_OK; RC_RANGE for any other
 * value, which changes nothing. */
TQ37_API int32_t TQ37_CALL TQ37_SetPortKeep(int32_t port, int32_t seconds);

/* What a command call came to, as the library saw it: filled by
 * TQ37_LastCall. The caller sets size to sizeof(TQ37_CALL_RECORD); later
 * versions only add fields at the end, and fill as much as size says. */
typedef struct TQ37_CALL_RECORD {
  uint32_t size;           /* set by the caller */
  int32_t result;          /* what the export returned */
  int32_t port;            /* the port argument as given: COM<port & 0xFF> */
  uint32_t address;        /* the request address, 0 to 65535 */
  uint32_t command;        /* the command code of the request */
  uint32_t timeout_ms;     /* the time-out that applied; 0 when none could be read */
  uint32_t duration_us;    /* from the call's start to its end, port wait included */
  uint32_t fault;          /* TQ37_FAULT_NONE or what went wrong, below */
  int32_t os_error;        /* errno (POSIX) or GetLastError() (Windows) of a failed
                              system call; 0 when the failure was not the system's */
  uint32_t request_length; /* bytes in request */
  uint32_t reply_length;   /* bytes in reply */
  /* The step that failed: "settings", "open", "flock", "exclusive",
   * "line settings", "connect" (a server: the connection, or in raw TCP mode
   * its refusal as the connection was made; a kept connection's resumption),
   * "negotiate" (RFC 2217: the options and the settings' answers), "settle"
   * (the line did not fall quiet after a call that gave up), "write", "read
   * header", "read body", "reply tests"; "" when none did. */
  char step[16];
  char os_call[24];     /* the system call that failed ("tcsetattr", "connect"), or "" */
  char error_text[128]; /* why, in English: the system's text for os_error, a server's
                           own words ("Port already in use"), or the library's own
                           sentence; "" when nothing failed */
  char device[TQ37_DEVICE_MAX + 1]; /* the device as opened (or as it was to be) */
  uint8_t request[40];              /* the request frame as sent: header, command, payload */
  uint8_t reply[520];               /* every byte of the reply that arrived, header first */
} TQ37_CALL_RECORD;

/* TQ37_CALL_RECORD.fault */
#define TQ37_FAULT_NONE 0     /* the reply passed every test */
#define TQ37_FAULT_ARGUMENT 1 /* an argument was refused; nothing opened (RC_HEX, RC_RANGE) */
#define TQ37_FAULT_SETTING 2  /* the port's device or time-out setting is unusable; nothing opened \
                               */
#define TQ37_FAULT_SYSTEM 3   /* a system call failed: os_call, os_error */
#define TQ37_FAULT_BUSY 4     /* another program, or a server's other user, has it; nothing sent */
#define TQ37_FAULT_NO_REPLY 5 /* no byte arrived within the time-out */
#define TQ37_FAULT_SHORT_HEADER 6 /* 1 to 7 bytes of a header arrived */
#define TQ37_FAULT_BAD_HEADER 7   /* 8 bytes arrived that are no reply header */
#define TQ37_FAULT_TOO_LONG 8     /* the header announced more than 512 body bytes */
#define TQ37_FAULT_SHORT_BODY 9   /* the body was cut short by the time-out */
#define TQ37_FAULT_CHECK_BYTES 10 /* the check bytes do not match: damaged on the line */
#define TQ37_FAULT_ADDRESS 11     /* a whole reply came from another address */
#define TQ37_FAULT_REFUSED 12     /* the device refused the request (status byte 0) */
#define TQ37_FAULT_FORM 13        /* a whole reply, but not in the form the command expects */

/* Copies the calling thread's record of its own last command call (any of
 * the 25 command functions) into *record. Returns RC_OK; RC_RANGE when
 * record is NULL or record->size is smaller than this version's
 * TQ37_CALL_RECORD; RC_PORT when this thread has made no command call yet.
 * Allocates nothing. */
TQ37_API int32_t TQ37_CALL TQ37_LastCall(TQ37_CALL_RECORD* record);

/* The library's version as text, "1.0.0.1": the same as TQ37_VERSION_STRING
 * of the header it was built with. */
TQ37_API const char* TQ37_CALL TQ37_Version(void);

/* ---- Version, buffer sizes and result names -------------------------------
 * What a host would otherwise copy by hand. Nothing here is exported: the
 * function below is compiled into the host (C89 and later, and C++).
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

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define TQ37_INLINE inline
#elif defined(__GNUC__)
#define TQ37_INLINE __inline__ /* C89: GCC's own spelling, accepted with -pedantic */
#elif defined(_MSC_VER)
#define TQ37_INLINE __inline
#else
#define TQ37_INLINE
#endif

/* A result code's name and a short sentence about it, for messages. */
typedef struct TQ37_ResultText {
  const char* name;     /* "RC_HEADER"; "unknown" for a code the library never returns */
  const char* sentence; /* "no reply within the time-out, or a reply header that is not one" */
} TQ37_ResultText;

static TQ37_INLINE TQ37_ResultText TQ37_DescribeResult(int32_t code) {
  static const struct {
    int32_t code;
    TQ37_ResultText text;
  } known[] = {
      {RC_OK, {"RC_OK", "the device gave the expected reply"}},
      {RC_PORT, {"RC_PORT", "the serial port cannot be opened or configured"}},
      {RC_HEX, {"RC_HEX", "a hexadecimal text argument is not hexadecimal; nothing was sent"}},
      {RC_HEADER, {"RC_HEADER", "no reply within the time-out, or a reply header that is not one"}},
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
