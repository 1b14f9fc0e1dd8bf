// The safeguards of a page that tq37 serves (tq37 serve's console, tq37
// collect's fleet page), shared by both:
//
// - every API call needs the token, sent as a bearer header (no cookie: a
//   browser sends cookies to every port of a host, so a cookie would reach
//   any other local server); a tab gets the token by exchanging a one-time
//   code (POST /api/session), so an address in the browser's history is
//   worthless once used;
// - a Host header that is not this server's refuses the request, so that a
//   page elsewhere cannot reach it through DNS rebinding; so does an Origin
//   of another site, or a Sec-Fetch-Site that is not this page's own; no
//   CORS headers are ever sent; the page may not be framed;
// - an exception of an answer becomes a JSON error: 400 for a request
//   refused before anything was sent, 503 with Retry-After for a line whose
//   queue is full, 503 while the server stops.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "guarded_server.h"
#include "listen.h"
#include "session.h"

namespace tq37serve {

// JSON answers, as every route of these pages sends them.
void SendJson(httplib::Response& res, int status, const nlohmann::ordered_json& body);
void SendError(httplib::Response& res, int status, const std::string& name,
               const std::string& message);

// The device address in a path: one device, never "any" (UsageError).
uint16_t PathAddress(const std::string& text);
// A request that takes no parameters: no body, or an empty object
// (BadRequest).
void NoParameters(const httplib::Request& req);

class Guard {
 public:
  // program names the server in its messages ("tq37 serve").
  Guard(const Listen& listen, std::string program);

  const std::string& token() const { return token_; }
  Codes& codes() { return codes_; }
  const Listen& listen() const { return listen_; }
  // Where the server listens, once it does.
  void set_bound(int port, const std::vector<std::string>& addresses) {
    listen_.port = port;
    listen_.bound = addresses;
  }
  // The page's address with a one-time code.
  std::string PageUrl(const std::string& code) const;
  // Called once the --open file's code was used.
  void OnOpened(std::function<void()> opened) { on_opened_ = std::move(opened); }
  // Called with the next printed address once a tab used the printed code
  // (by default it goes to standard output).
  void OnPrinted(std::function<void(const std::string&)> printed) {
    on_printed_ = std::move(printed);
  }

  // The rules, for every request, and the route POST /api/session.
  void Install(GuardedServer& server);

 private:
  // Host, Origin and Sec-Fetch-Site for every request, the token for the API.
  bool Admit(const httplib::Request& req, httplib::Response& res);
  void Session(const httplib::Request& req, httplib::Response& res);

  Listen listen_;
  const std::string program_;
  const std::string token_;
  Codes codes_;
  std::function<void()> on_opened_;
  std::function<void(const std::string&)> on_printed_;
};

}  // namespace tq37serve
