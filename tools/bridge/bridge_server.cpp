#include "bridge/bridge_server.h"

#include <microhttpd.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <unordered_set>

#include "base/hex_text.h"
#include "bridge/bridge_token.h"
#include "bridge/chat_reply.h"
#include "bridge/event_loop.h"
#include "bridge/frame_link.h"
#include "bridge/listen_socket.h"
#include "bridge/model_directory.h"
#include "bridge/models_front.h"
#include "bridge/openai_shape.h"
#include "bridge/route_table.h"
#include "keys/key_lookup.h"

namespace bridge {
namespace {

using clock_type = std::chrono::steady_clock;

// A model list that takes longer than this is left out of /v1/models.
constexpr int k_model_list_timeout_ms = 15000;
// A stream whose client reads slower than the model writes stops reading
// the daemon's frames while this much waits, and goes on below the second.
constexpr size_t k_stream_pause_at = 256 * 1024;
constexpr size_t k_stream_resume_at = 64 * 1024;
// The kernel's send buffer of a streaming connection, which it would
// otherwise grow to net.ipv4.tcp_wmem's maximum (4 MiB) for a client that
// does not read; the kernel doubles the value asked for.
constexpr int k_stream_send_buffer = 128 * 1024;

std::string completion_id() {
  unsigned char random[12] = {};
  // A failed read leaves zeros: the id only has to look like OpenAI's.
  (void)!getrandom(random, sizeof random, GRND_NONBLOCK);
  std::string id = "chatcmpl-";
  append_hex(id, random, sizeof random);
  return id;
}

http_answer unauthorized(api_family family) {
  return api_error(family, 401, "missing or wrong bridge token: send 'Authorization: Bearer <token>' or "
                                "'x-api-key: <token>' with the token that 'divavo-bridge --print-token' prints");
}

http_answer body_too_large(api_family family, size_t limit) {
  return api_error(family, 413, "the request body is larger than " + std::to_string(limit) + " bytes");
}

http_answer daemon_down() {
  return error_answer(503, "divavo is not running: start it with 'systemctl --user start divavo' or by running 'divavo'");
}

}  // namespace

struct bridge_server::impl {
  // One TCP connection, from accept to close (libmicrohttpd's socket context).
  struct connection_state {
    int fd = -1;
    bool over_cap = false;  // accepted beyond the limit: answered 503
    // While the connection may be sending a request: on the deadline list.
    bool awaiting = false;
    std::list<connection_state*>::iterator awaiting_at;
    clock_type::time_point awaiting_since;
  };

  // One request on a connection (libmicrohttpd's request context).
  struct request_state {
    impl* server = nullptr;
    MHD_Connection* connection = nullptr;
    connection_state* conn = nullptr;
    std::string body;
    bool body_too_large = false;
    size_t max_body = k_max_body_len;  // the path's
    bool answered = false;
    bool suspended = false;
    bool watching = false;  // the connection's descriptor is watched for a hang-up
    bool client_gone = false;
    api_family family = api_family::openai;  // the shape of the path's errors
    // The chat's exchange with the daemon and what turns its frames into HTTP.
    std::unique_ptr<frame_link> link;
    std::unique_ptr<chat_reply> reader;
    // A stream's events not yet taken by the HTTP library, from `sent` on.
    std::string pending;
    size_t sent = 0;
    bool stream_ended = false;
    bool link_paused = false;
    // Lets callbacks that outlive the request (a model list on its way) see
    // that it is gone.
    std::shared_ptr<int> alive = std::make_shared<int>(0);
  };

  explicit impl(bridge_settings s)
      : settings(std::move(s)),
        directory(settings.models_from, [this](const std::string& provider, model_directory::answer done) {
          ask_for_models(provider, std::move(done));
        }) {}

  ~impl() {
    if (daemon != nullptr) MHD_stop_daemon(daemon);
    if (listen_fd >= 0) close(listen_fd);
  }

  divavo_keys::key_lookup find_key(std::string_view provider) const {
    return divavo_keys::find_key(provider, nullptr, [](const char* name) { return std::getenv(name); },
                                 settings.keys_path);
  }

