#include "bridge/model_directory.h"

#include <future>

namespace bridge {

model_directory::model_directory(std::vector<std::string> providers, asker ask, clock::duration keep_for)
    : providers_(std::move(providers)), ask_(std::move(ask)), keep_for_(keep_for) {}

model_directory::listing model_directory::list(clock::time_point now) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::pair<std::string, std::future<model_list_outcome>>> asking;
  for (const std::string& provider : providers_) {
    auto it = entries_.find(provider);
    if (it != entries_.end() && now - it->second.asked_at < keep_for_) continue;
    asking.emplace_back(provider, std::async(std::launch::async, ask_, provider));
  }
  size_t daemon_down = 0;
  for (auto& [provider, answer] : asking) {
    model_list_outcome outcome = answer.get();
    if (outcome.result == model_list_outcome::kind::daemon_down) {
      // Not the provider's fault: ask again next time.
      ++daemon_down;
      entries_.erase(provider);
      continue;
    }
    entry& e = entries_[provider];
    e.asked_at = now;
    e.listed = outcome.result == model_list_outcome::kind::listed;
    e.models = std::move(outcome.models);
  }
  listing result;
  result.daemon_down = !asking.empty() && daemon_down == asking.size();
  for (const std::string& provider : providers_) {
    auto it = entries_.find(provider);
    if (it != entries_.end() && it->second.listed) result.per_provider.emplace_back(provider, it->second.models);
  }
  return result;
}

std::vector<std::string> split_provider_list(const std::string& text) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) names.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return names;
}

}  // namespace bridge
