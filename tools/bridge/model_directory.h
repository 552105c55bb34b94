// The model lists behind GET /v1/models: each provider named with
// --models-from is asked through the daemon at most once per minute, and
// its answer (or its silence) is kept for that long. Providers are asked in
// parallel, so one slow local server does not add up with the others, and
// a request arriving while they are being asked waits for those answers
// instead of asking again. Single-threaded: answers come back through the
// bridge's event loop.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bridge/openai_shape.h"

namespace bridge {

class model_directory {
 public:
  using clock = std::chrono::steady_clock;
  using answer = std::function<void(model_list_outcome)>;
  // Asks the daemon for `provider`'s models and calls `done` once with the
  // outcome, possibly before returning.
  using asker = std::function<void(const std::string& provider, answer done)>;

  model_directory(std::vector<std::string> providers, asker ask,
                  clock::duration keep_for = std::chrono::minutes(1));

  struct listing {
    bool daemon_down = false;  // the daemon could not be reached for any provider asked
    std::vector<std::pair<std::string, std::vector<std::string>>> per_provider;  // those that answered
  };
  // Calls `ready` with the listing once no answer is awaited any more.
  void list(std::function<void(listing)> ready, clock::time_point now = clock::now());

 private:
  struct entry {
    clock::time_point asked_at;
    bool listed = false;
    std::vector<std::string> models;
  };

  void record(const std::string& provider, clock::time_point asked_at, model_list_outcome outcome);
  listing current() const;

  const std::vector<std::string> providers_;
  const asker ask_;
  const clock::duration keep_for_;
  std::map<std::string, entry> entries_;
  // The round of asking under way: who is still awaited, how many were
  // asked and how many found no daemon, and who waits for the end.
  std::set<std::string> awaited_;
  size_t asked_ = 0;
  size_t daemon_down_ = 0;
  std::vector<std::function<void(listing)>> waiting_;
};

// "vaska,ollama" -> {"vaska", "ollama"}; empty names are dropped.
[[nodiscard]] std::vector<std::string> split_provider_list(const std::string& text);

}  // namespace bridge
