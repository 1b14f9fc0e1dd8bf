// tq37 serve: the page and the JSON API over cpp-httplib.
//
// Safe by default: it listens on the loopback address unless --listen names
// another; every API call needs the token printed at start (a bearer header,
// or the cookie that the page's own address sets); a Host header that is not
// this server's refuses the request, so that a page elsewhere cannot reach it
// through DNS rebinding; no CORS headers are ever sent; device state changes
// only by PUT and POST, and a request that is malformed or out of range is
// answered 400 before anything goes to the line.
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <httplib.h>  // before <windows.h>: it brings in winsock2.h
#include <shellapi.h>
#include <windows.h>
#else
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#endif

#include <tq37.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "ports.h"
#include "serve.h"
#include "serve_device.h"
#include "values.h"
#include "web_assets.h"

#ifndef _WIN32
// Runs an HTTP server that turns requests into operations on one serial line. RunServe parses the
// listen address, makes a folder for the trace, binds the socket, prints the address and blocks
// until a signal or an error ends the server. Each request passes Console's Admit before a route
// runs; the routes check their input, call the device operations on the shared Line and answer
// with JSON, CSV or a page asset. A scan reports through ScanHub, whose numbered events the stream
// route passes on from other threads. Exceptions thrown by the routes become error responses in
// one handler.
extern char** environ;
#endif

namespace tq37cli {
namespace {

constexpr size_t kBodyLimit = 16 * 1024;
// The oldest events go first once this many are held, so a stream that joins a scan after more
// than 2000 events misses its beginning.
constexpr size_t kScanEventsKept = 2000;
constexpr auto kStreamBeat = std::chrono::seconds(1);
// Enough for a few pages, each with its event stream and the connections
// a browser keeps open, while a scan holds one.
constexpr size_t kServerThreads = 16;

std::string Lower(std::string text) {
  // The cast to unsigned char matters: tolower is undefined for a negative char, which a byte
  // above 127 can be.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Gives two hex digits for each byte, so RandomHex(16) is 32 characters long. The pair buffer has
// room for the two digits and the terminating zero that snprintf writes.
std::string RandomHex(size_t bytes) {
  std::random_device random;
  std::string text;
  char pair[3];
  for (size_t i = 0; i < bytes; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(random() & 0xFF));
    text += pair;
  }
  return text;
}

// Compares without stopping at the first difference.
bool SameSecret(const std::string& given, const std::string& secret) {
  // The loop indexes both strings by the secret's length, so unequal lengths have to leave here.
  // For equal lengths the differing bits of each pair are gathered, and the time does not depend
  // on where the first difference is.
  if (given.size() != secret.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < secret.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
  }
  return difference == 0;
}

// Accepts exactly four decimal parts of one to three digits, each at most 255. The last part runs
// to the end of the text, so in "1.2.3.4.5" it is "4.5" and fails on the dot. The three-digit
// limit also keeps value below 1000, so it cannot overflow.
bool IsIpv4Literal(const std::string& text) {
  size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t end = part < 3 ? text.find('.', start) : text.size();
    if (end == std::string::npos || end == start || end - start > 3) return false;
    int value = 0;
    for (size_t i = start; i < end; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      value = value * 10 + (text[i] - '0');
    }
    if (value > 255) return false;
    start = end + 1;
  }
  return true;
}

// "[::1]", with its brackets.
bool IsIpv6Literal(const std::string& text) {
  if (text.size() < 4 || text.front() != '[' || text.back() != ']') return false;
  return std::all_of(text.begin() + 1, text.end() - 1, [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
  });
}

// The address to listen on, and which Host headers name it.
struct Listen {
  std::string host;  // as given; IPv6 without brackets, as the socket wants it
  int port = 0;

  bool ipv6() const { return host.find(':') != std::string::npos; }
  std::string HostName() const { return ipv6() ? "[" + host + "]" : Lower(host); }
  bool Loopback() const {
    const std::string name = Lower(host);
    return name == "localhost" || name == "::1" ||
           (IsIpv4Literal(name) && name.starts_with("127."));
  }
  bool Wildcard() const { return host == "0.0.0.0" || host == "::"; }
  // The address a browser on this machine opens.
  std::string UrlHost() const {
    if (host == "0.0.0.0") return "127.0.0.1";
    if (host == "::") return "[::1]";
    return HostName();
  }

