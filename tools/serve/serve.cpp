// tq37 serve: the page and the JSON API over cpp-httplib.
//
// Safe by default: it listens on the loopback address unless --listen names
// another; every API call needs the token, sent as a bearer header (no
// cookie: a browser sends cookies to every port of a host, so a cookie would
// reach any other local server); the page gets the token for its tab by
// exchanging a one-time code, so an address in the browser's history is
// worthless once used. A Host header that is not this server's refuses the
// request, so that a page elsewhere cannot reach it through DNS rebinding; so
// does an Origin of another site, or a Sec-Fetch-Site that is not this page's
// own; no CORS headers are ever sent; everything that sends to the line is a
// POST or a PUT, and a request that is malformed or out of range is answered
// 400 before anything goes to the line.
#ifdef _WIN32
#include "guarded_server.h"  // before <windows.h>: it brings in winsock2.h
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "guarded_server.h"
#endif

#include <tq37.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "answers.h"
#include "ports.h"
#include "serve.h"
#include "values.h"
#include "web_assets.h"

#ifndef _WIN32
extern char** environ;
#endif

namespace tq37serve {
namespace {

constexpr size_t kScanEventsKept = 2000;
constexpr auto kStreamBeat = std::chrono::seconds(1);
// After Ctrl-C, how long the answers in progress may take to end: each ends
// after its current device call.
constexpr auto kStopWait = std::chrono::seconds(10);

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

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

// Compares without stopping at the first difference. An empty secret (a
// code that was used) matches nothing.
bool SameSecret(const std::string& given, const std::string& secret) {
  if (secret.empty() || given.size() != secret.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < secret.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
  }
  return difference == 0;
}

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

// JSON as it goes out: a text that is not UTF-8 (a byte from a request, a
// device path) is written with U+FFFD in its place, never an exception.
std::string JsonText(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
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
    PublishLocked("done", scan);
    running_ = false;
  }
  // True when a scan was running and is asked to stop.
  bool RequestStop() {
    std::lock_guard<std::mutex> hold(mutex_);
    stop_ = running_;
    return running_;
  }
  bool StopRequested() {
    std::lock_guard<std::mutex> hold(mutex_);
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
    changed_.wait_for(hold, wait, [&] { return closing_ || next_id_ > id; });
    *closing = closing_;
    std::vector<std::string> out;
    for (const auto& [event_id, text] : events_) {
      if (event_id >= id) out.push_back(text);
    }
    id = std::max(id, next_id_);
    return out;
  }

