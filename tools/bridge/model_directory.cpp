#include "bridge/model_directory.h"

#include <algorithm>

namespace bridge {

model_directory::model_directory(std::vector<std::string> providers, asker ask, clock::duration keep_for)
    : providers_(std::move(providers)), ask_(std::move(ask)), keep_for_(keep_for) {}

void model_directory::list(std::function<void(listing)> ready, clock::time_point now) {
  std::vector<std::string> to_ask;
  for (const std::string& provider : providers_) {
    if (awaited_.count(provider) != 0 || std::find(to_ask.begin(), to_ask.end(), provider) != to_ask.end()) continue;
    auto it = entries_.find(provider);
    if (it != entries_.end() && now - it->second.asked_at < keep_for_) continue;
    to_ask.push_back(provider);
  }
  if (awaited_.empty() && to_ask.empty()) return ready(current());
  if (awaited_.empty()) {
    asked_ = 0;
    daemon_down_ = 0;
  }
  waiting_.push_back(std::move(ready));
  for (const std::string& provider : to_ask) awaited_.insert(provider);
  asked_ += to_ask.size();
  for (const std::string& provider : to_ask) {
    ask_(provider, [this, provider, now](model_list_outcome outcome) { record(provider, now, std::move(outcome)); });
  }
}

void model_directory::record(const std::string& provider, clock::time_point asked_at, model_list_outcome outcome) {
  if (outcome.result == model_list_outcome::kind::daemon_down) {
    // Not the provider's fault: ask again next time.
    ++daemon_down_;
    entries_.erase(provider);
  } else {
    entry& e = entries_[provider];
    e.asked_at = asked_at;
    e.listed = outcome.result == model_list_outcome::kind::listed;
    e.models = std::move(outcome.models);
  }
  awaited_.erase(provider);
  if (!awaited_.empty()) return;
  listing result = current();
  result.daemon_down = asked_ > 0 && daemon_down_ == asked_;
  std::vector<std::function<void(listing)>> waiting;
  waiting.swap(waiting_);
  for (auto& ready : waiting) ready(result);
}

model_directory::listing model_directory::current() const {
  listing result;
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