  // Host is this server: one of its names, with its port. A name that is no
  // address literal and not "localhost" is refused even on a wildcard
  // address: DNS rebinding works through such names.
  bool Names(const std::string& header) const {
    std::string name = Lower(header), port_text = "80";
    const size_t colon = name.rfind(':');
    // The last colon starts a port only when no bracket closes after it. "[::1]:8037" splits into
    // "[::1]" and "8037"; in "[::1]" the last colon is part of the address, so the name stays
    // whole and the port is HTTP's default, 80.
    if (colon != std::string::npos && name.find(']', colon) == std::string::npos) {
      port_text = name.substr(colon + 1);
      name.resize(colon);
    }
    if (port_text != std::to_string(port)) return false;
    if (name == HostName()) return true;
    if (Loopback() || Wildcard()) {
      if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") return true;
    }
    return Wildcard() && (IsIpv4Literal(name) || IsIpv6Literal(name));
  }
};

// Splits at the last colon and stores an IPv6 host without its brackets: "[::1]:8037" gives "::1"
// and 8037. "::1:8037" would leave "::1" as an unbracketed host and is refused as ambiguous. Port
// 0 is accepted here, and RunServe replaces it with the port it was given.
Listen ParseListen(const std::string& text) {
  Listen listen;
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) throw UsageError("--listen is HOST:PORT, like 127.0.0.1:8037");
  listen.host = text.substr(0, colon);
  if (listen.host.size() >= 2 && listen.host.front() == '[' && listen.host.back() == ']') {
    listen.host = listen.host.substr(1, listen.host.size() - 2);
  } else if (listen.host.find(':') != std::string::npos) {
    throw UsageError("--listen: write an IPv6 address in brackets, like [::1]:8037");
  }
  if (listen.host.empty())
    throw UsageError("--listen names no host: 127.0.0.1:8037 is the default");
  listen.port = static_cast<int>(ParseNumber(text.substr(colon + 1), 65535, "--listen port"));
  return listen;
}

// ---- Scan progress for the event stream -----------------------------------------

class ScanHub {
 public:
  // False when a scan runs already.
  bool Begin(uint32_t from, uint32_t to) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (running_) return false;
    running_ = true;
    stop_ = false;
    // Taken before "start" is published, so it is that event's own number. If next_id_ is 5,
    // "start" gets 5 and a stream that joins during the scan begins at 5.
    scan_start_ = next_id_;
    PublishLocked("start", Json{{"from", from}, {"to", to}});
    return true;
  }
  void Publish(const char* event, const Json& data) {
    std::lock_guard<std::mutex> hold(mutex_);
    PublishLocked(event, data);
  }
  void End(const Json& scan) {
    std::lock_guard<std::mutex> hold(mutex_);
    // "done" is published and running_ cleared under one lock. A new stream therefore sees the
    // scan as running, with its events, or begins after "done".
    PublishLocked("done", scan);
    running_ = false;
  }
  // True when a scan was running and is asked to stop.
  bool RequestStop() {
    std::lock_guard<std::mutex> hold(mutex_);
    // With no scan running this leaves stop_ false, and Begin clears it as well, so a stop request
    // never carries over to a later scan.
    stop_ = running_;
    return running_;
  }
  bool StopRequested() {
    std::lock_guard<std::mutex> hold(mutex_);
    // Begin resets stop_ but not closing_, so a scan that begins after Close is told to stop at
    // its first progress report.
    return stop_ || closing_;
  }
  // Ends every stream and every scan: the server stops.
  void Close() {
    std::lock_guard<std::mutex> hold(mutex_);
    closing_ = true;
    changed_.notify_all();
  }
  // Where a new stream begins: at the start of the running scan, else with
  // the next event (a finished scan is not told again).
  uint64_t StreamStart() {
    std::lock_guard<std::mutex> hold(mutex_);
    return running_ ? scan_start_ : next_id_;
  }
  // The events from id on, waiting up to wait for one; id moves past them.
  std::vector<std::string> From(uint64_t& id, std::chrono::milliseconds wait, bool* closing) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The predicate is tested under the mutex before waiting, so an event published between two
    // calls is not missed. On a time-out next_id_ has not passed id, and the result is empty,
    // which the stream answers with a beat.
    changed_.wait_for(hold, wait, [&] { return closing_ || next_id_ > id; });
    *closing = closing_;
    std::vector<std::string> out;
    for (const auto& [event_id, text] : events_) {
      if (event_id >= id) out.push_back(text);
    }
    // Still under the lock that covered the copy, so no event can slip in between the events
    // returned and the new position.
    id = std::max(id, next_id_);
    return out;
  }

 private:
  // The caller must hold mutex_. The text is a complete server-sent event, closed by its blank
  // line; its id line is what a browser sends back as Last-Event-ID when it reconnects.
  void PublishLocked(const char* event, const Json& data) {
    const uint64_t id = next_id_++;
    events_.emplace_back(
        id, "id: " + std::to_string(id) + "\nevent: " + event + "\ndata: " + data.dump() + "\n\n");
    if (events_.size() > kScanEventsKept) events_.pop_front();
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::pair<uint64_t, std::string>> events_;
  uint64_t next_id_ = 1;
  uint64_t scan_start_ = 1;
  bool running_ = false;
  bool stop_ = false;
  bool closing_ = false;
};

