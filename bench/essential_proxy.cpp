// essential_proxy: the least work a chat through a per-user proxy must cost,
// as a yardstick for the daemon's CPU per chat (divavo_bench runs both).
//
// It does what every small chat needs and nothing more: one thread and
// epoll; a UNIX listener at $HOME/.essential-proxy.sock admitting only our
// own uid and root (SO_PEERCRED), as the daemon does; one length-prefixed
// request frame read and parsed with json-c; the provider body rebuilt with
// json-c ("messages", then "model", then the request's other members, as the
// daemon sends an OpenAI-style row); the answer parsed with json-c and the
// reply frame {"content":...}; up to five kept-alive HTTP/1.1 connections to
// 127.0.0.1:8000 (Content-Length answers only); a memory-mapped ledger of
// per-provider counters ($HOME/.essential-proxy.ledger); one JSON journal
// line per chat appended to $HOME/essential-proxy.log; a 600 s deadline per
// chat kept in a list checked by the loop (no timer system call).
//
// The HTTP client is written by hand on purpose: the point is to show what a
// chat costs without libcurl. It knows only what the bench's fast provider
// says, and it is not a product: nothing here is used by the daemon.
//
// With --libcurl the same work goes through libcurl instead of the
// hand-written client: its multi socket interface driven by this epoll loop
// (libcurl's sockets watched here, its timer folded into epoll_wait's
// timeout), at most five kept-alive connections, a pool of reused easy
// handles (curl_easy_reset between chats), the body as POSTFIELDS and only
// "Content-Type: application/json" added to libcurl's own headers. The
// difference between the two modes is what libcurl itself costs a chat.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

namespace {

constexpr int k_pool_max = 5;
constexpr int64_t k_deadline_ms = 600 * 1000;
constexpr uint32_t k_max_frame_len = 10 << 20;
constexpr const char* k_provider = "vllm";
constexpr const char* k_default_model = "bench-model";

int64_t now_ms() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);  // vDSO: no system call
  return int64_t{t.tv_sec} * 1000 + t.tv_nsec / 1000000;
}

// What an epoll event points at.
enum class kind { listener, client, upstream, curl_socket };
struct watched {
  explicit watched(kind k) : what(k) {}
  kind what;
  bool closed = false;  // freed after the current batch of events, which may still name it
};

struct upstream;

struct chat : watched {
  chat() : watched(kind::client) {}
  int fd = -1;
  std::string in;  // the request frame, prefix included
  std::string http_request;
  std::string reply;  // the reply frame
  size_t reply_sent = 0;
  bool queued = false;             // in proxy::waiting
  json_object* request = nullptr;  // kept for the journal line
  bool by_root = false;
  bool registered = false;  // with epoll; not before its frame is found incomplete
  upstream* carrier = nullptr;
  CURL* easy = nullptr;  // --libcurl: the transfer carrying the chat
  std::string answer;    // --libcurl: the provider's body as it arrives
  int64_t started_ms = 0;
  chat* prev = nullptr;  // the deadline list, oldest first
  chat* next = nullptr;
};

// --libcurl: one socket libcurl asked this loop to watch.
struct curl_watch : watched {
  curl_watch() : watched(kind::curl_socket) {}
  curl_socket_t fd = CURL_SOCKET_BAD;
};

struct upstream : watched {
  upstream() : watched(kind::upstream) {}
  int fd = -1;
  bool connected = false;
  chat* carrying = nullptr;
  std::string out;
  size_t out_sent = 0;
  std::string in;
  size_t head_len = 0;  // 0 until the header block is in
  size_t body_len = 0;
  uint32_t events = 0;  // the epoll interest now
};

// The ledger: a header, then one record per provider of name and counters.
struct ledger_record {
  char name[16];
  uint64_t requests, tokens_in, tokens_out, latency_total_ms, latency_min_ms, latency_max_ms, latency_last_ms;
};
struct ledger_file {
  uint64_t magic;
  uint32_t count, pad;
  ledger_record records[32];
};

struct proxy {
  int epoll_fd = -1;
  watched listener{kind::listener};
  int listen_fd = -1;
  uid_t uid = 0;
  std::string own_name, root_name;  // the journal's "user", by the peer's uid
  int journal_fd = -1;
  ledger_file* ledger = nullptr;
  std::vector<upstream*> pool;
  std::deque<chat*> waiting;  // chats with their HTTP request ready, no connection free
  std::vector<watched*> closed;
  chat* oldest = nullptr;
  chat* newest = nullptr;
  unsigned char id_pool[256];
  size_t id_pool_left = 0;
  // --libcurl
  CURLM* multi = nullptr;
  int64_t curl_due_ms = -1;  // when libcurl's timer expires; -1 for never
  curl_slist* headers = nullptr;
  std::vector<CURL*> idle_easies;
};

