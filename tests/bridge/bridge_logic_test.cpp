// The bridge's and the keys file's logic in-process: OpenAI request and
// reply translation, the model-list cache, the bearer token, and where keys
// come from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "bridge/bridge_token.h"
#include "bridge/model_directory.h"
#include "bridge/openai_shape.h"
#include "keys/key_lookup.h"
#include "keys/keys_file.h"

namespace {

using namespace bridge;
using client_tool::exchange_result;
using client_tool::exchange_status;

divavo_keys::key_lookup no_key(std::string_view) { return {}; }

divavo_keys::key_lookup key_for_openai(std::string_view provider) {
  divavo_keys::key_lookup k;
  if (provider == "openai") {
    k.key = "sk-test";
    k.source = divavo_keys::key_source::customary_variable;
  }
  return k;
}

exchange_result replied(std::string reply) {
  exchange_result r;
  r.status = exchange_status::ok;
  r.reply = std::move(reply);
  return r;
}

exchange_result not_replied(exchange_status status) {
  exchange_result r;
  r.status = status;
  return r;
}

// A folder under /tmp removed at the end of the test.
struct temp_dir {
  temp_dir() {
    char pattern[] = "/tmp/divavo-keys-test.XXXXXX";
    path = mkdtemp(pattern);
  }
  ~temp_dir() { std::filesystem::remove_all(path); }
  std::string path;
};

void write_file(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

TEST(OpenAIRequest, BecomesOneFrameRequestWithTheKeyFromTheBridge) {
  const struct {
    const char* body;
    const char* frame;
    bool stream;
  } cases[] = {
      {R"({"model":"openai/gpt-4o","messages":[{"role":"user","content":"hi"}],"temperature":0.5})",
       R"({"provider":"openai","model":"gpt-4o","messages":[{"role":"user","content":"hi"}],"temperature":0.5,"token":"sk-test"})",
       false},
      // A bare provider: its default model, so no "model" member.
      {R"({"model":"ollama","messages":[]})", R"({"provider":"ollama","messages":[]})", false},
      // Only the first slash separates: the rest is the provider's model name.
      {R"({"model":"openrouter/meta-llama/llama-3:free","messages":[]})",
       R"({"provider":"openrouter","model":"meta-llama/llama-3:free","messages":[]})", false},
      // Streaming is the bridge's business; a key or a route in the body is dropped.
      {R"({"stream":true,"stream_options":{"include_usage":true},"model":"openai/o","messages":[],)"
       R"("token":"sk-from-request","provider":"vaska","command":"x","list_models":true,"tools":[{"a":"/"}]})",
       R"({"provider":"openai","model":"o","messages":[],"tools":[{"a":"/"}],"token":"sk-test"})", true},
  };
  for (const auto& c : cases) {
    chat_call call = prepare_chat(c.body, key_for_openai);
    ASSERT_FALSE(call.refusal) << c.body << " -> " << call.refusal->body;
    EXPECT_EQ(call.frame_request, c.frame) << c.body;
    EXPECT_EQ(call.stream, c.stream) << c.body;
  }
  chat_call call = prepare_chat(R"({"model":"anthropic/claude","messages":[],"stream_options":{"include_usage":true}})", no_key);
  EXPECT_EQ(call.model_label, "anthropic/claude");
  EXPECT_EQ(call.provider, "anthropic");
  EXPECT_TRUE(call.include_usage);
}

TEST(OpenAIRequest, RefusalsNameTheProblem) {
  const struct {
    std::string body;
    int status;
    const char* message;
  } cases[] = {
      {"", 400, "not JSON"},
      {"{\"model\":\"openai\",\"messages\":[]", 400, "not JSON"},
      {std::string("{\"model\":\"openai\",\"messages\":[]}\0", 33), 400, "not JSON"},
      {"\"openai\"", 400, "not a JSON object"},
      {R"({"model":42,"messages":[]})", 400, "'model' must be a string"},
      {R"({"model":"","messages":[]})", 400, "'model' must be a string"},
      {R"({"model":"openai","messages":"hi"})", 400, "'messages' must be an array"},
      {R"({"model":"","messages":[]})", 400, "PROVIDER/MODEL"},
      {R"({"model":"/gpt-4o","messages":[]})", 400, "unknown provider ''"},
      {R"({"model":"gpt-4o","messages":[]})", 400, "unknown provider 'gpt-4o'"},
  };
  for (const auto& c : cases) {
    chat_call call = prepare_chat(c.body, key_for_openai);
    ASSERT_TRUE(call.refusal) << c.body;
    EXPECT_EQ(call.refusal->status, c.status) << c.body;
    EXPECT_NE(call.refusal->body.find(c.message), std::string::npos) << call.refusal->body;
  }
  // An unusable keys file is the bridge's fault, not the client's.
  chat_call call = prepare_chat(R"({"model":"groq","messages":[]})", [](std::string_view) {
    divavo_keys::key_lookup k;
    k.error = "keys.json may be read by others: chmod 600 keys.json";
    return k;
  });
  ASSERT_TRUE(call.refusal);
  EXPECT_EQ(call.refusal->status, 500);
  EXPECT_NE(call.refusal->body.find("chmod 600 keys.json"), std::string::npos);
  // The frame limit counts the frame, key included.
  std::string huge = R"({"model":"openai","messages":[{"role":"user","content":")" + std::string(10485760, 'x') + "\"}]}";
  call = prepare_chat(huge, key_for_openai);
  ASSERT_TRUE(call.refusal);
  EXPECT_EQ(call.refusal->status, 413);
}

TEST(OpenAIReply, DaemonRepliesBecomeAnswersOrErrorsWithFittingStatuses) {
  const struct {
    exchange_result exchange;
    int status;  // 200: an answer with `text` as its content; else the error message holds `text`
    const char* text;
  } cases[] = {
      {replied(R"({"content":"2, 3 and 5."})"), 200, "2, 3 and 5."},
      {replied(R"({"content":""})"), 200, ""},
      {replied("plain bytes from a companion"), 200, "plain bytes from a companion"},
      {replied(R"({"content":"Provider Error: \"model not found\""})"), 502, R"(Provider Error: \"model not found\")"},
      {replied(R"({ "error": "Provider error: Could not connect to server" })"), 502, "Provider error: Could not connect"},
      {replied(R"({ "error": "pomad not running. Start with: pomad" })"), 502, "pomad not running"},
      {replied(R"({"error":{"code":7}})"), 502, R"({\"code\":7})"},
      {replied(R"({"something":"else"})"), 502, "no answer"},
      {not_replied(exchange_status::not_running), 503, "divavo is not running"},
      {not_replied(exchange_status::connect_failed), 503, "cannot connect to divavo"},
      {not_replied(exchange_status::closed_without_reply), 502, "without a reply"},
      {not_replied(exchange_status::truncated_reply), 502, "in the middle of its reply"},
      {not_replied(exchange_status::io_error), 502, "talking to divavo failed"},
  };
  for (const auto& c : cases) {
    chat_outcome outcome = interpret_chat_reply(c.exchange);
    if (c.status == 200) {
      ASSERT_FALSE(outcome.failure) << c.exchange.reply << " -> " << outcome.failure->body;
      EXPECT_EQ(outcome.content, c.text);
      EXPECT_FALSE(outcome.usage_json);
    } else {
      ASSERT_TRUE(outcome.failure) << c.exchange.reply;
      EXPECT_EQ(outcome.failure->status, c.status) << c.exchange.reply;
      EXPECT_NE(outcome.failure->body.find(c.text), std::string::npos) << outcome.failure->body;
    }
  }
}

TEST(OpenAIReply, HostedRepliesKeepTheirFinishReasonAndUsage) {
  chat_outcome outcome = interpret_chat_reply(replied(
      R"({"choices":[{"message":{"content":"hi"},"finish_reason":"length"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})"));
  ASSERT_FALSE(outcome.failure);
  EXPECT_EQ(outcome.content, "hi");
  EXPECT_EQ(outcome.finish_reason, "length");
  EXPECT_EQ(outcome.usage_json.value_or(""), R"({"prompt_tokens":3,"completion_tokens":2,"total_tokens":5})");
  // Counts that are not numbers are not passed off as usage.
  outcome = interpret_chat_reply(replied(R"({"choices":[{"message":{"content":null}}],"usage":{"prompt_tokens":"3"}})"));
  ASSERT_FALSE(outcome.failure);
  EXPECT_EQ(outcome.content, "");
  EXPECT_FALSE(outcome.usage_json);
}

TEST(OpenAIReply, RenderedAsACompletionOrAsOneEventStreamChunk) {
  chat_call call = prepare_chat(R"({"model":"openai/gpt-4o","messages":[]})", no_key);
  chat_outcome outcome;
  outcome.content = "a/b \"q\"";
  outcome.usage_json = R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":3})";
  http_answer a = render_chat(call, outcome, "chatcmpl-1", 1700000000);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.body,
            R"({"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"openai/gpt-4o",)"
            R"("choices":[{"index":0,"message":{"role":"assistant","content":"a/b \"q\""},"logprobs":null,)"
            R"("finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}})");

  call.stream = true;
  a = render_chat(call, outcome, "chatcmpl-1", 1700000000);
  EXPECT_EQ(a.content_type, "text/event-stream");
  EXPECT_EQ(a.body,
            R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"openai/gpt-4o",)"
            R"("choices":[{"index":0,"delta":{"role":"assistant","content":"a/b \"q\""},"logprobs":null,)"
            "\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n");
  call.include_usage = true;
  outcome.usage_json.reset();
  a = render_chat(call, outcome, "chatcmpl-1", 1700000000);
  EXPECT_NE(a.body.find(R"("choices":[],"usage":null})" "\n\ndata: [DONE]\n\n"), std::string::npos) << a.body;
}

