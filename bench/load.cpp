#include "load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fast_provider.h"
#include "harness.h"

namespace bench {
namespace {

using clock_type = std::chrono::steady_clock;

bool read_exact(int fd, char* out, size_t len) {
  size_t have = 0;
  while (have < len) {
    ssize_t got = read(fd, out + have, len - have);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
    have += static_cast<size_t>(got);
  }
  return true;
}

uint32_t frame_length(const unsigned char* prefix) {
  return (uint32_t{prefix[0]} << 24) | (uint32_t{prefix[1]} << 16) | (uint32_t{prefix[2]} << 8) | prefix[3];
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  return addr;
}

Chat make_chat(const std::string& content) {
  Chat chat;
  chat.daemon_frame = e2e::frame(R"({"provider":"vllm","model":"bench-model","messages":[{"role":"user","content":")" +
                                 content + R"("}]})");
  chat.provider_body = R"({"messages":[{"role":"user","content":")" + content + R"("}],"model":"bench-model"})";
  chat.direct_request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(k_provider_port) +
                        "\r\nAccept: */*\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(chat.provider_body.size()) + "\r\n\r\n" + chat.provider_body;
  return chat;
}

}  // namespace

Chat small_chat() { return make_chat("ping"); }

Chat small_full_chat(const std::string& format) {
  // An Anthropic request must say its token limit.
  const std::string format_members = format.empty()          ? ""
                                     : format == "anthropic" ? R"("format":"anthropic","max_tokens":64,)"
                                                             : R"("format":")" + format + R"(",)";
  Chat chat;
  chat.daemon_frame = e2e::frame(R"({"provider":"vllm","model":"bench-model","reply":"full",)" + format_members +
                                 R"("messages":[{"role":"user","content":"ping"}]})");
  return chat;
}

Chat chat_with_message(size_t content_len) {
  static const std::string words = "the quick brown fox jumps over the lazy dog and keeps running ";
  std::string content;
  content.reserve(content_len);
  while (content.size() < content_len) content.append(words, 0, std::min(words.size(), content_len - content.size()));
  return make_chat(content);
}

std::string full_answer_mark(const std::string& format) {
  if (format == "anthropic") return R"("type":"message")";
  if (format == "openai") return R"("object":"chat.completion")";
  return R"("finish_reason")";
}

bool chat_through_daemon(const std::string& socket_path, const std::string& frame, std::string_view must_hold) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = unix_address(socket_path);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && write_all(fd, frame);
  unsigned char prefix[4];
  std::string reply;
  if (ok && read_exact(fd, reinterpret_cast<char*>(prefix), 4)) {
    reply.resize(frame_length(prefix));
    ok = read_exact(fd, reply.data(), reply.size());
  } else {
    ok = false;
  }
  close(fd);
  if (!must_hold.empty())
    return ok && reply.find(must_hold) != std::string::npos && reply.find("pong") != std::string::npos &&
           reply.find(R"("error")") == std::string::npos;
  return ok && reply == k_expected_reply;
}

DirectConnection::~DirectConnection() {
  if (fd_ >= 0) close(fd_);
}

bool DirectConnection::chat(const std::string& http_request) {
  if (fd_ < 0 && !connect_provider()) return false;
  if (!write_all(fd_, http_request)) return drop();
  // Read the header block, then exactly Content-Length body bytes.
  std::string buf;
  char chunk[4096];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t got = read(fd_, chunk, sizeof chunk);
    if (got <= 0) return drop();
    buf.append(chunk, static_cast<size_t>(got));
  }
  size_t cl = buf.find("Content-Length: ");
  if (cl == std::string::npos || cl > end) return drop();
  size_t body_len = std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
  std::string body = buf.substr(end + 4);
  if (body.size() < body_len) {
    size_t have = body.size();
    body.resize(body_len);
    if (!read_exact(fd_, body.data() + have, body_len - have)) return drop();
  }
  return body == k_answer;
}

bool DirectConnection::connect_provider() {
  fd_ = connect_to_provider();
  return fd_ >= 0;
}

bool DirectConnection::drop() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  return false;
}

RunResult run_load(int concurrency, Limits limits, const std::function<Worker()>& make_worker) {
  std::atomic<size_t> issued{0};
  std::atomic<size_t> errors{0};
  std::vector<std::vector<double>> latencies(static_cast<size_t>(concurrency));
  std::vector<Worker> workers;
  for (int w = 0; w < concurrency; ++w) workers.push_back(make_worker());
  auto started = clock_type::now();
  auto deadline = started + limits.time;
  std::vector<std::thread> threads;
  for (int w = 0; w < concurrency; ++w) {
    threads.emplace_back([&, w] {
      auto& mine = latencies[static_cast<size_t>(w)];
      mine.reserve(std::min<size_t>(limits.requests, 1 << 20));
      while (issued.fetch_add(1) < limits.requests && clock_type::now() < deadline) {
        auto t0 = clock_type::now();
        bool ok = workers[static_cast<size_t>(w)]();
        auto t1 = clock_type::now();
        mine.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        if (!ok) errors.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  RunResult result;
  result.seconds = std::chrono::duration<double>(clock_type::now() - started).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  result.done = all.size();
  result.errors = errors.load();
  if (!all.empty()) {
    result.p50_us = all[all.size() / 2];
    result.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return result;
}

CrowdResult crowd_round(const std::string& socket_path, const std::string& frame, size_t clients,
                        std::chrono::milliseconds limit) {
  CrowdResult result;
  auto started = clock_type::now();
  auto deadline = started + limit;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  sockaddr_un addr = unix_address(socket_path);
  std::unordered_map<int, std::string> replies;  // received bytes per open connection
  size_t to_open = clients;
  auto finish = [&](int fd, bool good) {
    (good ? result.replies : result.failures) += 1;
    replies.erase(fd);
    close(fd);  // also drops the epoll registration
  };
  while ((to_open > 0 || !replies.empty()) && clock_type::now() < deadline) {
    // Open as many as the listen queue takes now; the rest after some replies.
    while (to_open > 0) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        close(fd);
        if (err == EAGAIN) break;
        --to_open;
        ++result.failures;
        continue;
      }
      --to_open;
      // A small frame fits the socket buffer whole.
      if (write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
        close(fd);
        ++result.failures;
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      replies[fd];
    }
    epoll_event events[256];
    int n = epoll_wait(ep, events, 256, 5);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      std::string& got = replies[fd];
      char chunk[4096];
      ssize_t r = read(fd, chunk, sizeof chunk);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0) {
        finish(fd, false);
        continue;
      }
      got.append(chunk, static_cast<size_t>(r));
      if (got.size() >= 4 && got.size() >= 4 + frame_length(reinterpret_cast<const unsigned char*>(got.data())))
        finish(fd, got.compare(4, std::string::npos, k_expected_reply) == 0);
    }
  }
  result.unfinished = to_open + replies.size();
  for (auto& [fd, got] : replies) close(fd);
  close(ep);
  result.seconds = std::chrono::duration<double>(clock_type::now() - started).count();
  return result;
}

}  // namespace bench
