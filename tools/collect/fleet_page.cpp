/*
 * Serves the collector's state and its devices over HTTP. Start parses the address, has the
 * subclass install its routes, binds, and then runs the server on its own thread, which Stop ends.
 * The fleet page takes its state from the FleetWatch and stored records from a RecordReader, while
 * device requests pass through a room's queue to its LineDesk, where the line's worker runs them.
 * Begin swaps the rooms and the configuration for a new run under mutex_, and a request keeps its
 * old room alive by a shared pointer. Start must come before Begin and Announce, which use objects
 * that Install makes.
 */
#include "fleet_page.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "answers.h"
#include "console.h"
#include "fleet_assets.h"
#include "guard.h"
#include "guarded_server.h"
#include "line_queue.h"
#include "metrics.h"
#include "record_reader.h"
#include "web_assets.h"

namespace tq37collect {

using tq37serve::Answer;
using tq37serve::BadRequest;
using tq37serve::GuardedServer;
using tq37serve::LineBusy;
using tq37serve::LineQueue;
using tq37serve::SendError;
using tq37serve::SendJson;
using Json = nlohmann::ordered_json;

namespace {

// After a stop, how long the answers in progress may take to end: a device
// request waits for the harvest in progress and then makes its calls.
constexpr auto kStopWait = std::chrono::seconds(10);
// The newest records the page shows of a device, and the rows of a page of
// the CSV download.
constexpr int64_t kLatestShown = 50, kLatestMost = 1000, kCsvPage = 1000;
// Downloads from the store at once: each holds a worker while it sends.
constexpr size_t kDownloadsAtOnce = 2;

// The column order here must match the order in which CsvRow joins the fields.
const char* const kCsvHeader = "device,line,address,seq,read_at,record\r\n";

// A CSV field: quoted when it holds a comma, a quote or a line end.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  // A quote inside the field is doubled: a"b becomes "a""b".
  for (const char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::string CsvRow(const StoredRecord& r) {
  return CsvField(r.device) + "," + CsvField(r.line) + "," + std::to_string(r.address) + "," +
         std::to_string(r.seq) + "," + r.read_at + "," + r.record + "\r\n";
}

template <typename T>
Json OrNull(const std::optional<T>& value) {
  // Only a missing value becomes null; a drift of 0 is sent as the number 0.
  return value ? Json(*value) : Json(nullptr);
}

Json PlaceJson(const PlaceState& p) {
  // Empty text means there is no value yet, and the page gets null for it rather than an empty
  // string.
  auto text = [](const std::string& t) { return t.empty() ? Json(nullptr) : Json(t); };
  return Json{{"line", p.place.line},
              {"address", p.place.address},
              {"device", text(p.device)},
              {"up", p.up},
              {"outcome", text(p.outcome)},
              {"message", text(p.message)},
              {"last_attempt", text(p.last_attempt)},
              {"last_harvest", text(p.last_harvest)},
              {"records", p.records},
              {"drift_seconds", OrNull(p.drift_seconds)},
              {"full", p.full},
              {"back_off", p.failures > 0},
              {"failures", p.failures},
              {"retry_at", text(p.retry_at)},
              {"conflict", text(p.conflict)},
              {"window_ms", OrNull(p.window_ms)}};
}

Json FleetJson(const FleetView& view) {
  Json lines = Json::array(), places = Json::array();
  for (const LineState& l : view.lines) {
    lines.push_back(Json{{"name", l.name},
                         {"device", l.device},
                         {"held", l.held},
                         {"holder", l.holder.empty() ? Json(nullptr) : Json(l.holder)}});
  }
  for (const PlaceState& p : view.places) places.push_back(PlaceJson(p));
  return Json{
      {"version", TQ37_VERSION}, {"started", view.started}, {"lines", lines}, {"places", places}};
}

Json RecordJson(const StoredRecord& r) {
  return Json{{"seq", r.seq},
              {"line", r.line},
              {"address", r.address},
              {"read_at", r.read_at},
              {"record", r.record}};
}

// The Ethernet address of a query's device parameter, as the store writes it.
std::string DeviceParameter(const httplib::Request& req) {
  const std::string text = req.get_param_value("device");
  try {
    // Both steps run so that different accepted spellings of an address end in the one form used
    // as the key in the store; what cannot be parsed becomes a BadRequest in the catch below.
    return tq37ops::EthernetColons(tq37ops::EthernetText(text));
  } catch (const std::exception&) {
    throw BadRequest("\"device\" is a device's Ethernet address, like 02:00:5E:10:00:01");
  }
}

bool Serve(const tq37serve::WebAsset* assets, unsigned count, const std::string& path,
           httplib::Response& res) {
  for (unsigned i = 0; i < count; ++i) {
    // The path is compared whole with the names in the table and does not reach the file system,
    // so nothing but the built-in assets can be served.
    if (path != assets[i].path) continue;
    res.set_content(reinterpret_cast<const char*>(assets[i].bytes), assets[i].size, assets[i].type);
    return true;
  }
  return false;
}

// The file that holds the page's address and the token: for this user
// alone, replaced whole, so that a reader never sees half of it.
bool WritePrivately(const std::string& path, const std::string& text) {
  const std::string next = path + ".new";
  // A leftover from an earlier run would make the open below fail, because O_EXCL refuses a name
  // that exists.
  unlink(next.c_str());
  // The mode is given at creation, so there is no moment at which other users could open the file
  // and read the token.
  const int fd = open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure, since half a token must not replace a whole file.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first so that the descriptor is released even when the write failed. The rename
  // comes last and only after both succeeded: it replaces the old file in one step, and until then
  // the old file stays as it was.
  return close(fd) == 0 && written && rename(next.c_str(), path.c_str()) == 0;
}

}  // namespace

// ---- Listener -----------------------------------------------------------------------

Listener::Listener() = default;

Listener::~Listener() { Stop(); }

// Returns nothing on success, else the reason. When parsing or binding fails the thread is not
// started, so a later Stop has nothing to do.
std::optional<std::string> Listener::Start(const std::string& listen) {
  tq37serve::Listen where;
  try {
    where = tq37serve::ParseListen(listen);
  } catch (const std::exception& e) {
    return e.what();
  }
  server_ = std::make_unique<GuardedServer>();
  // The routes are in place before the port opens, so the first request already finds them. It
  // also means that Install cannot know the bound port yet.
  Install(*server_, where);
  if (auto why = server_->Listen(where.host, where.port)) return why;
  // The server's threads never see the stop and reload signals: their
  // calls are not interrupted, and the signals reach the collector.
  sigset_t signals, previous;
  sigemptyset(&signals);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, number);
  // A new thread inherits the signal mask of the thread that makes it. The block must therefore
  // come before the std::thread is made, and the old mask may return only after it.
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  thread_ = std::thread([this] { server_->Run(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return std::nullopt;
}

void Listener::Stop() {
  // True before a successful Start and after an earlier Stop, which lets both a subclass
  // destructor and the base destructor call this.
  if (!thread_.joinable()) return;
  server_->Stop();
  thread_.join();
  // Run has returned once the join ends; this then gives the workers up to kStopWait for the
  // answers they are still making.
  server_->WaitForWorkers(kStopWait);
}

// Gives 0 as long as Start has not made a server.
int Listener::port() const { return server_ ? server_->port() : 0; }

// ---- Metrics ------------------------------------------------------------------------

void MetricsListener::Install(GuardedServer& server, const tq37serve::Listen& listen) {
  server.set_default_headers(
      {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}});
  server.set_pre_routing_handler(
      [listen, &server](const httplib::Request& req, httplib::Response& res) {
        // Install runs before the server listens, so the configured port is replaced here, at
        // request time, by the one the server reports. The Host header is then compared with the
        // address really in use.
        tq37serve::Listen bound = listen;
        bound.port = server.port();
        // The Host check applies to a loopback listener alone; on another address, clients may
        // reach the machine under names this code cannot know.
        if (bound.Loopback() && !bound.Names(req.get_header_value("Host"))) {
          SendError(res, 403, "forbidden", "the Host header does not name this server");
          return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
      });
  server.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(MetricsText(watch_.View()), kMetricsType);
  });
  auto other = [](const httplib::Request& req, httplib::Response& res) {
    // The GET route for /metrics is registered first and matches first, so this path arrives here
    // only with another method: a POST to it gets 405, while any other path gets 404.
    if (req.path == "/metrics") {
      res.set_header("Allow", "GET");
      return SendError(res, 405, "method not allowed", "/metrics takes GET alone");
    }
    SendError(res, 404, "not found", "this server has /metrics alone");
  };
  server.Get(".*", other);
  server.Post(".*", other);
  server.Put(".*", other);
  server.Delete(".*", other);
  server.Patch(".*", other);
  server.Options(".*", other);
}

// ---- The fleet page -------------------------------------------------------------------

// A line as the page reaches it in one run of the collector: its worker's
// desk, its queue of requests, and its calls' trace.
struct FleetPage::Room {
  Room(size_t index, const LineConfig& config, std::shared_ptr<LineDesk> desk,
       tq37serve::LineQueues& queues)
      : index(index),
        name(config.name),
        device(config.device),
        desk(std::move(desk)),
        line(static_cast<int32_t>(index)),
        queue(queues, tq37serve::kRequestsPerLine) {}
  // The line's position in the configuration, which is also the index that FleetWatch::Holds
  // expects.
  const size_t index;
  const std::string name, device;
  const std::shared_ptr<LineDesk> desk;
  tq37serve::ServeLine line;
  LineQueue queue;
};

FleetPage::FleetPage(const FleetWatch& watch, std::string page_file)
    : watch_(watch), page_file_(std::move(page_file)) {}

// Stops the server here and not just in the base destructor: the handlers use guard_, queues_ and
// rooms_, and these members are gone by the time ~Listener runs.
FleetPage::~FleetPage() { Stop(); }

void FleetPage::Begin(const Config& config, const std::vector<std::shared_ptr<LineDesk>>& desks) {
  std::lock_guard<std::mutex> hold(mutex_);
  // A request in progress may still hold one of these rooms, so its line is told to stop first;
  // clearing the list then drops only the page's own references.
  for (const auto& room : rooms_) room->line.Stop();
  rooms_.clear();
  // Lines and desks are paired by position, so both must be in the configuration's order; entries
  // beyond the shorter of the two get no room.
  for (size_t i = 0; i < config.lines.size() && i < desks.size(); ++i) {
    // Room takes queues_ by reference. Install makes it, so Start must have run before Begin.
    rooms_.push_back(std::make_shared<Room>(i, config.lines[i], desks[i], *queues_));
  }
  config_ = std::make_shared<Config>(config);
}

// Returns a shared pointer, so the caller can use the room after the lock is released, even if
// Begin replaces the list meanwhile. A name that is not configured throws BadRequest.
std::shared_ptr<FleetPage::Room> FleetPage::RoomOf(const std::string& line) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& room : rooms_) {
    if (room->name == line) return room;
  }
  throw BadRequest("the collector has no line '" + line + "'");
}