 private:
  void PublishLocked(const char* event, const Json& data) {
    const uint64_t id = next_id_++;
    events_.emplace_back(id, "id: " + std::to_string(id) + "\nevent: " + event +
                                 "\ndata: " + JsonText(data) + "\n\n");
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
  res.set_content(JsonText(body), "application/json");
}

void SendError(httplib::Response& res, int status, const std::string& name,
               const std::string& message) {
  SendJson(res, status, Json{{"ok", false}, {"error", {{"name", name}, {"message", message}}}});
}

void Send(httplib::Response& res, const Answer& answer) {
  SendJson(res, answer.status, answer.body);
}

// The device address in a path: one device, never "any".
uint16_t PathAddress(const std::string& text) {
  const uint32_t address = ParseNumber(text, 0xFFFF, "the device address");
  if (address == ADDRESS_ANY) {
    throw UsageError("the device address is 0 to 65534: 65535 addresses any device");
  }
  return static_cast<uint16_t>(address);
}

// A request that takes no parameters: no body, or an empty object.
void NoParameters(const httplib::Request& req) {
  if (!req.body.empty() && !ParseObject(req.body, "{}").empty()) {
    throw BadRequest(req.path + " takes no parameters: send no body, or {}");
  }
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

// The API's routes and the methods each takes, for 405 and its Allow header;
// "*" stands for one path segment.
struct RouteMethods {
  const char* pattern;
  const char* allow;
};
const RouteMethods kApiRoutes[] = {
    {"/api/line", "GET"},
    {"/api/session", "POST"},
    {"/api/scan", "POST"},
    {"/api/scan/events", "GET"},
    {"/api/scan/stop", "POST"},
    {"/api/devices/*", "PUT"},
    {"/api/devices/*/show", "POST"},
    {"/api/devices/*/records", "POST"},
    {"/api/devices/*/records.csv", "POST"},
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

// What the console prints, one line at a time from any thread.
void Say(std::ostream& out, const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> hold(mutex);
  out << line << std::endl;
}

// The one-time codes that open the page: one in the printed address, one in
// the file that --open gives the browser. A tab exchanges a code for the
// token, which it keeps in memory; a used code opens nothing.
class Codes {
 public:
  enum Kind { kNone, kPrinted, kOpened };
  std::string NewPrinted() {
    std::lock_guard<std::mutex> hold(mutex_);
    return printed_ = RandomHex(16);
  }
  std::string NewOpened() {
    std::lock_guard<std::mutex> hold(mutex_);
    return opened_ = RandomHex(16);
  }
  Kind Take(const std::string& code) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (SameSecret(code, printed_)) {
      printed_.clear();
      return kPrinted;
    }
    if (SameSecret(code, opened_)) {
      opened_.clear();
      return kOpened;
    }
    return kNone;
  }

 private:
  std::mutex mutex_;
  std::string printed_, opened_;
};

// The server, its line and its rules.
class Console {
 public:
  Console(const Listen& listen, ServeLine& line, std::string device)
      : listen_(listen), line_(line), device_(std::move(device)), token_(RandomHex(16)) {}

  const std::string& token() const { return token_; }
  Codes& codes() { return codes_; }
  ScanHub& hub() { return hub_; }
  void set_port(int port) { listen_.port = port; }
  std::string PageUrl(const std::string& code) const {
    return "http://" + listen_.UrlHost() + ":" + std::to_string(listen_.port) + "/#code=" + code;
  }
  // Called once the --open file's code was used.
  void OnOpened(std::function<void()> opened) { on_opened_ = std::move(opened); }

  // Ends the streams and the scan, and sends nothing more to the line.
  void Stop() {
    hub_.Close();
    line_.Stop();
  }

  void Install(GuardedServer& server) {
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
      return Admit(req, res) ? httplib::Server::HandlerResponse::Unhandled
                             : httplib::Server::HandlerResponse::Handled;
    });
    // An exception becomes a JSON error; nothing here throws again.
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                    std::exception_ptr error) {
      try {
        try {
          std::rethrow_exception(error);
        } catch (const BadRequest& e) {
          SendError(res, 400, "bad request", e.what());
        } catch (const UsageError& e) {
          SendError(res, 400, "bad request", e.what());
        } catch (const LineStopped& e) {
          SendError(res, 503, "stopping", e.what());
        } catch (const std::exception& e) {
          SendError(res, 500, "internal error", e.what());
        }
      } catch (...) {
        res.status = 500;
        res.set_content("{\"ok\":false,\"error\":{\"name\":\"internal error\",\"message\":\"\"}}",
                        "application/json");
      }
    });
    // cpp-httplib's own refusals (a request line it cannot read, a body too
    // large) get a JSON body too.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
          if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
          SendError(res, res.status, "bad request", httplib::detail::status_message(res.status));
          return httplib::Server::HandlerResponse::Handled;
        }));

    server.Get("/api/line", [this](const httplib::Request&, httplib::Response& res) {
      SendJson(res, 200,
               Json{{"port", line_.port()}, {"device", device_}, {"version", TQ37_VERSION}});
    });
    server.Post("/api/session",
                [this](const httplib::Request& req, httplib::Response& res) { Session(req, res); });
    server.Post("/api/scan",
                [this](const httplib::Request& req, httplib::Response& res) { Scan(req, res); });
    server.Get("/api/scan/events",
               [this](const httplib::Request& req, httplib::Response& res) { Stream(req, res); });
    server.Post("/api/scan/stop", [this](const httplib::Request& req, httplib::Response& res) {
      NoParameters(req);
      SendJson(res, 200, Json{{"stopping", hub_.RequestStop()}});
    });
    server.Post(R"(/api/devices/([^/]+)/show)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  const uint16_t address = PathAddress(req.matches[1]);
                  NoParameters(req);
                  Send(res, ShowAnswer(line_, address));
                });
    server.Put(R"(/api/devices/([^/]+))",
               [this](const httplib::Request& req, httplib::Response& res) {
                 const uint16_t address = PathAddress(req.matches[1]);
                 const Changes changes = ParseChanges(req.body);
                 Send(res, ApplyChanges(line_, address, changes));
               });
    server.Post(R"(/api/devices/([^/]+)/records)",
                [this](const httplib::Request& req, httplib::Response& res) {
                  const uint16_t address = PathAddress(req.matches[1]);
                  NoParameters(req);
                  Send(res, RecordsAnswer(line_, address));
                });
    server.Post(R"(/api/devices/([^/]+)/records\.csv)", [this](const httplib::Request& req,
                                                               httplib::Response& res) {
      const uint16_t address = PathAddress(req.matches[1]);
      NoParameters(req);
      RecordsReading reading;
      const Answer records = RecordsAnswer(line_, address, &reading);
      if (records.status != 200) return Send(res, records);
      res.set_header("Content-Disposition",
                     "attachment; filename=\"device-" + std::to_string(address) + "-records.csv\"");
      res.set_header("X-Records-Digest", reading.Digest());
      res.set_content(RecordsCsv(reading, address, true, "\r\n"), "text/csv; charset=utf-8");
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
  // Host, Origin and Sec-Fetch-Site for every request, the token for the API.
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
    if (!req.path.starts_with("/api/")) return true;
    // A browser says where a request comes from: only this page's own
    // requests (and one typed by the user) reach the API. A page on another
    // port of this host is "same-site".
    if (req.has_header("Sec-Fetch-Site")) {
      const std::string site = req.get_header_value("Sec-Fetch-Site");
      if (site != "same-origin" && site != "none") {
        SendError(res, 403, "forbidden", "a request from another page (" + site + ") is refused");
        return false;
      }
    }
    if (req.path == "/api/session") return true;  // the code is its credential
    const std::string authorization = req.get_header_value("Authorization");
    if (!authorization.starts_with("Bearer ") || !SameSecret(authorization.substr(7), token_)) {
      res.set_header("WWW-Authenticate", "Bearer");
      SendError(res, 401, "unauthorized",
                "give the token that tq37 serve printed: Authorization: Bearer TOKEN, or open"
                " the address it printed");
      return false;
    }
    return true;
  }

  void Page(const httplib::Request& req, httplib::Response& res) {
    for (unsigned i = 0; i < kWebAssetCount; ++i) {
      const WebAsset& asset = kWebAssets[i];
      if (req.path != asset.path) continue;
      res.set_content(reinterpret_cast<const char*>(asset.bytes), asset.size, asset.type);
      return;
    }
    res.status = 404;
    res.set_content("not found\n", "text/plain");
  }

  void Session(const httplib::Request& req, httplib::Response& res) {
    const Json body = ParseObject(req.body, "{\"code\": \"...\"}");
    if (body.size() != 1 || !body.contains("code") || !body["code"].is_string()) {
      throw BadRequest("the body is {\"code\": \"...\"}, the code of the printed address");
    }
    const Codes::Kind kind = codes_.Take(body["code"].get<std::string>());
    if (kind == Codes::kNone) {
      return SendError(res, 401, "unauthorized",
                       "this address was used already, or is not this server's: open the newest"
                       " address that tq37 serve printed");
    }
    SendJson(res, 200, Json{{"token", token_}});
    if (kind == Codes::kPrinted) {
      Say(std::cout, "tq37 serve: a browser opened the page; another tab or browser opens:\n" +
                         PageUrl(codes_.NewPrinted()));
    } else if (on_opened_) {
      on_opened_();
    }
  }

  void Scan(const httplib::Request& req, httplib::Response& res) {
    const Json body = ParseObject(req.body, "{\"from\": 1, \"to\": 32, \"timeout_ms\": 200}");
    for (const auto& [key, value] : body.items()) {
      if (key != "from" && key != "to" && key != "timeout_ms") {
        throw BadRequest("\"" + key + "\" is not a scan parameter: from, to, timeout_ms");
      }
    }
    ScanRequest request;
    request.from = Field(body, "from", 0, 0xFFFE, request.from);
    request.to = Field(body, "to", 0, 0xFFFE, request.to);
    request.timeout_ms =
        Field(body, "timeout_ms", kMinimumProbeTimeoutMs, 60000, request.timeout_ms);
    if (const auto why = ScanRequestError(request, "\"from\"", "\"to\"", "\"timeout_ms\"")) {
      throw BadRequest(*why);
    }
    const uint32_t from = request.from, to = request.to;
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

  void Stream(const httplib::Request& req, httplib::Response& res) {
    uint64_t next = hub_.StreamStart();
    if (req.has_header("Last-Event-ID")) {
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
            static constexpr char kBeat[] = ": beat\n\n";
            return sink.write(kBeat, sizeof kBeat - 1);
          }
          for (const std::string& event : events) {
            if (!sink.write(event.data(), event.size())) return false;
          }
          return true;
        });
  }

  void Clear(const httplib::Request& req, httplib::Response& res) {
    const uint16_t address = PathAddress(req.matches[1]);
    const ClearRequest clear = ParseClear(req.body);
    Send(res, ClearAnswer(line_, address, clear));
  }

  Listen listen_;
  ServeLine& line_;
  const std::string device_;
  const std::string token_;
  Codes codes_;
  ScanHub hub_;
  std::function<void()> on_opened_;
};

