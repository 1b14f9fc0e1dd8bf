// The serial kind of link replaced by tq37test::port_double.
#include "port_double.h"

#include <algorithm>
#include <cerrno>
#include <new>

#include "link/port_link.h"

namespace tq37test {
namespace {

// Logs each open, read, write, close and abandon in the shared port_double and takes its outcomes
// from there. Calls are logged before a scripted failure is reported, so failed attempts show up
// too.
class ScriptedLink final : public tq37::Link {
 public:
  bool Open(const tq37::LinkTarget& target, uint32_t timeout_ms, tq37::Deadline&) override {
    port_double.calls.push_back(std::string("open ") + target.device);
    if (port_double.failing == "open") {
      return NoteFailure("open", TQ37_FAULT_SYSTEM, "open", ENOENT, "No such file or directory");
    }
    // From here on the line counts as held, so a configure failure below leaves it for the caller
    // to close, unlike an open failure above.
    held_ = true;
    port_double.held = true;
    ++port_double.opens;
    port_double.timeout_ms = timeout_ms;
    port_double.calls.push_back("timeout " + std::to_string(timeout_ms));
    if (port_double.failing == "configure") {
      return NoteFailure("line settings", TQ37_FAULT_SYSTEM, "tcsetattr", EIO,
                         "Input/output error");
    }
    return true;
  }
  bool Write(const uint8_t* frame, uint32_t count) override {
    port_double.calls.push_back("write " + std::to_string(count));
    port_double.writes.emplace_back(frame, frame + count);
    if (port_double.failing != "write") return true;
    return NoteFailure("write", TQ37_FAULT_SYSTEM, "write", EIO, "Input/output error");
  }
  // Hands out what is queued and removes it from the front. With three bytes queued and eight
  // wanted it returns 3 at once: a short count stands for a timeout, without waiting on the
  // deadline.
  uint32_t Read(uint8_t* buffer, uint32_t count, tq37::Deadline&) override {
    port_double.calls.push_back("read " + std::to_string(count));
    const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(port_double.input.size()));
    std::copy_n(port_double.input.begin(), n, buffer);
    port_double.input.erase(port_double.input.begin(), port_double.input.begin() + n);
    return n;
  }
  // The input is what the device sends: none of it is a late reply.
  bool AwaitQuiet(uint32_t, tq37::Deadline&) override { return true; }
  void Close() override {
    held_ = false;
    port_double.held = false;
    ++port_double.closes;
    port_double.calls.push_back("close");
  }
  // Releases the line like Close but does not add to closes.
  void Abandon() override {
    held_ = false;
    port_double.held = false;
    port_double.calls.push_back("abandon");
  }
};

// The link is built inside space that PortLink provides, so a larger object would write past its
// end.
static_assert(sizeof(ScriptedLink) <= tq37::PortLink::kLinkSpace);

tq37::Link* MakeScriptedLink(void* space) { return new (space) ScriptedLink; }

// In place before any test's first call.
const bool installed = (tq37::UseSerialDouble(MakeScriptedLink), true);

}  // namespace

PortDouble port_double;

// Clears the script and the log without closing a link, so it belongs before a test's open.
void ResetPortDouble() {
  (void)installed;
  tq37::UseSerialDouble(MakeScriptedLink);
  port_double = PortDouble{};
}

}  // namespace tq37test
