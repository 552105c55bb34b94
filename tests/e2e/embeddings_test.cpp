// End-to-end tests of the opt-in request kinds: "kind": "embeddings" and
// "kind": "count_tokens", the real daemon against the fake providers'
// embeddings, tokenizer and count_tokens endpoints (tests/fakes).
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_providers.h"
#include "harness.h"
#include "journal_lines.h"
#include "ledger_file.h"
#include "provider_fixture.h"

namespace {

using namespace std::chrono_literals;
using e2e::ProviderMatch;
using e2e::ProviderReply;
using e2e::RecordedRequest;
using Json = std::shared_ptr<json_object>;

Json parse(const std::string& text) { return e2e::journal::parse(text); }
json_object* at(json_object* obj, const char* name) { return e2e::journal::member(obj, name); }
std::string text_at(json_object* obj, const char* name) { return e2e::journal::string_member(obj, name).value_or(""); }
std::optional<int64_t> int_at(json_object* obj, const char* name) { return e2e::journal::int_member(obj, name); }
size_t length(json_object* array) {
  return json_object_is_type(array, json_type_array) ? json_object_array_length(array) : 0;
}
json_object* item(json_object* array, size_t i) { return i < length(array) ? json_object_array_get_idx(array, i) : nullptr; }

std::vector<float> base64_floats(const std::string& text) {
  static const std::string k_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const size_t v = k_alphabet.find(c);
    if (v == std::string::npos) continue;  // padding
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  std::vector<float> out(bytes.size() / 4);
  memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// The numbers of a vector, whichever way it was written.
std::vector<float> vector_of(json_object* embedding) {
  if (json_object_is_type(embedding, json_type_string)) return base64_floats(json_object_get_string(embedding));
  std::vector<float> out;
  for (size_t i = 0; i < length(embedding); ++i)
    out.push_back(static_cast<float>(json_object_get_double(item(embedding, i))));
  return out;
}

// What the fake answers for input i: (i+1)/4 + k/8 for k < dims.
std::vector<float> fake_vector(size_t i, size_t dims) {
  std::vector<float> out;
  for (size_t k = 0; k < dims; ++k) out.push_back(static_cast<float>((i + 1) / 4.0 + k / 8.0));
  return out;
}

struct Row {
  const char* name;
  const char* host;
  int port;
  const char* embeddings_path;
};
constexpr Row k_openai{"openai", "api.openai.com", 443, "/v1/embeddings"};  // HTTP/2
constexpr Row k_gemini{"gemini", "generativelanguage.googleapis.com", 443, "/v1beta/openai/embeddings"};
constexpr Row k_llamacpp{"llamacpp", "127.0.0.1", 8080, "/v1/embeddings"};  // HTTP/1.1

ProviderMatch embeddings_match(const Row& row) { return {row.host, row.port, row.embeddings_path, "POST"}; }

class EmbeddingsTest : public e2e::ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_fakes();
    if (HasFatalFailure()) return;
    start_daemon_with({"--log"});
  }

  std::string ledger() { return e2e::ledger::read_file(home_.usage_file()).value_or(""); }
  std::optional<e2e::ledger::Record> record_of(const char* name) { return e2e::ledger::find(ledger(), name); }

  // The one reply to `request`, parsed (null when there is none).
  Json reply_to(const std::string& request, std::string* raw = nullptr) {
    std::optional<std::string> reply = ask(request);
    if (!reply) return nullptr;
    if (raw) *raw = *reply;
    return parse(*reply);
  }

  std::optional<RecordedRequest> only_request() {
    std::vector<RecordedRequest> got = fakes_->wait_for_requests(1, 5s);
    if (got.size() != 1) return std::nullopt;
    return got[0];
  }

  Json last_journal_line(size_t count) {
    std::vector<std::string> lines = e2e::journal::wait_for_lines(*daemon_, count);
    return lines.size() >= count ? parse(lines[count - 1]) : nullptr;
  }
};

