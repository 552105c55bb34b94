// What load_faults reads besides the daemon's replies: the fake providers'
// control channel, for the rules and counts e2e::FakeProviders does not carry,
// and the daemon process's memory, sampled while a load runs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

namespace load_faults {

// GET `path` (POST `post_body` when given) on the fakes' control channel;
// the answer when it is 200.
std::optional<std::string> fake_control(const std::string& path, const std::string* post_body);
bool script_rule(const std::string& rule_json);
// Exchanges begun at the providers and not closed yet; -1 when unknown.
int open_exchanges();

// For the events of a stream rule, which the fakes take in base64.
std::string base64_encode(const std::string& bytes);

// A "Field:" of /proc/PID/status in KiB (VmRSS, VmHWM), -1 if unreadable.
long status_kb(pid_t pid, const char* field);

// Samples descriptors and RSS while a load runs.
class peak_sampler {
 public:
  explicit peak_sampler(pid_t pid);
  ~peak_sampler();
  peak_sampler(const peak_sampler&) = delete;
  peak_sampler& operator=(const peak_sampler&) = delete;
  void stop();
  int peak_fds() const { return peak_fds_; }
  long peak_rss_kb() const { return peak_rss_kb_; }

 private:
  void run();
  pid_t pid_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> peak_fds_{0};
  std::atomic<long> peak_rss_kb_{0};
  std::thread thread_;
};

}  // namespace load_faults
