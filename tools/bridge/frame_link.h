// One frame exchange with the daemon over $HOME/.vaska.sock, without
// blocking: the request goes out as one length-prefixed frame and reply
// frames come back (4-byte big-endian length, then that many bytes of JSON),
// each driven by the bridge's event loop. Closing the link closes the
// socket at once, which tells the daemon to abandon the chat.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/event_loop.h"
#include "client/frame_exchange.h"

namespace bridge {

class frame_link {
 public:
  // Gets each reply frame's payload, valid only during the call; returns
  // true while more frames are to come (a plain reply is one frame, a
  // streamed answer a sequence).
  using frame_handler = std::function<bool(std::string_view payload)>;
  // Gets what kept the exchange from ending as expected, with the statuses
  // and texts of client_tool::exchange_frame. Never called after a frame
  // handler returned false.
  using failure_handler = std::function<void(client_tool::exchange_result failure)>;

  frame_link(event_loop& loop, std::string socket_path);
  ~frame_link();
  frame_link(const frame_link&) = delete;
  frame_link& operator=(const frame_link&) = delete;

  // Connects and sends `request`; timeout_ms <= 0 waits as long as the
  // daemon takes. Failures found at once (no daemon) are reported from the
  // loop, never from inside start(). Handlers are not called after the link
  // is destroyed or closed; they may close it, but destroy it only through
  // event_loop::post.
  void start(const std::string& request, int timeout_ms, frame_handler on_frame, failure_handler on_failure);

  // Stops (or restarts) reading reply frames, so a reply the client takes
  // slowly waits in the daemon rather than here: once paused, even from
  // inside a frame handler, no further byte is read and no further frame
  // handed out (frames read already follow the resume, from the loop). True
  // when it took effect.
  bool pause(bool paused);

  // Closes the socket now; no handler is called afterwards.
  void close();

  [[nodiscard]] bool open() const { return fd_ >= 0; }

 private:
  void connect_to_daemon();
  void on_connect_retry();
  // A one-shot timer descriptor watched by the loop; -1 (errno set) on failure.
  int arm_timer(int after_ms, std::function<void()> on_due);
  // Reports a failure from the loop, never from inside the caller.
  void fail_later(client_tool::exchange_status status, std::string detail);
  void on_socket(uint32_t events);
  void on_timer();
  struct send_outcome {
    client_tool::exchange_status status;  // ok: sent, or waiting for room
    std::string detail;
  };
  // Sends what the socket takes of the request now.
  send_outcome send_some();
  // Reads what is there and hands out whole frames; false once finished.
  bool receive();
  enum class hand_out_result { more, finished };
  // Hands out the whole frames at the front of `bytes` until paused,
  // dropping them from it; finished when the link closed meanwhile.
  hand_out_result hand_out(std::string_view& bytes);
  // The daemon ended the connection: what it cut short is reported.
  bool hung_up();
  void fail(client_tool::exchange_status status, std::string detail = {});

  event_loop& loop_;
  const std::string socket_path_;
  int fd_ = -1;
  int timer_fd_ = -1;
  int retry_fd_ = -1;         // set while a connect waits for room in the daemon's listen queue
  int connect_tries_ = 0;
  std::string out_;
  size_t sent_ = 0;
  std::string in_;            // bytes read and not handed out yet: an unfinished frame, or frames a pause holds
  bool got_any_frame_ = false;
  bool paused_ = false;
  // Lets a failure posted to the loop find out that the link is gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  frame_handler on_frame_;
  failure_handler on_failure_;
};

}  // namespace bridge