  // ---- answering

  static void add_headers(MHD_Response* response, const http_answer& answer) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
    if (answer.content_type == "text/event-stream") MHD_add_response_header(response, "Cache-Control", "no-cache");
    for (const auto& [name, value] : answer.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  }

  // Leaves the deadline list: the request is in, or answered early.
  void stop_deadline(connection_state* conn) {
    if (conn == nullptr || !conn->awaiting) return;
    awaiting.erase(conn->awaiting_at);
    conn->awaiting = false;
  }

  void start_deadline(connection_state* conn) {
    if (conn == nullptr || conn->awaiting) return;
    conn->awaiting_since = clock_type::now();
    conn->awaiting_at = awaiting.insert(awaiting.end(), conn);
    conn->awaiting = true;
  }

  // Watches a suspended connection for its client hanging up, which the
  // HTTP library does not see while the connection is suspended. The watch
  // stays until the request ends (or the hang-up is seen), so a stream that
  // sleeps and wakes for every frame costs no epoll change each time.
  void suspend(request_state* rs) {
    if (rs->suspended) return;
    MHD_suspend_connection(rs->connection);
    rs->suspended = true;
    suspended.insert(rs);
    if (!rs->watching && rs->conn != nullptr && rs->conn->fd >= 0) {
      rs->watching = loop.watch(rs->conn->fd, EPOLLRDHUP, [this, rs](uint32_t) { on_hang_up(rs); });
    }
  }

  void forget_hang_up(request_state* rs) {
    if (rs->watching) loop.forget(rs->conn->fd);
    rs->watching = false;
  }

  void resume(request_state* rs) {
    if (!rs->suspended) return;
    rs->suspended = false;
    suspended.erase(rs);
    MHD_resume_connection(rs->connection);
  }