TEST(OpenAIModels, ListsBecomeProviderSlashModelIds) {
  EXPECT_EQ(model_list_request("openai", std::string("sk-1")), R"({"provider":"openai","list_models":true,"token":"sk-1"})");
  EXPECT_EQ(model_list_request("ollama", std::nullopt), R"({"provider":"ollama","list_models":true})");

  model_list_outcome o = interpret_model_list(replied(R"({"models":["llama3:8b",7,"qwen3:14b"]})"));
  EXPECT_EQ(o.result, model_list_outcome::kind::listed);
  EXPECT_EQ(o.models, (std::vector<std::string>{"llama3:8b", "qwen3:14b"}));
  EXPECT_EQ(interpret_model_list(replied(R"({ "error": "Provider error: refused" })")).result,
            model_list_outcome::kind::failed);
  EXPECT_EQ(interpret_model_list(not_replied(exchange_status::closed_without_reply)).result,
            model_list_outcome::kind::failed);
  EXPECT_EQ(interpret_model_list(not_replied(exchange_status::not_running)).result,
            model_list_outcome::kind::daemon_down);

  http_answer a = render_model_list({{"ollama", {"llama3:8b"}}, {"vaska", {}}});
  EXPECT_EQ(a.body,
            R"({"object":"list","data":[{"id":"ollama/llama3:8b","object":"model","created":0,"owned_by":"ollama"}]})");
}