// Each input shape and encoding to a row of each kind: the provider gets
// OpenAI's body (the daemon's members gone, the rest as written), the client
// the provider's vectors, the ledger the prompt tokens and the journal a line.
TEST_F(EmbeddingsTest, VectorsForEachInputShapeAndEncoding) {
  if (IsSkipped() || HasFatalFailure()) return;
  struct Case {
    Row row;
    std::string members;  // after "kind" and "provider"
    size_t inputs;
    size_t dims;
    uint64_t tokens;       // what the fake counts
    std::string prompt;    // the journal's
  };
  const Case cases[] = {
      {k_openai, R"("model":"text-embedding-3-small","input":"hello world!","token":"sk-one")", 1, 3, 3,
       "hello world!"},
      {k_llamacpp, R"("input":["first text","second"],"encoding_format":"base64","dimensions":4,"user":"u-7")", 2, 4,
       3 + 2, "first text\nsecond"},
      {k_gemini, R"("model":"gemini-embedding-001","input":[[1,2,3],[4,5]],"encoding_format":"float")", 2, 3, 5,
       "[tokens]\n[tokens]"},
  };
  size_t journal_lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.name);
    ASSERT_TRUE(fakes_->reset());
    const std::string request =
        std::string(R"({"kind":"embeddings","provider":")") + c.row.name + "\"," + c.members + "}";
    std::string raw;
    Json reply = reply_to(request, &raw);
    ASSERT_NE(reply, nullptr) << raw << daemon_->stderr_text();
    json_object* data = at(reply.get(), "data");
    ASSERT_EQ(length(data), c.inputs) << json_object_to_json_string(reply.get());
    for (size_t i = 0; i < c.inputs; ++i) {
      EXPECT_EQ(vector_of(at(item(data, i), "embedding")), fake_vector(i, c.dims)) << "input " << i;
    }
    EXPECT_EQ(int_at(at(reply.get(), "usage"), "prompt_tokens"), static_cast<int64_t>(c.tokens));

    std::optional<RecordedRequest> sent = only_request();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->path, c.row.embeddings_path);
    EXPECT_EQ(sent->body, "{" + c.members.substr(0, c.members.find(",\"token\"")) + "}")
        << "the body is the request less kind, provider and token";
    if (c.members.find("sk-one") != std::string::npos) {
      EXPECT_EQ(sent->header("authorization"), "Bearer sk-one");
    }

    Json line = last_journal_line(++journal_lines);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(text_at(line.get(), "provider"), c.row.name);
    EXPECT_EQ(text_at(line.get(), "prompt"), c.prompt);
    EXPECT_EQ(text_at(line.get(), "response"), std::to_string(c.inputs) + (c.inputs == 1 ? " vector" : " vectors"));
    EXPECT_EQ(int_at(line.get(), "status_code"), 200);
    EXPECT_EQ(int_at(at(line.get(), "usage"), "token_in"), static_cast<int64_t>(c.tokens));
    EXPECT_FALSE(e2e::journal::has_member(at(line.get(), "usage"), "token_out"));

    std::optional<e2e::ledger::Record> counted = record_of(c.row.name);
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted->tokens_in, c.tokens);
    EXPECT_EQ(counted->tokens_out, 0u);
    EXPECT_EQ(counted->requests, 1u);
  }
}

// The provider's bytes are the reply's, spacing, member order and number
// forms included; and a batch larger than any chat may be (16 MiB of text)
// goes through, while a chat that large is still refused.
TEST_F(EmbeddingsTest, AnswerPassesOnByteForByteAndLargeBatches) {
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string odd = "{ \"usage\" : {\"prompt_tokens\": 9, \"total_tokens\": 9},\n \"data\" : [ {\"index\":0, "
                          "\"embedding\":[1.50e-3, -0.0, 2]} ], \"object\":\"list\" }";
  ProviderReply scripted;
  scripted.body = odd;
  ASSERT_TRUE(fakes_->script(embeddings_match(k_openai), scripted));
  std::string raw;
  reply_to(R"({"kind":"embeddings","provider":"openai","model":"m","input":"x"})", &raw);
  EXPECT_EQ(raw, odd);
  EXPECT_EQ(record_of("openai").value_or(e2e::ledger::Record{}).tokens_in, 9u) << "usage found before the data";

  const std::string text(8 * 1024, 'a');
  std::string batch = R"({"kind":"embeddings","provider":"llamacpp","input":[)";
  for (int i = 0; i < 2048; ++i) batch += (i ? ",\"" : "\"") + text + "\"";
  batch += "]}";
  ASSERT_GT(batch.size(), 16u << 20);
  Json reply = reply_to(batch);
  ASSERT_NE(reply, nullptr) << "a batch of 2,048 inputs of 8 KiB is answered";
  EXPECT_EQ(length(at(reply.get(), "data")), 2048u);
  EXPECT_EQ(int_at(at(reply.get(), "usage"), "prompt_tokens"), 2048 * 2048);

  std::string chat = R"({"provider":"llamacpp","messages":[{"role":"user","content":")" + std::string(11 << 20, 'a') +
                     "\"}]}";
  EXPECT_EQ(ask(chat), std::nullopt) << "a chat above 10 MiB is closed without a reply";
}

