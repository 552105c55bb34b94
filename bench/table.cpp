#include "table.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {
namespace {

const std::string k_none = "—";

// Display width of UTF-8 text (µ and — are one column each).
size_t width(const std::string& s) {
  size_t w = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++w;
  return w;
}

std::string pad(const std::string& s, size_t to, bool right) {
  std::string fill(to > width(s) ? to - width(s) : 0, ' ');
  return right ? fill + s : s + fill;
}

std::string format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

std::string us(double v) { return v < 0 ? k_none : format("%.0f µs", v); }
std::string added_us(double v) { return format("%+.0f µs", v); }
std::string ms(double v) { return v < 0 ? k_none : format("%.2f ms", v); }
std::string added_ms(double v) { return format("%+.2f ms", v); }
std::string mib(long kib) { return kib < 0 ? k_none : format("%.1f MiB", static_cast<double>(kib) / 1024.0); }
std::string rate(double per_s) { return format("%.1fk/s", per_s / 1000.0); }

bool ran(const RunResult& r) { return r.done > 0; }

// A cell's numbers and the text around them: "8.0k/s = 14.0 %" is 8.0 and
// 14.0 with one decimal each.
struct Cell {
  std::vector<std::string> texts;  // one more than numbers: before, between and after them
  std::vector<double> numbers;
  std::vector<int> decimals;
  bool with_sign = false;          // "+74 µs": the first number carries its sign
};

Cell split_cell(const std::string& cell) {
  Cell c;
  std::string text;
  size_t i = 0;
  while (i < cell.size()) {
    const bool sign = (cell[i] == '+' || cell[i] == '-') && i + 1 < cell.size() &&
                      std::isdigit(static_cast<unsigned char>(cell[i + 1]));
    if (!sign && !std::isdigit(static_cast<unsigned char>(cell[i]))) {
      text += cell[i++];
      continue;
    }
    if (sign && c.numbers.empty() && cell[i] == '+') c.with_sign = true;
    char* end = nullptr;
    c.numbers.push_back(std::strtod(cell.c_str() + i, &end));
    const size_t next = static_cast<size_t>(end - cell.c_str());
    const size_t dot = cell.find('.', i);
    c.decimals.push_back(dot != std::string::npos && dot < next ? static_cast<int>(next - dot - 1) : 0);
    c.texts.push_back(text);
    text.clear();
    i = next;
  }
  c.texts.push_back(text);
  return c;
}

// Each number of the cell as the median of that number over the runs; the
// cell's text stays as in the first run. A cell whose shape differs between
// runs (one run failed) is left as in the first run.
std::string median_cell(const std::vector<std::string>& runs) {
  std::vector<Cell> cells;
  for (const auto& r : runs) cells.push_back(split_cell(r));
  const Cell& first = cells.front();
  for (const auto& c : cells)
    if (c.numbers.size() != first.numbers.size() || first.numbers.empty()) return runs.front();
  std::string out;
  for (size_t k = 0; k < first.numbers.size(); ++k) {
    std::vector<double> values;
    for (const auto& c : cells) values.push_back(c.numbers[k]);
    std::sort(values.begin(), values.end());
    const double median = values.size() % 2 ? values[values.size() / 2]
                                            : (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
    char buf[64];
    std::snprintf(buf, sizeof buf, k == 0 && first.with_sign ? "%+.*f" : "%.*f", first.decimals[k], median);
    out += first.texts[k] + buf;
  }
  return out + first.texts.back();
}

}  // namespace

Row median_row(const std::vector<Row>& runs) {
  Row median{runs.front().figure, {}, {}};
  std::vector<std::string> cells;
  for (const auto& r : runs) cells.push_back(r.direct);
  median.direct = median_cell(cells);
  for (size_t i = 0; i < runs.front().daemons.size(); ++i) {
    cells.clear();
    for (const auto& r : runs) cells.push_back(i < r.daemons.size() ? r.daemons[i] : "failed");
    median.daemons.push_back(median_cell(cells));
  }
  return median;
}

std::vector<Row> figure_rows(const Settings& s, const DirectFigures& direct, const std::vector<DaemonFigures>& daemons) {
  std::vector<Row> rows;
  auto add = [&](std::string figure, std::string direct_cell, auto daemon_cell) {
    Row row{std::move(figure), std::move(direct_cell), {}};
    for (const auto& d : daemons) row.daemons.push_back(d.failed ? "failed" : daemon_cell(d));
    rows.push_back(std::move(row));
  };
  auto latency_rows = [&](const char* mode, RunResult DaemonFigures::*run) {
    add(std::string("added latency, 1 client, p50, ") + mode, us(direct.one_client.p50_us), [&](const DaemonFigures& d) {
      return ran(d.*run) ? added_us((d.*run).p50_us - direct.one_client.p50_us) : k_none;
    });
    add(std::string("added latency, 1 client, p99, ") + mode, us(direct.one_client.p99_us), [&](const DaemonFigures& d) {
      return ran(d.*run) ? added_us((d.*run).p99_us - direct.one_client.p99_us) : k_none;
    });
  };
  latency_rows("detached", &DaemonFigures::one_client_detached);
  latency_rows("--log", &DaemonFigures::one_client_log);
  add("daemon CPU per small chat, detached", k_none, [](const DaemonFigures& d) { return us(d.cpu_us_detached); });
  add("daemon CPU per small chat, --log", k_none, [](const DaemonFigures& d) { return us(d.cpu_us_log); });
  add("system calls per small chat, --log", k_none, [](const DaemonFigures& d) {
    return d.syscalls.per_chat < 0 ? k_none : format("%.1f", d.syscalls.per_chat);
  });
  add("small chats at " + std::to_string(s.many_clients) + " clients, --log", rate(direct.many_clients.per_second()),
      [&](const DaemonFigures& d) {
        double share = direct.many_clients.per_second() > 0
                           ? 100.0 * d.many_clients.per_second() / direct.many_clients.per_second()
                           : 0;
        return rate(d.many_clients.per_second()) + " = " + format("%.1f %%", share);
      });
  add("1 MiB user message, --log: added latency, p50", ms(direct.big.p50_us / 1000.0), [&](const DaemonFigures& d) {
    return ran(d.big) ? added_ms((d.big.p50_us - direct.big.p50_us) / 1000.0) : k_none;
  });
  add("1 MiB user message, --log: daemon CPU", k_none, [](const DaemonFigures& d) { return ms(d.big_cpu_ms); });
  add("RSS idle, --log", k_none, [](const DaemonFigures& d) { return mib(d.rss_idle_kib); });
  add("RSS after " + std::to_string(s.rounds) + " rounds of " + std::to_string(s.crowd) + " clients, --log", k_none,
      [](const DaemonFigures& d) { return mib(d.rss_after_crowd_kib); });
  return rows;
}

void print_rows(const std::vector<Row>& rows, const std::vector<DaemonFigures>& daemons) {
  Row header{"figure", "direct", {}};
  for (const auto& d : daemons) header.daemons.push_back(d.name);
  size_t w_figure = width(header.figure), w_direct = width(header.direct);
  std::vector<size_t> w_daemon;
  for (const auto& cell : header.daemons) w_daemon.push_back(width(cell));
  for (const auto& r : rows) {
    w_figure = std::max(w_figure, width(r.figure));
    w_direct = std::max(w_direct, width(r.direct));
    for (size_t i = 0; i < r.daemons.size(); ++i) w_daemon[i] = std::max(w_daemon[i], width(r.daemons[i]));
  }
  auto print_row = [&](const Row& r) {
    std::string line = pad(r.figure, w_figure, false) + "  " + pad(r.direct, w_direct, true);
    for (size_t i = 0; i < r.daemons.size(); ++i) line += "  " + pad(r.daemons[i], w_daemon[i], true);
    std::printf("%s\n", line.c_str());
  };
  print_row(header);
  for (const auto& r : rows) print_row(r);
  std::fflush(stdout);
}

void print_notes(const Settings& s, const std::vector<DaemonFigures>& daemons) {
  for (const auto& d : daemons) {
    std::printf("\n%s: %s\n", d.name.c_str(), d.binary.c_str());
    if (d.failed) {
      std::printf("  failed: %s\n", d.failure.c_str());
      continue;
    }
    if (d.syscalls.per_chat >= 0)
      std::printf("  system calls counted by %s: %ld over %zu chats\n", d.syscalls.tool.c_str(), d.syscalls.calls,
                  d.syscalls.chats);
    if (s.verbose && d.syscalls.chats > 0) {
      std::string named;
      for (const auto& [name, calls] : d.syscalls.by_name)
        named += " " + name + format(" %.2f", static_cast<double>(calls) / static_cast<double>(d.syscalls.chats));
      if (!named.empty()) std::printf("  per chat by name:%s\n", named.c_str());
    }
    std::printf("  %zu rounds of %zu clients: %zu replies, %zu without a reply, %zu unfinished, %.2f s\n",
                s.rounds, s.crowd, d.crowd.replies, d.crowd.failures, d.crowd.unfinished, d.crowd.seconds);
  }
  std::fflush(stdout);
}

void print_runs(const std::vector<LoggedRun>& runs) {
  std::printf("\n%-10s %-16s %5s %9s %8s %10s %9s %9s %7s\n", "path", "chat", "conc", "requests", "seconds", "req/s",
              "p50 us", "p99 us", "errors");
  for (const auto& run : runs) {
    const RunResult& r = run.result;
    std::printf("%-10s %-16s %5d %9zu %8.2f %10.0f %9.1f %9.1f %7zu\n", run.path.c_str(), run.what.c_str(),
                run.concurrency, r.done, r.seconds, r.per_second(), r.p50_us, r.p99_us, r.errors);
  }
  std::fflush(stdout);
}

void print_traces(const std::vector<DaemonFigures>& daemons) {
  for (const auto& d : daemons) {
    if (d.one_chat_calls.empty()) continue;
    std::printf("\n%s, the system calls of one small chat with --log (%zu lines):\n", d.name.c_str(),
                d.one_chat_calls.size());
    for (const auto& line : d.one_chat_calls) std::printf("  %s\n", line.c_str());
  }
  for (const auto& d : daemons) {
    if (d.big_chat_summary.empty()) continue;
    std::printf("\n%s, the system calls of one 1 MiB chat with --log, by name:\n%s", d.name.c_str(),
                d.big_chat_summary.c_str());
  }
  std::fflush(stdout);
}

}  // namespace bench

