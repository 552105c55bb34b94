#include "bridge/bridge_server.h"

#include <httplib.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "base/hex_text.h"
#include "bridge/bridge_token.h"
#include "bridge/model_directory.h"
#include "bridge/openai_shape.h"
#include "client/frame_exchange.h"
#include "keys/key_lookup.h"

namespace bridge {
namespace {

// Workers serve one connection at a time, a chat included, so this many
// clients are served at once; more wait for a free worker.
constexpr size_t k_workers = 128;
// A model list that takes longer than this is left out of /v1/models.
constexpr int k_model_list_timeout_ms = 15000;

constexpr const char* k_chat_path = "/v1/chat/completions";
constexpr const char* k_models_path = "/v1/models";

void answer_with(httplib::Response& res, const http_answer& answer) {
  res.status = answer.status;
  res.set_content(answer.body, answer.content_type.c_str());
  if (answer.content_type == "text/event-stream") res.set_header("Cache-Control", "no-cache");
}

std::string completion_id() {
  unsigned char random[12] = {};
  // A failed read leaves zeros: the id only has to look like OpenAI's.
  (void)!getrandom(random, sizeof random, GRND_NONBLOCK);
  std::string id = "chatcmpl-";
  append_hex(id, random, sizeof random);
  return id;
}

std::string error_message_for(int status) {
  switch (status) {
    case 400: return "the request is not valid HTTP";
    case 404: return "unknown path: the bridge serves /v1/chat/completions and /v1/models";
    case 413: return "the request body is larger than 10485760 bytes";
    case 414: return "the request line is too long";
    default: return "the bridge could not serve this request (HTTP status " + std::to_string(status) + ")";
  }
}

}  // namespace

struct bridge_server::impl {
  explicit impl(bridge_settings s)
      : settings(std::move(s)),
        directory(settings.models_from,
                  [this](const std::string& provider) { return ask_for_models(provider); }) {}

  divavo_keys::key_lookup find_key(std::string_view provider) const {
    return divavo_keys::find_key(provider, nullptr, [](const char* name) { return std::getenv(name); },
                                 settings.keys_path);
  }

  model_list_outcome ask_for_models(const std::string& provider) const {
    divavo_keys::key_lookup key = find_key(provider);
    return interpret_model_list(client_tool::exchange_frame(
        settings.socket_path, model_list_request(provider, key.key), k_model_list_timeout_ms));
  }

  void on_chat(const httplib::Request& req, httplib::Response& res) {
    chat_call call = prepare_chat(req.body, [this](std::string_view p) { return find_key(p); });
    if (call.refusal) return answer_with(res, *call.refusal);
    chat_outcome outcome = interpret_chat_reply(client_tool::exchange_frame(settings.socket_path, call.frame_request, 0));
    if (outcome.failure) return answer_with(res, *outcome.failure);
    answer_with(res, render_chat(call, outcome, completion_id(), std::time(nullptr)));
  }

  void on_models(httplib::Response& res) {
    model_directory::listing listing = directory.list();
    if (listing.daemon_down) {
      return answer_with(res, error_answer(503, "divavo is not running: start it with 'systemctl --user start divavo' or "
                                         "by running 'divavo'"));
    }
    answer_with(res, render_model_list(listing.per_provider));
  }

  // Every method on every path not served above.
  void on_other(const httplib::Request& req, httplib::Response& res) {
    if (req.path == k_chat_path || req.path == k_models_path) {
      res.set_header("Allow", req.path == k_chat_path ? "POST" : "GET, HEAD");
      return answer_with(res, error_answer(405, req.method + " is not allowed on " + req.path));
    }
    answer_with(res, error_answer(404, "unknown path " + req.path + ": the bridge serves POST " + k_chat_path + " and GET " +
                                    k_models_path));
  }

  bridge_settings settings;
  model_directory directory;
  httplib::Server server;
};

bridge_server::bridge_server(bridge_settings settings) : impl_(std::make_unique<impl>(std::move(settings))) {
  httplib::Server& server = impl_->server;
  impl* self = impl_.get();
  server.new_task_queue = [] { return new httplib::ThreadPool(k_workers); };
  server.set_payload_max_length(k_max_body_len);
  server.set_keep_alive_max_count(1000);
  // The library writes the head and the body of an answer separately; with
  // Nagle's algorithm the body would wait for the client's delayed ACK.
  server.set_tcp_nodelay(true);
  server.set_pre_routing_handler([self](const httplib::Request& req, httplib::Response& res) {
    if (authorized(req.get_header_value("Authorization"), self->settings.token)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    answer_with(res, error_answer(401, "missing or wrong bridge token: send 'Authorization: Bearer <token>' with the "
                                "token that 'divavo-bridge --print-token' prints"));
    return httplib::Server::HandlerResponse::Handled;
  });
  server.Post(k_chat_path, [self](const httplib::Request& req, httplib::Response& res) { self->on_chat(req, res); });
  server.Get(k_models_path, [self](const httplib::Request&, httplib::Response& res) { self->on_models(res); });
  auto other = [self](const httplib::Request& req, httplib::Response& res) { self->on_other(req, res); };
  server.Get(".*", other);
  server.Post(".*", other);
  server.Put(".*", other);
  server.Patch(".*", other);
  server.Delete(".*", other);
  server.Options(".*", other);
  // Errors the library answers itself (a body over the limit, a request it
  // cannot parse) get an OpenAI-shaped body too; ours already have one.
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        answer_with(res, error_answer(res.status, error_message_for(res.status)));
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    answer_with(res, error_answer(500, "the bridge failed while serving this request"));
  });
}

bridge_server::~bridge_server() = default;

bool bridge_server::bind(std::string& error) {
  if (impl_->server.bind_to_port(impl_->settings.listen_address, impl_->settings.port)) return true;
  error = "cannot listen on " + impl_->settings.listen_address + ":" + std::to_string(impl_->settings.port) + ": " +
          std::strerror(errno);
  return false;
}

void bridge_server::serve() { impl_->server.listen_after_bind(); }

void bridge_server::stop() { impl_->server.stop(); }

}  // namespace bridge