// Called by Announce and again by the guard through the OnPrinted callback, so the file is
// rewritten with the latest address. A failed write is reported but does not stop the server.
void FleetPage::Tell(const std::string& url) {
  const std::string token = guard_->token();
  if (page_file_.empty()) {
    tq37serve::Say(std::cout, "tq37 collect: the fleet page; open this address in a browser:\n" +
                                  url + "\ntq37 collect: scripts send Authorization: Bearer " +
                                  token);
    return;
  }
  if (!WritePrivately(page_file_, url + "\nAuthorization: Bearer " + token + "\n")) {
    std::cerr << "tq37 collect: the page's address cannot be written to " << page_file_ << ": "
              << std::strerror(errno) << "\n";
  }
}

void FleetPage::Announce() {
  // The guard was made from the address asked for; it learns the actual port and binding here,
  // which must happen before PageUrl builds the address to show.
  guard_->set_bound(server_->port(), server_->bound());
  const tq37serve::Listen& listen = guard_->listen();
  if (!listen.Loopback()) {
    std::cerr << "tq37 collect: warning: the fleet page listens on " << listen.HostName() << ":"
              << listen.port
              << ", not on the loopback address: anyone who reaches this machine and learns the"
                 " token can change devices, and plain HTTP carries the token unencrypted\n";
  }
  Tell(guard_->PageUrl(guard_->codes().NewPrinted()));
  if (!page_file_.empty()) {
    std::cerr << "tq37 collect: the fleet page's address and token are in " << page_file_ << "\n";
  }
}