namespace bench {
namespace {

// Rows of cells, the first column left-aligned and the others right-aligned.
void print_grid(const std::vector<std::vector<std::string>>& grid) {
  std::vector<size_t> w;
  for (const auto& row : grid)
    for (size_t i = 0; i < row.size(); ++i) {
      if (w.size() <= i) w.push_back(0);
      w[i] = std::max(w[i], width(row[i]));
    }
  for (const auto& row : grid) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) line += (i ? "  " : "") + pad(row[i], w[i], i > 0);
    std::printf("%s\n", line.c_str());
  }
}

// "median (min–max)" of the values, each printed with `fmt`; "—" for none.
std::string spread(std::vector<double> values, const char* fmt) {
  if (values.empty()) return k_none;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return format(fmt, median) + " (" + format(fmt, values.front()) + "–" + format(fmt, values.back()) + ")";
}

// The figures of one round of one program, given the direct path's same
// round; NaN where unknown.
struct RoundFigures {
  double cpu_us_one, cpu_us_many, added_p50_us, thousands_per_second;
};
RoundFigures figures_of(const ReferenceRound& r, const ReferenceRound& direct) {
  auto known = [](double cpu) { return cpu >= 0 ? cpu : std::nan(""); };
  return {known(r.cpu_us_one), known(r.cpu_us_many), r.one_client.p50_us - direct.one_client.p50_us,
          r.many_clients.per_second() / 1000.0};
}

}  // namespace

