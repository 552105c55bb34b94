// divavo-bridge's HTTP side: an OpenAI-compatible API on a loopback port,
// served by cpp-httplib's worker threads. Each request is its own frame
// exchange with the daemon, so clients never wait for each other.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace bridge {

struct bridge_settings {
  std::string listen_address = "127.0.0.1";
  int port = 8377;
  std::string socket_path;  // the daemon's, $HOME/.vaska.sock
  std::string token;        // what "Authorization: Bearer" must carry
  std::string keys_path;    // the keys file, or empty
  std::vector<std::string> models_from;
};

class bridge_server {
 public:
  explicit bridge_server(bridge_settings settings);
  ~bridge_server();
  bridge_server(const bridge_server&) = delete;
  bridge_server& operator=(const bridge_server&) = delete;

  // Binds the listening socket; false with `error` filled when it cannot.
  [[nodiscard]] bool bind(std::string& error);
  // Serves until stop() is called (from another thread).
  void serve();
  void stop();

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

}  // namespace bridge
