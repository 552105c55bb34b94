// divavo-client's request building and reply interpretation, in-process.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "client/client_reply.h"
#include "client/client_request.h"

namespace {

using namespace client_tool;

TEST(ClientRequest, KeyVariablesFollowEachProvidersCustom) {
  const struct {
    const char* provider;
    const char* variable;  // nullptr: no key
  } cases[] = {
      {"openai", "OPENAI_API_KEY"},       {"anthropic", "ANTHROPIC_API_KEY"}, {"groq", "GROQ_API_KEY"},
      {"gemini", "GEMINI_API_KEY"},       {"mistral", "MISTRAL_API_KEY"},     {"openrouter", "OPENROUTER_API_KEY"},
      {"perplexity", "PERPLEXITY_API_KEY"}, {"together", "TOGETHER_API_KEY"}, {"x", "XAI_API_KEY"},
      {"cerebras", "CEREBRAS_API_KEY"},   {"vaska", "VASKA_API_KEY"},         {"ollama", nullptr},
      {"llamacpp", nullptr},              {"riradud", nullptr},               {"apple", nullptr},
      {"OpenAI", nullptr},                {"xai", nullptr},                   {"", nullptr},
  };
  for (const auto& c : cases) {
    const char* got = key_variable_for(c.provider);
    if (c.variable == nullptr) {
      EXPECT_EQ(got, nullptr) << c.provider;
    } else {
      EXPECT_STREQ(got, c.variable) << c.provider;
    }
  }
}

// The known names are the keyed providers, the local servers and the two
// companions, each once: a name missing here would be refused by the client.
TEST(ClientRequest, KnownProvidersAreEveryKindOnce) {
  std::set<std::string_view> known(divavo_keys::known_providers().begin(), divavo_keys::known_providers().end());
  EXPECT_EQ(known.size(), 22u);
  EXPECT_EQ(divavo_keys::known_providers().size(), 22u);
  for (std::string_view name : divavo_keys::keyed_providers()) EXPECT_TRUE(known.contains(name)) << name;
  for (std::string_view name : divavo_keys::local_server_providers()) EXPECT_TRUE(known.contains(name)) << name;
  EXPECT_TRUE(known.contains("riradud") && known.contains("apple"));
  EXPECT_EQ(divavo_keys::known_provider_list().rfind("riradud, apple, vaska, ", 0), 0u);
}

TEST(ClientRequest, RequestsAreBuiltMemberByMemberInOrder) {
  request_spec chat;
  chat.provider = "openai";
  chat.model = "gpt-5.2";
  chat.system = "be brief";
  chat.prompt = "why \"a/b\"?\n";
  chat.token = "sk-1";

  request_spec bare_chat;
  bare_chat.prompt = "hi";

  request_spec list;
  list.kind = request_kind::list_models;
  list.provider = "ollama";

  request_spec command;
  command.kind = request_kind::command;
  command.provider = "vaska";
  command.command_json = " {\"op\": \"status\", \"n\": [1, 2]} \n";
  command.token = "t";

  request_spec full_chat = bare_chat;
  full_chat.provider = "anthropic";
  full_chat.full = true;
  full_chat.token = "k";
  request_spec streamed_chat = full_chat;
  streamed_chat.stream = true;

  request_spec null_command = command;
  null_command.command_json = "null";
  null_command.token.reset();

  const struct {
    const request_spec* wanted;
    const char* expected;
  } cases[] = {
      {&chat,
       R"({"provider":"openai","model":"gpt-5.2","messages":[{"role":"system","content":"be brief"},)"
       R"({"role":"user","content":"why \"a\/b\"?\n"}],"token":"sk-1"})"},
      {&bare_chat, R"({"provider":"vaska","messages":[{"role":"user","content":"hi"}]})"},
      {&full_chat, R"({"provider":"anthropic","messages":[{"role":"user","content":"hi"}],"reply":"full","token":"k"})"},
      {&streamed_chat,
       R"({"provider":"anthropic","messages":[{"role":"user","content":"hi"}],"reply":"full","stream":true,"token":"k"})"},
      {&list, R"({"provider":"ollama","list_models":true})"},
      {&command, R"({"provider":"vaska","command":{"op":"status","n":[1,2]},"token":"t"})"},
      {&null_command, R"({"provider":"vaska","command":null})"},
  };
  for (const auto& c : cases) {
    built_request built = build_request(*c.wanted);
    ASSERT_TRUE(built.ok) << built.error;
    EXPECT_EQ(built.text, c.expected);
  }
}

