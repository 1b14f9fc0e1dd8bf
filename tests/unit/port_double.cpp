// SerialPort with the operating system replaced by tq37test::port_double.
#include "port_double.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "link/serial_port.h"

namespace tq37test {
PortDouble port_double;
void ResetPortDouble() { port_double = PortDouble{}; }
}  // namespace tq37test

namespace tq37 {
namespace {

using tq37test::port_double;

bool Step(const std::string& name) {
  port_double.calls.push_back(name);
  return port_double.failing != name.substr(0, name.find(' '));
}

}  // namespace

bool SerialPort::Open(const char* device) {
  handle_ = -1;
  if (!Step(std::string("open ") + device)) {
    return NoteFailure("open", TQ37_FAULT_SYSTEM, "open", ENOENT, "No such file or directory");
  }
  handle_ = 1;
  port_double.held = true;
  ++port_double.opens;
  return Step("getstate") ||
         NoteFailure("line settings", TQ37_FAULT_SYSTEM, "tcgetattr", EIO, "Input/output error");
}

void SerialPort::Release() {
  handle_ = -1;
  port_double.held = false;
  ++port_double.closes;
  port_double.calls.push_back("close");
}

void SerialPort::Abandon() {
  if (handle_ < 0) return;
  handle_ = -1;
  port_double.held = false;
  port_double.calls.push_back("abandon");
}

bool SerialPort::ApplyState() { return Step("setstate"); }

bool SerialPort::SetLineFormat(uint32_t baud_rate, uint8_t data_bits, uint8_t parity,
                               uint8_t stop_bits) {
  port_double.baud_rate = baud_rate;
  port_double.data_bits = data_bits;
  port_double.parity = parity;
  port_double.stop_bits = stop_bits;
  return ApplyState();
}

bool SerialPort::SetQueueSizes(uint32_t input_size, uint32_t output_size) {
  return Step("queues " + std::to_string(input_size) + "/" + std::to_string(output_size));
}

bool SerialPort::Purge() { return Step("clearerror") && Step("purge"); }

bool SerialPort::SetTimeouts(uint32_t read_ms, uint32_t write_ms) {
  return Step("timeouts " + std::to_string(read_ms) + "/" + std::to_string(write_ms));
}

bool SerialPort::SetDtr(bool on) { return Step(on ? "setdtr" : "clrdtr"); }

bool SerialPort::SetRts(bool on) { return Step(on ? "setrts" : "clrrts"); }

bool SerialPort::ClearModemLines() { return SetDtr(false) && SetRts(false); }

bool SerialPort::Read(uint8_t* buffer, uint32_t count, uint32_t* transferred) {
  port_double.calls.push_back("read " + std::to_string(count));
  const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(port_double.input.size()));
  std::copy_n(port_double.input.begin(), n, buffer);
  port_double.input.erase(port_double.input.begin(), port_double.input.begin() + n);
  if (transferred != nullptr) *transferred = n;
  return !port_double.read_fails;
}

bool SerialPort::Write(const uint8_t* buffer, uint32_t count) {
  port_double.calls.push_back("write " + std::to_string(count));
  port_double.writes.emplace_back(buffer, buffer + count);
  return port_double.failing != "write";
}

bool SerialPort::WriteByte(uint8_t value) { return Write(&value, 1); }

}  // namespace tq37
