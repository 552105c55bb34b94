#include "client/key_commands.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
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

bool read_key(std::string& key) {
  const bool terminal = isatty(STDIN_FILENO);
  termios saved{};
  if (terminal) {
    std::fputs("API key (not shown): ", stderr);
    std::fflush(stderr);
    if (tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
  }
  bool ok = true;
  char c;
  for (;;) {
    ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    // On a terminal the key ends with the line; from a pipe, with the input.
    if (terminal && c == '\n') break;
    key += c;
  }
  if (terminal) {
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputc('\n', stderr);
  }
  const char* blank = " \t\r\n";
  size_t first = key.find_first_not_of(blank);
  key = first == std::string::npos ? std::string() : key.substr(first, key.find_last_not_of(blank) - first + 1);
  return ok;
}

}  // namespace

int set_key(const std::string& provider, const std::string& keys_path) {
  if (!divavo_keys::is_known_provider(provider)) {
    return fail("unknown provider '" + provider + "'; known: " + divavo_keys::known_provider_list());
  }
  if (keys_path.empty()) return fail("neither HOME nor XDG_CONFIG_HOME is set, so there is no keys file");
  divavo_keys::keys_read file = divavo_keys::read_keys(keys_path);
  if (!file.ok) return fail(file.error);
  std::string key;
  if (!read_key(key)) return fail(std::string("cannot read standard input: ") + std::strerror(errno));
  if (key.empty()) return fail("no key on standard input");
  if (key.find_first_of("\r\n") != std::string::npos) return fail("the key is more than one line");
  file.keys[provider] = key;
  std::string error = divavo_keys::write_keys(keys_path, file.keys);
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
  divavo_keys::keys_read file = divavo_keys::read_keys(keys_path);
  if (!file.ok) return fail(file.error);
  if (file.keys.erase(provider) == 0) return fail("no key for '" + provider + "' in " + keys_path);
  std::string error = divavo_keys::write_keys(keys_path, file.keys);
  if (!error.empty()) return fail(error);
  std::fprintf(stderr, "divavo-client: removed the key for %s from %s\n", provider.c_str(), keys_path.c_str());
  return k_exit_ok;
}

}  // namespace client_tool