  // Queues the whole answer: at once inside the access handler, or for a
  // suspended request from the loop.
  void deliver(request_state* rs, const http_answer& answer) {
    if (rs->answered) return;
    rs->answered = true;
    MHD_Response* response =
        MHD_create_response_from_buffer(answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
    add_headers(response, answer);
    MHD_queue_response(rs->connection, static_cast<unsigned>(answer.status), response);
    MHD_destroy_response(response);
    resume(rs);
  }

  // The client hung up while its request waited: close the frame exchange
  // now, so the daemon abandons the chat, then let the HTTP library close
  // the connection.
  void on_hang_up(request_state* rs) {
    // Level-triggered: once is enough, and the library closes the rest.
    forget_hang_up(rs);
    rs->client_gone = true;
    if (rs->link) rs->link->close();
    shutdown(rs->conn->fd, SHUT_RDWR);
    if (rs->answered) {
      rs->stream_ended = true;
      resume(rs);
    } else {
      deliver(rs, api_error(rs->family, 400, "the client hung up"));
    }
  }

  // ---- server-sent events

  void open_stream(request_state* rs) {
    if (rs->answered) return;
    rs->answered = true;
    if (rs->conn != nullptr && rs->conn->fd >= 0)
      setsockopt(rs->conn->fd, SOL_SOCKET, SO_SNDBUF, &k_stream_send_buffer, sizeof k_stream_send_buffer);
    MHD_Response* response = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &impl::read_stream, rs, nullptr);
    http_answer head;
    head.content_type = "text/event-stream";
    add_headers(response, head);
    MHD_queue_response(rs->connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    resume(rs);
  }

  void add_events(request_state* rs, std::string events, bool last) {
    rs->pending += events;
    if (last) rs->stream_ended = true;
    if (rs->link && !rs->link_paused && rs->pending.size() - rs->sent > k_stream_pause_at) {
      rs->link_paused = rs->link->pause(true);
    }
    resume(rs);
  }

  // The HTTP library asks for the next bytes of a stream; with none there
  // yet the connection sleeps until the next frame wakes it.
  static ssize_t read_stream(void* cls, uint64_t, char* buf, size_t max) {
    auto* rs = static_cast<request_state*>(cls);
    const size_t have = rs->pending.size() - rs->sent;
    if (have > 0) {
      const size_t n = std::min(have, max);
      std::memcpy(buf, rs->pending.data() + rs->sent, n);
      rs->sent += n;
      // What the library took is dropped once it is half the buffer (at
      // once when it is all), so a client that keeps reading, however
      // slowly, never lets the buffer grow past the pause threshold.
      if (rs->sent == rs->pending.size()) {
        rs->pending.clear();
        rs->sent = 0;
      } else if (rs->sent >= rs->pending.size() / 2) {
        rs->pending.erase(0, rs->sent);
        rs->sent = 0;
      }
      if (rs->link_paused && rs->pending.size() - rs->sent < k_stream_resume_at) {
        rs->link_paused = false;
        rs->link->pause(false);
      }
      return static_cast<ssize_t>(n);
    }
    if (rs->stream_ended) return rs->client_gone ? MHD_CONTENT_READER_END_WITH_ERROR : MHD_CONTENT_READER_END_OF_STREAM;
    rs->server->suspend(rs);
    return 0;
  }

  // ---- chats

  void apply(request_state* rs, reply_step step) {
    if (step.answer) return deliver(rs, *step.answer);
    if (step.open_stream) open_stream(rs);
    if (!step.events.empty() || step.last) add_events(rs, std::move(step.events), step.last);
  }

  // Asks the daemon the front's frame request and hands each reply frame to
  // the front's reader.
  void ask_daemon(request_state* rs, front_call call) {
    rs->reader = std::move(call.reader);
    rs->link = std::make_unique<frame_link>(loop, settings.socket_path);
    suspend(rs);
    rs->link->start(
        call.frame_request, 0,
        [this, rs](std::string_view payload) {
          reply_step step = rs->reader->on_frame(payload);
          const bool more = !step.last;
          apply(rs, std::move(step));
          return more;
        },
        [this, rs](client_tool::exchange_result failure) { apply(rs, rs->reader->on_failure(failure)); });
  }

  // ---- model lists

  void ask_for_models(const std::string& provider, model_directory::answer done) {
    divavo_keys::key_lookup key = find_key(provider);
    auto link = std::make_shared<frame_link>(loop, settings.socket_path);
    model_links.insert(link);
    auto finish = [this, link, done](client_tool::exchange_result r) {
      done(interpret_model_list(r));
      // Not from inside the link's own handler.
      loop.post([this, link] { model_links.erase(link); });
    };
    link->start(
        model_list_request(provider, key.key), k_model_list_timeout_ms,
        [finish](std::string_view payload) {
          client_tool::exchange_result r;
          r.status = client_tool::exchange_status::ok;
          r.reply = std::string(payload);
          finish(std::move(r));
          return false;
        },
        finish);
  }

  void list_models(request_state* rs, model_query query) {
    std::weak_ptr<int> alive = rs->alive;
    directory.list([this, rs, alive, query](model_directory::listing listing) {
      if (alive.expired()) return;
      deliver(rs, listing.daemon_down ? daemon_down() : models_answer(query, listing));
    });
    if (!rs->answered) suspend(rs);
  }

  // ---- the request itself

  void serve_request(request_state* rs, const char* url, const char* method) {
    route_match match = route(method, url);
    if (match.refusal) return deliver(rs, *match.refusal);
    front_request request;
    request.method = method;
    request.path = url;
    request.id = match.id;
    request.body = std::move(rs->body);
    rs->body = std::string();
    MHD_Connection* connection = rs->connection;
    request.header = [connection](const char* name) {
      return MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    };
    front_context context;
    context.find_key = [this](std::string_view p) { return find_key(p); };
    context.completion_id = completion_id();
    context.now = std::time(nullptr);
    front_call call = match.row->front(request, context);
    if (call.answer) return deliver(rs, *call.answer);
    if (call.models) return list_models(rs, std::move(*call.models));
    ask_daemon(rs, std::move(call));
  }

  MHD_Result on_request(MHD_Connection* connection, const char* url, const char* method, const char* upload_data,
                        size_t* upload_data_size, void** req_cls) {
    auto* rs = static_cast<request_state*>(*req_cls);
    if (rs == nullptr) {
      // The headers are in.
      rs = new request_state;
      rs->server = this;
      *req_cls = rs;
      rs->connection = connection;
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
      rs->conn = info != nullptr ? static_cast<connection_state*>(info->socket_context) : nullptr;
      if (rs->conn != nullptr && rs->conn->over_cap) {
        stop_deadline(rs->conn);
        http_answer busy = error_answer(503, "the bridge is serving as many connections as it can (" +
                                                 std::to_string(settings.max_connections) + "): try again shortly",
                                        "server_busy");
        busy.headers.emplace_back("Retry-After", "1");
        busy.headers.emplace_back("Connection", "close");
        deliver(rs, busy);
        return MHD_YES;
      }
      // Checked on the headers: a stranger's body is never read or kept, and
      // an answer queued now tells the library to send no 100 Continue and to
      // close the connection rather than read the rest.
      rs->family = family_of_path(url);
      const char* authorization = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Authorization");
      const char* api_key = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "x-api-key");
      if (!authorized(authorization != nullptr ? authorization : "", settings.token) &&
          !authorized_key(api_key != nullptr ? api_key : "", settings.token)) {
        stop_deadline(rs->conn);
        deliver(rs, unauthorized(rs->family));
        return MHD_YES;
      }
      rs->max_body = max_body_of(method, url);
      const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
      const unsigned long long announced = length != nullptr ? std::strtoull(length, nullptr, 10) : 0;
      if (announced > rs->max_body) {
        stop_deadline(rs->conn);
        deliver(rs, body_too_large(rs->family, rs->max_body));
      } else {
        // A large batch grows its buffer once rather than by doubling.
        rs->body.reserve(announced);
      }
      return MHD_YES;
    }
    if (*upload_data_size > 0) {
      // Counted as decoded, so a chunked body meets the same limit.
      if (!rs->body_too_large && rs->body.size() + *upload_data_size <= rs->max_body) {
        rs->body.append(upload_data, *upload_data_size);
      } else if (!rs->body_too_large) {
        // The library takes no answer before the body's end, so the rest is
        // read and dropped; the request's deadline bounds how long.
        rs->body_too_large = true;
        rs->body = std::string();
      }
      *upload_data_size = 0;
      return MHD_YES;
    }
    if (rs->answered) return MHD_YES;
    // The whole request is in.
    stop_deadline(rs->conn);
    if (rs->body_too_large) {
      deliver(rs, body_too_large(rs->family, rs->max_body));
      return MHD_YES;
    }
    serve_request(rs, url, method);
    return MHD_YES;
  }