// ---- Responses -------------------------------------------------------------------

void SendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& name,
               const std::string& message) {
  SendJson(res, status, Json{{"ok", false}, {"error", {{"name", name}, {"message", message}}}});
}

// The device address in a path: one device, never "any".
uint16_t PathAddress(const std::string& text) {
  // The limit lets 65535 through so that it gets the message below instead of a plain range error.
  // Both errors end as a 400 through the exception handler.
  const uint32_t address = ParseNumber(text, 0xFFFF, "the device address");
  if (address == ADDRESS_ANY) {
    throw UsageError("the device address is 0 to 65534: 65535 addresses any device");
  }
  return static_cast<uint16_t>(address);
}

// Browsers do not keep cookies apart by port, so the port is in the name; two servers on one host
// would otherwise overwrite each other's token.
std::string CookieName(int port) { return "tq37_token_" + std::to_string(port); }

// The token a request carries: a bearer header, or the page's cookie.
std::string GivenToken(const httplib::Request& req, int port) {
  const std::string authorization = req.get_header_value("Authorization");
  // A bearer header decides alone: when its token is wrong, the cookie is not tried.
  if (authorization.starts_with("Bearer ")) return authorization.substr(7);
  const std::string cookies = req.get_header_value("Cookie");
  const std::string wanted = CookieName(port) + "=";
  size_t start = 0;
  while (start < cookies.size()) {
    size_t end = cookies.find(';', start);
    if (end == std::string::npos) end = cookies.size();
    std::string cookie = cookies.substr(start, end - start);
    // Browsers separate cookies with "; ", so every piece after the first starts with a space.
    // From "a=1; tq37_token_8037=ab" the second piece matches once the space is gone, and "ab" is
    // returned.
    cookie.erase(0, cookie.find_first_not_of(' '));
    if (cookie.starts_with(wanted)) return cookie.substr(wanted.size());
    start = end + 1;
  }
  return "";
}

// The API's routes and the methods each takes, for 405 and its Allow header;
// "*" stands for one path segment.
struct RouteMethods {
  const char* pattern;
  const char* allow;
};
// Keep this in step with the routes in Install: a route missing here answers a wrong method with
// 404 instead of 405.
const RouteMethods kApiRoutes[] = {
    {"/api/line", "GET"},
    {"/api/devices", "GET"},
    {"/api/scan/events", "GET"},
    {"/api/scan/stop", "POST"},
    {"/api/devices/*", "GET, PUT"},
    {"/api/devices/*/records", "GET"},
    {"/api/devices/*/records.csv", "GET"},
    {"/api/devices/*/clear", "POST"},
    {"/api/trace", "GET"},
};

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

// The server, its line and its rules.
class Console {
 public:
  Console(const Listen& listen, Line& line) : listen_(listen), line_(line), token_(RandomHex(16)) {}

  const std::string& token() const { return token_; }
  // Call this before the server starts to listen: the Host check and the cookie name read the port
  // without a lock.
  void set_port(int port) { listen_.port = port; }
  ScanHub& hub() { return hub_; }

