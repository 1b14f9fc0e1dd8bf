// LineSettings over the kernel's termios2 block.
#include "link/line_settings_posix.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace tq37 {
namespace {

static_assert(sizeof(termios2) <= sizeof(LineSettings::bytes), "LineSettings holds a termios2");
static_assert(alignof(termios2) <= alignof(LineSettings), "LineSettings aligns a termios2");

termios2& Block(LineSettings& settings) { return *reinterpret_cast<termios2*>(settings.bytes); }
const termios2& Block(const LineSettings& settings) {
  return *reinterpret_cast<const termios2*>(settings.bytes);
}

// The speed codes of the rates the library may choose. The code goes into
// the control flags as the classic interface has it, so that a program
// reading the line with tcgetattr sees the rate; the rate itself goes into
// the block's speed fields, which is what the kernel hands the driver.
bool SpeedCode(uint32_t baud_rate, tcflag_t* code) {
  // 19200 first: the rate that every open asks for.
  static constexpr struct {
    uint32_t rate;
    tcflag_t code;
  } kRates[] = {{19200, B19200}, {1200, B1200},   {2400, B2400},   {4800, B4800},
                {9600, B9600},   {38400, B38400}, {57600, B57600}, {115200, B115200}};
  for (const auto& entry : kRates) {
    if (entry.rate == baud_rate) {
      *code = entry.code;
      return true;
    }
  }
  return false;
}

// What ChooseLineFormat sets or clears. The input speed follows the output
// speed (no separate input code).
constexpr tcflag_t kChosenControl =
    CBAUD | CIBAUD | CSIZE | PARENB | PARODD | CSTOPB | CLOCAL | CREAD;
constexpr tcflag_t kChosenInput =
    IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY;
constexpr tcflag_t kChosenOutput = OPOST;
constexpr tcflag_t kChosenLocal = ECHO | ECHONL | ICANON | ISIG | IEXTEN;

}  // namespace

bool ReadLineSettings(int fd, LineSettings* settings) {
  return ioctl(fd, TCGETS2, &Block(*settings)) == 0;
}

bool WriteLineSettings(int fd, const LineSettings& settings) {
  return ioctl(fd, TCSETS2, &Block(settings)) == 0;
}

const char* ChooseLineFormat(LineSettings* settings, uint32_t baud_rate, uint8_t data_bits,
                             uint8_t parity, uint8_t stop_bits) {
  tcflag_t speed;
  if (!SpeedCode(baud_rate, &speed)) return "no such baud rate";
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  if (data_bits < 5 || data_bits > 8) return "no such data bits";
  if (parity > 2 || (stop_bits != 0 && stop_bits != 2)) return "no such parity or stop bits";

  termios2& block = Block(*settings);
  block.c_cflag &= ~kChosenControl;
  block.c_cflag |= speed | kSizes[data_bits - 5] | CLOCAL | CREAD;
  if (parity != 0) block.c_cflag |= PARENB | (parity == 1 ? PARODD : 0);
  if (stop_bits == 2) block.c_cflag |= CSTOPB;
  block.c_ispeed = baud_rate;
  block.c_ospeed = baud_rate;
  block.c_iflag &= ~kChosenInput;
  block.c_oflag &= ~kChosenOutput;
  block.c_lflag &= ~kChosenLocal;
  // Reads poll on a deadline of their own; the driver returns what it has.
  block.c_cc[VMIN] = 0;
  block.c_cc[VTIME] = 0;
  return nullptr;
}

bool SameChosenSettings(const LineSettings& applied, const LineSettings& wanted) {
  const termios2& a = Block(applied);
  const termios2& b = Block(wanted);
  // The speed codes, not the rates: a driver may report the rate it really
  // runs, a little off the one asked for, under the same code.
  return (a.c_cflag & kChosenControl) == (b.c_cflag & kChosenControl) &&
         (a.c_iflag & kChosenInput) == (b.c_iflag & kChosenInput) &&
         (a.c_oflag & kChosenOutput) == (b.c_oflag & kChosenOutput) &&
         (a.c_lflag & kChosenLocal) == (b.c_lflag & kChosenLocal) && a.c_cc[VMIN] == b.c_cc[VMIN] &&
         a.c_cc[VTIME] == b.c_cc[VTIME];
}

}  // namespace tq37
