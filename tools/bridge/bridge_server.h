// divavo-bridge's HTTP side: the OpenAI and Anthropic APIs on a loopback port
// (route_table.h lists the paths and the front serving each),
// served by libmicrohttpd from one event loop in one thread. A request
// waiting for the daemon holds no thread, only its connection and its frame
// exchange, both non-blocking descriptors in the same loop; so slow or
// numerous clients cost descriptors and memory, never workers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bridge/openai_shape.h"

namespace bridge {

// Requests are served on at most this many connections at once; the ones
// beyond are answered 503 (up to as many again, then closed unanswered).
inline constexpr unsigned k_max_connections = 1024;
// The request line, the headers and the body must all arrive within this
// many seconds of the moment the connection could send them.
inline constexpr int k_request_deadline_s = 10;

struct bridge_settings {
  std::string listen_address = "127.0.0.1";
  int port = 8377;
  std::string socket_path;  // the daemon's, $HOME/.vaska.sock
  std::string token;        // what "Authorization: Bearer" or "x-api-key" must carry
  std::string keys_path;    // the keys file, or empty
  std::vector<std::string> models_from;
  unsigned max_connections = k_max_connections;
};

class bridge_server {
 public:
  explicit bridge_server(bridge_settings settings);
  ~bridge_server();
  bridge_server(const bridge_server&) = delete;
  bridge_server& operator=(const bridge_server&) = delete;

  // Binds the listening socket and starts the HTTP server on it; false with
  // `error` filled when it cannot.
  [[nodiscard]] bool bind(std::string& error);
  // Serves until `stop_fd` becomes readable (a signalfd for SIGTERM and
  // SIGINT). False when serving failed on its own.
  [[nodiscard]] bool serve(int stop_fd);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace bridge
