/*
 * Turns TOML text into a checked Config and gathers the mistakes instead of stopping at the first.
 * ParseConfig hands one Reader through the store, the clock and the lines; a key that is absent or
 * bad leaves the Config's default standing, so reading goes on and later mistakes are found. Only
 * at the end does a non-empty list become a ConfigError, so no caller gets a Config with a noted
 * mistake. Order matters: the store's kind decides which keys belong to it, addresses are read
 * before scan, and names and devices are compared once all lines are read.
 */
#include "config.h"

#include <sys/stat.h>
#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "postgres_store.h"
#include "remote.h"

namespace tq37collect {
namespace {

std::string Joined(const std::vector<std::string>& problems) {
  std::string text;
  for (const std::string& p : problems) text += (text.empty() ? "" : "\n") + p;
  return text;
}

// Reads one table's keys, noting each mistake with the file, the line and
// the key's full name.
class Reader {
 public:
  Reader(const std::string& file, std::vector<std::string>& problems)
      : file_(file), problems_(problems) {}

  void Problem(const toml::source_region& where, const std::string& key, const std::string& what) {
    problems_.push_back(file_ + ":" + std::to_string(where.begin.line) + ": " + key + ": " + what);
  }

  // Every key of table must be one of known.
  void OnlyKnown(const toml::table& table, const std::string& prefix,
                 const std::vector<std::string>& known) {
    for (const auto& [key, value] : table) {
      if (std::find(known.begin(), known.end(), std::string(key.str())) != known.end()) continue;
      std::string list;
      for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
      Problem(key.source(), prefix + std::string(key.str()),
              "unknown key (" +
                  (prefix.empty() ? std::string("the top level")
                                  : prefix.substr(0, prefix.size() - 1)) +
                  " takes " + list + ")");
    }
  }

  // Absent and wrong both come back as nullopt, but only a wrong value is noted here. A caller
  // that requires the key therefore looks with get() whether it is absent and reports just that,
  // or one mistake would be noted twice.
  std::optional<std::string> Text(const toml::table& table, const std::string& prefix,
                                  const char* key) {
    const toml::node* node = table.get(key);
    if (!node) return std::nullopt;
    if (const auto* text = node->as_string(); text && !text->get().empty()) return text->get();
    Problem(node->source(), prefix + key, "a text (in quotes), not empty");
    return std::nullopt;
  }

  std::optional<bool> Truth(const toml::table& table, const std::string& prefix, const char* key) {
    const toml::node* node = table.get(key);
    if (!node) return std::nullopt;
    if (const auto* truth = node->as_boolean()) return truth->get();
    Problem(node->source(), prefix + key, "true or false");
    return std::nullopt;
  }

  // Both limits are allowed. TOML keeps integers and floats apart, so 5.0 is refused where 5 is
  // taken.
  std::optional<int64_t> Whole(const toml::table& table, const std::string& prefix, const char* key,
                               int64_t low, int64_t high, const char* unit) {
    const toml::node* node = table.get(key);
    if (!node) return std::nullopt;
    const auto* number = node->as_integer();
    if (number && number->get() >= low && number->get() <= high) return number->get();
    Problem(node->source(), prefix + key,
            "a whole number of " + std::string(unit) + " from " + std::to_string(low) + " to " +
                std::to_string(high));
    return std::nullopt;
  }

  // Seconds with an optional fraction, from low to high.
  std::optional<std::chrono::milliseconds> Seconds(const toml::table& table,
                                                   const std::string& prefix, const char* key,
                                                   double low, double high, const char* unit,
                                                   double scale) {
    const toml::node* node = table.get(key);
    if (!node) return std::nullopt;
    std::optional<double> value;
    if (const auto* i = node->as_integer()) value = static_cast<double>(i->get());
    if (const auto* f = node->as_floating_point()) value = f->get();
    // TOML can spell inf and nan, which llround cannot turn into a count. The range is judged in
    // the key's own unit, before scaling.
    if (value && std::isfinite(*value) && *value >= low && *value <= high) {
      // scale is the milliseconds in one unit: 0.5 seconds times 1000 gives 500, 0.01 hours times
      // 3600e3 gives 36000.
      return std::chrono::milliseconds(std::llround(*value * scale));
    }
    std::ostringstream range;
    range << low << " to " << high;
    Problem(node->source(), prefix + key,
            "a number of " + std::string(unit) + " from " + range.str());
    return std::nullopt;
  }