// A provider's error status reaches the client with its words, status and
// Retry-After; the ledger counts the request without tokens, the journal
// records the error.
TEST_F(EmbeddingsTest, ProviderErrorWithStatusAndRetryAfter) {
  if (IsSkipped() || HasFatalFailure()) return;
  ProviderReply reply;
  reply.status = 429;
  reply.body = R"({"error":{"message":"Slow down","type":"rate_limit_error"}})";
  reply.headers = {{"Retry-After", "7"}};
  ASSERT_TRUE(fakes_->script(embeddings_match(k_openai), reply));
  Json error = reply_to(R"({"kind":"embeddings","provider":"openai","model":"m","input":["a","b"]})");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(text_at(error.get(), "error"), "Provider error: Slow down");
  EXPECT_EQ(int_at(error.get(), "status_code"), 429);
  EXPECT_EQ(int_at(at(error.get(), "divavo"), "status_code"), 429);
  EXPECT_EQ(int_at(at(error.get(), "divavo"), "retry_after"), 7);

  std::optional<e2e::ledger::Record> counted = record_of("openai");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->requests, 1u);
  EXPECT_EQ(counted->tokens_in, 0u);
  Json line = last_journal_line(1);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(int_at(line.get(), "status_code"), 429);
  EXPECT_EQ(text_at(line.get(), "response"), "Provider error: Slow down");
  EXPECT_EQ(text_at(line.get(), "prompt"), "a\nb");

  // An exchange that fails (the server drops the connection): status 0, no
  // Retry-After, not counted.
  ProviderReply dropped;
  dropped.hang_up = true;
  ASSERT_TRUE(fakes_->script(ProviderMatch{"127.0.0.1", 11434, "/v1/embeddings", "POST"}, dropped));
  Json unreachable = reply_to(R"({"kind":"embeddings","provider":"ollama","model":"m","input":"a"})");
  ASSERT_NE(unreachable, nullptr);
  EXPECT_EQ(int_at(unreachable.get(), "status_code"), 0);
  EXPECT_NE(text_at(unreachable.get(), "error").find("Provider error: "), std::string::npos);
  EXPECT_FALSE(e2e::journal::has_member(at(unreachable.get(), "divavo"), "retry_after"));
  EXPECT_FALSE(record_of("ollama"));
}

