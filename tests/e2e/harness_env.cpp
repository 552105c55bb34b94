// Process-wide helpers of the harness: identities, the private test network,
// the reachable copy of the daemon binary, /proc readings and frame bytes.
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef DIVAVO_BINARY
#error "DIVAVO_BINARY must name the built daemon"
#endif

namespace e2e {
namespace {

constexpr uid_t k_nobody_uid = 65534;
constexpr gid_t k_nogroup_gid = 65534;

const char* const k_test_hosts[] = {
    "localhost",       "api.cerebras.ai",  "generativelanguage.googleapis.com",
    "api.groq.com",    "api.anthropic.com", "api.mistral.ai",
    "api.openai.com",  "openrouter.ai",     "api.perplexity.ai",
    "api.together.xyz", "api.x.ai",         "api.vaska.ai",
};

bool bring_loopback_up() {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(s);
  return ok;
}

bool mount_test_hosts_file() {
  char path[] = "/tmp/divavo-hosts-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  // One line gives every test host the loopback address, so lookups through the hosts file stay
  // inside the test network.
  std::string text = "127.0.0.1";
  for (const char* host : k_test_hosts) text += std::string(" ") + host;
  text += "\n";
  // mkstemp creates the file with mode 0600, which a daemon running under another uid could not
  // read.
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            fchmod(fd, 0644) == 0;
  ::close(fd);
  ok = ok && mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  // The bind mount holds the file; its name is not needed any more.
  unlink(path);
  return ok;
}

}  // namespace

bool running_as_root() { return geteuid() == 0; }
uid_t daemon_uid() { return running_as_root() ? k_nobody_uid : getuid(); }
gid_t daemon_gid() { return running_as_root() ? k_nogroup_gid : getgid(); }

// unshare moves only the calling thread; threads and children started later inherit its
// namespaces, so call this before starting them. A false from a later step leaves the process in
// the new namespaces.
bool enter_test_network() {
  if (!running_as_root()) return false;
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return false;
  // Without private propagation the hosts bind mount would leak to the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return bring_loopback_up() && mount_test_hosts_file();
}

const std::string& daemon_binary() { return reachable_copy(DIVAVO_BINARY); }

// The predicate is tested before the clock, so it runs at least once even with a timeout of 0.
bool wait_until(const std::function<bool()>& pred, ms timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

int count_open_fds(pid_t pid) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec);
  if (ec) return -1;
  int n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return -1;
    ++n;
  }
  return n;
}

namespace {
// Fields of /proc/PID/stat after the parenthesised command name.
std::vector<std::string> stat_fields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  // The command name may itself contain parentheses: in "12 (a) b) S 1" only the last one ends the
  // name.
  auto close_paren = line.rfind(')');
  if (close_paren == std::string::npos) return {};
  std::istringstream rest(line.substr(close_paren + 1));
  std::vector<std::string> fields;
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields;  // fields[0] is the state (field 3 of the file)
}
}  // namespace

long cpu_time_ms(pid_t pid) {
  auto f = stat_fields(pid);
  if (f.size() < 13) return -1;
  // The list starts at field 3 of the file, so field n is f[n - 3] and field 14 is f[11]. With 100
  // ticks a second, 250 ticks give 2500 ms.
  long ticks = std::stol(f[11]) + std::stol(f[12]);  // utime (14) + stime (15)
  return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

bool process_alive(pid_t pid) {
  auto f = stat_fields(pid);
  // A zombie keeps its /proc entry until it is reaped, so a readable entry alone does not mean a
  // running process.
  return !f.empty() && f[0] != "Z" && f[0] != "X";
}

// declared_len is not compared with the payload, so a test can announce 100 bytes and supply 5. It
// is written in network byte order: 5 becomes 00 00 00 05.
std::string frame_with_length(uint32_t declared_len, std::string_view payload) {
  uint32_t be = htonl(declared_len);
  std::string out(reinterpret_cast<const char*>(&be), 4);
  out.append(payload);
  return out;
}

std::string frame(std::string_view payload) {
  return frame_with_length(static_cast<uint32_t>(payload.size()), payload);
}

// Closing a bound socket does not remove its file, so the path stays behind with nobody listening,
// as after a crash. bind creates the file itself and fails if something is already there.
bool make_dead_socket_file(const std::string& path, uid_t owner) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  if (ok && running_as_root()) ok = lchown(path.c_str(), owner, owner) == 0;
  return ok;
}

}  // namespace e2e