// The listing a directory gives, when it gives one at once.
std::optional<model_directory::listing> listed_now(model_directory& directory, model_directory::clock::time_point now) {
  std::optional<model_directory::listing> got;
  directory.list([&](model_directory::listing l) { got = std::move(l); }, now);
  return got;
}

TEST(ModelDirectory, AsksEachProviderAtMostOncePerMinuteAndNotWhileTheDaemonIsDown) {
  std::map<std::string, int> asked;
  std::map<std::string, model_list_outcome::kind> answer_kind;
  model_directory directory({"vaska", "ollama", "vllm"}, [&](const std::string& provider, model_directory::answer done) {
    ++asked[provider];
    model_list_outcome o;
    o.result = answer_kind.count(provider) ? answer_kind[provider] : model_list_outcome::kind::listed;
    if (o.result == model_list_outcome::kind::listed) o.models = {provider + "-model"};
    done(std::move(o));
  });
  answer_kind["vllm"] = model_list_outcome::kind::failed;
  const auto t0 = model_directory::clock::time_point() + std::chrono::hours(1);

  std::optional<model_directory::listing> l = listed_now(directory, t0);
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->daemon_down);
  ASSERT_EQ(l->per_provider.size(), 2u);  // vllm did not answer
  EXPECT_EQ(l->per_provider[0].first, "vaska");
  EXPECT_EQ(l->per_provider[1].second, std::vector<std::string>{"ollama-model"});
  l = listed_now(directory, t0 + std::chrono::seconds(59));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->per_provider.size(), 2u);
  EXPECT_EQ(asked, (std::map<std::string, int>{{"ollama", 1}, {"vaska", 1}, {"vllm", 1}}));

  // A minute on, every provider is asked again; with the daemon gone nothing
  // is kept, so the next call asks again.
  for (auto& [name, kind] : std::map<std::string, int>{{"vaska", 0}, {"ollama", 0}, {"vllm", 0}}) {
    answer_kind[name] = model_list_outcome::kind::daemon_down;
  }
  l = listed_now(directory, t0 + std::chrono::seconds(60));
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->daemon_down);
  EXPECT_TRUE(l->per_provider.empty());
  answer_kind.clear();
  l = listed_now(directory, t0 + std::chrono::seconds(61));
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->daemon_down);
  EXPECT_EQ(l->per_provider.size(), 3u);
  EXPECT_EQ(asked["ollama"], 3);

  EXPECT_EQ(split_provider_list("vaska,,ollama,"), (std::vector<std::string>{"vaska", "ollama"}));
}