  void Install(httplib::Server& server) {
    // A worker is held for as long as its request lasts, which for an open event stream or a scan
    // can be long; hence a fixed pool with some to spare.
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    server.set_payload_max_length(kBodyLimit);
    server.set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self';"
         " connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'"},
    });
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      // Handled ends the request with the answer that Admit wrote, and no route sees it; Unhandled
      // lets routing go on.
      return Admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                             : httplib::Server::HandlerResponse::Handled;
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
          try {
            std::rethrow_exception(error);
          } catch (const BadRequest& e) {
            SendError(res, 400, "bad request", e.what());
          } catch (const UsageError& e) {
            SendError(res, 400, "bad request", e.what());
          } catch (const std::exception& e) {
            SendError(res, 500, "internal error", e.what());
          }
        });

    server.Get("/api/line", [this](const httplib::Request&, httplib::Response& res) {
      SendJson(res, 200,
               Json{{"port", line_.port()},
                    {"device", PortPath(static_cast<unsigned>(line_.port()))},
                    {"version", TQ37_VERSION}});
    });
    server.Get("/api/devices",
               [this](const httplib::Request& req, httplib::Response& res) { Scan(req, res); });
    server.Get("/api/scan/events",
               [this](const httplib::Request& req, httplib::Response& res) { Stream(req, res); });
    server.Post("/api/scan/stop", [this](const httplib::Request&, httplib::Response& res) {
      SendJson(res, 200, Json{{"stopping", hub_.RequestStop()}});
    });
    server.Get(R"(/api/devices/([^/]+))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 const Json show = ShowDevice(line_, PathAddress(req.matches[1]));
                 // 502 says that the server worked but the device or its line did not; the body
                 // still carries the details.
                 SendJson(res, show["ok"].get<bool>() ? 200 : 502, show);
               });
    server.Put(R"(/api/devices/([^/]+))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 // The address and the whole body are parsed before ApplyChanges runs, so an error
                 // thrown by either leaves the line untouched. The answer is 200 whatever became
                 // of the changes; the client has to read the body.
                 const uint16_t address = PathAddress(req.matches[1]);
                 const Changes changes = ParseChanges(req.body);
                 SendJson(res, 200, ApplyChanges(line_, address, changes));
               });
    server.Get(R"(/api/devices/([^/]+)/records)",
               [this](const httplib::Request& req, httplib::Response& res) {
                 const Json records = ReadRecords(line_, PathAddress(req.matches[1]));
                 SendJson(res, records["ok"].get<bool>() ? 200 : 502, records);
               });
    server.Get(R"(/api/devices/([^/]+)/records\.csv)", [this](const httplib::Request& req,
                                                              httplib::Response& res) {
      const uint16_t address = PathAddress(req.matches[1]);
      const Json records = ReadRecords(line_, address);
      // The records are read in full before any CSV is prepared, so a failed read is answered as
      // JSON with 502 and not as a partial table.
      if (!records["ok"].get<bool>()) return SendJson(res, 502, records);
      res.set_header("Content-Disposition",
                     "attachment; filename=\"device-" + std::to_string(address) + "-records.csv\"");
      // The same digest that the clear route takes, so a client that saved the CSV can have
      // exactly those records cleared.
      res.set_header("X-Records-Digest", records["digest"].get<std::string>());
      res.set_content(RecordsCsv(records), "text/csv; charset=utf-8");
    });
    server.Post(R"(/api/devices/([^/]+)/clear)",
                [this](const httplib::Request& req, httplib::Response& res) { Clear(req, res); });
    server.Get("/api/trace", [this](const httplib::Request& req, httplib::Response& res) {
      const uint64_t after = req.has_param("after")
                                 ? ParseNumber(req.get_param_value("after"), 0xFFFFFFFF, "after")
                                 : 0;
      SendJson(res, 200, Json{{"entries", line_.Trace(after)}});
    });

    // Whatever else under /api: 405 with the methods a known route takes, or 404.
    auto other = [](const httplib::Request& req, httplib::Response& res) {
      for (const RouteMethods& route : kApiRoutes) {
        if (PathMatches(route.pattern, req.path)) {
          res.set_header("Allow", route.allow);
          return SendError(res, 405, "method not allowed",
                           req.method + " is not taken here: " + route.allow);
        }
      }
      SendError(res, 404, "not found", "no such route: " + req.path);
    };
    // These patterns must stay after the routes above: the library takes the first match in order
    // of registration, and an earlier catch-all would hide them.
    server.Get("/api/.*", other);
    server.Post("/api/.*", other);
    server.Put("/api/.*", other);
    server.Delete("/api/.*", other);
    server.Patch("/api/.*", other);
    server.Options("/api/.*", other);

    server.Get("/[^/]*",
               [this](const httplib::Request& req, httplib::Response& res) { Page(req, res); });
  }

 private:
  // Host and Origin for every request, the token for the API.
  bool Admit(const httplib::Request& req, httplib::Response& res) {
    const std::string host = req.get_header_value("Host");
    if (!listen_.Names(host)) {
      SendError(res, 403, "forbidden",
                "the Host header '" + host +
                    "' does not name this server: open the address"
                    " that tq37 serve printed");
      return false;
    }
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
      SendError(res, 403, "forbidden", "a request from another origin is refused");
      return false;
    }
    // Only API paths need the token. The page must load without the cookie, because opening it
    // with the token in the address is what sets the cookie.
    if (req.path.starts_with("/api/") && !SameSecret(GivenToken(req, listen_.port), token_)) {
      res.set_header("WWW-Authenticate", "Bearer");
      SendError(res, 401, "unauthorized",
                "give the token that tq37 serve printed: open its address, or send"
                " Authorization: Bearer TOKEN");
      return false;
    }
    return true;
  }

  void Page(const httplib::Request& req, httplib::Response& res) {
    for (unsigned i = 0; i < kWebAssetCount; ++i) {
      const WebAsset& asset = kWebAssets[i];
      // The path is only compared with the built-in table and never used as a file name.
      if (req.path != asset.path) continue;
      // A wrong or absent token still gets the page, but no cookie, so its API calls need the
      // token some other way. HttpOnly keeps the cookie from scripts, and SameSite=Strict keeps
      // browsers from sending it with requests that other sites start.
      if (req.path == "/" && req.has_param("token") &&
          SameSecret(req.get_param_value("token"), token_)) {
        res.set_header("Set-Cookie", CookieName(listen_.port) + "=" + token_ +
                                         "; Path=/; HttpOnly; SameSite=Strict");
      }
      res.set_content(reinterpret_cast<const char*>(asset.bytes), asset.size, asset.type);
      return;
    }
    res.status = 404;
    res.set_content("not found\n", "text/plain");
  }

  void Scan(const httplib::Request& req, httplib::Response& res) {
    // The limit 0xFFFE leaves out 65535, the address for any device. Without parameters the scan
    // covers 1 to 32.
    const uint32_t from =
        req.has_param("from") ? ParseNumber(req.get_param_value("from"), 0xFFFE, "from") : 1;
    const uint32_t to =
        req.has_param("to") ? ParseNumber(req.get_param_value("to"), 0xFFFE, "to") : 32;
    if (from > to) throw BadRequest("from must not be above to");
    // From a successful Begin on, End has to be reached on every path; otherwise running_ stays
    // true and each later scan is answered 409. Input is therefore checked before it, and the
    // catch below ends the scan before rethrowing.
    if (!hub_.Begin(from, to)) {
      return SendError(res, 409, "scan running",
                       "a scan runs already: wait for it or stop it (POST /api/scan/stop)");
    }
    Json scan;
    try {
      // The callback runs in this request's thread. Returning false is how a stop request, or the
      // server's shutdown, reaches ScanLine.
      scan = ScanLine(line_, from, to, [&](uint32_t address, const Json& found) {
        if (hub_.StopRequested()) return false;
        hub_.Publish("progress",
                     Json{{"address", address}, {"from", from}, {"to", to}, {"found", found}});
        return true;
      });
    } catch (...) {
      hub_.End(Json{{"ok", false}});
      throw;
    }
    hub_.End(scan);
    SendJson(res, scan["result"] == RC_PORT ? 502 : 200, scan);
  }

  void Stream(const httplib::Request& req, httplib::Response& res) {
    uint64_t next = hub_.StreamStart();
    if (req.has_header("Last-Event-ID")) {
      // The header names the last event that the client has seen, so 41 resumes at 42 and replays
      // what is still held.
      next = ParseNumber(req.get_header_value("Last-Event-ID"), 0xFFFFFFFF, "Last-Event-ID") + 1;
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
            // A line that starts with a colon is a comment to an event-stream reader. Writing it
            // on a quiet stream shows whether the client is still there; the size leaves out the
            // terminating zero.
            static constexpr char kBeat[] = ": beat\n\n";
            return sink.write(kBeat, sizeof kBeat - 1);
          }
          for (const std::string& event : events) {
            if (!sink.write(event.data(), event.size())) return false;
          }
          return true;
        });
  }

  // Clears a device's records, on condition when the body gives a digest: the records are then
  // read again and cleared only if their digest is the same. Without a digest they are cleared
  // with no such check. The body is checked before anything goes to the line.
  void Clear(const httplib::Request& req, httplib::Response& res) {
    const uint16_t address = PathAddress(req.matches[1]);
    std::string digest;
    if (!req.body.empty()) {
      // With exceptions turned off, malformed text gives a discarded value, which is answered with
      // the same 400 as a body that is no object.
      const Json body = Json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        throw BadRequest("the body is empty, or an object like {\"digest\": \"...\"}");
      }
      for (auto& [key, value] : body.items()) {
        if (key != "digest" || !value.is_string()) {
          throw BadRequest("the body's one field is \"digest\", the text that the records gave");
        }
        digest = value.get<std::string>();
      }
    }
    if (!digest.empty()) {
      // Clear only the records that were delivered: read them again first.
      const Json records = ReadRecords(line_, address);
      if (!records["ok"].get<bool>()) return SendJson(res, 502, records);
      if (records["digest"] != digest) {
        // The current records go along with the 409, so the client can save them and try again
        // with their digest.
        return SendJson(res, 409,
                        Json{{"ok", false},
                             {"error",
                              {{"name", "records changed"},
                               {"message",
                                "the device holds other records than those delivered; nothing"
                                " was cleared"}}},
                             {"records", records}});
      }
    }
    const Json clear = ClearRecords(line_, address);
    SendJson(res, clear["ok"].get<bool>() ? 200 : 502, clear);
  }

  Listen listen_;
  Line& line_;
  const std::string token_;
  ScanHub hub_;
};

