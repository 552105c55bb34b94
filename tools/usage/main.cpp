// divavo-usage: prints the per-provider totals that the divavo daemon keeps
// in $HOME/.vaska/usage.dat. Reads the file only; never writes it.
#include <getopt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "usage/by_model_reader.h"
#include "usage/by_model_report.h"
#include "usage/ledger_reader.h"
#include "usage/usage_report.h"

namespace {

constexpr int k_exit_ok = 0;
constexpr int k_exit_ledger = 1;  // missing, unreadable, short or foreign ledger
constexpr int k_exit_usage = 2;   // bad command line

void print_help(FILE* to) {
  std::fputs(
      "Usage: divavo-usage [--json] [--file PATH]\n"
      "       divavo-usage --by provider|model|day [--since DATE | --days N] [--json]\n"
      "       divavo-usage --chart[=tokens] [--since DATE | --days N]\n"
      "\n"
      "Prints the usage that the divavo daemon has recorded per provider:\n"
      "requests, input and output tokens, and latency (average, minimum,\n"
      "maximum and last, in milliseconds). The ledger is only read, never\n"
      "written, so it is safe to run while the daemon serves.\n"
      "\n"
      "With --by, --since, --days or --chart it reads the usage by model and\n"
      "day instead ($HOME/.vaska/usage-by-model.dat): requests, errors, input,\n"
      "output, cache-read, cache-write and reasoning tokens, and the cost from\n"
      "the price tables (a model without a price shows \"no price\"), with\n"
      "totals and the budget (DIVAVO_BUDGET) and what is left of it. Without\n"
      "that file, --by provider shows the ledger's totals.\n"
      "\n"
      "Options:\n"
      "  --json        print a JSON document for scripts instead of a table\n"
      "  --file PATH   read this ledger instead of $HOME/.vaska/usage.dat\n"
      "  --by WHAT     group the usage by model by provider, model or day\n"
      "  --since DATE  only days from DATE (YYYY-MM-DD, local time) on\n"
      "  --days N      only the last N days, today included\n"
      "  --chart       daily cost per provider as bars (tokens when nothing is\n"
      "                priced, or with --chart=tokens); the last 7 days unless\n"
      "                --since or --days says otherwise\n"
      "  --by-model-file PATH  read this instead of $HOME/.vaska/usage-by-model.dat\n"
      "  -h, --help    show this help\n"
      "  -V, --version print the version\n"
      "\n"
      "Exit status: 0 on success (also for an empty ledger), 1 when the ledger\n"
      "(or the usage by model) is missing, unreadable, too short or of another\n"
      "version, 2 for a bad command line.\n",
      to);
}

// What the options of the usage by model asked for.
struct by_model_request {
  bool asked = false;
  usage_tool::group_by by = usage_tool::group_by::model;
  uint32_t since_day = 0;
  int days = 0;
  bool chart = false;
  bool chart_tokens = false;
  std::string path;
};

uint32_t today() {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  return static_cast<uint32_t>((local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday);
}

bool take_by_model_option(int opt, const char* arg, by_model_request* wanted) {
  wanted->asked = true;
  const std::string value = arg != nullptr ? arg : "";
  switch (opt) {
    case 'b':
      if (value == "provider") wanted->by = usage_tool::group_by::provider;
      else if (value == "model") wanted->by = usage_tool::group_by::model;
      else if (value == "day") wanted->by = usage_tool::group_by::day;
      else {
        std::fprintf(stderr, "divavo-usage: --by takes provider, model or day, not '%s'\n", value.c_str());
        return false;
      }
      return true;
    case 's':
      wanted->since_day = usage_tool::parse_day(value);
      if (wanted->since_day == 0) {
        std::fprintf(stderr, "divavo-usage: --since takes a date as YYYY-MM-DD, not '%s'\n", value.c_str());
        return false;
      }
      return true;
    case 'd': {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 1 || n > 3660) {
        std::fprintf(stderr, "divavo-usage: --days takes a number of days from 1 to 3660, not '%s'\n", value.c_str());
        return false;
      }
      wanted->days = static_cast<int>(n);
      return true;
    }
    case 'c':
      if (!value.empty() && value != "tokens" && value != "cost") {
        std::fprintf(stderr, "divavo-usage: --chart takes tokens or cost, not '%s'\n", value.c_str());
        return false;
      }
      wanted->chart = true;
      wanted->chart_tokens = value == "tokens";
      return true;
    case 'm': wanted->path = value; return true;
  }
  return false;
}

int terminal_columns() {
  winsize size {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

int report_by_model(by_model_request wanted, bool json, std::string ledger_path) {
  if (ledger_path.empty())
    if (const char* home = std::getenv("HOME"); home != nullptr) ledger_path = std::string(home) + "/.vaska/usage.dat";
  if (wanted.path.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
      std::fputs("divavo-usage: HOME is not set, so the usage by model cannot be found (use --by-model-file PATH)\n",
                 stderr);
      return k_exit_usage;
    }
    wanted.path = std::string(home) + "/.vaska/usage-by-model.dat";
  }
  const uint32_t now = today();
  if (wanted.days > 0) wanted.since_day = usage_tool::day_before(now, wanted.days - 1);
  if (wanted.chart && wanted.since_day == 0) wanted.since_day = usage_tool::day_before(now, 6);

  usage_tool::by_model_contents contents = usage_tool::by_model_read_file(wanted.path);
  const bool whole_time = wanted.since_day == 0 && !wanted.chart;
  if (contents.status == usage_tool::by_model_status::missing && wanted.by == usage_tool::group_by::provider &&
      whole_time && !ledger_path.empty()) {
    // A daemon that keeps no usage by model: its ledger has the totals per provider.
    usage_tool::ledger_contents ledger = usage_tool::ledger_read_file(ledger_path);
    if (ledger.status == usage_tool::ledger_status::ok) {
      std::fprintf(stderr, "divavo-usage: no usage by model at %s; the ledger's totals per provider follow\n",
                   wanted.path.c_str());
      const std::string out = json ? usage_tool::format_usage_json(ledger.rows, ledger_path)
                                   : usage_tool::format_usage_table(ledger.rows);
      std::fwrite(out.data(), 1, out.size(), stdout);
      return std::fflush(stdout) == 0 ? k_exit_ok : k_exit_ledger;
    }
  }
  if (contents.status != usage_tool::by_model_status::ok) {
    std::fprintf(stderr, "divavo-usage: %s\n", contents.message.c_str());
    if (contents.status == usage_tool::by_model_status::missing)
      std::fputs("divavo-usage: a daemon of this version writes it beside the ledger; without it, plain "
                 "'divavo-usage' shows the ledger's totals per provider\n",
                 stderr);
    return k_exit_ledger;
  }
  price_table prices;
  std::string error;
  if (!prices.add_file(package_prices_path(), &error)) std::fprintf(stderr, "divavo-usage: %s\n", error.c_str());
  if (const std::string user = user_prices_path(); !user.empty() && !prices.add_file(user, &error))
    std::fprintf(stderr, "divavo-usage: %s\n", error.c_str());
  std::optional<usage_tool::budget_view> budget;
  budget_rule rule;
  if (budget_parse(std::getenv("DIVAVO_BUDGET"), &rule))
    budget = usage_tool::view_budget(rule, contents.rows, now, prices);

  std::string out;
  if (wanted.chart) {
    const bool terminal = isatty(STDOUT_FILENO) == 1;
    out = usage_tool::format_chart(contents.rows, wanted.since_day, now, prices, wanted.chart_tokens,
                                   terminal ? terminal_columns() : 80, terminal);
  } else {
    const auto groups = usage_tool::group_usage(contents.rows, wanted.by, wanted.since_day, prices);
    out = json ? usage_tool::format_groups_json(groups, wanted.by, wanted.path, wanted.since_day, budget)
               : usage_tool::format_groups_table(groups, wanted.by, budget);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? k_exit_ok : k_exit_ledger;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::string path;
  by_model_request wanted;
  static const option long_options[] = {
      {"json", no_argument, nullptr, 'j'},
      {"file", required_argument, nullptr, 'f'},
      {"by", required_argument, nullptr, 'b'},
      {"since", required_argument, nullptr, 's'},
      {"days", required_argument, nullptr, 'd'},
      {"chart", optional_argument, nullptr, 'c'},
      {"by-model-file", required_argument, nullptr, 'm'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  int opt;
  while ((opt = getopt_long(argc, argv, "hV", long_options, nullptr)) != -1) {
    switch (opt) {
      case 'j': json = true; break;
      case 'f': path = optarg; break;
      case 'b':
      case 's':
      case 'd':
      case 'c':
      case 'm':
        if (!take_by_model_option(opt, optarg, &wanted)) return k_exit_usage;
        break;
      case 'h': print_help(stdout); return k_exit_ok;
      case 'V': std::puts("divavo-usage " DIVAVO_VERSION); return k_exit_ok;
      default:
        std::fputs("Try 'divavo-usage --help'.\n", stderr);
        return k_exit_usage;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "divavo-usage: unexpected argument '%s'; try 'divavo-usage --help'.\n",
                 argv[optind]);
    return k_exit_usage;
  }
  if (wanted.asked) return report_by_model(wanted, json, path);
  if (path.empty()) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
      std::fputs("divavo-usage: HOME is not set, so the ledger cannot be found (use --file PATH)\n",
                 stderr);
      return k_exit_usage;
    }
    path = std::string(home) + "/.vaska/usage.dat";
  }

  usage_tool::ledger_contents ledger = usage_tool::ledger_read_file(path);
  if (ledger.status != usage_tool::ledger_status::ok) {
    std::fprintf(stderr, "divavo-usage: %s\n", ledger.message.c_str());
    return k_exit_ledger;
  }
  if (ledger.stored_count > usage_tool::k_max_records) {
    std::fprintf(stderr,
                 "divavo-usage: note: the ledger claims %u providers but holds at most %u; "
                 "showing the first %u\n",
                 ledger.stored_count, usage_tool::k_max_records, usage_tool::k_max_records);
  }
  std::string out = json ? usage_tool::format_usage_json(ledger.rows, path)
                         : usage_tool::format_usage_table(ledger.rows);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? k_exit_ok : k_exit_ledger;
}