  void on_completed(void** req_cls) {
    auto* rs = static_cast<request_state*>(*req_cls);
    if (rs == nullptr) return;
    *req_cls = nullptr;
    if (rs->suspended) suspended.erase(rs);
    forget_hang_up(rs);
    // Deleting the request closes its frame exchange, if any, at once: the
    // daemon abandons what is left of the chat.
    // The connection may now send its next request.
    start_deadline(rs->conn);
    delete rs;
  }

  void on_connection(MHD_Connection* connection, void** socket_context, MHD_ConnectionNotificationCode code) {
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      auto* conn = new connection_state;
      const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
      conn->fd = info != nullptr ? info->connect_fd : -1;
      conn->over_cap = ++open_connections > settings.max_connections;
      start_deadline(conn);
      *socket_context = conn;
      return;
    }
    auto* conn = static_cast<connection_state*>(*socket_context);
    if (conn == nullptr) return;
    *socket_context = nullptr;
    --open_connections;
    stop_deadline(conn);
    delete conn;
  }

  // Connections that missed their deadline are shut down; the HTTP library
  // then sees them end and closes them. Returns the milliseconds to the
  // next deadline, or -1.
  int enforce_deadlines() {
    const auto now = clock_type::now();
    const auto limit = std::chrono::seconds(k_request_deadline_s);
    while (!awaiting.empty()) {
      connection_state* conn = awaiting.front();
      const auto due = conn->awaiting_since + limit;
      if (due > now) return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
      stop_deadline(conn);
      if (conn->fd >= 0) shutdown(conn->fd, SHUT_RDWR);
    }
    return -1;
  }