TEST(ModelDirectory, RequestsArrivingWhileProvidersAreAskedWaitForTheSameAnswers) {
  std::map<std::string, model_directory::answer> awaited;
  model_directory directory({"ollama", "vllm"},
                            [&](const std::string& provider, model_directory::answer done) {
                              EXPECT_EQ(awaited.count(provider), 0u) << provider << " asked twice";
                              awaited[provider] = std::move(done);
                            });
  const auto t0 = model_directory::clock::time_point() + std::chrono::hours(1);
  std::vector<model_directory::listing> given;
  for (int i = 0; i < 3; ++i) directory.list([&](model_directory::listing l) { given.push_back(std::move(l)); }, t0);
  ASSERT_EQ(awaited.size(), 2u);
  model_list_outcome listed;
  listed.result = model_list_outcome::kind::listed;
  listed.models = {"m"};
  awaited["vllm"](listed);
  EXPECT_TRUE(given.empty()) << "answered before every provider had answered";
  awaited["ollama"](listed);
  ASSERT_EQ(given.size(), 3u);
  for (const auto& l : given) EXPECT_EQ(l.per_provider.size(), 2u);
}

TEST(BridgeToken, OnlyTheExactBearerTokenPasses) {
  const std::string token(64, 'a');
  EXPECT_TRUE(authorized("Bearer " + token, token));
  EXPECT_TRUE(authorized("bearer " + token, token));
  for (const std::string& header : std::vector<std::string>{"", "Bearer", "Bearer " + token.substr(1), "Bearer " + token + "a",
                                    "Bearer " + token.substr(1) + "b", "Basic " + token, "Bearer  " + token, token}) {
    EXPECT_FALSE(authorized(header, token)) << header;
  }
  EXPECT_FALSE(authorized("Bearer ", ""));
}

TEST(BridgeToken, MadeOnceWithMode0600AndRefusedWhenExposed) {
  temp_dir dir;
  const std::string path = dir.path + "/config/divavo/bridge-token";
  token_result first = load_or_create_token(path);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.token.size(), 64u);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir.path + "/config/divavo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(load_or_create_token(path).token, first.token);
  EXPECT_NE(load_or_create_token(dir.path + "/other-token").token, first.token);

  chmod(path.c_str(), 0640);
  token_result exposed = load_or_create_token(path);
  EXPECT_FALSE(exposed.ok);
  EXPECT_NE(exposed.error.find("chmod 600 " + path), std::string::npos) << exposed.error;
  write_file(path, "not a token\n", 0600);
  EXPECT_FALSE(load_or_create_token(path).ok);
}

// Two first starts at once must agree on one token, or a client could hold
// the one the running bridge does not check.
TEST(BridgeToken, FirstStartsAtOnceAllGetTheTokenOnFile) {
  temp_dir dir;
  constexpr int k_starts = 8;
  for (int round = 0; round < 40; ++round) {
    const std::string path = dir.path + "/round" + std::to_string(round) + "/bridge-token";
    std::atomic<int> ready{0};
    std::vector<token_result> got(k_starts);
    std::vector<std::thread> starts;
    for (int i = 0; i < k_starts; ++i) {
      starts.emplace_back([&, i] {
        ++ready;
        while (ready < k_starts) std::this_thread::yield();
        got[i] = load_or_create_token(path);
      });
    }
    for (auto& t : starts) t.join();
    std::ifstream file(path);
    std::string stored;
    std::getline(file, stored);
    for (const token_result& r : got) {
      ASSERT_TRUE(r.ok) << r.error;
      ASSERT_EQ(r.token, stored) << "round " << round << ": a start kept a token that is not on file";
    }
  }
}

