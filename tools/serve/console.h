// The console that tq37 serve serves: the page and the JSON API over
// cpp-httplib, and the rules every request passes first.
//
// Safe by default: every API call needs the token, sent as a bearer header
// (no cookie: a browser sends cookies to every port of a host, so a cookie
// would reach any other local server); the page gets the token for its tab
// by exchanging a one-time code, so an address in the browser's history is
// worthless once used. A Host header that is not this server's refuses the
// request, so that a page elsewhere cannot reach it through DNS rebinding; so
// does an Origin of another site, or a Sec-Fetch-Site that is not this page's
// own; no CORS headers are ever sent; everything that sends to the line is a
// POST or a PUT, and a request that is malformed or out of range is answered
// 400 before anything goes to the line.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "answers.h"
#include "guarded_server.h"
#include "listen.h"
#include "scan_hub.h"
#include "session.h"

namespace tq37serve {

// What the console prints, one line at a time from any thread.
void Say(std::ostream& out, const std::string& line);

// The server, its line and its rules.
class Console {
 public:
  Console(const Listen& listen, ServeLine& line, std::string device);

  const std::string& token() const { return token_; }
  Codes& codes() { return codes_; }
  void set_port(int port) { listen_.port = port; }
  // The page's address with a one-time code.
  std::string PageUrl(const std::string& code) const;
  // Called once the --open file's code was used.
  void OnOpened(std::function<void()> opened) { on_opened_ = std::move(opened); }

  // Ends the streams and the scan, and sends nothing more to the line.
  void Stop();

  // The rules and the routes, onto the server.
  void Install(GuardedServer& server);

 private:
  using Handler = void (Console::*)(const httplib::Request&, httplib::Response&);
  // One route of the API: its method, its path ("*" stands for one segment,
  // the device address) and what answers it. The table makes the server's
  // routes and the 405 answers, with the Allow header, of its other methods.
  struct ApiRoute {
    const char* method;
    const char* path;
    Handler handler;
  };
  static const ApiRoute kApiRoutes[];

  void InstallRules(GuardedServer& server);
  void InstallRoutes(GuardedServer& server);
  // 405 with the methods the route of the path takes, or 404.
  static void Unrouted(const httplib::Request& req, httplib::Response& res);

  // Host, Origin and Sec-Fetch-Site for every request, the token for the API.
  bool Admit(const httplib::Request& req, httplib::Response& res);

  void Page(const httplib::Request& req, httplib::Response& res);
  void LineInfo(const httplib::Request& req, httplib::Response& res);
  void Session(const httplib::Request& req, httplib::Response& res);
  void Scan(const httplib::Request& req, httplib::Response& res);
  void Stream(const httplib::Request& req, httplib::Response& res);
  void StopScan(const httplib::Request& req, httplib::Response& res);
  void Show(const httplib::Request& req, httplib::Response& res);
  void Change(const httplib::Request& req, httplib::Response& res);
  void Records(const httplib::Request& req, httplib::Response& res);
  void CsvRecords(const httplib::Request& req, httplib::Response& res);
  void Clear(const httplib::Request& req, httplib::Response& res);
  void Trace(const httplib::Request& req, httplib::Response& res);

  Listen listen_;
  ServeLine& line_;
  const std::string device_;
  const std::string token_;
  Codes codes_;
  ScanHub hub_;
  std::function<void()> on_opened_;
};

}  // namespace tq37serve