TEST(ClientRequest, CommandTextMustBeOneWholeJsonValue) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"{\"op\": ", "--command needs JSON text: the JSON text is incomplete"},
      {"{\"op\": 1} {}", "--command needs JSON text: unexpected text after the JSON value"},
      {"op", "--command needs JSON text: "},  // followed by json-c's own description
  };
  for (const auto& c : cases) {
    request_spec wanted;
    wanted.kind = request_kind::command;
    wanted.command_json = c.text;
    built_request built = build_request(wanted);
    EXPECT_FALSE(built.ok) << c.text;
    EXPECT_EQ(built.error.rfind(c.error, 0), 0u) << built.error;
  }
}

TEST(ClientRequest, OnlyAStreamedFullRawRequestIsAnsweredInManyFrames) {
  const struct {
    const char* request;
    bool streams;
  } cases[] = {
      {R"({"provider":"openai","reply":"full","stream":true,"messages":[]})", true},
      {R"({"provider":"openai","reply":"full","messages":[]})", false},
      {R"({"provider":"openai","reply":"full","stream":false})", false},
      {R"({"provider":"openai","stream":true})", false},  // a plain reply is one frame
      {R"({"provider":"openai","reply":"full","stream":"yes"})", false},
      {R"([{"reply":"full","stream":true}])", false},
      {"not json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(raw_request_streams(c.request), c.streams) << c.request;
}

TEST(ClientRequest, PromptFromInputLosesOnlyTrailingLineEnds) {
  EXPECT_EQ(prompt_from_input("question\n"), "question");
  EXPECT_EQ(prompt_from_input("two\nlines\r\n\n"), "two\nlines");
  EXPECT_EQ(prompt_from_input("  spaced  "), "  spaced  ");
  EXPECT_EQ(prompt_from_input("\n\n"), "");
}

TEST(ClientReply, RepliesBecomeOutputAndExitStatus) {
  const struct {
    request_kind kind;
    bool json;
    const char* reply;
    int exit_code;
    const char* out;
    const char* err_line;
  } cases[] = {
      // Answers.
      {request_kind::chat, false, R"({"content":"a\/b\nc"})", k_exit_ok, "a/b\nc\n", ""},
      {request_kind::chat, false, R"({"content":"ends\n"})", k_exit_ok, "ends\n", ""},
      {request_kind::chat, false, R"({"content":""})", k_exit_ok, "\n", ""},
      {request_kind::chat, true, R"({"content":"x"})", k_exit_ok, "{\"content\":\"x\"}\n", ""},
      {request_kind::list_models, false, R"({"models":["a","b/c"]})", k_exit_ok, "a\nb/c\n", ""},
      {request_kind::list_models, false, R"({"models":[]})", k_exit_ok, "", ""},
      // Pass-through replies and non-JSON companions are printed as received.
      {request_kind::chat, false, R"({"hosted":"reply"})", k_exit_ok, "{\"hosted\":\"reply\"}\n", ""},
      {request_kind::command, false, R"({"content":"not extracted"})", k_exit_ok, "{\"content\":\"not extracted\"}\n", ""},
      {request_kind::chat, false, "plain text", k_exit_ok, "plain text\n", ""},
      {request_kind::chat, false, "{}", k_exit_ok, "{}\n", ""},
      {request_kind::raw, false, R"({"content":"x"})", k_exit_ok, "{\"content\":\"x\"}\n", ""},
      // Errors, on standard error as one line.
      {request_kind::chat, false, R"({ "error": "riradud not running. Start with: riradud <model.vaska>" })",
       k_exit_error_reply, "", "divavo-client: riradud not running. Start with: riradud <model.vaska>"},
      {request_kind::list_models, false, R"({"error":{"message":"bad\nkey","code":401}})", k_exit_error_reply, "",
       R"(divavo-client: { "message": "bad\nkey", "code": 401 })"},
      {request_kind::chat, false, R"({"error":"two\nlines"})", k_exit_error_reply, "", "divavo-client: two lines"},
      {request_kind::command, true, R"({"error":""})", k_exit_error_reply, "{\"error\":\"\"}\n", "divavo-client: "},
      {request_kind::chat, false, R"({"content":"Provider Error: { \"message\": \"invalid key\" }"})",
       k_exit_error_reply, "", R"(divavo-client: Provider Error: { "message": "invalid key" })"},
      {request_kind::chat, true, R"({"content":"Provider Error: \"model not found\""})", k_exit_error_reply,
       "{\"content\":\"Provider Error: \\\"model not found\\\"\"}\n", R"(divavo-client: Provider Error: "model not found")"},
      // A null "error" is no error.
      {request_kind::chat, false, R"({"error":null,"content":"fine"})", k_exit_ok, "fine\n", ""},
  };
  for (const auto& c : cases) {
    reply_outcome o = interpret_reply(c.kind, c.reply, c.json);
    EXPECT_EQ(o.exit_code, c.exit_code) << c.reply;
    EXPECT_EQ(o.out, c.out) << c.reply;
    EXPECT_EQ(o.err_line, c.err_line) << c.reply;
  }
}

