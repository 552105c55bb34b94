// The client side: chats through the daemon (one connection per chat, as
// real clients do), the same chats straight to the provider over keep-alive
// HTTP/1.1, runs of them bounded in count and time, and rounds of many
// clients at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace bench {

// One chat as a client frames it for the daemon, and as an HTTP request
// carrying the body the daemon sends the provider for it.
struct Chat {
  std::string daemon_frame;
  std::string provider_body;
  std::string direct_request;
};
// "ping" from the user: the small chat of every per-chat figure.
Chat small_chat();
// One user message of `content_len` bytes of plain text.
Chat chat_with_message(size_t content_len);
// The small chat as a whole full-mode request (daemon_frame only): without
// "format" when `format` is empty, else in that API's shape ("openai",
// "anthropic").
Chat small_full_chat(const std::string& format);
// What every whole full-mode answer in `format` holds (its finish member,
// its object's type), as the full chats' `must_hold` below.
std::string full_answer_mark(const std::string& format);

// Connect, one frame out, one frame back; true when the reply is the
// expected one: the plain reply, or when `must_hold` is not empty, a
// full-mode answer that holds it and the provider's text, and no error.
bool chat_through_daemon(const std::string& socket_path, const std::string& frame, std::string_view must_hold = {});

// A keep-alive connection straight to the fast provider.
class DirectConnection {
 public:
  DirectConnection() = default;
  ~DirectConnection();
  DirectConnection(const DirectConnection&) = delete;
  DirectConnection& operator=(const DirectConnection&) = delete;
  bool chat(const std::string& http_request);

 private:
  bool connect_provider();
  bool drop();
  int fd_ = -1;
};

struct Limits {
  size_t requests;
  std::chrono::milliseconds time;
};

struct RunResult {
  size_t done = 0;
  size_t errors = 0;
  double seconds = 0;
  double p50_us = 0;
  double p99_us = 0;
  double per_second() const { return seconds > 0 ? static_cast<double>(done) / seconds : 0; }
};

// `concurrency` threads, each making one worker (a function doing one chat)
// and calling it until `limits` is reached.
using Worker = std::function<bool()>;
RunResult run_load(int concurrency, Limits limits, const std::function<Worker()>& make_worker);

// `clients` connections opened at once (as fast as the listen queue takes
// them), each sending `frame` and waiting for its reply, from one thread.
struct CrowdResult {
  size_t replies = 0;   // expected replies received
  size_t failures = 0;  // closed without the expected reply, or refused
  size_t unfinished = 0;  // still waiting at the time limit
  double seconds = 0;
};
CrowdResult crowd_round(const std::string& socket_path, const std::string& frame, size_t clients,
                        std::chrono::milliseconds limit);

}  // namespace bench