proxy g;

void watch(int op, int fd, watched* w, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = w;
  epoll_ctl(g.epoll_fd, op, fd, &ev);
}

// ---------------------------------------------------------------- chats

void chat_close(chat* c) {
  if (c->prev)
    c->prev->next = c->next;
  else
    g.oldest = c->next;
  if (c->next)
    c->next->prev = c->prev;
  else
    g.newest = c->prev;
  if (c->carrier) c->carrier->carrying = nullptr;
  if (c->easy) {
    curl_multi_remove_handle(g.multi, c->easy);  // ends its transfer; libcurl closes that connection
    curl_easy_reset(c->easy);
    g.idle_easies.push_back(c->easy);
    c->easy = nullptr;
  }
  if (c->queued)
    for (auto it = g.waiting.begin(); it != g.waiting.end(); ++it)
      if (*it == c) {
        g.waiting.erase(it);
        break;
      }
  close(c->fd);  // also ends its epoll registration
  json_object_put(c->request);
  c->request = nullptr;
  c->closed = true;
  g.closed.push_back(c);
}

void upstream_close(upstream* u) {
  if (u->carrying) chat_close(u->carrying);  // its answer is lost with the connection
  for (auto it = g.pool.begin(); it != g.pool.end(); ++it)
    if (*it == u) {
      g.pool.erase(it);
      break;
    }
  close(u->fd);
  u->closed = true;
  g.closed.push_back(u);
}

// A version-4 UUID from a pool that one getrandom fills for 16 of them.
std::string request_id() {
  if (g.id_pool_left < 16) {
    if (getrandom(g.id_pool, sizeof g.id_pool, 0) != static_cast<ssize_t>(sizeof g.id_pool)) return {};
    g.id_pool_left = sizeof g.id_pool;
  }
  unsigned char* b = g.id_pool + sizeof g.id_pool - g.id_pool_left;
  g.id_pool_left -= 16;
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char id[37];
  std::snprintf(id, sizeof id, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
                b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return id;
}

ledger_record* ledger_row(const char* name) {
  ledger_file* l = g.ledger;
  for (uint32_t i = 0; i < l->count; ++i)
    if (std::strncmp(l->records[i].name, name, sizeof l->records[i].name) == 0) return &l->records[i];
  if (l->count == 32) return nullptr;
  ledger_record* r = &l->records[l->count++];
  std::snprintf(r->name, sizeof r->name, "%s", name);
  r->latency_min_ms = UINT64_MAX;
  return r;
}

void journal_write(chat* c, const char* response, int status, json_object* usage, int64_t latency_ms) {
  json_object* line = json_object_new_object();
  timeval now;
  gettimeofday(&now, nullptr);
  tm parts;
  gmtime_r(&now.tv_sec, &parts);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &parts);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03dZ", static_cast<int>(now.tv_usec / 1000));
  json_object_object_add(line, "timestamp", json_object_new_string(stamp));
  json_object_object_add(line, "request_id", json_object_new_string(request_id().c_str()));
  json_object_object_add(line, "user", json_object_new_string((c->by_root ? g.root_name : g.own_name).c_str()));
  json_object_object_add(line, "provider", json_object_new_string(k_provider));
  json_object* model = nullptr;
  json_object_object_get_ex(c->request, "model", &model);
  json_object_object_add(line, "model",
                         json_object_new_string(model ? json_object_get_string(model) : k_default_model));
  // The prompt: the messages' texts joined by newlines.
  json_object* messages = nullptr;
  if (json_object_object_get_ex(c->request, "messages", &messages) && json_object_is_type(messages, json_type_array)) {
    std::string prompt;
    for (size_t i = 0, len = json_object_array_length(messages); i < len; ++i) {
      json_object* content = nullptr;
      json_object_object_get_ex(json_object_array_get_idx(messages, i), "content", &content);
      if (i > 0) prompt += '\n';
      if (json_object_is_type(content, json_type_string)) prompt += json_object_get_string(content);
    }
    json_object_object_add(line, "prompt", json_object_new_string_len(prompt.data(), static_cast<int>(prompt.size())));
  }
  if (response) json_object_object_add(line, "response", json_object_new_string(response));
  json_object_object_add(line, "status_code", json_object_new_int(status));
  json_object_object_add(line, "latency_ms", json_object_new_int64(latency_ms));
  if (usage) json_object_object_add(line, "usage", json_object_get(usage));
  size_t len = 0;
  const char* text = json_object_to_json_string_length(line, JSON_C_TO_STRING_SPACED, &len);
  std::string out(text, len);
  out += '\n';
  (void)!write(g.journal_fd, out.data(), out.size());
  json_object_put(line);
}

