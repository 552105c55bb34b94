#include "fault_support.h"

#include <curl/curl.h>
#include <json-c/json.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>

#include "fake_providers.h"
#include "harness.h"

namespace load_faults {

namespace {

size_t collect(char* data, size_t size, size_t count, void* into) noexcept {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

}  // namespace

std::optional<std::string> fake_control(const std::string& path, const std::string* post_body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::nullopt;
  std::string url = "http://127.0.0.1:" + std::to_string(e2e::FakeProviders::k_control_port) + path;
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  if (post_body != nullptr) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_body->c_str());
  CURLcode result = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (result != CURLE_OK || status != 200) return std::nullopt;
  return answer;
}

bool script_rule(const std::string& rule_json) { return fake_control("/script", &rule_json).has_value(); }

int open_exchanges() {
  auto text = fake_control("/open", nullptr);
  if (!text) return -1;
  json_object* parsed = json_tokener_parse(text->c_str());
  json_object* open = nullptr;
  int n = json_object_object_get_ex(parsed, "open", &open) ? json_object_get_int(open) : -1;
  json_object_put(parsed);
  return n;
}

std::string base64_encode(const std::string& bytes) {
  static const char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? k_alphabet[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

long status_kb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t len = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, len, field) == 0 && line[len] == ':') return std::stol(line.substr(len + 1));
  return -1;
}

peak_sampler::peak_sampler(pid_t pid) : pid_(pid), thread_([this] { run(); }) {}

peak_sampler::~peak_sampler() { stop(); }

void peak_sampler::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void peak_sampler::run() {
  using namespace std::chrono_literals;
  while (!stopping_) {
    peak_fds_ = std::max(peak_fds_.load(), e2e::count_open_fds(pid_));
    peak_rss_kb_ = std::max(peak_rss_kb_.load(), status_kb(pid_, "VmRSS"));
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace load_faults