// What the daemon refuses itself, with status 400 and before any provider
// hears of it.
TEST_F(EmbeddingsTest, RefusedRequests) {
  if (IsSkipped() || HasFatalFailure()) return;
  struct Case {
    std::string request;
    std::string error_part;
  };
  const Case cases[] = {
      {R"({"kind":"embeddings","provider":"anthropic","input":"a"})", "anthropic has no embeddings endpoint"},
      {R"({"kind":"embeddings","provider":"riradud","input":"a"})", "these rows have one: gemini, mistral, openai"},
      {R"({"kind":"embeddings","input":"a"})", "vaska has no embeddings endpoint"},
      {R"({"kind":"embeddings","provider":"openai","model":"m"})", "needs \"input\""},
      {R"({"kind":"embeddings","provider":"nobody","input":"a"})", "Unknown provider: 'nobody'"},
      {R"({"kind":"images","provider":"openai"})", "Unknown kind"},
      {R"({"kind":7,"provider":"openai","messages":[]})", "Unknown kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Json error = reply_to(c.request);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(text_at(error.get(), "error").find(c.error_part), std::string::npos) << text_at(error.get(), "error");
    EXPECT_EQ(int_at(error.get(), "status_code"), 400);
    EXPECT_EQ(int_at(at(error.get(), "divavo"), "status_code"), 400);
  }
  EXPECT_TRUE(fakes_->requests().empty());
  EXPECT_TRUE(e2e::journal::lines(daemon_->stderr_text()).empty());
}

// Each way of counting: Anthropic's own endpoint, the local tokenizers, and
// the documented estimate elsewhere or when a tokenizer fails. Counting is
// neither counted in the ledger nor journaled.
TEST_F(EmbeddingsTest, CountTokensByRow) {
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string body =
      R"("system":"Be brief.","messages":[{"role":"user","content":"one two three"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"four five"}]}])";
  // The texts an estimate counts, joined by newlines: 35 bytes, 9 tokens.
  const int64_t estimate = (std::string("Be brief.\none two three\nfour five").size() + 3) / 4;
  struct Case {
    std::string provider;
    std::optional<ProviderReply> tokenizer_reply;  // scripted instead of the fake's own
    const char* path;                              // where the count is asked; null: nowhere
    int64_t tokens;
    bool estimated;
  };
  ProviderReply not_found;
  not_found.status = 404;
  not_found.body = "Not Found";
  const Case cases[] = {
      {"anthropic", std::nullopt, "/v1/messages/count_tokens", 7, false},
      {"llamacpp", std::nullopt, "/tokenize", 7, false},
      {"vllm", std::nullopt, "/tokenize", 7, false},
      {"openai", std::nullopt, nullptr, estimate, true},
      {"vllm", not_found, "/tokenize", estimate, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider + (c.tokenizer_reply ? " (failing)" : ""));
    ASSERT_TRUE(fakes_->reset());
    if (c.tokenizer_reply) {
      ASSERT_TRUE(fakes_->script(ProviderMatch{"", 0, "/tokenize", "POST"}, *c.tokenizer_reply));
    }
    std::string raw;
    Json reply = reply_to(R"({"kind":"count_tokens","format":"anthropic","provider":")" + c.provider +
                              R"(","token":"sk-c",)" + body + "}",
                          &raw);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(int_at(reply.get(), "input_tokens"), c.tokens) << raw;
    EXPECT_EQ(e2e::journal::has_member(reply.get(), "divavo"), c.estimated) << raw;
    if (c.estimated) {
      EXPECT_TRUE(json_object_get_boolean(at(at(reply.get(), "divavo"), "estimate")));
    }
    if (c.path == nullptr) {
      EXPECT_TRUE(fakes_->requests().empty());
      continue;
    }
    std::optional<RecordedRequest> sent = only_request();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->path, c.path);
    Json sent_body = parse(sent->body);
    ASSERT_NE(sent_body, nullptr) << sent->body;
    for (const char* ours : {"kind", "format", "provider", "token"})
      EXPECT_FALSE(e2e::journal::has_member(sent_body.get(), ours)) << ours;
    if (c.provider == "anthropic") {
      EXPECT_EQ(raw, R"({"input_tokens":7})") << "Anthropic's answer passed on";
      EXPECT_EQ(sent->header("x-api-key"), "sk-c");
      EXPECT_EQ(sent->header("anthropic-version"), "2023-06-01");
      EXPECT_EQ(text_at(sent_body.get(), "model"), "claude-opus-4-5-20251101") << "the row's model when none is named";
      EXPECT_EQ(text_at(sent_body.get(), "system"), "Be brief.");
    } else if (c.provider == "llamacpp") {
      EXPECT_EQ(text_at(sent_body.get(), "content"), "Be brief.\none two three\nfour five");
    } else {
      json_object* messages = at(sent_body.get(), "messages");
      ASSERT_EQ(length(messages), 3u) << sent->body;
      EXPECT_EQ(text_at(item(messages, 0), "role"), "system");
      EXPECT_EQ(text_at(item(messages, 2), "content"), "four five");
    }
  }
  EXPECT_EQ(e2e::ledger::provider_count(ledger()), 0u);
  EXPECT_TRUE(e2e::journal::lines(daemon_->stderr_text()).empty());
}

// A client that hangs up while the provider computes ends the exchange with
// the provider; nothing is counted or journaled for it.
TEST_F(EmbeddingsTest, ClientHangUpEndsTheExchange) {
  if (IsSkipped() || HasFatalFailure()) return;
  for (const Row& row : {k_llamacpp, k_openai}) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(fakes_->reset());
    ProviderReply slow;
    slow.default_answer = true;
    slow.delay_ms = 10000;
    ASSERT_TRUE(fakes_->script(embeddings_match(row), slow));
    auto client = send(std::string(R"({"kind":"embeddings","provider":")") + row.name + R"(","input":"a"})");
    ASSERT_TRUE(e2e::wait_until([&] { return fakes_->open_exchanges() == 1; }, 5s));
    client->close();
    EXPECT_TRUE(e2e::wait_until([&] { return fakes_->open_exchanges() == 0; }, 3s)) << "the exchange was not ended";
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(e2e::ledger::provider_count(ledger()), 0u);
  EXPECT_TRUE(e2e::journal::lines(daemon_->stderr_text()).empty());
  EXPECT_TRUE(ask(R"({"kind":"embeddings","provider":"llamacpp","input":"after"})")) << "the daemon goes on";
}

}  // namespace
