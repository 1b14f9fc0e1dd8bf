#include "console.h"

#include <tq37.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string_view>

#include "ports.h"
#include "web_assets.h"

namespace tq37serve {
namespace {

constexpr auto kStreamBeat = std::chrono::seconds(1);

void Send(httplib::Response& res, const Answer& answer) {
  SendJson(res, answer.status, answer.body);
}

// A whole number from an object's field.
uint32_t Field(const Json& body, const char* key, uint32_t low, uint32_t high, uint32_t absent) {
  if (!body.contains(key)) return absent;
  const Json& value = body[key];
  if (!value.is_number_unsigned() || value.get<uint64_t>() < low || value.get<uint64_t>() > high) {
    throw BadRequest("\"" + std::string(key) + "\" is a number " + std::to_string(low) + " to " +
                     std::to_string(high));
  }
  return static_cast<uint32_t>(value.get<uint64_t>());
}

// Whether path is a route's path ("*": one segment).
bool PathMatches(std::string_view pattern, std::string_view path) {
  while (!pattern.empty() && !path.empty()) {
    const size_t pattern_end = std::min(pattern.find('/', 1), pattern.size());
    const size_t path_end = std::min(path.find('/', 1), path.size());
    const std::string_view segment = pattern.substr(0, pattern_end);
    if (segment != "/*" ? segment != path.substr(0, path_end) : path_end < 2) return false;
    pattern.remove_prefix(pattern_end);
    path.remove_prefix(path_end);
  }
  return pattern.empty() && path.empty();
}

// The regular expression of a route's path, for cpp-httplib: "*" is one
// segment, and its text comes in req.matches[1].
std::string PathPattern(std::string_view path) {
  std::string pattern;
  for (const char c : path) {
    if (c == '*') {
      pattern += "([^/]+)";
    } else {
      if (c == '.') pattern += '\\';
      pattern += c;
    }
  }
  return pattern;
}

}  // namespace

// What the console prints, one line at a time from any thread.
void Say(std::ostream& out, const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> hold(mutex);
  out << line << std::endl;
}

// ---- The API's routes ------------------------------------------------------------

const Console::ApiRoute Console::kApiRoutes[] = {
    {"GET", "/api/line", &Console::LineInfo},
    {"POST", "/api/session", nullptr},  // the guard's
    {"POST", "/api/scan", &Console::Scan},
    {"GET", "/api/scan/events", &Console::Stream},
    {"POST", "/api/scan/stop", &Console::StopScan},
    {"POST", "/api/devices/*/show", &Console::Show},
    {"PUT", "/api/devices/*", &Console::Change},
    {"POST", "/api/devices/*/records", &Console::Records},
    {"POST", "/api/devices/*/records.csv", &Console::CsvRecords},
    {"POST", "/api/devices/*/clear", &Console::Clear},
    {"GET", "/api/trace", &Console::Trace},
};

Console::Console(Guard& guard, ServeLine& line, std::string device, LineQueue& queue)
    : guard_(guard), line_(line), device_(std::move(device)), queue_(queue) {}

void Console::Stop() {
  hub_.Close();
  line_.Stop();
}

void Console::Install(GuardedServer& server) {
  guard_.Install(server);
  InstallRoutes(server);
}

void Console::InstallRoutes(GuardedServer& server) {
  for (const ApiRoute& route : kApiRoutes) {
    if (route.handler == nullptr) continue;
    const std::string pattern = PathPattern(route.path);
    const Handler handler = route.handler;
    auto answer = [this, handler](const httplib::Request& req, httplib::Response& res) {
      (this->*handler)(req, res);
    };
    const std::string_view method = route.method;
    if (method == "GET") server.Get(pattern, answer);
    if (method == "POST") server.Post(pattern, answer);
    if (method == "PUT") server.Put(pattern, answer);
  }
  // Whatever else under /api: 405 with the methods a known route takes, or 404.
  server.Get("/api/.*", Unrouted);
  server.Post("/api/.*", Unrouted);
  server.Put("/api/.*", Unrouted);
  server.Delete("/api/.*", Unrouted);
  server.Patch("/api/.*", Unrouted);
  server.Options("/api/.*", Unrouted);

  server.Get("/[^/]*",
             [this](const httplib::Request& req, httplib::Response& res) { Page(req, res); });
}

void Console::Unrouted(const httplib::Request& req, httplib::Response& res) {
  std::string allow;
  for (const ApiRoute& route : kApiRoutes) {
    if (!PathMatches(route.path, req.path)) continue;
    allow += (allow.empty() ? "" : ", ") + std::string(route.method);
  }
  if (allow.empty()) return SendError(res, 404, "not found", "no such route: " + req.path);
  res.set_header("Allow", allow);
  SendError(res, 405, "method not allowed", req.method + " is not taken here: " + allow);
}

// ---- The answers ----------------------------------------------------------------

void Console::Page(const httplib::Request& req, httplib::Response& res) {
  for (unsigned i = 0; i < kWebAssetCount; ++i) {
    const WebAsset& asset = kWebAssets[i];
    if (req.path != asset.path) continue;
    res.set_content(reinterpret_cast<const char*>(asset.bytes), asset.size, asset.type);
    return;
  }
  res.status = 404;
  res.set_content("not found\n", "text/plain");
}

void Console::LineInfo(const httplib::Request&, httplib::Response& res) {
  SendJson(res, 200,
           Json{{"port", line_.port()},
                {"device", device_},
                {"name", PortName(static_cast<unsigned>(line_.port()), device_)},
                {"version", TQ37_VERSION}});
}

void Console::Scan(const httplib::Request& req, httplib::Response& res) {
  const Json body = ParseObject(req.body, "{\"from\": 1, \"to\": 32, \"timeout_ms\": 200}");
  for (const auto& [key, value] : body.items()) {
    if (key != "from" && key != "to" && key != "timeout_ms") {
      throw BadRequest("\"" + key + "\" is not a scan parameter: from, to, timeout_ms");
    }
  }
  ScanRequest request;
  request.from = Field(body, "from", 0, 0xFFFE, request.from);
  request.to = Field(body, "to", 0, 0xFFFE, request.to);
  request.timeout_ms = Field(body, "timeout_ms", kMinimumProbeTimeoutMs, 60000, request.timeout_ms);
  if (const auto why = ScanRequestError(request, "\"from\"", "\"to\"", "\"timeout_ms\"")) {
    throw BadRequest(*why);
  }
  const uint32_t from = request.from, to = request.to;
  const LineQueue::Ticket turn = queue_.Enter();
  if (!hub_.Begin(from, to)) {
    return SendError(res, 409, "scan running",
                     "a scan runs already: wait for it or stop it (POST /api/scan/stop)");
  }
  Answer scan;
  try {
    ScanProgress progress;
    progress.before = [&](uint32_t address, const std::vector<uint32_t>& found) {
      if (hub_.StopRequested()) return false;
      hub_.Publish("progress",
                   Json{{"address", address}, {"from", from}, {"to", to}, {"found", found}});
      return true;
    };
    scan = ScanAnswer(line_, request, progress);
  } catch (...) {
    hub_.End(Json{{"ok", false}});
    throw;
  }
  hub_.End(scan.body);
  Send(res, scan);
}

void Console::Stream(const httplib::Request& req, httplib::Response& res) {
  uint64_t next = hub_.StreamStart();
  if (req.has_header("Last-Event-ID")) {
    // In 64 bits: the highest id a client may send is followed by none.
    next =
        uint64_t{ParseNumber(req.get_header_value("Last-Event-ID"), 0xFFFFFFFF, "Last-Event-ID")} +
        1;
  }
  res.set_chunked_content_provider(
      "text/event-stream", [this, next](size_t, httplib::DataSink& sink) mutable {
        bool closing = false;
        const std::vector<std::string> events = hub_.From(
            next, std::chrono::duration_cast<std::chrono::milliseconds>(kStreamBeat), &closing);
        if (closing) {
          sink.done();
          return true;
        }
        if (events.empty()) {
          static constexpr char kBeat[] = ": beat\n\n";
          return sink.write(kBeat, sizeof kBeat - 1);
        }
        for (const std::string& event : events) {
          if (!sink.write(event.data(), event.size())) return false;
        }
        return true;
      });
}

void Console::StopScan(const httplib::Request& req, httplib::Response& res) {
  NoParameters(req);
  SendJson(res, 200, Json{{"stopping", hub_.RequestStop()}});
}

void Console::Show(const httplib::Request& req, httplib::Response& res) {
  const uint16_t address = PathAddress(req.matches[1]);
  NoParameters(req);
  const LineQueue::Ticket turn = queue_.Enter();
  Send(res, ShowAnswer(line_, address));
}

void Console::Change(const httplib::Request& req, httplib::Response& res) {
  const uint16_t address = PathAddress(req.matches[1]);
  const Changes changes = ParseChanges(req.body);
  const LineQueue::Ticket turn = queue_.Enter();
  Send(res, ApplyChanges(line_, address, changes));
}

void Console::Records(const httplib::Request& req, httplib::Response& res) {
  const uint16_t address = PathAddress(req.matches[1]);
  NoParameters(req);
  const LineQueue::Ticket turn = queue_.Enter();
  Send(res, RecordsAnswer(line_, address));
}

void Console::CsvRecords(const httplib::Request& req, httplib::Response& res) {
  const uint16_t address = PathAddress(req.matches[1]);
  NoParameters(req);
  RecordsReading reading;
  const LineQueue::Ticket turn = queue_.Enter();
  const Answer records = RecordsAnswer(line_, address, &reading);
  if (records.status != 200) return Send(res, records);
  res.set_header("Content-Disposition",
                 "attachment; filename=\"device-" + std::to_string(address) + "-records.csv\"");
  res.set_header("X-Records-Digest", reading.Digest());
  res.set_content(RecordsCsv(reading, address, true, "\r\n"), "text/csv; charset=utf-8");
}

void Console::Clear(const httplib::Request& req, httplib::Response& res) {
  const uint16_t address = PathAddress(req.matches[1]);
  const ClearRequest clear = ParseClear(req.body);
  const LineQueue::Ticket turn = queue_.Enter();
  Send(res, ClearAnswer(line_, address, clear));
}

void Console::Trace(const httplib::Request& req, httplib::Response& res) {
  const uint64_t after =
      req.has_param("after") ? ParseNumber(req.get_param_value("after"), 0xFFFFFFFF, "after") : 0;
  SendJson(res, 200, Json{{"entries", line_.Trace(after)}});
}

}  // namespace tq37serve
