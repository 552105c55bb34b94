// The fast provider: a loopback HTTP/1.1 server on 127.0.0.1:8000 (where the
// daemon's "vllm" row points) that answers every request at once with one
// fixed chat completion, on keep-alive connections, from one epoll thread.
#pragma once

#include <netinet/in.h>

#include "loopback.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace bench {

// The provider's answer body, and the reply the daemon makes of it.
extern const std::string k_answer;
extern const std::string k_expected_reply;

class FastProvider {
 public:
  FastProvider() = default;
  ~FastProvider();
  FastProvider(const FastProvider&) = delete;
  FastProvider& operator=(const FastProvider&) = delete;

  bool start();

  // Holds every answer this long after its request is whole (a slow model
  // server); 0, the default, answers at once. Set before start().
  void set_answer_delay_ms(int delay_ms) { delay_ms_ = delay_ms; }
  // Requests whole and not yet answered: now, and the most since the last reset.
  int in_flight() const { return in_flight_.load(); }
  int peak_in_flight() const { return peak_in_flight_.load(); }
  void reset_peak() { peak_in_flight_.store(in_flight_.load()); }

  // While on, the body of every request is kept (the last one is returned by
  // last_body); off during measured runs, where the copy would cost.
  void keep_bodies(bool on);
  std::string last_body() const;

 private:
  void run();
  void on_readable(int fd);

  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::string response_;
  struct Conn {
    std::string buf;
    size_t head_len = 0;  // 0 until the header block of the current request is in
    size_t body_len = 0;
  };
  std::unordered_map<int, Conn> conns_;
  int delay_ms_ = 0;
  // Answers held back, oldest first: every one is held equally long.
  struct Held {
    int64_t due_us;
    int fd;
  };
  std::deque<Held> held_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> peak_in_flight_{0};
  void answer_due();
  std::thread thread_;
  mutable std::mutex body_mu_;
  bool keep_bodies_ = false;
  std::string last_body_;
};

}  // namespace bench