void FleetPage::Install(GuardedServer& server, const tq37serve::Listen& where) {
  guard_ = std::make_unique<tq37serve::Guard>(where, "tq37 collect");
  queues_ = std::make_unique<tq37serve::LineQueues>(tq37serve::LineRequestsInAll(server.workers()));
  // Set after guard_ exists and before the server listens, so an address printed on a request
  // already goes where the first one goes.
  guard_->OnPrinted([this](const std::string& url) { Tell(url); });
  guard_->Install(server);
  // Downloads share this one queue, whatever their device, and it is separate from the queues of
  // the lines. The CSV handler's copy of the pointer keeps it alive.
  auto store_queue = std::make_shared<LineQueue>(*queues_, kDownloadsAtOnce);

  server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    Serve(tq37serve::kFleetAssets, tq37serve::kFleetAssetCount, "/", res);
  });
  server.Get("/(fleet\\.js|fleet\\.css)", [](const httplib::Request& req, httplib::Response& res) {
    Serve(tq37serve::kFleetAssets, tq37serve::kFleetAssetCount, req.path, res);
  });
  server.Get("/(app\\.js|style\\.css)", [](const httplib::Request& req, httplib::Response& res) {
    Serve(tq37serve::kWebAssets, tq37serve::kWebAssetCount, req.path, res);
  });
  // A line's device panel: tq37 serve's page, whose requests go to the
  // line's routes below.
  server.Get("/lines/([^/]+)/", [this](const httplib::Request& req, httplib::Response& res) {
    // The room itself is not needed: the call is there to throw for an unknown line, so that no
    // panel opens for it.
    RoomOf(req.matches[1]);
    Serve(tq37serve::kWebAssets, tq37serve::kWebAssetCount, "/", res);
  });

  server.Get("/api/fleet", [this](const httplib::Request&, httplib::Response& res) {
    SendJson(res, 200, FleetJson(watch_.View()));
  });
  server.Get("/api/fleet/records", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string device = DeviceParameter(req);
    int64_t limit = kLatestShown;
    if (req.has_param("limit")) {
      limit = tq37ops::ParseNumber(req.get_param_value("limit"), kLatestMost, "limit");
    }
    // Only the pointer is copied under the lock. The store is read after it is released, so a slow
    // store does not hold up Begin or requests that look for a room.
    std::shared_ptr<Config> config;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      config = config_;
    }
    Json rows = Json::array();
    try {
      for (const StoredRecord& r : OpenRecordReader(*config)->Latest(device, limit)) {
        rows.push_back(RecordJson(r));
      }
    } catch (const StoreError& e) {
      return SendError(res, 503, "store", e.what());
    }
    SendJson(res, 200, Json{{"device", device}, {"records", rows}});
  });
  server.Get("/api/fleet/records\\.csv", [this, store_queue](const httplib::Request& req,
                                                             httplib::Response& res) {
    std::optional<std::string> only;
    if (req.has_param("device")) only = DeviceParameter(req);
    // The ticket is shared with the content provider below and so outlives this handler: the
    // download keeps its place until the provider is destroyed, not just until the headers are
    // set.
    auto turn = std::make_shared<LineQueue::Ticket>(store_queue->Enter());
    std::shared_ptr<RecordReader> reader;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      // The reader is opened under the lock because it uses config_ directly; its pages are read
      // later by the provider, without the lock.
      try {
        reader = OpenRecordReader(*config_);
      } catch (const StoreError& e) {
        return SendError(res, 503, "store", e.what());
      }
    }
    std::string name = only ? *only : "fleet";
    // Colons are not allowed in file names on some systems: 02:00:5E:10:00:01 gives
    // records-02-00-5E-10-00-01.csv.
    for (char& c : name) c = c == ':' ? '-' : c;
    res.set_header("Content-Disposition", "attachment; filename=\"records-" + name + ".csv\"");
    // Where the download stands between two calls of the provider: the last row sent, by device
    // and sequence number, and whether the header is still due.
    struct Position {
      std::string device;
      int64_t seq = 0;
      bool header = true;
    };
    auto at = std::make_shared<Position>();
    res.set_chunked_content_provider(
        "text/csv; charset=utf-8", [reader, only, at, turn](size_t, httplib::DataSink& sink) {
          std::string text = at->header ? kCsvHeader : "";
          at->header = false;
          std::vector<StoredRecord> rows;
          try {
            // Reads on from the last row sent instead of holding the whole result, so a download
            // has at most kCsvPage rows in memory at once, however large the store is.
            rows = reader->After(only, at->device, at->seq, kCsvPage);
          } catch (const StoreError&) {
            return false;  // the download ends cut short: the client sees it
          }
          for (const StoredRecord& r : rows) text += CsvRow(r);
          // An empty page leaves the position alone, as there is no last row to take it from.
          if (!rows.empty()) {
            at->device = rows.back().device;
            at->seq = rows.back().seq;
          }
          if (!text.empty() && !sink.write(text.data(), text.size())) return false;
          // A page that is not full is the last. 2500 rows go out as 1000, 1000 and 500; 2000 rows
          // need a third, empty page to end, for which nothing is written; with no rows at all the
          // client gets just the header.
          if (static_cast<int64_t>(rows.size()) < kCsvPage) sink.done();
          return true;
        });
  });

  InstallLineRoutes(server);

  auto unrouted = [](const httplib::Request& req, httplib::Response& res) {
    SendError(res, 404, "not found", "no such route: " + req.path);
  };
  // Routes are tried in the order of registration, so these patterns must stay after the real
  // ones. They also catch a known path with the wrong method: a GET of a device's show route ends
  // here with 404.
  for (const char* pattern : {"/api/.*", "/lines/.*"}) {
    server.Get(pattern, unrouted);
    server.Post(pattern, unrouted);
    server.Put(pattern, unrouted);
    server.Delete(pattern, unrouted);
    server.Patch(pattern, unrouted);
    server.Options(pattern, unrouted);
  }
}

