// divavo-client: asks the divavo daemon one question (or for a model list,
// or a command) over $HOME/.vaska.sock and prints the answer.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/client_reply.h"
#include "client/client_request.h"
#include "client/frame_exchange.h"
#include "client/key_commands.h"
#include "keys/key_lookup.h"
#include "keys/keys_file.h"

namespace {

using namespace client_tool;

void print_help(FILE* to) {
  std::fputs(
      "Usage: divavo-client [-p PROVIDER] [-m MODEL] [--system TEXT] [QUESTION...]\n"
      "       divavo-client [-p PROVIDER] --list-models\n"
      "       divavo-client [-p PROVIDER] [-m MODEL] --command JSON\n"
      "       divavo-client [-p PROVIDER] [-m MODEL] [--dimensions N] --embed [TEXT...]\n"
      "       divavo-client --raw < request.json\n"
      "       divavo-client --set-key PROVIDER | --remove-key PROVIDER | --list-keys\n"
      "\n"
      "Sends one request to the divavo daemon over $HOME/.vaska.sock and prints\n"
      "the answer. The question is the arguments joined by spaces, or standard\n"
      "input when no argument is given.\n"
      "\n"
      "Options:\n"
      "  -p, --provider NAME   provider to ask (default: $DIVAVO_PROVIDER, else\n"
      "                        vaska), e.g. openai, anthropic, ollama, llamacpp,\n"
      "                        riradud, apple\n"
      "  -m, --model NAME      model to use (default: the provider's default)\n"
      "  -s, --system TEXT     put a system message before the question\n"
      "  -l, --list-models     print the provider's models, one per line\n"
      "  -c, --command JSON    send {\"provider\": ..., \"command\": JSON}\n"
      "  -e, --embed           print an embedding vector (a JSON array of numbers)\n"
      "                        a line for each TEXT argument, or for each non-empty\n"
      "                        line of standard input when none is given\n"
      "      --dimensions N    ask for vectors of N numbers (models that can shorten)\n"
      "      --raw             send the JSON request on standard input unchanged;\n"
      "                        print each reply frame as received, one a line\n"
      "      --token-env NAME  take the API key from the environment variable NAME\n"
      "  -j, --json            print the daemon's reply as received (for a chat with\n"
      "                        an HTTP provider, the whole reply: content, tool\n"
      "                        calls, finish reason, usage)\n"
      "      --no-stream       print the answer only when it is complete (the\n"
      "                        default when standard output is not a terminal)\n"
      "  -t, --timeout SECS    give up after SECS seconds (default: wait)\n"
      "      --set-key PROVIDER    store the key read from standard input in the\n"
      "                        keys file ($XDG_CONFIG_HOME/divavo/keys.json)\n"
      "      --remove-key PROVIDER remove a provider's key from the keys file\n"
      "      --list-keys       show which providers have a key, and from where\n"
      "  -h, --help            show this help\n"
      "  -V, --version         print the version\n"
      "\n"
      "On a terminal, an HTTP provider's answer is printed as it is written.\n"
      "Tool calls the model makes are shown on standard error, one line each\n"
      "(name and arguments), and so is a note when the answer was cut at the\n"
      "token limit.\n"
      "\n"
      "API keys are never taken from the command line (other users can see a\n"
      "program's arguments). The key is the variable named by --token-env, else\n"
      "the provider's customary variable, else the keys file (mode 0600; a file\n"
      "others can read is refused where a key is needed). The customary variables:\n"
      "  openai OPENAI_API_KEY        anthropic ANTHROPIC_API_KEY\n"
      "  groq GROQ_API_KEY            gemini GEMINI_API_KEY\n"
      "  mistral MISTRAL_API_KEY      openrouter OPENROUTER_API_KEY\n"
      "  perplexity PERPLEXITY_API_KEY  together TOGETHER_API_KEY\n"
      "  x XAI_API_KEY                cerebras CEREBRAS_API_KEY\n"
      "  vaska VASKA_API_KEY\n"
      "Local servers and the companion daemons take no key.\n"
      "\n"
      "Exit status:\n"
      "  0  answered\n"
      "  1  the daemon or the provider answered with an error\n"
      "  2  bad command line, no question, unreadable input or unwritable output\n"
      "  3  divavo is not running or cannot be reached\n"
      "  4  divavo closed the connection without a whole reply, or the time\n"
      "     limit passed\n",
      to);
}

int usage_error(const std::string& message) {
  std::fprintf(stderr, "divavo-client: %s\nTry 'divavo-client --help'.\n", message.c_str());
  return k_exit_usage;
}

bool read_all(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The texts to embed from standard input: one a line, without its line end;
// empty lines are left out.
std::vector<std::string> lines_of(const std::string& input) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string line = input.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// One line on standard error per way of not getting an answer.
int report_exchange_failure(const exchange_result& r, const std::string& socket_path, uint64_t max_request_len) {
  switch (r.status) {
    case exchange_status::ok:
      return k_exit_ok;
    case exchange_status::not_running:
      std::fprintf(stderr,
                   "divavo-client: divavo is not running: start it with 'systemctl --user start "
                   "divavo' or by running 'divavo' (nothing listens on %s)\n",
                   socket_path.c_str());
      return k_exit_not_running;
    case exchange_status::connect_failed:
      std::fprintf(stderr, "divavo-client: cannot connect to %s: %s\n", socket_path.c_str(),
                   r.detail.c_str());
      return k_exit_not_running;
    case exchange_status::foreign_listener:
      std::fprintf(stderr, "divavo-client: refusing %s: %s\n", socket_path.c_str(), r.detail.c_str());
      return k_exit_not_running;
    case exchange_status::request_too_large:
      std::fprintf(stderr,
                   "divavo-client: the request has %s bytes; divavo accepts at most %llu\n",
                   r.detail.c_str(), static_cast<unsigned long long>(max_request_len));
      return k_exit_usage;
    case exchange_status::closed_without_reply:
      std::fputs(
          "divavo-client: divavo closed the connection without a reply: unknown provider or "
          "malformed request\n",
          stderr);
      return k_exit_no_reply;
    case exchange_status::truncated_reply:
      std::fprintf(stderr, "divavo-client: divavo closed the connection in the middle of its reply (%s)\n",
                   r.detail.c_str());
      return k_exit_no_reply;
    case exchange_status::timed_out:
      std::fputs("divavo-client: no reply from divavo within the time limit\n", stderr);
      return k_exit_no_reply;
    case exchange_status::io_error:
      std::fprintf(stderr, "divavo-client: talking to divavo failed: %s\n", r.detail.c_str());
      return k_exit_no_reply;
  }
  return k_exit_no_reply;
}

}  // namespace

int main(int argc, char** argv) {
  enum long_only { opt_raw = 256, opt_dimensions, opt_no_stream, opt_token_env, opt_key_on_command_line, opt_set_key, opt_remove_key, opt_list_keys };
  static const option long_options[] = {
      {"provider", required_argument, nullptr, 'p'},
      {"model", required_argument, nullptr, 'm'},
      {"system", required_argument, nullptr, 's'},
      {"list-models", no_argument, nullptr, 'l'},
      {"command", required_argument, nullptr, 'c'},
      {"embed", no_argument, nullptr, 'e'},
      {"dimensions", required_argument, nullptr, opt_dimensions},
      {"raw", no_argument, nullptr, opt_raw},
      {"token-env", required_argument, nullptr, opt_token_env},
      {"json", no_argument, nullptr, 'j'},
      {"timeout", required_argument, nullptr, 't'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},
      {"no-stream", no_argument, nullptr, opt_no_stream},
      {"set-key", required_argument, nullptr, opt_set_key},
      {"remove-key", required_argument, nullptr, opt_remove_key},
      {"list-keys", no_argument, nullptr, opt_list_keys},
      // Recognised only to explain why a key cannot be given this way.
      {"token", optional_argument, nullptr, opt_key_on_command_line},
      {"key", optional_argument, nullptr, opt_key_on_command_line},
      {"api-key", optional_argument, nullptr, opt_key_on_command_line},
      {nullptr, 0, nullptr, 0},
  };

  request_spec wanted;
  bool provider_given = false;
  bool json_output = false;
  bool no_stream = false;
  int modes = 0;  // --list-models, --command, --embed and --raw exclude each other
  int timeout_ms = 0;
  const char* token_env = nullptr;
  int key_command = 0;  // opt_set_key, opt_remove_key or opt_list_keys
  std::string key_provider;
  int opt;
  while ((opt = getopt_long(argc, argv, "p:m:s:lc:ejt:hV", long_options, nullptr)) != -1) {
    switch (opt) {
      case 'p': wanted.provider = optarg; provider_given = true; break;
      case 'm': wanted.model = optarg; break;
      case 's': wanted.system = optarg; break;
      case 'l': wanted.kind = request_kind::list_models; ++modes; break;
      case 'c': wanted.kind = request_kind::command; wanted.command_json = optarg; ++modes; break;
      case opt_raw: wanted.kind = request_kind::raw; ++modes; break;
      case 'e': wanted.kind = request_kind::embed; ++modes; break;
      case opt_dimensions: {
        char* end = nullptr;
        errno = 0;
        long n = std::strtol(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || n <= 0 || n > 65536) {
          return usage_error("--dimensions needs a whole number from 1 to 65536");
        }
        wanted.dimensions = n;
        break;
      }
      case opt_token_env: token_env = optarg; break;
      case opt_set_key:
      case opt_remove_key:
      case opt_list_keys:
        if (key_command != 0) return usage_error("--set-key, --remove-key and --list-keys exclude each other");
        key_command = opt;
        if (optarg != nullptr) key_provider = optarg;
        break;
      case 'j': json_output = true; break;
      case 't': {
        char* end = nullptr;
        errno = 0;
        long seconds = std::strtol(optarg, &end, 10);
        if (errno != 0 || end == optarg || *end != '\0' || seconds <= 0 || seconds > 86400) {
          return usage_error("--timeout needs a whole number of seconds from 1 to 86400");
        }
        timeout_ms = static_cast<int>(seconds * 1000);
        break;
      }
      case 'h': print_help(stdout); return k_exit_ok;
      case 'V': std::puts("divavo-client " DIVAVO_VERSION); return k_exit_ok;
      case opt_no_stream: no_stream = true; break;
      case opt_key_on_command_line:
        return usage_error(
            "API keys are not taken from the command line, where other users can read them: "
            "set the provider's variable (e.g. OPENAI_API_KEY) or name one with --token-env");
      default:
        std::fputs("Try 'divavo-client --help'.\n", stderr);
        return k_exit_usage;
    }
  }
  const std::string keys_path = divavo_keys::keys_file_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
  if (key_command != 0) {
    if (modes > 0 || optind < argc || provider_given || wanted.model || wanted.system || token_env || json_output) {
      return usage_error("--set-key, --remove-key and --list-keys take no other options or arguments");
    }
    if (key_command == opt_set_key) return set_key(key_provider, keys_path);
    if (key_command == opt_remove_key) return remove_key(key_provider, keys_path);
    return list_keys(keys_path);
  }
  if (modes > 1) return usage_error("--list-models, --command, --embed and --raw exclude each other");
  if (wanted.dimensions && wanted.kind != request_kind::embed) return usage_error("--dimensions goes only with --embed");
  // A user whose usual provider is not the hosted service names it once.
  const char* default_provider = std::getenv("DIVAVO_PROVIDER");
  const bool provider_from_environment =
      !provider_given && wanted.kind != request_kind::raw && default_provider != nullptr && *default_provider != '\0';
  if (provider_from_environment) wanted.provider = default_provider;
  const bool has_words = optind < argc;
  if (wanted.kind != request_kind::chat && wanted.kind != request_kind::embed && has_words) {
    return usage_error(std::string("unexpected argument '") + argv[optind] +
                       "': a question goes only with a chat");
  }
  if (wanted.kind != request_kind::chat && wanted.system) return usage_error("--system goes only with a chat");
  if (wanted.kind == request_kind::list_models && wanted.model) {
    return usage_error("--model does not go with --list-models");
  }
  if (wanted.kind == request_kind::raw && (provider_given || wanted.model || token_env)) {
    return usage_error("--raw sends standard input unchanged: --provider, --model and --token-env do not apply");
  }

  const char* home = std::getenv("HOME");
  if (home == nullptr) {
    std::fputs("divavo-client: HOME is not set, so divavo's socket ($HOME/.vaska.sock) cannot be found\n",
               stderr);
    return k_exit_not_running;
  }
  const std::string socket_path = std::string(home) + "/.vaska.sock";

  if (token_env != nullptr) {
    const char* value = std::getenv(token_env);
    if (value == nullptr || *value == '\0') {
      return usage_error(std::string("--token-env names ") + token_env + ", which is not set or empty");
    }
  }
  // The daemon closes the connection on a name it does not know, without a
  // word, so the name is checked here where it can be explained.
  if (wanted.kind != request_kind::raw && !divavo_keys::is_known_provider(wanted.provider)) {
    return usage_error("unknown provider '" + wanted.provider + "'" +
                       (provider_from_environment ? " (from DIVAVO_PROVIDER)" : "") +
                       "; known: " + divavo_keys::known_provider_list());
  }
  if (wanted.kind != request_kind::raw) {
    divavo_keys::key_lookup key =
        divavo_keys::find_key(wanted.provider, token_env, [](const char* name) { return std::getenv(name); }, keys_path);
    if (!key.error.empty()) {
      std::fprintf(stderr, "divavo-client: %s\n", key.error.c_str());
      return k_exit_usage;
    }
    if (!key.warning.empty()) {
      std::fprintf(stderr, "divavo-client: warning: %s (%s needs no key, so the request goes on)\n",
                   key.warning.c_str(), wanted.provider.c_str());
    }
    wanted.token = key.key;
  }

  std::string request;
  if (wanted.kind == request_kind::chat && has_words) {
    for (int i = optind; i < argc; ++i) {
      if (i > optind) wanted.prompt += ' ';
      wanted.prompt += argv[i];
    }
  } else if (wanted.kind == request_kind::embed && has_words) {
    wanted.inputs.assign(argv + optind, argv + argc);
  } else if (wanted.kind == request_kind::chat || wanted.kind == request_kind::raw ||
             wanted.kind == request_kind::embed) {
    if (isatty(STDIN_FILENO)) {
      std::fputs(wanted.kind == request_kind::raw     ? "divavo-client: reading the request from standard input (end with Ctrl-D)\n"
                 : wanted.kind == request_kind::embed ? "divavo-client: reading the texts from standard input, one a line (end with Ctrl-D)\n"
                                                      : "divavo-client: reading the question from standard input (end with Ctrl-D)\n",
                 stderr);
    }
    std::string input;
    if (!read_all(STDIN_FILENO, input)) {
      std::fprintf(stderr, "divavo-client: cannot read standard input: %s\n", std::strerror(errno));
      return k_exit_usage;
    }
    if (wanted.kind == request_kind::raw) {
      if (input.empty()) return usage_error("--raw needs a JSON request on standard input");
      request = std::move(input);
    } else if (wanted.kind == request_kind::embed) {
      wanted.inputs = lines_of(input);
    } else {
      wanted.prompt = prompt_from_input(std::move(input));
    }
  }
  if (wanted.kind == request_kind::chat && wanted.prompt.empty()) {
    return usage_error("no question: give it as arguments or on standard input");
  }
  if (wanted.kind == request_kind::embed && wanted.inputs.empty()) {
    return usage_error("no text to embed: give it as arguments or as lines on standard input");
  }
  // HTTP providers answer in full: the system text reaches every dialect,
  // and tool calls, finish reason and streaming come with it.
  wanted.full = wanted.kind == request_kind::chat && divavo_keys::answers_in_full(wanted.provider);
  wanted.stream = wanted.full && !no_stream && !json_output && isatty(STDOUT_FILENO);
  // Someone watching learns why nothing comes: the chat waits for one of the
  // connections its server is given.
  wanted.wait_notice = wanted.full && isatty(STDERR_FILENO);
  if (wanted.kind != request_kind::raw) {
    built_request built = build_request(wanted);
    if (!built.ok) return usage_error(built.error);
    request = std::move(built.text);
  }

  bool write_failed = false;
  bool text_streamed = false;
  // A raw stream's frames are printed as they come, each on its own line;
  // the last one, like a single reply, decides the exit status.
  const bool raw_stream = wanted.kind == request_kind::raw && raw_request_streams(request);
  // A wait shorter than a second goes unmentioned.
  constexpr int64_t k_wait_notice_after_ms = 1000;
  std::string waiting_for;
  quiet_call wait_shown;
  wait_shown.call = [&] {
    std::fprintf(stderr, "divavo-client: waiting for a free connection to %s\n", waiting_for.c_str());
  };
  auto on_frame = [&](const std::string& payload) {
    if (raw_stream) {
      const bool last = read_full_frame(payload).last;
      if (!last && !write_failed) {
        write_failed = std::fwrite(payload.data(), 1, payload.size(), stdout) != payload.size() ||
                       std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0;
      }
      return last;
    }
    if (wanted.kind == request_kind::raw) {
      // A raw request that asked for wait notices gets them before its one reply.
      const full_frame notice = read_full_frame(payload);
      if (notice.waiting_for.empty() && !notice.wait_over) return true;
      if (!write_failed)
        write_failed = std::fwrite(payload.data(), 1, payload.size(), stdout) != payload.size() ||
                       std::fputc('\n', stdout) == EOF || std::fflush(stdout) != 0;
      return false;
    }
    if (!wanted.full) return true;
    full_frame frame = read_full_frame(payload);
    if (!frame.waiting_for.empty()) {
      waiting_for = frame.waiting_for;
      wait_shown.due_ms = frame_exchange_now_ms() + k_wait_notice_after_ms;
    }
    if (frame.wait_over) wait_shown.due_ms = -1;
    if (!frame.delta.empty() && !write_failed) {
      write_failed = std::fwrite(frame.delta.data(), 1, frame.delta.size(), stdout) != frame.delta.size() ||
                     std::fflush(stdout) != 0;
      text_streamed = true;
    }
    return frame.last;
  };
  const uint64_t max_request_len =
      wanted.kind == request_kind::embed ? k_max_embeddings_request_len : k_max_request_len;
  exchange_result r = exchange_frames(socket_path, request, timeout_ms, on_frame, &wait_shown, max_request_len);
  if (r.status != exchange_status::ok) {
    if (text_streamed && !write_failed) std::fputc('\n', stdout);
    std::fflush(stdout);
    return report_exchange_failure(r, socket_path, max_request_len);
  }

  reply_outcome outcome = wanted.full ? interpret_full_reply(r.reply, json_output, text_streamed)
                                      : interpret_reply(wanted.kind, r.reply, json_output);
  if (text_streamed && outcome.exit_code != k_exit_ok) outcome.out = "\n";  // end the line the error cut
  if (!write_failed) std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  if (write_failed || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "divavo-client: cannot write the answer: %s\n", std::strerror(errno));
    return k_exit_usage;
  }
  if (!outcome.err_line.empty()) std::fprintf(stderr, "%s\n", outcome.err_line.c_str());
  return outcome.exit_code;
}
