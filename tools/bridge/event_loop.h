// The bridge's one event loop: epoll over the HTTP server's descriptor, the
// frame connections to the daemon and the watches on waiting clients, so
// every request is served without a thread of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

namespace bridge {

class event_loop {
 public:
  // Called with the epoll events that fired (EPOLLIN, EPOLLOUT, EPOLLRDHUP, ...).
  using handler = std::function<void(uint32_t events)>;

  event_loop();
  ~event_loop();
  event_loop(const event_loop&) = delete;
  event_loop& operator=(const event_loop&) = delete;

  [[nodiscard]] bool ok() const { return epoll_fd_ >= 0; }

  // Level-triggered. A handler may watch, change or forget any descriptor,
  // its own included; a forgotten descriptor gets no further calls, even
  // for events already collected.
  bool watch(int fd, uint32_t events, handler on_event);
  bool change(int fd, uint32_t events);
  void forget(int fd);

  // Runs `task` once the handlers of the current turn are done (or in the
  // next turn when called outside one): where an owner may destroy what
  // called it.
  void post(std::function<void()> task);

  // Waits at most timeout_ms (-1: no limit; 0 when tasks are posted) and
  // runs the handlers of what fired, then the posted tasks.
  void run_once(int timeout_ms);

 private:
  struct entry {
    int fd = -1;
    handler on_event;
    bool live = true;
  };
  int epoll_fd_ = -1;
  std::unordered_map<int, std::unique_ptr<entry>> entries_;
  // Forgotten during a dispatch; freed once the dispatch is over.
  std::vector<std::unique_ptr<entry>> retired_;
  std::vector<std::function<void()>> posted_;
};

}  // namespace bridge
