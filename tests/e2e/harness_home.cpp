// TempHome: a HOME under /tmp that the daemon's uid owns.
#include "harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace e2e {
namespace {

std::string make_base() {
  char tmpl[] = "/tmp/divavo-home-XXXXXX";
  if (!mkdtemp(tmpl)) return {};
  // mkdtemp makes 0700; the daemon's uid must be able to walk into it.
  if (chmod(tmpl, 0755) != 0) return {};
  return tmpl;
}

bool give_to_daemon_user(const std::string& dir) {
  return !running_as_root() || chown(dir.c_str(), daemon_uid(), daemon_gid()) == 0;
}

}  // namespace

TempHome::TempHome() {
  base_ = make_base();
  if (base_.empty()) return;
  if (give_to_daemon_user(base_)) path_ = base_;
}

TempHome TempHome::with_socket_path_length(size_t socket_path_len) {
  static const std::string k_socket_name = "/.vaska.sock";
  std::string base = make_base();
  if (base.empty()) return TempHome(std::string(), std::string());
  TempHome home(base, std::string());
  if (socket_path_len < base.size() + 2 + k_socket_name.size()) return home;
  // Pad with directory names of at most 200 bytes each (NAME_MAX is 255).
  size_t want_home_len = socket_path_len - k_socket_name.size();
  std::string path = base;
  while (path.size() < want_home_len) {
    size_t room = want_home_len - path.size() - 1;  // minus the slash
    if (room == 0) return home;  // one byte left cannot hold "/x"
    size_t take = std::min<size_t>(room, 200);
    // Leave at least 2 bytes for the next component rather than 1.
    if (room - take == 1) take -= 1;
    path += "/" + std::string(take, 'p');
    if (mkdir(path.c_str(), 0755) != 0 || chmod(path.c_str(), 0755) != 0) return home;
  }
  if (!give_to_daemon_user(path)) return home;
  home.path_ = path;
  return home;
}

TempHome::TempHome(TempHome&& other) noexcept
    : base_(std::move(other.base_)), path_(std::move(other.path_)) {
  other.base_.clear();
  other.path_.clear();
}

TempHome::~TempHome() {
  if (base_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(base_, ec);
}

}  // namespace e2e