// What --listen and --open said.
struct ServeOptions {
  std::string listen = "127.0.0.1:8037";  // HOST:PORT; port 0 picks a free one
  bool open = false;                      // start the desktop's browser on the page
};
// The option parser keeps references to these fields and fills them while parsing, so they must
// live beyond AddServeOptions; RunServe reads them afterwards.
ServeOptions serve_options;

// A folder of this process only, for the library's trace file.
std::filesystem::path PrivateFolder() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path folder = base / ("tq37-serve-" + RandomHex(8));
    // False means that the name exists already. Such a folder is not taken over; another random
    // name is tried, up to 16 times.
    if (std::filesystem::create_directory(folder)) {
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
      return folder;
    }
  }
  throw std::runtime_error("cannot make a folder in " + base.string());
}

// Starts the desktop's browser on url, where there is one.
void OpenBrowser(const std::string& url) {
#ifdef _WIN32
  const auto code = reinterpret_cast<intptr_t>(
      ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecute reports success with a value above 32.
  if (code <= 32) std::cerr << "tq37 serve: no browser could be started; open the address\n";
#else
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::cerr << "tq37 serve: no desktop here (DISPLAY is not set); open the address yourself\n";
    return;
  }
  // The address goes as one argument, never through a shell.
  char program[] = "xdg-open";
  // A copy, because argv needs writable characters and url is const.
  std::string argument = url;
  char* argv[] = {program, argument.data(), nullptr};
  pid_t child = 0;
  if (posix_spawnp(&child, program, nullptr, nullptr, argv, environ) != 0) {
    std::cerr << "tq37 serve: xdg-open could not be started; open the address yourself\n";
    return;
  }
  // Waiting for the child keeps it from staying as a zombie; the detached thread does so without
  // delaying the server.
  std::thread([child] { waitpid(child, nullptr, 0); }).detach();
#endif
}