// A new folder that only this user can enter, for the file that --open hands
// the browser.
std::filesystem::path PrivateFolder() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
#ifdef _WIN32
  // The user's own temporary folder, which other users cannot read.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::filesystem::path folder = base / ("tq37-serve-" + RandomHex(8));
    if (std::filesystem::create_directory(folder)) return folder;
  }
  throw std::runtime_error("cannot make a folder in " + base.string());
#else
  std::string pattern = (base / "tq37-serve-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a folder in " + base.string() + ": " +
                             std::strerror(errno));
  }
  return pattern;
#endif
}

// A page that sends the browser on to url: the browser is started on this
// file, so the code in url appears on no command line. Only this user can
// read it.
bool WriteOpenFile(const std::filesystem::path& path, const std::string& url) {
  const std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      url +
      "\">\n"
      "<title>tq37 console</title></head>\n<body><p><a href=\"" +
      url + "\">Open the tq37 console</a></p></body></html>\n";
#ifdef _WIN32
  std::ofstream out(path, std::ios::binary);
  out << page;
  return static_cast<bool>(out.flush());
#else
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  return close(fd) == 0 && written;
#endif
}

// Starts the desktop's browser on the file, where there is one.
void OpenBrowser(const std::filesystem::path& file) {
#ifdef _WIN32
  const auto code = reinterpret_cast<intptr_t>(
      ShellExecuteA(nullptr, "open", file.string().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (code <= 32) Say(std::cerr, "tq37 serve: no browser could be started; open the address");
#else
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    Say(std::cerr, "tq37 serve: no desktop here (DISPLAY is not set); open the address yourself");
    return;
  }
  // The file's path goes as one argument, never through a shell.
  char program[] = "xdg-open";
  std::string argument = file.string();
  char* argv[] = {program, argument.data(), nullptr};
  // The launcher gets standard input, output and error, and no other file
  // of this process.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, program, &files, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) {
    Say(std::cerr, "tq37 serve: xdg-open could not be started; open the address yourself");
    return;
  }
  std::thread([child] { waitpid(child, nullptr, 0); }).detach();
#endif
}

void RemoveFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

#ifdef _WIN32
std::atomic<int> console_events{0};
std::function<void()> on_console_event;

BOOL WINAPI OnConsoleEvent(DWORD) {
  // The first Ctrl-C stops the server; a second one ends tq37 at once.
  if (console_events++ == 0) {
    if (on_console_event) on_console_event();
  } else {
    ExitProcess(exit_status::kSignal + SIGINT);
  }
  return TRUE;
}
#endif

}  // namespace

const char* const kServeDetails =
    "Serves one page and a JSON API for the devices of the line: the scan, every setting of one"
    " device, its records as a table or CSV, the clear, and the trace of the last calls. It prints"
    " the address to open, with a one-time code, and the token that every API call needs. It"
    " listens on the loopback address only, unless --listen names another (a warning says so:"
    " plain HTTP carries the page and its token unencrypted). Ctrl-C stops it once the device call"
    " in progress ended, a second Ctrl-C at once (exit status 130).";

std::optional<Failure> RunServe(int32_t port, const std::string& device,
                                const ServeOptions& options) {
  Listen listen = ParseListen(options.listen);
  // Only for --open's file: what a call came to is the library's record of
  // it, so tq37 serve keeps no file of its own.
  const std::filesystem::path folder = options.open ? PrivateFolder() : std::filesystem::path();
  std::optional<Failure> failure;
  int stop_signal = 0;
  {
    ServeLine line(port);
    Console console(listen, line, device);
    GuardedServer server;
    console.Install(server);
    auto stop = [&] {
      console.Stop();
      server.Stop();
    };
    std::atomic<int> first_signal{0};

#ifndef _WIN32
    // The signals wait for a thread of their own; the server's threads,
    // started later, inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &signals, &previous);
    std::atomic<bool> done{false};
    std::thread watcher([&] {
      int signal_number = 0;
      sigwait(&signals, &signal_number);
      if (done) return;
      first_signal = signal_number;
      stop();
      // A second signal ends tq37 at once, whatever is in progress.
      sigwait(&signals, &signal_number);
      if (done) return;
      Say(std::cerr, "tq37 serve: stopped at once");
      RemoveFolder(folder);
      std::_Exit(exit_status::kSignal + first_signal);
    });
#else
    on_console_event = [&] {
      first_signal = SIGINT;
      stop();
    };
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#endif

    if (auto why = server.Listen(listen.host, listen.port)) {
      failure = Failure{"listen", *why, exit_status::kPort};
    } else {
      listen.port = server.port();
      console.set_port(listen.port);
      if (!listen.Loopback()) {
        Say(std::cerr, "tq37 serve: warning: listening on " + listen.HostName() + ":" +
                           std::to_string(listen.port) +
                           ", not on the loopback address: anyone who reaches this machine and"
                           " learns the token can change and clear devices, and plain HTTP carries"
                           " the token unencrypted");
      }
      Say(std::cout, "tq37 serve: COM" + std::to_string(port & 0xFF) +
                         (device.empty() ? "" : " (" + device + ")") +
                         "; open this address in a browser (Ctrl-C stops):\n" +
                         console.PageUrl(console.codes().NewPrinted()) +
                         "\ntq37 serve: scripts send Authorization: Bearer " + console.token());
      if (options.open) {
        const std::filesystem::path file = folder / "open.html";
        if (WriteOpenFile(file, console.PageUrl(console.codes().NewOpened()))) {
#ifndef _WIN32
          // Once the browser has come, the file has done its work.
          console.OnOpened([folder] { RemoveFolder(folder); });
#endif
          OpenBrowser(file);
        } else {
          Say(std::cerr, "tq37 serve: cannot write " + file.string() + "; open the address");
        }
      }
      server.Run();
      if (server.busy_workers() > 0) {
        Say(std::cerr,
            "tq37 serve: stopping after the device call in progress (Ctrl-C again stops at once)");
      }
      if (!server.WaitForWorkers(kStopWait)) {
        Say(std::cerr, "tq37 serve: a request did not end in time; stopped at once");
        RemoveFolder(folder);
        std::_Exit(exit_status::kSignal + first_signal);
      }
    }

#ifndef _WIN32
    done = true;
    pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    stop_signal = first_signal;
#else
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
    on_console_event = nullptr;
    stop_signal = first_signal;
#endif
  }
  RemoveFolder(folder);
  // Stopped by a signal: tq37 exits as it does for every subcommand (128 +
  // the signal), through the handler the program set for it.
  if (stop_signal != 0) std::raise(stop_signal);
  return failure;
}

}  // namespace tq37serve