// The requests of a line's device panel, each done by the line's worker
// between two harvests, after its turn in the line's queue.
void FleetPage::InstallLineRoutes(GuardedServer& server) {
  // Handlers copy this function, so it captures only the page and not a local of
  // InstallLineRoutes. It finds the room, waits for a turn, has the desk run the answer, and turns
  // a refusal into a 409 or a LineBusy.
  auto on_line = [this](const httplib::Request& req, httplib::Response& res,
                        const std::function<void(Room&, uint16_t)>& answer) {
    const std::shared_ptr<Room> room = RoomOf(req.matches[1]);
    const uint16_t address = tq37serve::PathAddress(req.matches[2]);
    const auto elsewhere = [&] {
      SendError(res, 409, "not held",
                "this collector does not poll the line " + room->name +
                    " now (another collector of the store holds it, or the store does not"
                    " answer): its devices are reached through the collector that holds it");
    };
    // Refuses early, before the request takes a place in the queue. The line can still be lost
    // during the wait, which is why the result of Do is checked for the same case below.
    if (!watch_.Holds(room->index)) return elsewhere();
    // The ticket is held to the end of this function, so the turn covers the whole job and not
    // just the wait for it.
    const LineQueue::Ticket turn = room->queue.Enter();
    std::exception_ptr error;
    // The job refers to locals of this call, among them the address and the error, so it relies on
    // Do coming back only when the job has ended or will not run.
    const std::function<void()> job = [&] {
      try {
        answer(*room, address);
      } catch (...) {
        // The exception is kept and not let out into the line's worker; it is thrown again below,
        // in the request's own thread, as if the answer had been made there.
        error = std::current_exception();
      }
    };
    const LineDesk::Done done = room->desk->Do(job);
    if (done == LineDesk::Done::kNotHeld) return elsewhere();
    if (done == LineDesk::Done::kClosed) {
      throw LineBusy("the collector is starting, reloading or stopping; try again shortly", 1);
    }
    if (error) std::rethrow_exception(error);
  };

  server.Get("/lines/([^/]+)/api/line",
             [this](const httplib::Request& req, httplib::Response& res) {
               // This route and the trace do not go through on_line, so they answer while a
               // harvest is running and also while another collector holds the line.
               const std::shared_ptr<Room> room = RoomOf(req.matches[1]);
               SendJson(res, 200,
                        Json{{"port", room->index},
                             {"device", room->device},
                             {"name", room->name},
                             {"line", room->name},
                             {"version", TQ37_VERSION},
                             {"collector", true},
                             {"scan", false},
                             {"clears", false}});
             });
  server.Get("/lines/([^/]+)/api/trace",
             [this](const httplib::Request& req, httplib::Response& res) {
               const std::shared_ptr<Room> room = RoomOf(req.matches[1]);
               const uint64_t after =
                   req.has_param("after")
                       ? tq37ops::ParseNumber(req.get_param_value("after"), 0xFFFFFFFF, "after")
                       : 0;
               SendJson(res, 200, Json{{"entries", room->line.Trace(after)}});
             });
  server.Post("/lines/([^/]+)/api/devices/([^/]+)/show",
              [on_line](const httplib::Request& req, httplib::Response& res) {
                // Checked before on_line, here and in the routes below, so that a request refused
                // for its form does not take a turn or wait for a harvest.
                tq37serve::NoParameters(req);
                on_line(req, res, [&](Room& room, uint16_t address) {
                  const Answer a = tq37serve::ShowAnswer(room.line, address);
                  SendJson(res, a.status, a.body);
                });
              });
  server.Put("/lines/([^/]+)/api/devices/([^/]+)",
             [on_line](const httplib::Request& req, httplib::Response& res) {
               const tq37serve::Changes changes = tq37serve::ParseChanges(req.body);
               // A device's records are stored under its Ethernet address: a
               // new one would store what it holds again, as another device's.
               if (changes.device.settings.ethernet) {
                 // The request is refused whole: other changes sent in the same body are not
                 // applied either.
                 return SendError(res, 409, "identity",
                                  "the collector knows a device by its Ethernet address: change it"
                                  " with tq37 ethernet while the collector does not poll the line");
               }
               on_line(req, res, [&](Room& room, uint16_t address) {
                 const Answer a = tq37serve::ApplyChanges(room.line, address, changes);
                 SendJson(res, a.status, a.body);
               });
             });
  server.Post("/lines/([^/]+)/api/devices/([^/]+)/records",
              [on_line](const httplib::Request& req, httplib::Response& res) {
                tq37serve::NoParameters(req);
                on_line(req, res, [&](Room& room, uint16_t address) {
                  const Answer a = tq37serve::RecordsAnswer(room.line, address);
                  SendJson(res, a.status, a.body);
                });
              });
  server.Post("/lines/([^/]+)/api/devices/([^/]+)/records\\.csv",
              [on_line](const httplib::Request& req, httplib::Response& res) {
                tq37serve::NoParameters(req);
                on_line(req, res, [&](Room& room, uint16_t address) {
                  tq37ops::RecordsReading reading;
                  const Answer a = tq37serve::RecordsAnswer(room.line, address, &reading);
                  // On failure the client gets the JSON error with its status, and no attachment
                  // headers are set. On success the JSON body is dropped and the CSV is built from
                  // the reading.
                  if (a.status != 200) return SendJson(res, a.status, a.body);
                  res.set_header("Content-Disposition", "attachment; filename=\"device-" +
                                                            std::to_string(address) +
                                                            "-records.csv\"");
                  res.set_header("X-Records-Digest", reading.Digest());
                  res.set_content(tq37ops::RecordsCsv(reading, address, true, "\r\n"),
                                  "text/csv; charset=utf-8");
                });
              });
  // The collector clears what it stored; a clear from the page would erase
  // records the store does not have yet.
  server.Post("/lines/([^/]+)/api/devices/([^/]+)/clear",
              [this](const httplib::Request& req, httplib::Response& res) {
                // Only the line's name is checked; the device's address is not looked at, as the
                // answer is the same for all of them.
                RoomOf(req.matches[1]);
                SendError(res, 409, "collected",
                          "the collector clears a device once it stored its records: they are in"
                          " the store (the fleet page's CSV), and the device is cleared at its"
                          " next harvest");
              });
}

}  // namespace tq37collect
