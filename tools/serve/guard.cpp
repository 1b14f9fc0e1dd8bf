/*
 * Decides which requests reach the routes of a served page and gives their errors one JSON form.
 * Install hooks Admit in ahead of routing, so a refused request has its answer before a handler
 * could run, and turns exceptions and empty error responses into JSON. Session trades a one-time
 * code for token_, which Admit then asks for on the other API calls. The handlers capture the
 * Guard itself, so it must outlive the server's use of them.
 */
#include "guard.h"

#include <iostream>

#include "answers.h"
#include "console.h"
#include "line_queue.h"

namespace tq37serve {

void SendJson(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(JsonText(body), "application/json");
}

// GuardedServer::Refuse and the last resort in Install's exception handler write this same shape
// by hand: change all three together.
void SendError(httplib::Response& res, int status, const std::string& name,
               const std::string& message) {
  SendJson(res, status, Json{{"ok", false}, {"error", {{"name", name}, {"message", message}}}});
}

// The device address in a path: one device, never "any".
uint16_t PathAddress(const std::string& text) {
  const uint32_t address = ParseNumber(text, 0xFFFF, "the device address");
  // This value fits in 16 bits like a real address, so it needs a test of its own.
  if (address == ADDRESS_ANY) {
    throw UsageError("the device address is 0 to 65534: 65535 addresses any device");
  }
  return static_cast<uint16_t>(address);
}

// A request that takes no parameters: no body, or an empty object.
void NoParameters(const httplib::Request& req) {
  // An empty body is accepted without being parsed; {"a":1} parses but is not empty, so it is
  // refused.
  if (!req.body.empty() && !ParseObject(req.body, "{}").empty()) {
    throw BadRequest(req.path + " takes no parameters: send no body, or {}");
  }
}

// The token is drawn once and stays the same for the object's life: tabs that hold it must get a
// new one when a new Guard is made.
Guard::Guard(const Listen& listen, std::string program)
    : listen_(listen), program_(std::move(program)), token_(RandomHex(16)) {}

// The code stands after '#', a part that browsers do not send to the server. When the port asked
// for was 0, the address is right only after set_bound has stored the real one.
std::string Guard::PageUrl(const std::string& code) const {
  return "http://" + listen_.UrlHost() + ":" + std::to_string(listen_.port) + "/#code=" + code;
}

void Guard::Install(GuardedServer& server) {
  // The policy allows scripts and styles from this server's own files only: inline ones in the
  // page would not run.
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
        // The inner try picks the answer by type, with std::exception last because handlers are
        // tried in order. The outer one takes whatever is no std::exception, and a throw from
        // SendError itself.
        try {
          try {
            std::rethrow_exception(error);
          } catch (const BadRequest& e) {
            SendError(res, 400, "bad request", e.what());
          } catch (const UsageError& e) {
            SendError(res, 400, "bad request", e.what());
          } catch (const LineBusy& e) {
            res.set_header("Retry-After", std::to_string(e.retry_after));
            SendError(res, 503, "busy", e.what());
          } catch (const LineStopped& e) {
            SendError(res, 503, "stopping", e.what());
          } catch (const std::exception& e) {
            SendError(res, 500, "internal error", e.what());
          }
        } catch (...) {
          res.status = 500;
          // A fixed text, since building JSON may be what has just failed.
          res.set_content("{\"ok\":false,\"error\":{\"name\":\"internal error\",\"message\":\"\"}}",
                          "application/json");
        }
      });
  // cpp-httplib's own refusals (a request line it cannot read, a body too
  // large) get a JSON body too.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // Answers that already have a body, such as those of SendError, stay as they are. A bare
        // 404 gets the message "Not Found".
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        SendError(res, res.status, "bad request", httplib::detail::status_message(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.Post("/api/session",
              [this](const httplib::Request& req, httplib::Response& res) { Session(req, res); });
}

bool Guard::Admit(const httplib::Request& req, httplib::Response& res) {
  const std::string host = req.get_header_value("Host");
  if (!listen_.Names(host)) {
    SendError(res, 403, "forbidden",
              "the Host header '" + host + "' does not name this server: open the address that " +
                  program_ + " printed");
    return false;
  }
  // Compared with the request's own Host, which means something only because listen_.Names
  // accepted it above. A request without Origin goes on to the next tests.
  if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) {
    SendError(res, 403, "forbidden", "a request from another origin is refused");
    return false;
  }
  // The page's files go out without a token, since the page must load before it can exchange its
  // code. A new route is covered by the token only if its path contains /api/.
  if (!req.path.starts_with("/api/") && req.path.find("/api/") == std::string::npos) return true;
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
  // Placed after the Host, Origin and Sec-Fetch-Site tests, which the exchange must pass too, and
  // before the token, which a new tab does not have yet.
  if (req.path == "/api/session") return true;  // the code is its credential
  const std::string authorization = req.get_header_value("Authorization");
  // "Bearer " is 7 characters, and the prefix test runs first, so substr stays in range.
  if (!authorization.starts_with("Bearer ") || !SameSecret(authorization.substr(7), token_)) {
    res.set_header("WWW-Authenticate", "Bearer");
    SendError(res, 401, "unauthorized",
              "give the token that " + program_ +
                  " printed: Authorization: Bearer TOKEN, or open the address it printed");
    return false;
  }
  return true;
}

void Guard::Session(const httplib::Request& req, httplib::Response& res) {
  const Json body = ParseObject(req.body, "{\"code\": \"...\"}");
  // Checked before Take, so a malformed body uses up no code. contains must come before
  // body["code"], as a const Json cannot add a missing key.
  if (body.size() != 1 || !body.contains("code") || !body["code"].is_string()) {
    throw BadRequest("the body is {\"code\": \"...\"}, the code of the printed address");
  }
  const Codes::Kind kind = codes_.Take(body["code"].get<std::string>());
  if (kind == Codes::kNone) {
    return SendError(res, 401, "unauthorized",
                     "this address was used already, or is not this server's: open the newest"
                     " address that " +
                         program_ + " printed");
  }
  SendJson(res, 200, Json{{"token", token_}});
  // The printed code is spent now, so a new one is made for the next tab. This runs on a worker
  // thread, and so do both callbacks.
  if (kind == Codes::kPrinted) {
    const std::string next = PageUrl(codes_.NewPrinted());
    if (on_printed_) {
      on_printed_(next);
    } else {
      Say(std::cout,
          program_ + ": a browser opened the page; another tab or browser opens:\n" + next);
    }
  } else if (on_opened_) {
    on_opened_();
  }
}

}  // namespace tq37serve
