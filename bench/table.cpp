#include "table.h"

#include <cstdio>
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

struct Row {
  std::string figure;
  std::string direct;
  std::vector<std::string> daemons;
};

}  // namespace

void print_figures(const Settings& s, const DirectFigures& direct, const std::vector<DaemonFigures>& daemons) {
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
