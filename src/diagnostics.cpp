/*
 * Turns a run's statistics record into compact JSON text and supplies the number and string
 * formatting it uses. Duration::from_nanos splits a clock difference into seconds and nanoseconds.
 * append_float writes doubles as shortest round-trip digits, and append_json_string escapes text.
 * A private JsonWriter puts the commas between members, and each nested object gets its own writer
 * with its own comma state. to_json writes the record's fields in a fixed order, one nested object
 * per stats group.
 */
#include "diagnostics.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tessark {

// A zero or negative difference gives the default {0, 0}. For example, 1,500,000,000 ns splits
// into secs 1 and nanos 500,000,000.
Duration Duration::from_nanos(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return {};
  const auto n = static_cast<uint64_t>(d.count());
  return {n / 1'000'000'000u, static_cast<uint32_t>(n % 1'000'000'000u)};
}

// The sign is written from signbit before fabs, so -0.0 comes out as "-0.0" and not "0.0".
void append_float(std::string& out, double value) {
  if (std::signbit(value)) out.push_back('-');
  value = std::fabs(value);
  if (value == 0.0) {
    out += "0.0";
    return;
  }
  // Shortest round-trip digits, in scientific form: d[.ddd]e(+|-)kk.
  char buf[64];
  // With no precision given, scientific to_chars yields the shortest digits that read back to the
  // same double. For example, 1234.5 gives "1.2345e+03".
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string digits;
  // Only the mantissa digits are kept, without the point. For 1234.5 that is "12345", so n = 5 and
  // k = 3 below.
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // atoi accepts the leading '+' or '-' of to_chars' exponent, so "+03" gives 3.
  const int k = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  const int n = static_cast<int>(digits.size());

  // Every digit falls before the point, so zeros pad up to the units place. For 1.5e3, digits is
  // "15", k = 3 and n = 2, which gives "15", "00" and ".0", that is "1500.0".
  if (k >= -5 && k <= 15 && k >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(k - n + 1), '0');
    out += ".0";
  } else if (k >= 0 && k <= n - 2) {
    out.append(digits, 0, static_cast<size_t>(k + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(k + 1));
  } else if (k >= -5 && k <= -1) {
    out += "0.";
    out.append(static_cast<size_t>(-k - 1), '0');
    out += digits;
  } else {
    // Exponent form with no leading zeros in the exponent. 1e20 gives "1e+20", and 1.25e-7 gives
    // "1.25e-7".
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(k >= 0 ? '+' : '-');
    out += std::to_string(k >= 0 ? k : -k);
  }
}

void append_json_string(std::string& out, std::string_view text) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

namespace {

// Small writer that puts the separators between members.
struct JsonWriter {
  // The writer only appends; the string belongs to the caller.
  std::string& out;
  bool first = true;

  // Puts a comma before every member except the writer's first.
  void key(const char* k) {
    if (!first) out.push_back(',');
    first = false;
    out.push_back('"');
    out += k;
    out += "\":";
  }
  void u64(const char* k, uint64_t v) {
    key(k);
    out += std::to_string(v);
  }
  // JSON has no NaN or infinity, so such values are written as null.
  void f64(const char* k, double v) {
    key(k);
    if (std::isfinite(v))
      append_float(out, v);
    else
      out += "null";
  }
  void duration(const char* k, const Duration& d) {
    key(k);
    out += "{\"secs\":" + std::to_string(d.secs) + ",\"nanos\":" + std::to_string(d.nanos) + "}";
  }
  template <class Fill>
  void object(const char* k, Fill&& fill) {
    // key clears the outer writer's first flag. The inner writer starts fresh, so the nested
    // object's first member gets no leading comma.
    key(k);
    out.push_back('{');
    JsonWriter inner{out};
    fill(inner);
    out.push_back('}');
  }
};

}  // namespace