// True when the chat is done with (the reply went out, or cannot); false
// while the rest waits for the socket to take it.
bool chat_send_reply(chat* c) {
  while (c->reply_sent < c->reply.size()) {
    ssize_t put = send(c->fd, c->reply.data() + c->reply_sent, c->reply.size() - c->reply_sent, MSG_NOSIGNAL);
    if (put > 0) {
      c->reply_sent += static_cast<size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) {
      watch(c->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd, c, EPOLLOUT | EPOLLONESHOT);
      c->registered = true;
      return false;
    }
    break;
  }
  return true;
}

// The provider's answer: the reply frame, the ledger and the journal line.
void chat_on_answer(chat* c, int status, const char* body, size_t body_len) {
  json_tokener* tok = json_tokener_new();
  json_object* answer = json_tokener_parse_ex(tok, body, static_cast<int>(body_len));
  json_tokener_free(tok);
  json_object *choices = nullptr, *message = nullptr, *content = nullptr, *usage = nullptr;
  if (json_object_object_get_ex(answer, "choices", &choices) && json_object_is_type(choices, json_type_array) &&
      json_object_array_length(choices) > 0)
    json_object_object_get_ex(json_object_array_get_idx(choices, 0), "message", &message);
  json_object_object_get_ex(answer, "usage", &usage);
  json_object_object_get_ex(message, "content", &content);
  const char* text = json_object_is_type(content, json_type_string) ? json_object_get_string(content) : nullptr;

  json_object* reply = json_object_new_object();
  if (status == 200 && text)
    json_object_object_add(reply, "content", json_object_get(content));
  else
    json_object_object_add(reply, "error", json_object_new_string("the provider gave no answer"));
  size_t len = 0;
  const char* payload = json_object_to_json_string_length(reply, JSON_C_TO_STRING_PLAIN, &len);
  c->reply.resize(4);
  for (int i = 0; i < 4; ++i) c->reply[static_cast<size_t>(i)] = static_cast<char>(len >> (24 - 8 * i));
  c->reply.append(payload, len);
  json_object_put(reply);

  int64_t latency_ms = now_ms() - c->started_ms;
  if (ledger_record* r = ledger_row(k_provider)) {
    json_object *in = nullptr, *out = nullptr;
    json_object_object_get_ex(usage, "prompt_tokens", &in);
    json_object_object_get_ex(usage, "completion_tokens", &out);
    r->requests += 1;
    r->tokens_in += static_cast<uint64_t>(json_object_get_int64(in));
    r->tokens_out += static_cast<uint64_t>(json_object_get_int64(out));
    auto ms = static_cast<uint64_t>(latency_ms);
    r->latency_total_ms += ms;
    if (ms < r->latency_min_ms) r->latency_min_ms = ms;
    if (ms > r->latency_max_ms) r->latency_max_ms = ms;
    r->latency_last_ms = ms;
  }
  bool done = chat_send_reply(c);  // the line follows the reply, as the daemon's does
  if (g.journal_fd >= 0) journal_write(c, text, status, usage, latency_ms);
  json_object_put(answer);
  if (done) chat_close(c);
}

// ---------------------------------------------------------------- upstream

void upstream_want(upstream* u, uint32_t events) {
  if (u->events == events) return;
  u->events = events;
  watch(EPOLL_CTL_MOD, u->fd, u, events);
}

void upstream_flush(upstream* u) {
  while (u->out_sent < u->out.size()) {
    ssize_t put = send(u->fd, u->out.data() + u->out_sent, u->out.size() - u->out_sent, MSG_NOSIGNAL);
    if (put > 0) {
      u->out_sent += static_cast<size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) return upstream_want(u, EPOLLIN | EPOLLOUT);
    return upstream_close(u);
  }
  upstream_want(u, EPOLLIN);
}