  bridge_settings settings;
  model_directory directory;
  event_loop loop;
  int listen_fd = -1;
  MHD_Daemon* daemon = nullptr;
  unsigned open_connections = 0;
  std::list<connection_state*> awaiting;  // oldest first
  std::unordered_set<request_state*> suspended;
  std::unordered_set<std::shared_ptr<frame_link>> model_links;
};

bridge_server::bridge_server(bridge_settings settings) : impl_(std::make_unique<impl>(std::move(settings))) {}

bridge_server::~bridge_server() = default;

bool bridge_server::bind(std::string& error) {
  impl& s = *impl_;
  if (!s.loop.ok()) {
    error = std::string("cannot make the event loop: ") + std::strerror(errno);
    return false;
  }
  listen_result listening = listen_on(s.settings.listen_address, s.settings.port);
  if (listening.fd < 0) {
    error = listening.error;
    return false;
  }
  s.listen_fd = listening.fd;
  auto on_request = [](void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                       const char* upload_data, size_t* upload_data_size, void** req_cls) {
    return static_cast<impl*>(cls)->on_request(connection, url, method, upload_data, upload_data_size, req_cls);
  };
  MHD_RequestCompletedCallback on_completed = [](void* cls, MHD_Connection*, void** req_cls,
                                                 MHD_RequestTerminationCode) {
    static_cast<impl*>(cls)->on_completed(req_cls);
  };
  MHD_NotifyConnectionCallback on_connection = [](void* cls, MHD_Connection* connection, void** socket_context,
                                                  MHD_ConnectionNotificationCode code) {
    static_cast<impl*>(cls)->on_connection(connection, socket_context, code);
  };
  // Beyond the served connections, as many again are accepted only to be
  // told 503; past those the library closes new ones at once.
  const unsigned accepted = 2 * s.settings.max_connections;
  s.daemon = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, on_request, &s,
      MHD_OPTION_LISTEN_SOCKET, s.listen_fd,
      MHD_OPTION_CONNECTION_LIMIT, accepted,
      MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(k_request_deadline_s),
      MHD_OPTION_NOTIFY_COMPLETED, on_completed, &s,
      MHD_OPTION_NOTIFY_CONNECTION, on_connection, &s,
      MHD_OPTION_END);
  if (s.daemon == nullptr) {
    error = "cannot start the HTTP server on " + s.settings.listen_address + ":" + std::to_string(s.settings.port);
    return false;
  }
  // The library owns the listening socket now and closes it when stopped.
  s.listen_fd = -1;
  return true;
}

bool bridge_server::serve(int stop_fd) {
  impl& s = *impl_;
  const MHD_DaemonInfo* info = MHD_get_daemon_info(s.daemon, MHD_DAEMON_INFO_EPOLL_FD);
  if (info == nullptr) return false;
  bool stopping = false;
  bool failed = false;
  s.loop.watch(info->epoll_fd, EPOLLIN, [](uint32_t) {});
  s.loop.watch(stop_fd, EPOLLIN, [&](uint32_t) { stopping = true; });
  while (!stopping && !failed) {
    int wait_ms = s.enforce_deadlines();
    MHD_UNSIGNED_LONG_LONG mhd_ms = 0;
    if (MHD_get_timeout(s.daemon, &mhd_ms) == MHD_YES) {
      const int capped = mhd_ms > 60000 ? 60000 : static_cast<int>(mhd_ms);
      wait_ms = wait_ms < 0 ? capped : std::min(wait_ms, capped);
    }
    s.loop.run_once(wait_ms);
    if (MHD_run(s.daemon) != MHD_YES) failed = true;
  }
  // Suspended requests must be resumed before the library stops; their
  // exchanges with the daemon close with them.
  while (!s.suspended.empty()) {
    impl::request_state* rs = *s.suspended.begin();
    if (rs->link) rs->link->close();
    if (rs->answered) {
      rs->stream_ended = true;
      s.resume(rs);
    } else {
      s.deliver(rs, error_answer(503, "the bridge is stopping"));
    }
  }
  MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
  s.model_links.clear();
  return !failed;
}

}  // namespace bridge
