// divavo-usage: prints the per-provider totals that the divavo daemon keeps
// in $HOME/.vaska/usage.dat. Reads the file only; never writes it.
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "usage/ledger_reader.h"
#include "usage/usage_report.h"

namespace {

constexpr int k_exit_ok = 0;
constexpr int k_exit_ledger = 1;  // missing, unreadable, short or foreign ledger
constexpr int k_exit_usage = 2;   // bad command line

void print_help(FILE* to) {
  std::fputs(
      "Usage: divavo-usage [--json] [--file PATH]\n"
      "\n"
      "Prints the usage that the divavo daemon has recorded per provider:\n"
      "requests, input and output tokens, and latency (average, minimum,\n"
      "maximum and last, in milliseconds). The ledger is only read, never\n"
      "written, so it is safe to run while the daemon serves.\n"
      "\n"
      "Options:\n"
      "  --json        print a JSON document for scripts instead of a table\n"
      "  --file PATH   read this ledger instead of $HOME/.vaska/usage.dat\n"
      "  -h, --help    show this help\n"
      "  -V, --version print the version\n"
      "\n"
      "Exit status: 0 on success (also for an empty ledger), 1 when the ledger\n"
      "is missing, unreadable, too short or not a version-2 ledger, 2 for a\n"
      "bad command line.\n",
      to);
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::string path;
  static const option long_options[] = {
      {"json", no_argument, nullptr, 'j'},
      {"file", required_argument, nullptr, 'f'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  int opt;
  while ((opt = getopt_long(argc, argv, "hV", long_options, nullptr)) != -1) {
    switch (opt) {
      case 'j': json = true; break;
      case 'f': path = optarg; break;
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
