// Bytes that are not UTF-8 in a provider's answer (or a client's prompt)
// never reach a client or the journal as they are: every text the daemon
// builds is read here with a strict reader, glibc's iconv (which refuses
// overlong forms, surrogates and code points past U+10FFFF) and json-c.
// Each ill-formed sequence shows as U+FFFD; well-formed text is kept.
#include <gtest/gtest.h>
#include <iconv.h>
#include <json-c/json.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_providers.h"
#include "harness.h"
#include "journal_lines.h"
#include "provider_fixture.h"

namespace {

using namespace std::chrono_literals;
using e2e::ProviderMatch;
using e2e::ProviderReply;
using Json = e2e::journal::JsonPtr;

const std::string k_fffd = "\xEF\xBF\xBD";

struct BadText {
  const char* label;
  std::string raw;    // what the provider sends inside its JSON strings
  std::string shown;  // what a client and the journal get
};

std::vector<BadText> bad_texts() {
  const std::string r = k_fffd;
  return {
      {"lone continuation byte", "a\x80z", "a" + r + "z"},
      {"truncated 2-byte sequence", "a\xC3z", "a" + r + "z"},
      {"truncated 3-byte sequence", "a\xE2\x82z", "a" + r + "z"},
      {"truncated 4-byte sequence", "a\xF0\x9F\x98z", "a" + r + "z"},
      {"truncated at the end", "a\xE2\x82", "a" + r},
      {"overlong 2-byte slash", "a\xC0\xAFz", "a" + r + r + "z"},
      {"overlong 3-byte slash", "a\xE0\x80\xAFz", "a" + r + r + r + "z"},
      {"surrogate half", "a\xED\xA0\x80z", "a" + r + r + r + "z"},
      {"past U+10FFFF", "a\xF4\x90\x80\x80z", "a" + r + r + r + r + "z"},
      {"never a UTF-8 byte", "a\xFEz", "a" + r + "z"},
      {"well-formed multibyte kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
  };
}

// Well-formed UTF-8 as glibc's decoder judges it, and one whole JSON value.
::testing::AssertionResult strictly_readable(const std::string& text) {
  iconv_t decoder = iconv_open("UTF-32LE", "UTF-8");
  if (decoder == reinterpret_cast<iconv_t>(-1)) return ::testing::AssertionFailure() << "no iconv";
  std::vector<char> out(text.size() * 4 + 4);
  char* in = const_cast<char*>(text.data());
  size_t in_left = text.size();
  char* at = out.data();
  size_t out_left = out.size();
  const bool decoded = iconv(decoder, &in, &in_left, &at, &out_left) != static_cast<size_t>(-1);
  iconv_close(decoder);
  if (!decoded) return ::testing::AssertionFailure() << "not UTF-8 at byte " << (text.size() - in_left) << ": " << text;
  if (e2e::journal::parse(text) == nullptr) return ::testing::AssertionFailure() << "not JSON: " << text;
  return ::testing::AssertionSuccess();
}

std::string text_of(json_object* obj, const char* name) { return e2e::journal::string_member(obj, name).value_or(""); }

// Every frame on one connection until the daemon closes it.
std::vector<std::string> read_frames(int fd, e2e::ms timeout = 10s) {
  return e2e::read_frame_stream(fd, timeout).payloads;
}

// A JSON string's inside, as a provider writes it: the raw bytes themselves.
std::string whole_answer(const std::string& raw) {
  return R"({"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":")" + raw +
         R"(","tool_calls":[{"id":"call_)" + raw + R"(","type":"function","function":{"name":"f","arguments":")" +
         raw + R"("}}]},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1,"completion_tokens":2}})";
}

std::string chunk(const std::string& delta_json, const std::string& finish = "null") {
  return R"(data: {"choices":[{"index":0,"delta":)" + delta_json + R"(,"finish_reason":)" + finish + "}]}\n\n";
}

class Utf8Test : public e2e::ProviderFixture {
 protected:
  void SetUp() override {
    ProviderFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    start_fakes();
    if (HasFatalFailure()) return;
    start_daemon_with({"--log"});
  }
};

const ProviderMatch k_lmstudio{"127.0.0.1", 1234, "/v1/chat/completions", "POST"};  // HTTP/1.1
const ProviderMatch k_openai{"api.openai.com", 443, "/v1/chat/completions", "POST"};  // HTTP/2

