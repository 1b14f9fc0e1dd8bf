/*
 * Renders a snapshot of the fleet as Prometheus text, one metric family after another. MetricsText
 * walks the view and hands names, labels and values to a Writer, which appends to a single string
 * that is moved out at the end. The order of calls matters: a family's heading comes first, then
 * all of its samples together. Gauges of places come from a table of functions, so a new one needs
 * only a row there.
 */
#include "metrics.h"

#include <charconv>
#include <cmath>
#include <functional>

namespace tq37collect {
namespace {

// A label's value: backslash, double quote and line feed escaped.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Number(double value) {
  // Infinity and NaN are spelled here because std::to_chars would write "inf" and "nan", not the
  // forms used in the text format.
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (std::isnan(value)) return "NaN";
  // Without a precision, to_chars writes the shortest text that reads back as the same double, at
  // most 24 characters, and ignores the locale, so the decimal mark is always a point.
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

using Labels = std::vector<std::pair<std::string, std::string>>;

std::string LabelText(const Labels& labels) {
  if (labels.empty()) return "";
  std::string text = "{";
  for (const auto& [name, value] : labels) {
    // A size above 1 means that something follows the opening brace, so a comma is due. Two labels
    // give {line="a",device="b"}.
    text += (text.size() > 1 ? "," : "") + name + "=\"" + Escaped(value) + "\"";
  }
  return text + "}";
}

class Writer {
 public:
  void Family(const char* name, const char* type, const char* help) {
    // The help text goes in as it is, so it must hold no line feed, which would end the comment
    // line early.
    out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Sample(const std::string& name, const Labels& labels, double value) {
    out_ += name + LabelText(labels) + " " + Number(value) + "\n";
  }
  void Buckets(const std::string& name, Labels labels, const Histogram& h) {
    // The le label is added once, last, and its value is replaced for each bucket. It is popped
    // before _sum and _count, which carry the line's labels alone.
    labels.emplace_back("le", "");
    for (size_t i = 0; i < Histogram::kBuckets; ++i) {
      labels.back().second = Number(h.bounds[i]);
      // The counts are written as they stand, with no adding up here. Prometheus reads each bucket
      // as holding all values up to its bound, so h.counts must already be cumulative.
      Sample(name + "_bucket", labels, static_cast<double>(h.counts[i]));
    }
    labels.back().second = "+Inf";
    // The +Inf bucket takes the total count, so it equals the _count sample, as the format
    // requires.
    Sample(name + "_bucket", labels, static_cast<double>(h.count));
    labels.pop_back();
    Sample(name + "_sum", labels, h.sum);
    Sample(name + "_count", labels, static_cast<double>(h.count));
  }
  // This empties the writer, so it is called once, after the last sample.
  std::string Text() { return std::move(out_); }

 private:
  std::string out_;
};

Labels OfLine(const LineState& l) { return {{"line", l.name}}; }

Labels OfPlace(const PlaceState& p) {
  return {
      {"line", p.place.line}, {"address", std::to_string(p.place.address)}, {"device", p.device}};
}

// A gauge of every place.
struct PlaceGauge {
  const char* name;
  const char* help;
  std::function<std::optional<double>(const PlaceState&)> value;  // none: no sample
};

const PlaceGauge kPlaceGauges[] = {
    {"tq37_collect_device_up", "1 when the last attempt harvested the device, else 0.",
     [](const PlaceState& p) { return p.up ? 1.0 : 0.0; }},
    {"tq37_collect_device_full",
     "1 when the device's last reply was full (127 records): it is not cleared until released.",
     [](const PlaceState& p) { return p.full ? 1.0 : 0.0; }},
    {"tq37_collect_device_backoff",
     "1 while the device (or its line) waits a growing pause after failures.",
     [](const PlaceState& p) { return p.failures > 0 ? 1.0 : 0.0; }},
    {"tq37_collect_device_failures", "Attempts that failed in a row.",
     [](const PlaceState& p) { return static_cast<double>(p.failures); }},
    {"tq37_collect_device_conflict",
     "1 while another place answers with the device's Ethernet address: neither is harvested.",
     [](const PlaceState& p) { return p.conflict.empty() ? 0.0 : 1.0; }},
    {"tq37_collect_clock_drift_seconds",
     "The device's clock less the host's, in the devices' zone, at its last harvest.",
     [](const PlaceState& p) -> std::optional<double> {
       if (!p.drift_seconds) return std::nullopt;
       return static_cast<double>(*p.drift_seconds);
     }},
    {"tq37_collect_clear_window_last_seconds",
     "From the checking read's end to the clear's acknowledgement, at the device's last clear.",
     [](const PlaceState& p) -> std::optional<double> {
       // A device without a measured clear gives no sample; a zero would read as a clear that took
       // no time.
       if (!p.window_ms) return std::nullopt;
       return *p.window_ms / 1000;
     }},
    {"tq37_collect_device_records",
     "Records stored of the device, in all, as the store holds them.",
     [](const PlaceState& p) { return static_cast<double>(p.records); }},
};

}  // namespace

std::string MetricsText(const FleetView& view) {
  Writer w;
  w.Family("tq37_collect_calls_total", "counter",
           "Library calls made by the line's worker, by fault (none: the call succeeded).");
  for (const LineState& l : view.lines) {
    for (const auto& [fault, count] : l.calls) {
      Labels labels = OfLine(l);
      // The outcome label is derived from the fault: "none" becomes ok and every other fault
      // failed, so both can be summed without listing the faults.
      labels.emplace_back("outcome", fault == "none" ? "ok" : "failed");
      labels.emplace_back("fault", fault);
      w.Sample("tq37_collect_calls_total", labels, static_cast<double>(count));
    }
  }
  w.Family("tq37_collect_records_stored_total", "counter",
           "Records stored since the collector started, by line and device.");
  for (const LineState& l : view.lines) {
    for (const auto& [device, count] : l.records_by_device) {
      Labels labels = OfLine(l);
      labels.emplace_back("device", device);
      w.Sample("tq37_collect_records_stored_total", labels, static_cast<double>(count));
    }
  }
  w.Family("tq37_collect_store_errors_total", "counter",
           "Harvests that the store failed: nothing was cleared, the records stay on the device.");
  for (const LineState& l : view.lines) {
    w.Sample("tq37_collect_store_errors_total", OfLine(l), static_cast<double>(l.store_errors));
  }
  w.Family("tq37_collect_harvest_duration_seconds", "histogram",
           "The time of each attempt to harvest a device, failed ones too.");
  for (const LineState& l : view.lines) {
    w.Buckets("tq37_collect_harvest_duration_seconds", OfLine(l), l.harvest_seconds);
  }
  w.Family("tq37_collect_clear_window_seconds", "histogram",
           "From the checking read's end to the clear's acknowledgement: a record the device"
           " makes meanwhile is lost by the device's protocol.");
  for (const LineState& l : view.lines) {
    w.Buckets("tq37_collect_clear_window_seconds", OfLine(l), l.window_seconds);
  }
  w.Family("tq37_collect_line_held", "gauge",
           "1 when this collector polls the line, 0 when another collector of a shared store"
           " holds it.");
  for (const LineState& l : view.lines) {
    w.Sample("tq37_collect_line_held", OfLine(l), l.held ? 1 : 0);
  }
  // Gauges are the outer loop and places the inner one, because all samples of a family must
  // follow its heading without another family between them.
  for (const PlaceGauge& g : kPlaceGauges) {
    w.Family(g.name, "gauge", g.help);
    for (const PlaceState& p : view.places) {
      if (const auto value = g.value(p)) w.Sample(g.name, OfPlace(p), *value);
    }
  }
  return w.Text();
}

}  // namespace tq37collect