TEST(KeyLookup, NamedVariableThenCustomaryVariableThenKeysFile) {
  temp_dir dir;
  const std::string keys = dir.path + "/keys.json";
  write_file(keys, R"({"openai": "sk-file", "ollama": "local-file"})", 0600);
  const struct {
    std::map<std::string, std::string> env;
    const char* named;
    const char* provider;
    const char* key;  // nullptr: none
    divavo_keys::key_source from;
  } cases[] = {
      {{{"WORK", "sk-named"}, {"OPENAI_API_KEY", "sk-env"}}, "WORK", "openai", "sk-named",
       divavo_keys::key_source::named_variable},
      {{{"WORK", ""}, {"OPENAI_API_KEY", "sk-env"}}, "WORK", "openai", "sk-env", divavo_keys::key_source::customary_variable},
      {{{"OPENAI_API_KEY", "sk-env"}}, nullptr, "openai", "sk-env", divavo_keys::key_source::customary_variable},
      {{{"OPENAI_API_KEY", ""}}, nullptr, "openai", "sk-file", divavo_keys::key_source::keys_file},
      {{}, nullptr, "ollama", "local-file", divavo_keys::key_source::keys_file},
      {{{"GROQ_API_KEY", "gsk-env"}}, nullptr, "openai", "sk-file", divavo_keys::key_source::keys_file},
      {{}, nullptr, "groq", nullptr, divavo_keys::key_source::none},
  };
  for (const auto& c : cases) {
    auto getenv = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    divavo_keys::key_lookup k = divavo_keys::find_key(c.provider, c.named, getenv, keys);
    EXPECT_EQ(k.error, "") << c.provider;
    EXPECT_EQ(k.source, c.from) << c.provider;
    if (c.key == nullptr) {
      EXPECT_FALSE(k.key) << c.provider;
    } else {
      EXPECT_EQ(k.key.value_or("(none)"), c.key) << c.provider;
    }
  }
  // The file is not even read when a variable gives the key.
  write_file(keys, "not json", 0644);
  auto only_openai = [](const char* name) -> const char* {
    return std::string_view(name) == "OPENAI_API_KEY" ? "sk-env" : nullptr;
  };
  EXPECT_EQ(divavo_keys::find_key("openai", nullptr, only_openai, keys).error, "");
  EXPECT_NE(divavo_keys::find_key("groq", nullptr, only_openai, keys).error, "");
  // An unusable file stops only the providers that need a key.
  for (const char* keyless : {"ollama", "riradud"}) {
    divavo_keys::key_lookup k = divavo_keys::find_key(keyless, nullptr, only_openai, keys);
    EXPECT_EQ(k.error, "") << keyless;
    EXPECT_NE(k.warning.find(keys), std::string::npos) << keyless;
    EXPECT_FALSE(k.key);
  }
}

TEST(KeysFile, ExposedOrMalformedFilesAreRefusedWithTheFix) {
  temp_dir dir;
  const std::string keys = dir.path + "/keys.json";
  divavo_keys::keys_read r = divavo_keys::read_keys(keys);
  EXPECT_TRUE(r.ok) << "a missing file is no keys";
  EXPECT_TRUE(r.keys.empty());
  for (mode_t mode : {0644, 0640, 0604, 0620, 0602}) {
    write_file(keys, R"({"openai":"sk"})", mode);
    r = divavo_keys::read_keys(keys);
    EXPECT_FALSE(r.ok) << std::oct << mode;
    EXPECT_NE(r.error.find("chmod 600 " + keys), std::string::npos) << r.error;
  }
  for (const char* text : {"[]", R"({"openai": 1})", R"({"openai": ""})", "{", R"({"openai":"k"} xyz)",
                           R"({"openai":"k"}{"groq":"g"})"}) {
    write_file(keys, text, 0600);
    r = divavo_keys::read_keys(keys);
    EXPECT_FALSE(r.ok) << text;
    EXPECT_NE(r.error.find(keys), std::string::npos) << r.error;
  }
  std::filesystem::remove(keys);
  std::filesystem::create_symlink(dir.path + "/elsewhere", keys);
  write_file(dir.path + "/elsewhere", R"({"openai":"sk"})", 0600);
  EXPECT_FALSE(divavo_keys::read_keys(keys).ok) << "a symlink is followed";
}

TEST(KeysFile, WrittenWholeWithMode0600InFoldersOnlyTheUserCanEnter) {
  temp_dir dir;
  const std::string keys = dir.path + "/a/b/keys.json";
  ASSERT_EQ(divavo_keys::write_keys(keys, {{"openai", "sk-1"}, {"x", "xai \"2\""}}), "");
  struct stat st {};
  ASSERT_EQ(stat(keys.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir.path + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  divavo_keys::keys_read r = divavo_keys::read_keys(keys);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.keys, (divavo_keys::key_map{{"openai", "sk-1"}, {"x", "xai \"2\""}}));
  // Text no reader would take is never written: the file keeps its keys.
  EXPECT_NE(divavo_keys::write_keys(keys, {{"openai", std::string(2 * 1024 * 1024, 'k')}}), "");
  EXPECT_EQ(divavo_keys::read_keys(keys).keys.size(), 2u);
  // Replacing leaves no temporary file behind.
  ASSERT_EQ(divavo_keys::write_keys(keys, {}), "");
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path + "/a/b")) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_TRUE(divavo_keys::read_keys(keys).keys.empty());
}

}  // namespace