TEST_F(Utf8Test, BadBytesBecomeReplacementCharactersInRepliesFramesAndTheJournal) {
  if (IsSkipped() || HasFatalFailure()) return;
  size_t journal_lines = 0;
  for (const BadText& c : bad_texts()) {
    SCOPED_TRACE(c.label);
    const std::string messages = R"("messages":[{"role":"user","content":"q)" + c.raw + R"("}])";

    // Plain: the {"content": ...} reply built from the answer, from an error
    // member, and from a body that is no JSON at all.
    ASSERT_TRUE(fakes_->reset());
    ProviderReply answer;
    answer.body = whole_answer(c.raw);
    ASSERT_TRUE(fakes_->script(k_lmstudio, answer));
    auto plain = ask(R"({"provider":"llmstudio",)" + messages + "}");
    ASSERT_TRUE(plain);
    EXPECT_TRUE(strictly_readable(*plain));
    EXPECT_EQ(*plain, R"({"content":")" + c.shown + R"("})");

    ProviderReply refusal;
    refusal.status = 400;
    refusal.body = R"({"error":{"message":")" + c.raw + R"("}})";
    ASSERT_TRUE(fakes_->script(k_openai, refusal));
    auto refused = ask(R"({"provider":"openai",)" + messages + "}");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(strictly_readable(*refused));
    EXPECT_NE(refused->find(c.shown), std::string::npos) << *refused;

    ProviderReply not_json;
    not_json.body = "oops " + c.raw;
    ASSERT_TRUE(fakes_->script(k_lmstudio, not_json));
    auto as_text = ask(R"({"provider":"llmstudio",)" + messages + "}");
    ASSERT_TRUE(as_text);
    EXPECT_TRUE(strictly_readable(*as_text));
    EXPECT_EQ(*as_text, R"({"content":"oops )" + c.shown + R"("})");

    // Full, whole: the content and the tool call.
    ASSERT_TRUE(fakes_->script(k_lmstudio, answer));
    auto full = ask(R"({"provider":"llmstudio","reply":"full",)" + messages + "}");
    ASSERT_TRUE(full);
    EXPECT_TRUE(strictly_readable(*full));
    Json reply = e2e::journal::parse(*full);
    EXPECT_EQ(text_of(reply.get(), "content"), c.shown);
    json_object* call = json_object_array_get_idx(e2e::journal::member(reply.get(), "tool_calls"), 0);
    EXPECT_EQ(text_of(call, "id"), "call_" + c.shown);
    EXPECT_EQ(text_of(e2e::journal::member(call, "function"), "arguments"), c.shown);

    // Full, streamed over HTTP/2: every delta and tool-call frame, the full
    // reply they add up to; then an error event's text.
    ProviderReply streamed;
    streamed.stream = ProviderReply::Stream{
        {chunk(R"({"role":"assistant","content":")" + c.raw + R"("})"),
         chunk(R"({"tool_calls":[{"index":0,"id":"call_1","function":{"name":"f","arguments":")" + c.raw + R"("}}]})"),
         chunk("{}", R"("tool_calls")"), "data: [DONE]\n\n"}};
    ASSERT_TRUE(fakes_->script(k_openai, streamed));
    e2e::Client client(home_);
    ASSERT_TRUE(client.send_frame(R"({"provider":"openai","reply":"full","stream":true,)" + messages + "}"));
    std::vector<std::string> frames = read_frames(client.fd());
    ASSERT_EQ(frames.size(), 3u);
    for (const std::string& frame : frames) EXPECT_TRUE(strictly_readable(frame));
    EXPECT_EQ(frames[0], R"({"delta":")" + c.shown + R"("})");
    EXPECT_EQ(frames[1], R"({"tool_call":{"index":0,"id":"call_1","name":"f","arguments":")" + c.shown + R"("}})");
    Json last = e2e::journal::parse(frames[2]);
    EXPECT_EQ(text_of(last.get(), "content"), c.shown);
    call = json_object_array_get_idx(e2e::journal::member(last.get(), "tool_calls"), 0);
    EXPECT_EQ(text_of(e2e::journal::member(call, "function"), "arguments"), c.shown);

    ProviderReply broken;
    broken.stream = ProviderReply::Stream{{R"(data: {"error":{"message":")" + c.raw + R"(","code":503}})" "\n\n"}};
    ASSERT_TRUE(fakes_->script(k_openai, broken));
    e2e::Client failing(home_);
    ASSERT_TRUE(failing.send_frame(R"({"provider":"openai","reply":"full","stream":true,)" + messages + "}"));
    frames = read_frames(failing.fd());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(strictly_readable(frames[0]));
    EXPECT_EQ(frames[0], R"({"error":"Provider error: )" + c.shown + R"(","status_code":503})");

    // One journal line per chat, each readable, prompt and response repaired.
    journal_lines += 6;
    auto lines = e2e::journal::wait_for_lines(*daemon_, journal_lines);
    ASSERT_EQ(lines.size(), journal_lines);
    for (size_t i = journal_lines - 6; i < journal_lines; ++i) {
      EXPECT_TRUE(strictly_readable(lines[i]));
      Json line = e2e::journal::parse(lines[i]);
      EXPECT_EQ(text_of(line.get(), "prompt"), "q" + c.shown) << lines[i];
      EXPECT_NE(text_of(line.get(), "response").find(c.shown), std::string::npos) << lines[i];
    }
  }
}

}  // namespace
