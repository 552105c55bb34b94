// The model lists behind GET /v1/models: each provider named with
// --models-from is asked through the daemon at most once per minute, and
// its answer (or its silence) is kept for that long. Providers are asked in
// parallel, so one slow local server does not add up with the others.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bridge/openai_shape.h"

namespace bridge {

class model_directory {
 public:
  using clock = std::chrono::steady_clock;
  using asker = std::function<model_list_outcome(const std::string& provider)>;

  model_directory(std::vector<std::string> providers, asker ask,
                  clock::duration keep_for = std::chrono::minutes(1));

  struct listing {
    bool daemon_down = false;  // the daemon could not be reached for any provider asked
    std::vector<std::pair<std::string, std::vector<std::string>>> per_provider;  // those that answered
  };
  [[nodiscard]] listing list(clock::time_point now = clock::now());

 private:
  struct entry {
    clock::time_point asked_at;
    bool listed = false;
    std::vector<std::string> models;
  };

  const std::vector<std::string> providers_;
  const asker ask_;
  const clock::duration keep_for_;
  // Held across a refresh, so callers arriving meanwhile wait for its
  // answers instead of asking again.
  std::mutex mu_;
  std::map<std::string, entry> entries_;
};

// "vaska,ollama" -> {"vaska", "ollama"}; empty names are dropped.
[[nodiscard]] std::vector<std::string> split_provider_list(const std::string& text);

}  // namespace bridge
