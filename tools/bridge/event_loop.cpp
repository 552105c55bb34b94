#include "bridge/event_loop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace bridge {

event_loop::event_loop() : epoll_fd_(epoll_create1(EPOLL_CLOEXEC)) {}

event_loop::~event_loop() {
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

bool event_loop::watch(int fd, uint32_t events, handler on_event) {
  auto e = std::make_unique<entry>();
  e->fd = fd;
  e->on_event = std::move(on_event);
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = e.get();
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  entries_[fd] = std::move(e);
  return true;
}

bool event_loop::change(int fd, uint32_t events) {
  auto it = entries_.find(fd);
  if (it == entries_.end()) return false;
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = it->second.get();
  return epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void event_loop::forget(int fd) {
  auto it = entries_.find(fd);
  if (it == entries_.end()) return;
  (void)epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  it->second->live = false;
  retired_.push_back(std::move(it->second));
  entries_.erase(it);
}

void event_loop::post(std::function<void()> task) { posted_.push_back(std::move(task)); }

void event_loop::run_once(int timeout_ms) {
  epoll_event events[64];
  int n = epoll_wait(epoll_fd_, events, 64, posted_.empty() ? timeout_ms : 0);
  for (int i = 0; i < n; ++i) {
    auto* e = static_cast<entry*>(events[i].data.ptr);
    // The handler may forget itself: it stays alive in retired_ until the end.
    if (e->live) e->on_event(events[i].events);
  }
  retired_.clear();
  // Tasks may post more; those wait for the next turn.
  std::vector<std::function<void()>> tasks;
  tasks.swap(posted_);
  for (auto& task : tasks) task();
  retired_.clear();
}

}  // namespace bridge