 private:
  // Held by reference: the caller's file name and list must outlive the Reader, and the list fills
  // as it reads.
  const std::string& file_;
  std::vector<std::string>& problems_;
};

// PostgreSQL's URL (or connection string): absent, the PG* environment; a
// password in it is refused, as it would sit in the file in the clear.
void ReadPostgresStore(Reader& r, const toml::table& store, Config& c) {
  if (const toml::node* path = store.get("path")) {
    r.Problem(path->source(), "store.path", "only with kind = \"sqlite\" (PostgreSQL's is url)");
  }
  if (auto url = r.Text(store, "store.", "url")) {
    if (const std::string problem = PostgresTargetProblem(*url); !problem.empty()) {
      r.Problem(store.get("url")->source(), "store.url", problem);
    } else {
      c.store_url = *url;
    }
  }
}

void ReadStore(Reader& r, const toml::table& top, Config& c) {
  const toml::node* node = top.get("store");
  const toml::table* store = node ? node->as_table() : nullptr;
  if (!store) {
    // With no store key at all there is no node to point at, so the mistake is placed at the top
    // table.
    r.Problem(
        node ? node->source() : top.source(), "store",
        node ? "a table ([store] with path = \"...\")" : "missing: [store] with path = \"...\"");
    return;
  }
  r.OnlyKnown(*store, "store.", {"kind", "path", "url"});
  if (auto kind = r.Text(*store, "store.", "kind")) {
    if (*kind == "sqlite" || *kind == "postgresql") {
      c.store_kind = *kind;
    } else {
      // store_kind stays "sqlite" after an unknown kind, so the other keys are then judged as
      // SQLite's.
      r.Problem(store->get("kind")->source(), "store.kind",
                "'" + *kind + "' is no kind of store this tq37 has (\"sqlite\", \"postgresql\")");
    }
  }
  if (c.store_kind == "postgresql") {
    ReadPostgresStore(r, *store, c);
    return;
  }
  if (const toml::node* url = store->get("url")) {
    r.Problem(url->source(), "store.url", "only with kind = \"postgresql\"");
  }
  if (auto path = r.Text(*store, "store.", "path")) {
    // A relative path starts from the configuration's folder, not the working directory:
    // ../data/a.db in /etc/tq/collect.toml becomes /etc/data/a.db. The .. is resolved by text
    // alone, without following symbolic links.
    std::filesystem::path p(*path);
    if (p.is_relative()) p = std::filesystem::absolute(c.file).parent_path() / p;
    c.store_path = p.lexically_normal().string();
  } else if (!store->get("path")) {
    r.Problem(store->source(), "store.path", "missing: the store's file");
  }
}

bool ZoneExists(const std::string& zone) {
  // An absolute name or one with .. could point outside the zoneinfo folder.
  if (zone.empty() || zone[0] == '/' || zone.find("..") != std::string::npos) return false;
  struct stat s;
  // The file must be a regular one: "Europe" is a folder there and is refused, "Europe/Berlin"
  // passes. stat follows links, so a zone that is a link to another passes too.
  return stat(("/usr/share/zoneinfo/" + zone).c_str(), &s) == 0 && S_ISREG(s.st_mode);
}

void ReadClock(Reader& r, const toml::table& top, Config& c) {
  const toml::node* node = top.get("clock");
  if (!node) return;
  const toml::table* clock = node->as_table();
  if (!clock) {
    r.Problem(node->source(), "clock", "a table ([clock])");
    return;
  }
  r.OnlyKnown(*clock, "clock.", {"max_drift_seconds", "zone", "keep_without_store"});
  if (auto keep = r.Truth(*clock, "clock.", "keep_without_store"))
    c.clock.keep_without_store = *keep;
  if (auto drift = r.Whole(*clock, "clock.", "max_drift_seconds", 1, 86400, "seconds")) {
    c.clock.max_drift_seconds = *drift;
  }
  if (auto zone = r.Text(*clock, "clock.", "zone")) {
    if (ZoneExists(*zone)) {
      c.clock.zone = *zone;
    } else {
      r.Problem(
          clock->get("zone")->source(), "clock.zone",
          "'" + *zone + "' is no time zone of this machine (such as \"Europe/Berlin\" or \"UTC\")");
    }
  }
}

// Fills either addresses or scan, never both, and ReadScan relies on which one it was.
void ReadAddresses(Reader& r, const toml::table& line, const std::string& prefix, LineConfig& l) {
  const toml::node* node = line.get("addresses");
  if (!node) {
    r.Problem(line.source(), prefix + "addresses", "missing: the device numbers, or \"scan\"");
    return;
  }
  if (const auto* text = node->as_string()) {
    if (text->get() == "scan") {
      // The plan starts with its defaults, numbers 1 to 32 every 24 hours at 100 ms; a scan table
      // only overrides them.
      l.scan = ScanPlan{};
    } else {
      r.Problem(node->source(), prefix + "addresses",
                "a list of device numbers ([1, 2, 3]) or \"scan\", not '" + text->get() + "'");
    }
    return;
  }
  const toml::array* list = node->as_array();
  if (!list || list->empty()) {
    r.Problem(node->source(), prefix + "addresses",
              "a list of device numbers ([1, 2, 3]) or \"scan\"");
    return;
  }
  std::set<int64_t> seen;
  for (const toml::node& entry : *list) {
    const auto* number = entry.as_integer();
    // The upper limit also keeps the cast to uint16_t below from cutting a number off. A bad entry
    // is noted and the rest of the list is still checked.
    if (!number || number->get() < 1 || number->get() > 65534) {
      r.Problem(entry.source(), prefix + "addresses",
                "each device number is a whole number from 1 to 65534");
    } else if (!seen.insert(number->get()).second) {
      r.Problem(entry.source(), prefix + "addresses",
                "device number " + std::to_string(number->get()) + " is there twice");
    } else {
      l.addresses.push_back(static_cast<uint16_t>(number->get()));
    }
  }
}

void ReadScan(Reader& r, const toml::table& line, const std::string& prefix, LineConfig& l) {
  const toml::node* node = line.get("scan");
  if (!node) return;
  const std::string scan_prefix = prefix + "scan.";
  const toml::table* scan = node->as_table();
  if (!scan) {
    r.Problem(node->source(), prefix + "scan",
              "a table: scan = { from = 1, to = 32, every_hours = 24 }");
    return;
  }
  // l.scan is set only when ReadAddresses met "scan", so it must have run before.
  if (!l.scan) {
    r.Problem(node->source(), prefix + "scan", "only with addresses = \"scan\"");
    return;
  }
  r.OnlyKnown(*scan, scan_prefix, {"from", "to", "every_hours", "timeout_ms"});
  if (auto from = r.Whole(*scan, scan_prefix, "from", 1, 65534, "device numbers")) {
    l.scan->from = static_cast<uint16_t>(*from);
  }
  if (auto to = r.Whole(*scan, scan_prefix, "to", 1, 65534, "device numbers")) {
    l.scan->to = static_cast<uint16_t>(*to);
  }
  // Compared with the defaults filled in: from = 40 without a to is refused, as to is then 32.
  if (l.scan->from > l.scan->to) {
    r.Problem(scan->source(), scan_prefix + "from", "above scan.to");
  }
  if (auto every = r.Seconds(*scan, scan_prefix, "every_hours", 0.01, 8760, "hours", 3600e3)) {
    l.scan->every = *every;
  }
  if (auto timeout = r.Whole(*scan, scan_prefix, "timeout_ms", 9, 60000, "milliseconds")) {
    l.scan->timeout_ms = static_cast<uint32_t>(*timeout);
  }
}

void ReadLine(Reader& r, const toml::table& line, size_t index, Config& c) {
  // Counted from 1 in messages and default names, though index starts at 0: the first table is
  // line[1] and line1.
  const std::string prefix = "line[" + std::to_string(index + 1) + "].";
  LineConfig l;
  l.name = "line" + std::to_string(index + 1);
  r.OnlyKnown(line, prefix,
              {"name", "device", "timeout_ms", "interval_seconds", "full_interval_seconds",
               "addresses", "scan", "keep_seconds"});
  if (auto name = r.Text(line, prefix, "name")) l.name = *name;
  if (auto device = r.Text(line, prefix, "device")) {
    l.device = *device;
  } else if (!line.get("device")) {
    r.Problem(line.source(), prefix + "device",
              "missing: the line's device (a path or a server's URL)");
  }
  if (auto timeout = r.Whole(line, prefix, "timeout_ms", 1, 60000, "milliseconds")) {
    l.timeout_ms = static_cast<uint32_t>(*timeout);
  }
  if (auto interval = r.Seconds(line, prefix, "interval_seconds", 0.01, 86400, "seconds", 1000)) {
    l.interval = *interval;
  }
  // Worked out after interval is known and before the key is read, so a given
  // full_interval_seconds wins. An interval of 60 s gives 15 s; one of 20 ms would give 5 and is
  // raised to 10, the least the key itself allows.
  l.full_interval = std::max(std::chrono::milliseconds(10), l.interval / 4);
  if (auto full = r.Seconds(line, prefix, "full_interval_seconds", 0.01, 86400, "seconds", 1000)) {
    l.full_interval = *full;
  }
  if (auto keep = r.Whole(line, prefix, "keep_seconds", 0, 3600, "seconds")) {
    // An empty device has been noted already, and nothing can be said of its kind, so keep_seconds
    // is not faulted as well.
    if (!l.device.empty() && !tq37ops::IsServerUrl(l.device)) {
      r.Problem(line.get("keep_seconds")->source(), prefix + "keep_seconds",
                "only for a line behind a serial device server (rfc2217:// or tcp://): a local"
                " line is opened for each call");
    } else {
      // 0 is stored as a value, not left absent: it overrides a ?keep= in the URL.
      l.keep_seconds = static_cast<uint32_t>(*keep);
    }
  }
  ReadAddresses(r, line, prefix, l);
  ReadScan(r, line, prefix, l);
  // Added even with mistakes in it, so that c.lines[i] is the i-th table when ReadLines compares
  // them.
  c.lines.push_back(std::move(l));
}

void ReadLines(Reader& r, const toml::table& top, Config& c) {
  const toml::node* node = top.get("line");
  const toml::array* lines = node ? node->as_array() : nullptr;
  // is_array_of_tables covers every element, so the as_table() results below can be used without a
  // test for null.
  if (!lines || lines->empty() || !lines->is_array_of_tables()) {
    r.Problem(node ? node->source() : top.source(), "line",
              "at least one [[line]] table, each with device and addresses");
    return;
  }
  if (lines->size() > kMaxLines) {
    r.Problem(node->source(), "line",
              std::to_string(lines->size()) + " lines, more than the " + std::to_string(kMaxLines) +
                  " one collector takes (one library port each)");
    return;
  }
  for (size_t i = 0; i < lines->size(); ++i) ReadLine(r, *(*lines)[i].as_table(), i, c);
  std::set<std::string> names, devices;
  for (size_t i = 0; i < lines->size(); ++i) {
    const toml::table& table = *(*lines)[i].as_table();
    const LineConfig& l = c.lines[i];
    const std::string prefix = "line[" + std::to_string(i + 1) + "].";
    // Default names count too: a first line named "line2" clashes with a second line without a
    // name.
    if (!names.insert(l.name).second) {
      r.Problem(table.source(), prefix + "name", "'" + l.name + "' names another line too");
    }
    // LineDevice is applied before the comparison, so two spellings it maps to one text count as
    // one device. An empty device was noted before and is left out.
    if (!l.device.empty() && !devices.insert(LineDevice(l.device)).second) {
      r.Problem(table.source(), prefix + "device",
                "'" + l.device + "' is another line's device too: one worker a line");
    }
  }
}

}  // namespace

// The base is built before the member, so Joined reads p before it is moved from.
ConfigError::ConfigError(std::vector<std::string> p)
    : std::runtime_error(Joined(p)), problems(std::move(p)) {}

Config ParseConfig(std::string_view text, const std::string& file) {
  toml::table top;
  try {
    // A syntax error leaves no table to check, so it is thrown alone.
    top = toml::parse(text, file);
  } catch (const toml::parse_error& e) {
    throw ConfigError(
        {file + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description())});
  }
  std::vector<std::string> problems;
  Reader r(file, problems);
  Config c;
  c.file = file;
  r.OnlyKnown(top, "", {"store", "clock", "backoff_ceiling_seconds", "line"});
  ReadStore(r, top, c);
  ReadClock(r, top, c);
  if (auto ceiling = r.Seconds(top, "", "backoff_ceiling_seconds", 0.1, 86400, "seconds", 1000)) {
    c.backoff_ceiling = *ceiling;
  }
  ReadLines(r, top, c);
  if (!problems.empty()) throw ConfigError(problems);
  return c;
}

Config ReadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ConfigError({path + ": cannot be read: " + std::strerror(errno)});
  std::ostringstream text;
  text << in.rdbuf();
  return ParseConfig(text.str(), path);
}

}  // namespace tq37collect
