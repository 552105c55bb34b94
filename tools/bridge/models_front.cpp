#include "bridge/models_front.h"

#include <algorithm>
#include <string_view>

#include "bridge/json_text.h"
#include "keys/provider_names.h"

namespace bridge {
namespace {

// The local servers' default addresses; every other row has one of its own.
struct server_address {
  std::string_view provider;
  std::string_view address;
};
constexpr server_address k_local_addresses[] = {
    {"ollama", "127.0.0.1:11434"}, {"mlx", "127.0.0.1:8080"},   {"llamacpp", "127.0.0.1:8080"},
    {"localai", "127.0.0.1:8080"}, {"llmstudio", "127.0.0.1:1234"}, {"koboldcpp", "127.0.0.1:5001"},
    {"vllm", "127.0.0.1:8000"},    {"jan", "127.0.0.1:1337"},   {"textgenwebui", "127.0.0.1:5000"},
};

std::string_view address_of(std::string_view provider) {
  for (const server_address& s : k_local_addresses) {
    if (s.provider == provider) return s.address;
  }
  return provider;
}

JsonPtr model_object(const std::string& provider, const std::string& model) {
  JsonPtr entry(json_object_new_object());
  json_object_object_add(entry.get(), "id", new_string(provider + "/" + model));
  json_object_object_add(entry.get(), "object", json_object_new_string("model"));
  json_object_object_add(entry.get(), "created", json_object_new_int(0));
  json_object_object_add(entry.get(), "owned_by", new_string(provider));
  return entry;
}

}  // namespace

front_call models_front(const front_request&, const front_context&) {
  front_call call;
  call.models = model_query{};
  return call;
}

front_call model_front(const front_request& request, const front_context&) {
  front_call call;
  call.models = model_query{std::string(request.id)};
  return call;
}

http_answer models_answer(const model_query& query, const model_directory::listing& listing) {
  if (!query.id) return render_model_list(listing.per_provider);
  const std::string& id = *query.id;
  const size_t slash = id.find('/');
  const std::string provider = id.substr(0, slash);
  const std::string model = slash == std::string::npos ? std::string() : id.substr(slash + 1);
  auto listed = std::find_if(listing.per_provider.begin(), listing.per_provider.end(),
                             [&](const auto& entry) { return entry.first == provider; });
  const bool known = divavo_keys::is_known_provider(provider) && !model.empty();
  const bool found = listed == listing.per_provider.end()
                         ? known
                         : std::find(listed->second.begin(), listed->second.end(), model) != listed->second.end();
  if (!found) {
    return error_answer(404, "model '" + id + "' not found: GET /v1/models lists the models of the providers the "
                             "bridge asks; name a model PROVIDER/MODEL", "model_not_found");
  }
  http_answer answer;
  answer.body = to_text(model_object(provider, model).get());
  return answer;
}

std::vector<std::string> one_row_per_server(const std::vector<std::string>& providers) {
  std::vector<std::string> rows;
  std::vector<std::string_view> addresses;
  for (const std::string& provider : providers) {
    const std::string_view address = address_of(provider);
    if (std::find(addresses.begin(), addresses.end(), address) != addresses.end()) continue;
    addresses.push_back(address);
    rows.push_back(provider);
  }
  return rows;
}

}  // namespace bridge