void upstream_carry(upstream* u, chat* c) {
  u->carrying = c;
  c->carrier = u;
  u->out.swap(c->http_request);
  u->out_sent = 0;
  if (u->connected) upstream_flush(u);
}

// A connection for `c`: an idle one, a new one while fewer than five, or a
// place in the queue.
void chat_dispatch(chat* c) {
  for (upstream* u : g.pool)
    if (u->carrying == nullptr) return upstream_carry(u, c);
  if (g.pool.size() >= k_pool_max) {
    c->queued = true;
    g.waiting.push_back(c);
    return;
  }
  auto* u = new upstream;
  u->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(u->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8000);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  g.pool.push_back(u);
  u->events = EPOLLOUT;
  watch(EPOLL_CTL_ADD, u->fd, u, u->events);
  if (connect(u->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    upstream_carry(u, c);
    return upstream_close(u);
  }
  upstream_carry(u, c);
}

void upstream_next(upstream* u) {
  if (g.waiting.empty()) return;
  chat* c = g.waiting.front();
  g.waiting.pop_front();
  c->queued = false;
  upstream_carry(u, c);
}

void upstream_on_event(upstream* u, uint32_t events) {
  if (!u->connected) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(u->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return upstream_close(u);
    u->connected = true;
    return upstream_flush(u);
  }
  if ((events & EPOLLOUT) && u->out_sent < u->out.size()) upstream_flush(u);
  if (u->closed || !(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
  char buf[16384];
  ssize_t got = read(u->fd, buf, sizeof buf);
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0 || u->carrying == nullptr) return upstream_close(u);  // idle connections say nothing
  u->in.append(buf, static_cast<size_t>(got));
  if (u->head_len == 0) {
    size_t end = u->in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    u->head_len = end + 4;
    size_t at = 0;
    bool found = false;
    while ((at = u->in.find("\r\n", at)) < end) {
      at += 2;
      if (strncasecmp(u->in.c_str() + at, "content-length:", 15) == 0) {
        u->body_len = std::strtoul(u->in.c_str() + at + 15, nullptr, 10);
        found = true;
        break;
      }
    }
    if (!found) return upstream_close(u);  // only Content-Length answers
  }
  if (u->in.size() < u->head_len + u->body_len) return;
  int status = std::atoi(u->in.c_str() + 9);  // "HTTP/1.1 200"
  chat* c = u->carrying;
  u->carrying = nullptr;
  c->carrier = nullptr;
  std::string answer = std::move(u->in);
  u->in.clear();
  size_t head_len = u->head_len, body_len = u->body_len;
  u->head_len = u->body_len = 0;
  chat_on_answer(c, status, answer.data() + head_len, body_len);
  if (answer.size() > head_len + body_len) return upstream_close(u);  // no pipelining
  upstream_next(u);
}

// ---------------------------------------------------------------- libcurl

int curl_on_socket(CURL*, curl_socket_t fd, int what, void*, void* socketp) {
  auto* w = static_cast<curl_watch*>(socketp);
  if (what == CURL_POLL_REMOVE) {
    if (w == nullptr) return 0;
    epoll_ctl(g.epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
    curl_multi_assign(g.multi, fd, nullptr);
    w->closed = true;
    g.closed.push_back(w);
    return 0;
  }
  uint32_t events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
  if (w == nullptr) {
    w = new curl_watch;
    w->fd = fd;
    curl_multi_assign(g.multi, fd, w);
    watch(EPOLL_CTL_ADD, fd, w, events);
  } else {
    watch(EPOLL_CTL_MOD, fd, w, events);
  }
  return 0;
}

int curl_on_timer(CURLM*, long timeout_ms, void*) {
  g.curl_due_ms = timeout_ms < 0 ? -1 : now_ms() + timeout_ms;
  return 0;
}

size_t curl_on_body(char* data, size_t size, size_t count, void* userdata) {
  static_cast<chat*>(userdata)->answer.append(data, size * count);
  return size * count;
}

// The transfers libcurl has finished: their answers, or their chats closed.
void curl_collect() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(g.multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    CURL* easy = m->easy_handle;
    CURLcode result = m->data.result;
    chat* c = nullptr;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &c);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(g.multi, easy);
    curl_easy_reset(easy);
    g.idle_easies.push_back(easy);
    c->easy = nullptr;
    if (result != CURLE_OK) {
      chat_close(c);
      continue;
    }
    chat_on_answer(c, static_cast<int>(status), c->answer.data(), c->answer.size());
  }
}

void curl_act(curl_socket_t fd, int flags) {
  int running = 0;
  curl_multi_socket_action(g.multi, fd, flags, &running);
  curl_collect();
}

// The chat's body (in c->http_request) posted by libcurl; beyond five
// transfers libcurl queues it until a connection is free.
void curl_dispatch(chat* c) {
  CURL* easy = nullptr;
  if (!g.idle_easies.empty()) {
    easy = g.idle_easies.back();
    g.idle_easies.pop_back();
  } else {
    easy = curl_easy_init();
  }
  c->easy = easy;
  curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:8000/v1/chat/completions");
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, c->http_request.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(c->http_request.size()));
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, g.headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, curl_on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, c);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, c);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);  // SIGPIPE is ignored once, at start
  curl_multi_add_handle(g.multi, easy);  // sets a due-now timer: the loop starts the transfer
}