std::string PolygonizerDiagnostics::to_json() const {
  std::string out;
  // The reserve is a size estimate: fixed text plus about 80 bytes per noding iteration.
  out.reserve(1400 + 80 * noding_iterations.size());
  out.push_back('{');
  JsonWriter w{out};
  w.u64("input_segment_count", input_segment_count);
  w.u64("noded_segment_count", noded_segment_count);
  w.u64("dangle_count", dangle_count);
  w.u64("cut_edge_count", cut_edge_count);
  w.u64("ring_count", ring_count);
  w.u64("shell_count", shell_count);
  w.u64("hole_count", hole_count);
  w.u64("unassigned_hole_count", unassigned_hole_count);
  w.f64("unassigned_hole_area", unassigned_hole_area);
  w.u64("invalid_ring_count", invalid_ring_count);
  w.u64("flat_line_count", flat_line_count);
  w.object("phase_times", [&](JsonWriter& p) {
    p.duration("ingest_and_node", phase_times.ingest_and_node);
    p.duration("graph_build", phase_times.graph_build);
    p.duration("ring_extraction", phase_times.ring_extraction);
    p.duration("containment", phase_times.containment);
    p.duration("output_flatten", phase_times.output_flatten);
  });
  // JsonWriter has no array form, so the array is written by hand. Each element gets a fresh
  // writer so its first member has no comma.
  w.key("noding_iterations");
  out.push_back('[');
  for (size_t i = 0; i < noding_iterations.size(); ++i) {
    if (i) out.push_back(',');
    out.push_back('{');
    JsonWriter it{out};
    it.u64("iteration_index", noding_iterations[i].iteration_index);
    it.u64("intersections_found", noding_iterations[i].intersections_found);
    it.u64("nodes_added", noding_iterations[i].nodes_added);
    out.push_back('}');
  }
  out.push_back(']');
  w.object("snap_stats", [&](JsonWriter& s) {
    s.u64("total_snapped_vertices", snap_stats.total_snapped_vertices);
    // The value goes straight into out after the key, since the writer has no string member.
    s.key("snap_strategy");
    append_json_string(out, snap_stats.snap_strategy);
  });
  w.object("intersection_stats", [&](JsonWriter& s) {
    s.u64("exact_intersections", intersection_stats.exact_intersections);
    s.u64("interpolated_intersections", intersection_stats.interpolated_intersections);
  });
  w.object("containment_stats", [&](JsonWriter& s) {
    const ContainmentStats& c = containment_stats;
    s.u64("prepared_shells", c.prepared_shells);
    s.u64("envelope_candidates", c.envelope_candidates);
    s.u64("area_rejections", c.area_rejections);
    s.u64("point_in_ring_calls", c.point_in_ring_calls);
    s.u64("max_point_in_ring_calls_per_shell", c.max_point_in_ring_calls_per_shell);
    s.u64("shells_with_64_plus_point_in_ring_calls", c.shells_with_64_plus_point_in_ring_calls);
    s.u64("shared_edge_checks", c.shared_edge_checks);
    s.u64("shared_edge_pair_checks", c.shared_edge_pair_checks);
    s.u64("graph_edge_key_checks", c.graph_edge_key_checks);
    s.u64("shared_vertex_checks", c.shared_vertex_checks);
    s.u64("shared_vertex_pair_checks", c.shared_vertex_pair_checks);
    s.u64("graph_vertex_id_checks", c.graph_vertex_id_checks);
  });
  w.object("noding_work_stats", [&](JsonWriter& s) {
    const NodingWorkStats& n = noding_work_stats;
    s.u64("grid_cells", n.grid_cells);
    s.u64("grid_cell_entries", n.grid_cell_entries);
    s.u64("global_lines", n.global_lines);
    s.u64("candidate_pairs", n.candidate_pairs);
    s.u64("aabb_rejections", n.aabb_rejections);
    s.u64("exact_intersection_calls", n.exact_intersection_calls);
    s.u64("split_events", n.split_events);
  });
  out.push_back('}');
  return out;
}

}  // namespace tessark
