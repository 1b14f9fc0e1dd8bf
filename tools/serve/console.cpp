#include "console.h"

#include <tq37.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <string_view>

#include "web_assets.h"

namespace tq37serve {
namespace {

constexpr auto kStreamBeat = std::chrono::seconds(1);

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
    {"POST", "/api/session", &Console::Session},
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

Console::Console(const Listen& listen, ServeLine& line, std::string device)
    : listen_(listen), line_(line), device_(std::move(device)), token_(RandomHex(16)) {}

std::string Console::PageUrl(const std::string& code) const {
  return "http://" + listen_.UrlHost() + ":" + std::to_string(listen_.port) + "/#code=" + code;
}

void Console::Stop() {
  hub_.Close();
  line_.Stop();
}

void Console::Install(GuardedServer& server) {
  InstallRules(server);
  InstallRoutes(server);
}

void Console::InstallRules(GuardedServer& server) {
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
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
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
}

void Console::InstallRoutes(GuardedServer& server) {
  for (const ApiRoute& route : kApiRoutes) {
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

// ---- The rules ------------------------------------------------------------------

bool Console::Admit(const httplib::Request& req, httplib::Response& res) {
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
  SendJson(res, 200, Json{{"port", line_.port()}, {"device", device_}, {"version", TQ37_VERSION}});
}

void Console::Session(const httplib::Request& req, httplib::Response& res) {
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

void Console::StopScan(const httplib::Request& req, httplib::Response& res) {
  NoParameters(req);
  SendJson(res, 200, Json{{"stopping", hub_.RequestStop()}});
}

void Console::Show(const httplib::Request& req, httplib::Response& res) {
  const uint16_t address = PathAddress(req.matches[1]);
  NoParameters(req);
  Send(res, ShowAnswer(line_, address));
}

void Console::Change(const httplib::Request& req, httplib::Response& res) {
  const uint16_t address = PathAddress(req.matches[1]);
  const Changes changes = ParseChanges(req.body);
  Send(res, ApplyChanges(line_, address, changes));
}

void Console::Records(const httplib::Request& req, httplib::Response& res) {
  const uint16_t address = PathAddress(req.matches[1]);
  NoParameters(req);
  Send(res, RecordsAnswer(line_, address));
}

void Console::CsvRecords(const httplib::Request& req, httplib::Response& res) {
  const uint16_t address = PathAddress(req.matches[1]);
  NoParameters(req);
  RecordsReading reading;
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
  Send(res, ClearAnswer(line_, address, clear));
}

void Console::Trace(const httplib::Request& req, httplib::Response& res) {
  const uint64_t after =
      req.has_param("after") ? ParseNumber(req.get_param_value("after"), 0xFFFFFFFF, "after") : 0;
  SendJson(res, 200, Json{{"entries", line_.Trace(after)}});
}

}  // namespace tq37serve
