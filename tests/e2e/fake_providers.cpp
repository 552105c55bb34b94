#include "fake_providers.h"

#include "owned_memory.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <thread>

#ifndef DIVAVO_FAKES_DIR
#error "DIVAVO_FAKES_DIR must name the tests/fakes directory"
#endif

namespace e2e {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;

// Runs argv to completion; true when it exited with status 0.
bool run_command(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string base64_decode(const std::string& in) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned bits = 0;
  int nbits = 0;
  for (char c : in) {
    auto pos = alphabet.find(c);
    if (pos == std::string::npos) continue;  // '=' padding
    bits = (bits << 6) | static_cast<unsigned>(pos);
    nbits += 6;
    if (nbits >= 8) {
      nbits -= 8;
      out.push_back(static_cast<char>((bits >> nbits) & 0xff));
    }
  }
  return out;
}

std::string base64_encode(const std::string& in) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(v >> shift) & 63]);
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

size_t collect_body(char* data, size_t size, size_t count, void* target) noexcept {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// One exchange with a loopback server of the fakes (control or census): the
// answer's status and body, or nullopt when there was none. A POST when
// `post_body` is given, else a GET.
struct LocalAnswer {
  long status = 0;
  std::string body;
};
std::optional<LocalAnswer> ask_fakes(int port, const std::string& path, const std::string* post_body) {
  CurlPtr curl(curl_easy_init());
  if (!curl) return std::nullopt;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  LocalAnswer answer;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer.body);
  if (post_body != nullptr) {
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, post_body->c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  if (curl_easy_perform(curl.get()) != CURLE_OK) return std::nullopt;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

std::string string_member(json_object* obj, const char* name) {
  json_object* value = nullptr;
  if (!json_object_object_get_ex(obj, name, &value) || value == nullptr) return "";
  return json_object_get_string(value);
}

int int_member(json_object* obj, const char* name) {
  json_object* value = nullptr;
  if (!json_object_object_get_ex(obj, name, &value)) return 0;
  return json_object_get_int(value);
}

void add_string(json_object* obj, const char* name, const std::string& value) {
  json_object_object_add(obj, name, json_object_new_string_len(value.data(), static_cast<int>(value.size())));
}

void add_string_to_array(json_object* array, const std::string& value) {
  json_object_array_add(array, json_object_new_string_len(value.data(), static_cast<int>(value.size())));
}

}  // namespace

TestCa::TestCa() {
  char tmpl[] = "/tmp/divavo-ca-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return;
  dir_ = tmpl;
  // The daemon runs as another uid and must read ca.pem.
  chmod(dir_.c_str(), 0755);
  ok_ = run_command({"bash", std::string(DIVAVO_FAKES_DIR) + "/make_test_ca.sh", dir_});
}

TestCa::~TestCa() {
  if (dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

FakeProviders::FakeProviders(const TestCa& ca) : ca_(ca) {}

FakeProviders::~FakeProviders() { stop(); }

bool FakeProviders::start(std::chrono::milliseconds timeout) {
  if (pid_ > 0) return true;
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Never outlive a test process that crashed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
    std::string script = std::string(DIVAVO_FAKES_DIR) + "/fake_provider.js";
    std::string control = std::to_string(k_control_port);
    std::string cert = ca_.server_cert(), key = ca_.server_key();
    execlp("node", "node", script.c_str(), "--cert", cert.c_str(), "--key", key.c_str(),
           "--control", control.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = pid;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (control("GET", "/ready", "")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  return false;
}

void FakeProviders::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
}

std::optional<std::string> FakeProviders::control(const std::string& method, const std::string& path,
                                                  const std::string& body) {
  auto answer = ask_fakes(k_control_port, path, method == "POST" ? &body : nullptr);
  if (!answer || answer->status != 200) return std::nullopt;
  return answer->body;
}

bool FakeProviders::script(const ProviderMatch& match, const ProviderReply& reply) {
  JsonPtr rule(json_object_new_object());
  json_object* m = json_object_new_object();
  if (!match.host.empty()) add_string(m, "host", match.host);
  if (match.port != 0) json_object_object_add(m, "port", json_object_new_int(match.port));
  if (!match.path.empty()) add_string(m, "path", match.path);
  if (!match.method.empty()) add_string(m, "method", match.method);
  json_object_object_add(rule.get(), "match", m);

  json_object* r = json_object_new_object();
  json_object_object_add(r, "status", json_object_new_int(reply.status));
  // As base64, so that bytes that are not UTF-8 reach the provider's answer unchanged.
  if (reply.default_answer)
    add_string(r, "body", reply.body);
  else
    add_string(r, "body_base64", base64_encode(reply.body));
  json_object* headers = json_object_new_object();
  for (const auto& [name, value] : reply.headers) add_string(headers, name.c_str(), value);
  json_object_object_add(r, "headers", headers);
  json_object_object_add(r, "delay_ms", json_object_new_int(reply.delay_ms));
  if (reply.repeat != 1) json_object_object_add(r, "repeat", json_object_new_int(reply.repeat));
  if (!reply.encoding.empty()) add_string(r, "encoding", reply.encoding);
  if (reply.qvr_token) add_string(r, "qvr_token", *reply.qvr_token);
  if (reply.retry_after_date_s >= 0)
    json_object_object_add(r, "retry_after_date_s", json_object_new_int(reply.retry_after_date_s));
  json_object_object_add(r, "hang_up", json_object_new_boolean(reply.hang_up));
  if (reply.early) json_object_object_add(r, "early", json_object_new_boolean(true));
  if (!reply.reset_mid_body.empty()) add_string(r, "reset_mid_body", reply.reset_mid_body);
  if (!reply.goaway.empty()) add_string(r, "goaway", reply.goaway);
  if (reply.goaway_drop) json_object_object_add(r, "goaway_drop", json_object_new_boolean(true));
  json_object_object_add(r, "default", json_object_new_boolean(reply.default_answer));
  json_object_object_add(r, "dialect", json_object_new_boolean(reply.speaks_dialect));
  if (reply.stream) {
    json_object* s = json_object_new_object();
    json_object* events = json_object_new_array();
    for (const auto& event : reply.stream->events)
      add_string_to_array(events, base64_encode(event));
    json_object_object_add(s, "events_base64", events);
    json_object_object_add(s, "gap_ms", json_object_new_int(reply.stream->gap_ms));
    json_object_object_add(s, "repeat_index", json_object_new_int(reply.stream->repeat_index));
    json_object_object_add(s, "repeat_count", json_object_new_int(reply.stream->repeat_count));
    json_object_object_add(s, "hold", json_object_new_boolean(reply.stream->hold));
    json_object_object_add(s, "reset_at_end", json_object_new_boolean(reply.stream->reset_at_end));
    if (reply.stream->end_delay_ms >= 0)
      json_object_object_add(s, "end_delay_ms", json_object_new_int(reply.stream->end_delay_ms));
    json_object_object_add(r, "stream", s);
  }
  json_object_object_add(rule.get(), "reply", r);
  if (reply.times > 0) json_object_object_add(rule.get(), "times", json_object_new_int(reply.times));
  return control("POST", "/script", json_object_to_json_string_ext(rule.get(), JSON_C_TO_STRING_PLAIN))
      .has_value();
}

bool FakeProviders::reset() { return control("POST", "/reset", "").has_value(); }

std::vector<RecordedRequest> FakeProviders::requests() {
  std::vector<RecordedRequest> out;
  auto text = control("GET", "/requests", "");
  if (!text) return out;
  JsonPtr all(json_tokener_parse(text->c_str()));
  if (!all || !json_object_is_type(all.get(), json_type_array)) return out;
  for (size_t i = 0; i < json_object_array_length(all.get()); ++i) {
    json_object* entry = json_object_array_get_idx(all.get(), i);
    RecordedRequest r;
    r.seq = int_member(entry, "seq");
    r.port = int_member(entry, "port");
    r.authority = string_member(entry, "authority");
    r.host = string_member(entry, "host");
    r.method = string_member(entry, "method");
    r.path = string_member(entry, "path");
    r.http_version = string_member(entry, "http_version");
    r.body = base64_decode(string_member(entry, "body_base64"));
    r.conn = int_member(entry, "conn");
    json_object* headers = nullptr;
    if (json_object_object_get_ex(entry, "headers", &headers) &&
        json_object_is_type(headers, json_type_array)) {
      for (size_t h = 0; h < json_object_array_length(headers); ++h) {
        json_object* pair = json_object_array_get_idx(headers, h);
        if (json_object_array_length(pair) != 2) continue;
        r.headers.emplace_back(json_object_get_string(json_object_array_get_idx(pair, 0)),
                               json_object_get_string(json_object_array_get_idx(pair, 1)));
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<RecordedRequest> FakeProviders::wait_for_requests(size_t count,
                                                              std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto all = requests();
    if (all.size() >= count || std::chrono::steady_clock::now() >= deadline) return all;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

std::optional<int> FakeProviders::open_member(const char* name) {
  auto text = control("GET", "/open", "");
  if (!text) return std::nullopt;
  JsonPtr parsed(json_tokener_parse(text->c_str()));
  if (!parsed || !json_object_is_type(parsed.get(), json_type_object)) return std::nullopt;
  return int_member(parsed.get(), name);
}

std::optional<int> FakeProviders::open_exchanges() { return open_member("open"); }

std::optional<int> FakeProviders::peak_exchanges() { return open_member("peak"); }

std::vector<std::string> FakeProviders::proxied() {
  std::vector<std::string> out;
  auto text = control("GET", "/proxied", "");
  if (!text) return out;
  JsonPtr all(json_tokener_parse(text->c_str()));
  if (!all || !json_object_is_type(all.get(), json_type_array)) return out;
  for (size_t i = 0; i < json_object_array_length(all.get()); ++i)
    out.emplace_back(json_object_get_string(json_object_array_get_idx(all.get(), i)));
  return out;
}

std::optional<FakeProviders::Http2Census> FakeProviders::http2_census() {
  auto answer = ask_fakes(k_stream_census_port, "/", nullptr);
  if (!answer) return std::nullopt;
  JsonPtr parsed(json_tokener_parse(answer->body.c_str()));
  if (!parsed || !json_object_is_type(parsed.get(), json_type_object)) return std::nullopt;
  return Http2Census{int_member(parsed.get(), "open"), int_member(parsed.get(), "sessions"),
                     int_member(parsed.get(), "peak_sessions")};
}

}  // namespace e2e