bool curl_start() {
  signal(SIGPIPE, SIG_IGN);
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return false;
  g.multi = curl_multi_init();
  if (g.multi == nullptr) return false;
  curl_multi_setopt(g.multi, CURLMOPT_SOCKETFUNCTION, curl_on_socket);
  curl_multi_setopt(g.multi, CURLMOPT_TIMERFUNCTION, curl_on_timer);
  curl_multi_setopt(g.multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(k_pool_max));
  curl_multi_setopt(g.multi, CURLMOPT_MAXCONNECTS, static_cast<long>(k_pool_max));
  g.headers = curl_slist_append(nullptr, "Content-Type: application/json");
  return g.headers != nullptr;
}

// ---------------------------------------------------------------- clients

// The provider body as the daemon builds it for an OpenAI-style row:
// "messages", "model", then the request's other members but "token" and
// "provider"; and the HTTP request carrying it.
void chat_on_request(chat* c) {
  json_tokener* tok = json_tokener_new();
  c->request = json_tokener_parse_ex(tok, c->in.data() + 4, static_cast<int>(c->in.size() - 4));
  json_tokener_free(tok);
  if (!json_object_is_type(c->request, json_type_object)) return chat_close(c);
  json_object* body = json_object_new_object();
  json_object *messages = nullptr, *model = nullptr;
  if (json_object_object_get_ex(c->request, "messages", &messages) && messages)
    json_object_object_add(body, "messages", json_object_get(messages));
  json_object_object_get_ex(c->request, "model", &model);
  json_object_object_add(
      body, "model",
      json_object_new_string(json_object_is_type(model, json_type_string) && json_object_get_string_len(model) > 0
                                 ? json_object_get_string(model)
                                 : k_default_model));
  json_object_object_foreach(c->request, key, value) {
    if (std::strcmp(key, "token") == 0 || std::strcmp(key, "provider") == 0 || std::strcmp(key, "model") == 0 ||
        std::strcmp(key, "messages") == 0)
      continue;
    json_object_object_add(body, key, json_object_get(value));
  }
  size_t len = 0;
  const char* text = json_object_to_json_string_length(body, JSON_C_TO_STRING_PLAIN, &len);
  if (g.multi) {
    c->http_request.assign(text, len);
    json_object_put(body);
    return curl_dispatch(c);
  }
  c->http_request =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:8000\r\nAccept: */*\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(len) + "\r\n\r\n";
  c->http_request.append(text, len);
  json_object_put(body);
  chat_dispatch(c);
}

// Reads until the frame is whole (one read for a small one) or the socket
// is drained; a client sends one frame and nothing after it.
void chat_on_event(chat* c) {
  if (!c->reply.empty()) {
    if (chat_send_reply(c)) chat_close(c);
    return;
  }
  char buf[65536];
  for (;;) {
    ssize_t got = read(c->fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) {
      // One shot: once the frame is in, the connection is not watched again
      // until its reply would block, at no further system call.
      watch(c->registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c->fd, c, EPOLLIN | EPOLLONESHOT);
      c->registered = true;
      return;
    }
    if (got <= 0) return chat_close(c);
    c->in.append(buf, static_cast<size_t>(got));
    if (c->in.size() < 4) continue;
    auto* p = reinterpret_cast<const unsigned char*>(c->in.data());
    size_t frame_len = 4 + ((size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | p[3]);
    if (frame_len > 4 + k_max_frame_len || c->in.size() > frame_len) return chat_close(c);
    if (c->in.size() == frame_len) return chat_on_request(c);
  }
}

// One client per report: the listener stays readable while more wait, and
// a loop would end in a failed accept each time.
void listener_on_readable() {
  int fd = accept4(g.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || (peer.uid != g.uid && peer.uid != 0)) {
    close(fd);
    return;
  }
  auto* c = new chat;
  c->fd = fd;
  c->by_root = peer.uid == 0;
  c->started_ms = now_ms();
  c->prev = g.newest;
  if (g.newest)
    g.newest->next = c;
  else
    g.oldest = c;
  g.newest = c;
  chat_on_event(c);  // a client writes its frame right after connecting: often it is there
}

// Every chat has the same lifetime, so the list is in deadline order and
// only its head is ever looked at.
int expire_and_wait_ms() {
  int64_t now = now_ms();
  while (g.oldest && g.oldest->started_ms + k_deadline_ms <= now) {
    chat* c = g.oldest;
    if (c->carrier) {
      upstream_close(c->carrier);  // closes c too
    } else {
      chat_close(c);
    }
  }
  return g.oldest ? static_cast<int>(g.oldest->started_ms + k_deadline_ms - now) : -1;
}

bool start() {
  const char* home = std::getenv("HOME");
  if (!home) return false;
  g.uid = getuid();
  if (passwd* pw = getpwuid(g.uid)) g.own_name = pw->pw_name;
  if (passwd* pw = getpwuid(0)) g.root_name = pw->pw_name;
  std::string base = home;

  int ledger_fd = open((base + "/.essential-proxy.ledger").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (ledger_fd < 0 || ftruncate(ledger_fd, sizeof(ledger_file)) != 0) return false;
  void* map = mmap(nullptr, sizeof(ledger_file), PROT_READ | PROT_WRITE, MAP_SHARED, ledger_fd, 0);
  close(ledger_fd);
  if (map == MAP_FAILED) return false;
  g.ledger = static_cast<ledger_file*>(map);
  g.ledger->magic = 0x5250454bu;

  g.journal_fd = open((base + "/essential-proxy.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

  std::string path = base + "/.essential-proxy.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  g.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (bind(g.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(g.listen_fd, 4096) != 0)
    return false;
  g.epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  watch(EPOLL_CTL_ADD, g.listen_fd, &g.listener, EPOLLIN);
  std::fprintf(stderr, "essential proxy listening on %s\n", path.c_str());
  return true;
}

// The wait until the next chat's deadline or libcurl's timer, whichever is first.
int wait_ms() {
  int wait = expire_and_wait_ms();
  if (g.curl_due_ms < 0) return wait;
  int curl_wait = static_cast<int>(std::max<int64_t>(0, g.curl_due_ms - now_ms()));
  return wait < 0 || curl_wait < wait ? curl_wait : wait;
}

}  // namespace

int main(int argc, char** argv) {
  bool with_libcurl = argc == 2 && std::strcmp(argv[1], "--libcurl") == 0;
  if (argc > 1 && !with_libcurl) {
    std::fprintf(stderr, "usage: essential_proxy [--libcurl]\n");
    return 2;
  }
  if (!start() || (with_libcurl && !curl_start())) {
    std::perror("essential_proxy: start");
    return 1;
  }
  epoll_event events[64];
  for (;;) {
    int n = epoll_wait(g.epoll_fd, events, 64, wait_ms());
    for (int i = 0; i < n; ++i) {
      auto* w = static_cast<watched*>(events[i].data.ptr);
      if (w->closed) continue;
      if (w->what == kind::listener) {
        listener_on_readable();
      } else if (w->what == kind::client) {
        chat_on_event(static_cast<chat*>(w));
      } else if (w->what == kind::upstream) {
        upstream_on_event(static_cast<upstream*>(w), events[i].events);
      } else {
        uint32_t e = events[i].events;
        curl_act(static_cast<curl_watch*>(w)->fd, (e & EPOLLIN ? CURL_CSELECT_IN : 0) |
                                                      (e & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                                                      (e & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0));
      }
    }
    if (g.curl_due_ms >= 0 && now_ms() >= g.curl_due_ms) {
      g.curl_due_ms = -1;
      curl_act(CURL_SOCKET_TIMEOUT, 0);
    }
    for (watched* w : g.closed) {
      if (w->what == kind::client)
        delete static_cast<chat*>(w);
      else if (w->what == kind::upstream)
        delete static_cast<upstream*>(w);
      else
        delete static_cast<curl_watch*>(w);
    }
    g.closed.clear();
  }
}
