#include "client/key_commands.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>

#include "client/client_reply.h"
#include "keys/keys_file.h"
#include "keys/provider_names.h"

namespace client_tool {
namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "divavo-client: %s\n", message.c_str());
  return k_exit_usage;
}

enum class key_input { ok, read_error, too_long };

// The signals that can end the key prompt, and the terminal as it was before
// the prompt turned echo off: whichever of them comes, the terminal gets it
// back.
constexpr int k_prompt_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
termios terminal_before_prompt{};

void on_prompt_signal(int signo) {
  tcsetattr(STDIN_FILENO, TCSANOW, &terminal_before_prompt);
  (void)!write(STDERR_FILENO, "\n", 1);
  // SA_RESETHAND has put the default action back: raised again, the signal
  // ends the process as it would have (a shell then reports 130 for SIGINT).
  raise(signo);
}

// Until destroyed, a signal in k_prompt_signals restores the terminal before
// it ends the process; signals the process was started ignoring stay ignored.
class prompt_signals {
 public:
  explicit prompt_signals(const termios& before) {
    terminal_before_prompt = before;
    struct sigaction restore {};
    restore.sa_handler = on_prompt_signal;
    restore.sa_flags = SA_RESETHAND;
    sigemptyset(&restore.sa_mask);
    for (size_t i = 0; i < std::size(k_prompt_signals); ++i) {
      sigaction(k_prompt_signals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN) sigaction(k_prompt_signals[i], &restore, nullptr);
    }
  }
  ~prompt_signals() {
    for (size_t i = 0; i < std::size(k_prompt_signals); ++i) sigaction(k_prompt_signals[i], &previous_[i], nullptr);
  }
  prompt_signals(const prompt_signals&) = delete;
  prompt_signals& operator=(const prompt_signals&) = delete;

 private:
  struct sigaction previous_[std::size(k_prompt_signals)] {};
};

key_input read_key(std::string& key) {
  // Enough to tell a key that is too long, with room for blanks around it;
  // reading stops there rather than keep the whole of an endless input.
  constexpr size_t k_input_limit = divavo_keys::k_max_key_len + 4096;
  const bool terminal = isatty(STDIN_FILENO);
  termios saved{};
  std::optional<prompt_signals> restore_on_signal;
  if (terminal) {
    std::fputs("API key (not shown): ", stderr);
    std::fflush(stderr);
    if (tcgetattr(STDIN_FILENO, &saved) == 0) {
      restore_on_signal.emplace(saved);
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
  }
  key_input result = key_input::ok;
  char buf[4096];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = key_input::read_error;
    if (n <= 0) break;
    std::string_view got(buf, static_cast<size_t>(n));
    // On a terminal the key ends with the line; from a pipe, with the input.
    size_t line_end = terminal ? got.find('\n') : std::string_view::npos;
    key.append(got.substr(0, line_end));
    if (line_end != std::string_view::npos) break;
    if (key.size() > k_input_limit) {
      result = key_input::too_long;
      break;
    }
  }
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    restore_on_signal.reset();
    std::fputc('\n', stderr);
  }
  const char* blank = " \t\r\n";
  size_t first = key.find_first_not_of(blank);
  key = first == std::string::npos ? std::string() : key.substr(first, key.find_last_not_of(blank) - first + 1);
  if (result == key_input::ok && key.size() > divavo_keys::k_max_key_len) result = key_input::too_long;
  return result;
}

}  // namespace

int set_key(const std::string& provider, const std::string& keys_path) {
  if (!divavo_keys::is_known_provider(provider)) {
    return fail("unknown provider '" + provider + "'; known: " + divavo_keys::known_provider_list());
  }
  if (keys_path.empty()) return fail("neither HOME nor XDG_CONFIG_HOME is set, so there is no keys file");
  // An unusable file is reported before the key is asked for.
  divavo_keys::keys_read file = divavo_keys::read_keys(keys_path);
  if (!file.ok) return fail(file.error);
  std::string key;
  switch (read_key(key)) {
    case key_input::ok: break;
    case key_input::read_error: return fail(std::string("cannot read standard input: ") + std::strerror(errno));
    case key_input::too_long: return fail("the key is longer than 16 KiB");
  }
  if (key.empty()) return fail("no key on standard input");
  if (key.find_first_of("\r\n") != std::string::npos) return fail("the key is more than one line");
  // Read again under the lock: the file may have changed while the key was typed.
  std::string error = divavo_keys::change_keys(keys_path, [&](divavo_keys::key_map& keys) {
    keys[provider] = key;
    return std::string();
  });
  if (!error.empty()) return fail(error);
  std::fprintf(stderr, "divavo-client: stored the key for %s in %s\n", provider.c_str(), keys_path.c_str());
  return k_exit_ok;
}

int list_keys(const std::string& keys_path) {
  divavo_keys::keys_read file;
  file.ok = true;
  if (!keys_path.empty()) file = divavo_keys::read_keys(keys_path);
  if (!file.ok) return fail(file.error);
  // Where each key would come from, in lookup order: the customary
  // variable wins over the file.
  std::map<std::string, std::string> from;
  for (const auto& [provider, key] : file.keys) from[provider] = keys_path;
  for (std::string_view provider : divavo_keys::keyed_providers()) {
    const char* variable = divavo_keys::key_variable_for(provider);
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') from[std::string(provider)] = std::string("$") + variable;
  }
  for (const auto& [provider, source] : from) std::printf("%-12s %s\n", provider.c_str(), source.c_str());
  if (std::fflush(stdout) != 0) return fail(std::string("cannot write the list: ") + std::strerror(errno));
  return k_exit_ok;
}

int remove_key(const std::string& provider, const std::string& keys_path) {
  if (keys_path.empty()) return fail("neither HOME nor XDG_CONFIG_HOME is set, so there is no keys file");
  const std::string absent = "no key for '" + provider + "' in " + keys_path;
  // Looked at before the lock, which would create the folder and lock file.
  divavo_keys::keys_read file = divavo_keys::read_keys(keys_path);
  if (!file.ok) return fail(file.error);
  if (!file.keys.contains(provider)) return fail(absent);
  std::string error = divavo_keys::change_keys(keys_path, [&](divavo_keys::key_map& keys) {
    return keys.erase(provider) == 0 ? absent : std::string();
  });
  if (!error.empty()) return fail(error);
  std::fprintf(stderr, "divavo-client: removed the key for %s from %s\n", provider.c_str(), keys_path.c_str());
  return k_exit_ok;
}

}  // namespace client_tool