void print_reference(const Settings& s, const std::vector<ReferenceProgram>& programs) {
  const ReferenceProgram* direct = nullptr;
  for (const auto& p : programs)
    if (p.is_direct()) direct = &p;
  if (direct == nullptr || direct->rounds.empty()) return;
  const std::string many = std::to_string(s.many_clients) + " clients";
  std::printf(
      "\nreference: the essential proxy (bench/essential_proxy.cpp; \"libcurl\": its --libcurl mode) next to each\n"
      "daemon, %zu rounds, the order rotating each round; runs of at most %zu chats or %.1f s;\n"
      "median (min–max) over the rounds\n",
      s.reference_rounds, s.requests, static_cast<double>(s.reference_time.count()) / 1000.0);
  std::vector<std::vector<double>> d(2);
  for (const auto& r : direct->rounds) {
    d[0].push_back(r.one_client.p50_us);
    d[1].push_back(r.many_clients.per_second() / 1000.0);
  }
  std::printf("direct path: p50 at 1 client %s µs, chats/s at %s %sk\n\n", spread(d[0], "%.1f").c_str(), many.c_str(),
              spread(d[1], "%.1f").c_str());

  struct Column {
    std::string title;
    double RoundFigures::*figure;
    const char* fmt;
  };
  const std::vector<Column> columns = {{"CPU µs/chat, 1 client", &RoundFigures::cpu_us_one, "%.1f"},
                                       {"CPU µs/chat, " + many, &RoundFigures::cpu_us_many, "%.1f"},
                                       {"added p50 µs, 1 client", &RoundFigures::added_p50_us, "%+.1f"},
                                       {"kchats/s, " + many, &RoundFigures::thousands_per_second, "%.1f"}};
  // Every round of `p` that the direct path has too, as figures.
  auto rounds_of = [&](const ReferenceProgram& p) {
    std::vector<RoundFigures> out;
    for (size_t k = 0; k < p.rounds.size() && k < direct->rounds.size(); ++k)
      out.push_back(figures_of(p.rounds[k], direct->rounds[k]));
    return out;
  };

  std::vector<std::vector<std::string>> grid = {{"program"}};
  for (const auto& c : columns) grid[0].push_back(c.title);
  for (const auto& p : programs) {
    if (p.is_direct()) continue;
    std::vector<std::string> row = {p.name};
    const auto rounds = rounds_of(p);
    for (const auto& c : columns) {
      std::vector<double> values;
      for (const auto& f : rounds)
        if (!std::isnan(f.*c.figure)) values.push_back(f.*c.figure);
      row.push_back(spread(values, c.fmt));
    }
    grid.push_back(row);
  }
  print_grid(grid);

  // One table per mode of the proxy: each program listed after it (the
  // daemons, and after the hand-written proxy its libcurl mode) over it.
  for (auto proxy = programs.begin(); proxy != programs.end(); ++proxy) {
    if (proxy->mode != Mode::essential_proxy || proxy->is_direct() || proxy->rounds.empty()) continue;
    std::printf(
        "\neach program / %s, taken round by round, median (min–max); the proxy always writes its\n"
        "journal line, so \"--log\" is the like-for-like row\n",
        proxy->name.c_str());
    std::vector<std::vector<std::string>> ratios = {{"program"}};
    for (const auto& c : columns) ratios[0].push_back(c.title);
    const auto base = rounds_of(*proxy);
    for (auto p = proxy + 1; p != programs.end(); ++p) {
      std::vector<std::string> row = {p->name};
      const auto rounds = rounds_of(*p);
      for (const auto& c : columns) {
        // A round whose proxy figure is not above zero (added latency lost in
        // the noise) gives no ratio.
        std::vector<double> values;
        for (size_t k = 0; k < rounds.size() && k < base.size(); ++k)
          if (!std::isnan(rounds[k].*c.figure) && base[k].*c.figure > 0)
            values.push_back(rounds[k].*c.figure / base[k].*c.figure);
        row.push_back(spread(values, "%.2f"));
      }
      ratios.push_back(row);
    }
    print_grid(ratios);
  }

  std::printf("\nsystem calls per chat at 1 client, counted once:");
  for (const auto& p : programs)
    if (!p.is_direct() && p.syscalls.per_chat >= 0)
      std::printf("  %s %.1f (%s)", p.name.c_str(), p.syscalls.per_chat, p.syscalls.tool.c_str());
  std::printf("\n");

  if (s.verbose) {
    std::printf("\nevery round (p50 and chats/s as measured, not less the direct path's)\n");
    std::vector<std::vector<std::string>> each = {{"round", "program", "CPU µs/chat, 1 client", "p50 µs, 1 client",
                                                   "CPU µs/chat, " + many, "chats/s, " + many, "errors"}};
    for (size_t k = 0; k < s.reference_rounds; ++k)
      for (const auto& p : programs) {
        if (k >= p.rounds.size()) continue;
        const ReferenceRound& r = p.rounds[k];
        auto cpu = [](double v) { return v < 0 ? k_none : format("%.1f", v); };
        each.push_back({std::to_string(k + 1), p.name, cpu(r.cpu_us_one), format("%.1f", r.one_client.p50_us),
                        cpu(r.cpu_us_many), format("%.0f", r.many_clients.per_second()),
                        std::to_string(r.one_client.errors + r.many_clients.errors)});
      }
    print_grid(each);
  }

  bool any_trouble = false;
  for (const auto& p : programs) {
    size_t errors = 0;
    for (const auto& r : p.rounds) errors += r.one_client.errors + r.many_clients.errors;
    if (!p.failed && errors == 0) continue;
    if (!any_trouble) std::printf("\n");
    any_trouble = true;
    if (errors > 0) std::printf("%s: %zu chats failed over %zu rounds\n", p.name.c_str(), errors, p.rounds.size());
    if (p.failed) std::printf("%s: failed after %zu rounds: %s\n", p.name.c_str(), p.rounds.size(), p.failure.c_str());
  }
  std::fflush(stdout);
}

}  // namespace bench
