/*
 * Formats ledger rows as text, either as a table or as a JSON document, and returns the whole text
 * without printing it. Both forms take the average from latency_avg_ms, so they agree on it. The
 * table is built in two passes, first all the cells and then the widths, because a column's width
 * depends on every row. The JSON form builds a json-c tree whose parts are handed over to their
 * parents, then copies out its text.
 */
#include "usage/usage_report.h"

#include "owned_memory.h"

#include <json-c/json.h>

#include <algorithm>
#include <array>
#include <memory>

namespace usage_tool {
namespace {

// A damaged ledger could hold control bytes in a name; keep the table on
// its lines.
std::string printable(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control bytes; as it is, they pass unchanged.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = '?';
  }
  return out;
}

}  // namespace

uint64_t latency_avg_ms(const usage_row& row) {
  // The test avoids dividing by zero; otherwise 1000 ms over 3 requests gives 333.
  return row.requests == 0 ? 0 : row.latency_total_ms / row.requests;
}

std::string format_usage_table(const std::vector<usage_row>& rows) {
  if (rows.empty()) return "No usage recorded yet.\n";

  constexpr size_t k_columns = 8;
  const std::array<std::string, k_columns> headers = {
      "PROVIDER", "REQUESTS", "TOKENS_IN", "TOKENS_OUT", "AVG_MS", "MIN_MS", "MAX_MS", "LAST_MS"};
  std::vector<std::array<std::string, k_columns>> cells;
  cells.reserve(rows.size());
  for (const usage_row& r : rows) {
    // The order must match `headers`, since cells and titles are paired by index alone.
    cells.push_back({printable(r.provider), std::to_string(r.requests), std::to_string(r.tokens_in),
                     std::to_string(r.tokens_out), std::to_string(latency_avg_ms(r)),
                     std::to_string(r.latency_min_ms), std::to_string(r.latency_max_ms),
                     std::to_string(r.latency_last_ms)});
  }
  std::array<size_t, k_columns> width{};
  for (size_t c = 0; c < k_columns; ++c) {
    // The title sets the least width, so it is never cut or overrun by padding.
    width[c] = headers[c].size();
    for (const auto& line : cells) width[c] = std::max(width[c], line[c].size());
  }

  auto append_line = [&](std::string& out, const std::array<std::string, k_columns>& line) {
    // The name column is left-aligned, the numbers right-aligned.
    out += line[0];
    out.append(width[0] - line[0].size(), ' ');
    for (size_t c = 1; c < k_columns; ++c) {
      // Two spaces separate columns and the rest is padding: "42" under REQUESTS, at width 8, gets
      // 2 + 8 - 2 = 8 spaces. The width is at least the cell's size, so the subtraction cannot
      // wrap.
      out.append(2 + width[c] - line[c].size(), ' ');
      out += line[c];
    }
    out += '\n';
  };
  std::string out;
  append_line(out, headers);
  for (const auto& line : cells) append_line(out, line);
  return out;
}

std::string format_usage_json(const std::vector<usage_row>& rows, const std::string& path) {
  JsonPtr doc(json_object_new_object());
  json_object_object_add(doc.get(), "ledger", json_object_new_string(path.c_str()));
  JsonPtr list(json_object_new_array());
  for (const usage_row& r : rows) {
    JsonPtr entry(json_object_new_object());
    auto add = [&](const char* key, uint64_t value) {
      json_object_object_add(entry.get(), key, json_object_new_uint64(value));
    };
    json_object_object_add(entry.get(), "provider",
                           json_object_new_string_len(r.provider.data(), static_cast<int>(r.provider.size())));
    add("requests", r.requests);
    add("tokens_in", r.tokens_in);
    add("tokens_out", r.tokens_out);
    add("latency_avg_ms", latency_avg_ms(r));
    add("latency_min_ms", r.latency_min_ms);
    add("latency_max_ms", r.latency_max_ms);
    add("latency_last_ms", r.latency_last_ms);
    add("latency_total_ms", r.latency_total_ms);
    // The array takes over the reference, so release() gives it up here; keeping it would free the
    // entry twice.
    json_object_array_add(list.get(), entry.release());
  }
  json_object_object_add(doc.get(), "providers", list.release());
  // The returned text belongs to `doc`, so it is copied into a string before `doc` goes out of
  // scope.
  std::string out = json_object_to_json_string_ext(doc.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_SPACED |
                                                                  JSON_C_TO_STRING_NOSLASHESCAPE);
  out += '\n';
  return out;
}

}  // namespace usage_tool