#ifdef _WIN32
httplib::Server* stopping_server = nullptr;
ScanHub* stopping_hub = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD) {
  // The hub closes first, so that open streams and a running scan end; the server waits for its
  // workers before it returns. TRUE tells Windows that the event is handled, so the process is not
  // ended at once.
  if (stopping_hub != nullptr) stopping_hub->Close();
  if (stopping_server != nullptr) stopping_server->stop();
  return TRUE;
}
#endif

}  // namespace

const char* const kServeDetails =
    "Serves one page and a JSON API for the devices of the line: the scan, every setting of one"
    " device, its records as a table or CSV, the clear, and the trace of the last calls. It prints"
    " the address to open, with a token that every API call needs. It listens on the loopback"
    " address only, unless --listen names another (a warning says so: plain HTTP carries the"
    " page and its token unencrypted). Ctrl-C stops it (exit status 0).";

void AddServeOptions(CLI::App& serve) {
  serve
      .add_option("--listen", serve_options.listen,
                  "HOST:PORT to listen on (default 127.0.0.1:8037; port 0 picks a free one)")
      ->type_name("HOST:PORT");
  serve.add_flag("--open", serve_options.open, "start the desktop's browser on the page");
}

std::optional<Failure> RunServe(int32_t port) {
  const ServeOptions& options = serve_options;
  Listen listen = ParseListen(options.listen);
  if (!listen.Loopback()) {
    std::cerr << "tq37 serve: warning: listening on " << listen.HostName() << ":" << listen.port
              << ", not on the loopback address: anyone who reaches this machine and learns the"
                 " token can change and clear devices, and plain HTTP carries the token"
                 " unencrypted\n";
  }
  const std::filesystem::path folder = PrivateFolder();
  // The block below ends the server, the console and the line, in that order, before the folder
  // with the trace file is removed.
  std::optional<Failure> failure;
  {
    Line line(port, (folder / "trace.txt").string());
    Console console(listen, line);
    httplib::Server server;
    console.Install(server);

#ifndef _WIN32
    // The signals wait for a thread of their own; the server's threads,
    // started later, inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigset_t previous;
    // The earlier mask is kept so that the caller gets it back after the server has ended.
    pthread_sigmask(SIG_BLOCK, &signals, &previous);
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      int signal_number = 0;
      sigwait(&signals, &signal_number);
      if (done) return;
      console.hub().Close();
      server.stop();
    });
