// The collector's HTTP side: its metrics (--metrics-listen: GET /metrics
// alone, no token) and its fleet page (--listen: every line and device at a
// glance, the latest records of a device and a CSV download from the store,
// and from a device's row tq37 serve's device panel, whose requests the
// line's worker does between two harvests), behind tq37 serve's safeguards.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "fleet_watch.h"
#include "line_desk.h"
#include "listen.h"

namespace tq37serve {
class GuardedServer;
class Guard;
class LineQueues;
}  // namespace tq37serve

namespace tq37collect {

// A server of its own thread, listening from Start until Stop.
class Listener {
 public:
  Listener();
  virtual ~Listener();
  // Listens on HOST:PORT and serves from a thread: nothing, else why not.
  std::optional<std::string> Start(const std::string& listen);
  // Ends the serving; the answers in progress end first.
  void Stop();
  int port() const;

 protected:
  virtual void Install(tq37serve::GuardedServer& server, const tq37serve::Listen& where) = 0;
  std::unique_ptr<tq37serve::GuardedServer> server_;

 private:
  std::thread thread_;
};

// GET /metrics: the collector's metrics in Prometheus' text format. A Host
// that does not name a loopback listener's address is refused, so that a
// page elsewhere cannot read it through DNS rebinding.
class MetricsListener : public Listener {
 public:
  explicit MetricsListener(const FleetWatch& watch) : watch_(watch) {}

 private:
  void Install(tq37serve::GuardedServer& server, const tq37serve::Listen& where) override;
  const FleetWatch& watch_;
};

class FleetPage : public Listener {
 public:
  // page_file: where the page's address (with its one-time code) and the
  // token go, instead of standard output; "" for standard output.
  FleetPage(const FleetWatch& watch, std::string page_file);
  ~FleetPage() override;

  // The lines of a run, each with the desk of its worker.
  void Begin(const Config& config, const std::vector<std::shared_ptr<LineDesk>>& desks);
  // Says where the page is, once it listens.
  void Announce();

  struct Room;

 private:
  void Install(tq37serve::GuardedServer& server, const tq37serve::Listen& where) override;
  void InstallLineRoutes(tq37serve::GuardedServer& server);
  std::shared_ptr<Room> RoomOf(const std::string& line);
  void Tell(const std::string& url);

  const FleetWatch& watch_;
  const std::string page_file_;
  std::unique_ptr<tq37serve::Guard> guard_;
  std::unique_ptr<tq37serve::LineQueues> queues_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Room>> rooms_;
  std::shared_ptr<Config> config_;
};

}  // namespace tq37collect
