// The settings block of a POSIX serial line, read and written as the kernel
// keeps it (termios2, with the line speed as a number beside the speed code)
// in one ioctl each. The C library's tcgetattr and tcsetattr translate to an
// older layout, and on some versions read the settings again around a
// change; the kernel's own block makes configuring a line two calls, and the
// read-back a third.
//
// The block is opaque here: the kernel's termios2 header clashes with the C
// library's <termios.h>, so only line_settings_posix.cpp includes it.
#pragma once

#include <cstdint>

namespace tq37 {

struct LineSettings {
  alignas(8) unsigned char bytes[64];
};

// TCGETS2 and TCSETS2 (applied at once). False with errno set when the ioctl
// failed.
bool ReadLineSettings(int fd, LineSettings* settings);
bool WriteLineSettings(int fd, const LineSettings& settings);

// Chooses baud rate, data bits, parity (0 none, 1 odd, 2 even) and stop bits
// (0 one, 2 two) in settings, and binary transparency: no translation, no
// software flow control, no echo, no signals, no line editing, reads that
// return what the driver has. Every other setting keeps what settings had
// (CRTSCTS among them). nullptr on success, else why the format is refused
// (settings unchanged).
const char* ChooseLineFormat(LineSettings* settings, uint32_t baud_rate, uint8_t data_bits,
                             uint8_t parity, uint8_t stop_bits);

// Whether applied carries everything that ChooseLineFormat chose in wanted:
// a driver may report success having taken only part of a change.
bool SameChosenSettings(const LineSettings& applied, const LineSettings& wanted);

}  // namespace tq37
