// A process's descriptors by kind, from /proc/PID/fd and the socket tables
// of its network namespace.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "harness.h"

namespace e2e {
namespace {

// The inodes a /proc/net table lists in its column `inode_column`.
std::set<std::string> socket_inodes(const std::string& table_path, int inode_column) {
  std::set<std::string> inodes;
  std::ifstream table(table_path);
  std::string line;
  std::getline(table, line);  // column titles
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i <= inode_column && fields >> field; ++i) {
    }
    inodes.insert(field);
  }
  return inodes;
}

// Remote port of each TCP connection in a /proc/net/tcp{,6} table, by inode:
// "sl local rem st ... inode", the remote "ADDR:PORT" in hex.
void add_tcp_remote_ports(const std::string& table_path, std::map<std::string, int>& ports) {
  std::ifstream table(table_path);
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string field, remote, inode;
    for (int i = 0; i <= 9 && fields >> field; ++i) {
      if (i == 2) remote = field;
      if (i == 9) inode = field;
    }
    auto colon = remote.rfind(':');
    if (colon != std::string::npos) ports[inode] = std::stoi(remote.substr(colon + 1), nullptr, 16);
  }
}

}  // namespace

int DescriptorCensus::total() const {
  int tcp = 0;
  for (const auto& [port, n] : tcp_by_remote_port) tcp += n;
  return unix_sockets + tcp + others;
}

DescriptorCensus take_census(pid_t pid) {
  DescriptorCensus census;
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::set<std::string> unix_inodes = socket_inodes(proc + "/net/unix", 6);
  std::map<std::string, int> tcp_remote_port;
  add_tcp_remote_ports(proc + "/net/tcp", tcp_remote_port);
  add_tcp_remote_ports(proc + "/net/tcp6", tcp_remote_port);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) {
      std::string inode = target.substr(8, target.size() - 9);
      if (unix_inodes.count(inode)) {
        ++census.unix_sockets;
        continue;
      }
      if (auto it = tcp_remote_port.find(inode); it != tcp_remote_port.end()) {
        ++census.tcp_by_remote_port[it->second];
        continue;
      }
    }
    ++census.others;
  }
  return census;
}

}  // namespace e2e
