// The console that tq37 serve serves: the page and the JSON API of one line
// over cpp-httplib, behind the safeguards of guard.h. Everything that sends
// to the line is a POST or a PUT, waits its turn in the line's queue, and a
// request that is malformed or out of range is answered 400 before anything
// goes to the line.
#pragma once

#include <functional>
#include <ostream>
#include <string>

#include "answers.h"
#include "guard.h"
#include "guarded_server.h"
#include "line_queue.h"
#include "scan_hub.h"

namespace tq37serve {

// What the console prints, one line at a time from any thread.
void Say(std::ostream& out, const std::string& line);

// The server, its line and its rules.
class Console {
 public:
  // The requests that need the line wait in queue.
  Console(Guard& guard, ServeLine& line, std::string device, LineQueue& queue);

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

  void InstallRoutes(GuardedServer& server);
  // 405 with the methods the route of the path takes, or 404.
  static void Unrouted(const httplib::Request& req, httplib::Response& res);

  void Page(const httplib::Request& req, httplib::Response& res);
  void LineInfo(const httplib::Request& req, httplib::Response& res);
  void Scan(const httplib::Request& req, httplib::Response& res);
  void Stream(const httplib::Request& req, httplib::Response& res);
  void StopScan(const httplib::Request& req, httplib::Response& res);
  void Show(const httplib::Request& req, httplib::Response& res);
  void Change(const httplib::Request& req, httplib::Response& res);
  void Records(const httplib::Request& req, httplib::Response& res);
  void CsvRecords(const httplib::Request& req, httplib::Response& res);
  void Clear(const httplib::Request& req, httplib::Response& res);
  void Trace(const httplib::Request& req, httplib::Response& res);

  Guard& guard_;
  ServeLine& line_;
  const std::string device_;
  LineQueue& queue_;
  ScanHub hub_;
};

}  // namespace tq37serve