#else
    stopping_server = &server;
    stopping_hub = &console.hub();
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#endif

    int bound = -1;
    if (listen.port == 0) {
      bound = server.bind_to_any_port(listen.host);
    } else if (server.bind_to_port(listen.host, listen.port)) {
      bound = listen.port;
    }
    // Covers both ways of binding: bind_to_any_port returns a negative number on failure, and a
    // failed bind_to_port leaves bound at -1.
    if (bound <= 0) {
      failure =
          Failure{"listen",
                  "cannot listen on " + listen.HostName() + ":" + std::to_string(listen.port) +
                      ": is the address this machine's, the port free?",
                  exit_status::kPort};
    } else {
      listen.port = bound;
      // The console has its own copy of the listen address. With port 0, its Host check would
      // refuse every request unless it learned the real port here.
      console.set_port(bound);
      const std::string url =
          "http://" + listen.UrlHost() + ":" + std::to_string(bound) + "/?token=" + console.token();
      const std::string device = PortPath(static_cast<unsigned>(port));
      std::cout << "tq37 serve: COM" << (port & 0xFF);
      if (!device.empty()) std::cout << " (" << device << ")";
      // endl flushes, so the address is out before the call below blocks, even when the output
      // goes to a pipe.
      std::cout << "; open this address in a browser (Ctrl-C stops):\n" << url << std::endl;
      if (options.open) OpenBrowser(url);
      if (!server.listen_after_bind()) {
        failure = Failure{"listen", "the server stopped on an error", exit_status::kPort};
      }
    }

#ifndef _WIN32
    // The watcher may still be in sigwait, as after a failed bind, so a signal wakes it. done must
    // be true first, or it would take this for a user's stop. The join comes before the objects it
    // refers to are destroyed.
    done = true;
    pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#else
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    stopping_server = nullptr;
    stopping_hub = nullptr;
#endif
  }
  // A folder that cannot be removed changes neither the result nor the exit status.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return failure;
}

}  // namespace tq37cli