TEST(ClientReply, FullRepliesEndAtTheirLastFrame) {
  EXPECT_EQ(read_full_frame(R"({"delta":"Hel"})").delta, "Hel");
  EXPECT_FALSE(read_full_frame(R"({"delta":""})").last);
  EXPECT_FALSE(read_full_frame(R"({"tool_call":{"index":0,"arguments":"{\"a"}})").last);
  EXPECT_TRUE(read_full_frame(R"({"content":"x","finish_reason":"stop"})").last);
  EXPECT_TRUE(read_full_frame(R"({"error":"Provider error: slow down","status_code":429})").last);
  EXPECT_TRUE(read_full_frame("not json").last);
  // The daemon's wait notices come before the answer's frames.
  const full_frame waiting = read_full_frame(R"({"waiting":"vllm"})");
  EXPECT_FALSE(waiting.last);
  EXPECT_EQ(waiting.waiting_for, "vllm");
  const full_frame waited = read_full_frame(R"({"waited_ms":1200})");
  EXPECT_FALSE(waited.last);
  EXPECT_TRUE(waited.wait_over);
  // A reply that merely has such a member is still the last frame.
  EXPECT_TRUE(read_full_frame(R"({"content":"x","waiting":"y"})").last);

  const struct {
    bool json;
    bool streamed;
    const char* reply;
    int exit_code;
    const char* out;
    const char* err_line;
  } cases[] = {
      {false, false, R"({"content":"four","finish_reason":"stop"})", k_exit_ok, "four\n", ""},
      // Streamed text is already out: only the line end is left.
      {false, true, R"({"content":"four","finish_reason":"stop"})", k_exit_ok, "\n", ""},
      {false, true, R"({"content":"four\n","finish_reason":"stop"})", k_exit_ok, "", ""},
      {false, false,
       R"({"content":null,"tool_calls":[{"id":"c1","type":"function","function":{"name":"weather","arguments":"{\"city\":\n\"Oslo\"}"}},)"
       R"({"id":"c2","type":"function","function":{"name":"time","arguments":"{}"}}],"finish_reason":"tool_calls"})",
       k_exit_ok, "", "divavo-client: tool call: weather {\"city\": \"Oslo\"}\ndivavo-client: tool call: time {}"},
      {false, false, R"({"content":"The sto","finish_reason":"length"})", k_exit_ok, "The sto\n",
       "divavo-client: answer cut at the token limit"},
      {true, false, R"({"content":"x","finish_reason":"length"})", k_exit_ok,
       "{\"content\":\"x\",\"finish_reason\":\"length\"}\n", ""},
      {false, false, R"({"error":"Provider error: Overloaded","status_code":529})", k_exit_error_reply, "",
       "divavo-client: Provider error: Overloaded"},
      {true, false, R"({"error":"Provider error: bad key","status_code":401})", k_exit_error_reply,
       "{\"error\":\"Provider error: bad key\",\"status_code\":401}\n", "divavo-client: Provider error: bad key"},
  };
  for (const auto& c : cases) {
    reply_outcome o = interpret_full_reply(c.reply, c.json, c.streamed);
    EXPECT_EQ(o.exit_code, c.exit_code) << c.reply;
    EXPECT_EQ(o.out, c.out) << c.reply;
    EXPECT_EQ(o.err_line, c.err_line) << c.reply;
  }
}

}  // namespace
