// divavo-bridge: an OpenAI-compatible HTTP API on a loopback port, so any
// program that speaks it (the OpenAI SDKs, editor plugins, shell tools) can
// use every provider of the divavo daemon. It talks to the daemon only
// through $HOME/.vaska.sock, like divavo-client.
#include <arpa/inet.h>
#include <getopt.h>
#include <signal.h>

#include <sys/resource.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge/bridge_server.h"
#include "bridge/bridge_token.h"
#include "bridge/model_directory.h"
#include "bridge/models_front.h"
#include "keys/keys_file.h"
#include "keys/private_file.h"
#include "keys/provider_names.h"

namespace {

void print_help(FILE* to) {
  std::fputs(
      "Usage: divavo-bridge [--listen ADDRESS] [--port PORT] [--models-from LIST]\n"
      "       divavo-bridge --print-token\n"
      "\n"
      "Serves the OpenAI (chat completions, Responses, embeddings, models) and\n"
      "Anthropic (messages) HTTP APIs on ADDRESS:PORT (default 127.0.0.1:8377) and\n"
      "passes each request to the divavo daemon over $HOME/.vaska.sock. Point a\n"
      "client at the base URL http://127.0.0.1:8377/v1, with the bridge token as\n"
      "its API key, and name models PROVIDER/MODEL (openai/gpt-4o,\n"
      "ollama/llama3:8b) or a bare PROVIDER for its default model.\n"
      "\n"
      "Options:\n"
      "  -l, --listen ADDRESS     address to listen on (default 127.0.0.1)\n"
      "  -p, --port PORT          port to listen on (default 8377)\n"
      "  -m, --models-from LIST   comma-separated providers that GET /v1/models\n"
      "                           lists (default: vaska and the local servers)\n"
      "      --print-token        print the bridge token (made if missing) and exit\n"
      "  -h, --help               show this help\n"
      "  -V, --version            print the version\n"
      "\n"
      "Every request must carry 'Authorization: Bearer <token>' or 'x-api-key:\n"
      "<token>'; the token is made\n"
      "on first start and kept in $XDG_CONFIG_HOME/divavo/bridge-token (default\n"
      "~/.config/divavo), mode 0600. Provider keys come from the customary\n"
      "variables (OPENAI_API_KEY, ...) or the keys file that 'divavo-client\n"
      "--set-key' writes, never from the HTTP request.\n"
      "\n"
      "Answers carry tool calls, the finish reason and usage; streaming requests\n"
      "are answered as server-sent events, each sent as the provider writes it.\n",
      to);
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "divavo-bridge: %s\nTry 'divavo-bridge --help'.\n", message.c_str());
  return 2;
}

// Each served connection can hold two descriptors (the client's and its
// frame exchange with the daemon) and each refused one a third: raise the
// soft limit as far as allowed, and serve fewer connections only when even
// the hard limit is too low.
unsigned connections_for_descriptor_limit() {
  constexpr rlim_t k_spare = 64;
  const rlim_t wanted = 3 * static_cast<rlim_t>(bridge::k_max_connections) + k_spare;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return bridge::k_max_connections;
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY || limit.rlim_max > wanted ? wanted : limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);
    (void)getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur >= wanted) return bridge::k_max_connections;
  const rlim_t usable = limit.rlim_cur > 2 * k_spare ? (limit.rlim_cur - k_spare) / 3 : k_spare / 3;
  std::fprintf(stderr, "divavo-bridge: warning: the descriptor limit (%llu) allows only %llu connections at once\n",
               static_cast<unsigned long long>(limit.rlim_cur), static_cast<unsigned long long>(usable));
  return static_cast<unsigned>(usable);
}

bool is_loopback(const std::string& address) {
  if (address == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

int main(int argc, char** argv) {
  enum long_only { opt_print_token = 256 };
  static const option long_options[] = {
      {"listen", required_argument, nullptr, 'l'},
      {"port", required_argument, nullptr, 'p'},
      {"models-from", required_argument, nullptr, 'm'},
      {"print-token", no_argument, nullptr, opt_print_token},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  bridge::bridge_settings settings;
  std::string models_from = "vaska";
  for (std::string_view local : divavo_keys::local_server_providers()) models_from += "," + std::string(local);
  bool print_token = false;
  int opt;
  while ((opt = getopt_long(argc, argv, "l:p:m:hV", long_options, nullptr)) != -1) {
    switch (opt) {
      case 'l': settings.listen_address = optarg; break;
      case 'p': {
        char* end = nullptr;
        errno = 0;
        long port = std::strtol(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || port < 1 || port > 65535) {
          return usage_error("--port needs a number from 1 to 65535");
        }
        settings.port = static_cast<int>(port);
        break;
      }
      case 'm': models_from = optarg; break;
      case opt_print_token: print_token = true; break;
      case 'h': print_help(stdout); return 0;
      case 'V': std::puts("divavo-bridge " DIVAVO_VERSION); return 0;
      default:
        std::fputs("Try 'divavo-bridge --help'.\n", stderr);
        return 2;
    }
  }
  if (optind < argc) return usage_error(std::string("unexpected argument '") + argv[optind] + "'");
  settings.models_from = bridge::split_provider_list(models_from);
  for (const std::string& provider : settings.models_from) {
    if (!divavo_keys::is_known_provider(provider)) return usage_error("--models-from names unknown provider '" + provider + "'");
  }
  settings.models_from = bridge::one_row_per_server(settings.models_from);

  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string dir = divavo_keys::config_dir(xdg, home);
  if (home == nullptr || *home == '\0' || dir.empty()) {
    std::fputs("divavo-bridge: HOME is not set, so divavo's socket ($HOME/.vaska.sock) cannot be found\n", stderr);
    return 1;
  }
  bridge::token_result token = bridge::load_or_create_token(dir + "/bridge-token");
  if (!token.ok) {
    std::fprintf(stderr, "divavo-bridge: %s\n", token.error.c_str());
    return 1;
  }
  if (print_token) {
    std::printf("%s\n", token.token.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
  }

  settings.socket_path = std::string(home) + "/.vaska.sock";
  settings.token = token.token;
  settings.keys_path = divavo_keys::keys_file_path(xdg, home);
  // Refuse an exposed keys file at once rather than on the first request.
  divavo_keys::keys_read keys = divavo_keys::read_keys(settings.keys_path);
  if (!keys.ok) {
    std::fprintf(stderr, "divavo-bridge: %s\n", keys.error.c_str());
    return 1;
  }
  if (!is_loopback(settings.listen_address)) {
    std::fprintf(stderr, "divavo-bridge: warning: %s is not a loopback address; requests and answers cross the "
                         "network unencrypted\n", settings.listen_address.c_str());
  }

  // A client that hangs up mid-answer must not end the bridge.
  signal(SIGPIPE, SIG_IGN);
  // SIGTERM and SIGINT arrive through a descriptor in the event loop, which
  // stops serving from outside any signal handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  const int stop_fd = signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (stop_fd < 0) {
    std::fprintf(stderr, "divavo-bridge: cannot watch for SIGTERM: %s\n", std::strerror(errno));
    return 1;
  }
  settings.max_connections = connections_for_descriptor_limit();

  bridge::bridge_server server(settings);
  std::string error;
  if (!server.bind(error)) {
    std::fprintf(stderr, "divavo-bridge: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "divavo-bridge: serving http://%s:%d/v1 for %s\n", settings.listen_address.c_str(),
               settings.port, settings.socket_path.c_str());
  if (!server.serve(stop_fd)) {
    std::fputs("divavo-bridge: the listening socket failed\n", stderr);
    return 1;
  }
  return 0;
}
