// Reply translation, response capture and the multiplexer's pure helpers.
#include "base/owned_memory.h"
#include "base/utf8_cut.h"
#include "client/client_conn.h"
#include "provider/catalogue.h"
#include "transfer/capture.h"
#include "transfer/multiplexer.h"
#include "answer/reply_translation.h"
#include "transfer/transfer_outcome.h"
#include "transfer/transfer_timer.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/epoll.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

provider_dialect dialect_of(const char* provider) { return provider_lookup(provider)->dialect; }

// The completion path parses a body once and hands the result around.
chat_content content_of(const char* row, const std::string& body) {
    JsonPtr parsed(json_tokener_parse(body.c_str()));
    return chat_content_from_body(dialect_of(row), parsed.get(), body.data(), body.size());
}

TEST(ChatContent, TranslatesEachDialect) {
    struct {
        const char* row;
        std::string body;
        std::string reply;
        bool from_error;
    } cases[] = {
        {"openai", R"({"choices":[{"message":{"content":"a/b \"q\""}}]})", R"({"content":"a\/b \"q\""})", false},
        {"anthropic", R"({"content":[{"type":"text","text":"hi"}]})", R"({"content":"hi"})", false},
        {"anthropic", R"({"content":[]})", R"({"content":"{\"content\":[]}"})", false},
        {"openai", R"({"choices":[{"message":{"content":null}}]})",
         R"({"content":"{\"choices\":[{\"message\":{\"content\":null}}]}"})", false},
        {"openai", R"({"choices":[{"message":{"content":12}}]})", R"({"content":"12"})", false},
        {"openai", R"({"choices":[{"message":{"content":{"a":1}}}]})", R"({"content":"{ \"a\": 1 }"})", false},
        {"openai", "<html>busy</html>", R"({"content":"<html>busy<\/html>"})", false},
        {"openai", "", R"({"content":""})", false},
        {"openai", R"({"error":"model not found"})", R"({"content":"Provider Error: \"model not found\""})", true},
        {"anthropic", R"({"error":{"type":"overloaded"}})",
         R"({"content":"Provider Error: { \"type\": \"overloaded\" }"})", true},
        {"openai", R"({"error":null,"choices":[{"message":{"content":"ok"}}]})", R"({"content":"ok"})", false},
        {"ollama", R"({"choices":[{"message":{"content":"llama"}}]})", R"({"content":"llama"})", false},
        {"vaska", "[1,2]", R"({"content":"[1,2]"})", false},
    };
    for (const auto& c : cases) {
        chat_content content = content_of(c.row, c.body);
        EXPECT_EQ(content_reply(content.text), c.reply) << c.body;
        EXPECT_EQ(content.from_error_member, c.from_error) << c.body;
    }
}

TEST(ChatContent, ErrorTextIsCutAt1023Bytes) {
    std::string body = R"({"error":")" + std::string(3000, 'e') + "\"}";
    chat_content content = content_of("openai", body);
    EXPECT_EQ(content.text.size(), 1023u);
    EXPECT_EQ(content.text.rfind("Provider Error: \"eee", 0), 0u);
}

TEST(Utf8Cut, NeverSplitsACharacterNorPassesTheLimit) {
    struct {
        const char* what;
        std::string text;
        size_t max_bytes;
        size_t expected;
    } cases[] = {
        {"shorter than the limit", "abc", 10, 3},
        {"shorter, even ending in a broken sequence", "ab\xE2\x82", 10, 4},
        {"ASCII at the limit", "abcdefghij", 4, 4},
        {"limit zero", "\xC3\xA9", 0, 0},
        {"2 bytes, cut after the first", "abcdefgh\xC3\xA9z", 9, 8},
        {"2 bytes, cut after the whole", "abcdefgh\xC3\xA9z", 10, 10},
        {"3 bytes, cut after one", "abcdefgh\xE2\x82\xACz", 9, 8},
        {"3 bytes, cut after two", "abcdefgh\xE2\x82\xACz", 10, 8},
        {"3 bytes, cut after the whole", "abcdefgh\xE2\x82\xACz", 11, 11},
        {"4 bytes, cut after one", "abcdefgh\xF0\x9F\x98\x80z", 9, 8},
        {"4 bytes, cut after two", "abcdefgh\xF0\x9F\x98\x80z", 10, 8},
        {"4 bytes, cut after three", "abcdefgh\xF0\x9F\x98\x80z", 11, 8},
        {"4 bytes, cut after the whole", "abcdefgh\xF0\x9F\x98\x80z", 12, 12},
        {"a character right at the start", "\xE2\x82\xAC", 2, 0},
        {"stray continuation bytes are cut anywhere", "abcdefgh\x80\x80\x80\x80\x80", 10, 10},
        {"an invalid byte counts alone", "abcdefgh\xFF\x80", 9, 9},
        {"a lead without its continuation", "abcdefg\xE2zz", 8, 8},
        {"a complete character before a stray continuation", "abcdefg\xC3\xA9\x80", 9, 9},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_cut_length(c.text, c.max_bytes), c.expected) << c.what;
}

// The cut error text must still be UTF-8, or JSON parsers reject the reply.
TEST(ChatContent, ErrorTextIsCutOnACharacterBoundary) {
    for (const std::string character : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
        for (size_t misalign = 0; misalign < 4; ++misalign) {
            std::string error(misalign, 'a');
            while (error.size() < 1500) error += character;
            const std::string full = "Provider Error: \"" + error;
            JsonPtr parsed(json_tokener_parse((R"({"error":")" + error + "\"}").c_str()));
            for (bool model_list : {false, true}) {
                SCOPED_TRACE(std::to_string(character.size()) + "-byte characters, misaligned by " +
                             std::to_string(misalign) + (model_list ? ", model list" : ", chat"));
                std::string reply = model_list ? *model_list_reply(dialect_of("openai"), parsed.get())
                                               : content_reply(chat_content_from_body(dialect_of("openai"), parsed.get(), "", 0).text);
                json_tokener* tokener = json_tokener_new();
                json_tokener_set_flags(tokener, JSON_TOKENER_STRICT | JSON_TOKENER_VALIDATE_UTF8);
                JsonPtr checked(json_tokener_parse_ex(tokener, reply.c_str(), static_cast<int>(reply.size())));
                json_tokener_free(tokener);
                ASSERT_NE(checked, nullptr) << "not valid UTF-8 JSON";
                json_object* text = nullptr;
                ASSERT_TRUE(json_object_object_get_ex(checked.get(), model_list ? "error" : "content", &text));
                std::string cut(json_object_get_string(text), static_cast<size_t>(json_object_get_string_len(text)));
                EXPECT_LE(cut.size(), 1023u);
                EXPECT_GT(cut.size(), 1023u - character.size());
                EXPECT_EQ(full.compare(0, cut.size(), cut), 0) << "a prefix of the whole text";
            }
        }
    }
}

TEST(ModelList, ReadsEachShapeAndSkipsOddElements) {
    struct {
        const char* row;
        const char* body;
        const char* reply;  // null: closed without reply
    } cases[] = {
        {"openai", R"({"data":[{"id":"a"},{"id":"b/c"},{"id":"a"}]})", R"({"models":["a","b\/c","a"]})"},
        {"openai", R"({"data":[{"name":"x"},{"id":5},7,{"id":"ok"}]})", R"({"models":["ok"]})"},
        {"openai", R"({"data":{"id":"a"}})", R"({"models":[]})"},
        {"openai", R"({"models":[{"name":"n"}]})", R"({"models":[]})"},
        {"ollama", R"({"models":[{"name":"llama3"},{"model":"x"},{"name":3},{"name":"qwen"}]})",
         R"({"models":["llama3","qwen"]})"},
        {"openai", "<html/>", nullptr},
        {"openai", nullptr, nullptr},
        {"openai", R"({"error":{"message":"bad key","code":401}})",
         R"({ "error": "Provider Error: { \"message\": \"bad key\", \"code\": 401 }" })"},
        {"ollama", R"({"error":"unauthorized"})", R"({ "error": "Provider Error: \"unauthorized\"" })"},
        {"openai", R"({"error":null,"data":[{"id":"a"}]})", R"({"models":["a"]})"},
    };
    for (const auto& c : cases) {
        JsonPtr parsed(c.body ? json_tokener_parse(c.body) : nullptr);
        auto reply = model_list_reply(dialect_of(c.row), parsed.get());
        if (c.reply == nullptr) {
            EXPECT_FALSE(reply.has_value()) << (c.body ? c.body : "(no body)");
        } else {
            ASSERT_TRUE(reply.has_value()) << c.body;
            EXPECT_EQ(*reply, c.reply);
        }
    }
}

TEST(FailedTransfer, ReplyIsSpacedAndKeepsJournalText) {
    std::string journal;
    EXPECT_EQ(failed_transfer_reply("Couldn't connect to server", &journal),
              R"({ "error": "Provider error: Couldn't connect to server" })");
    EXPECT_EQ(journal, "Provider error: Couldn't connect to server");
    EXPECT_EQ(failed_transfer_reply("", nullptr), R"({ "error": "Provider error: " })");
}

// Which failed transfers still brought their whole answer.
TEST(TransferOutcome, AnswerArrivedWholeOnlyWithAStatusAndTheWholeBody) {
    struct Case {
        const char* name;
        CURLcode result;
        answer_facts facts;
        bool whole;
    };
    const Case cases[] = {
        {"success", CURLE_OK, {0, -1, 0}, true},
        {"early answer, length reached", CURLE_HTTP2_STREAM, {200, 64, 64}, true},
        {"early refusal, length reached", CURLE_SEND_ERROR, {413, 30, 30}, true},
        {"length reached, then a timeout", CURLE_OPERATION_TIMEDOUT, {200, 5, 5}, true},
        {"length not reached", CURLE_HTTP2_STREAM, {200, 64, 32}, false},
        {"no status", CURLE_HTTP2_STREAM, {0, -1, 0}, false},
        {"no length, a stream error", CURLE_HTTP2_STREAM, {200, -1, 10}, false},
        {"no length, the connection broke", CURLE_RECV_ERROR, {200, -1, 10}, false},
        {"length reached but the body was refused", CURLE_WRITE_ERROR, {200, 64, 64}, false},
        {"length reached but not decoded", CURLE_BAD_CONTENT_ENCODING, {200, 64, 64}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer_arrived_whole(c.result, c.facts), c.whole);
    }
}

// A completed answer is cut short only when, without a length to check it
// by, it says it is JSON and does not parse.
TEST(TransferOutcome, CutShortOnlyAJsonAnswerWithoutALengthThatDoesNotParse) {
    struct Case {
        const char* name;
        answer_facts facts;
        const char* body;
        bool cut;
    };
    const Case cases[] = {
        {"cut JSON without a length", {200, -1, 30, true}, R"({"id":"x","choices")", true},
        {"whole JSON without a length", {200, -1, 30, true}, R"({"id":"x","choices":[]})", false},
        {"JSON with a length: libcurl checked it", {200, 19, 19, true}, R"({"id":"x","choices")", false},
        {"an HTML page without a length", {502, -1, 30, false}, "<html><body>Bad gateway", false},
        {"no body at all", {200, -1, 0, true}, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(answer_cut_short(c.facts, c.body, c.body ? strlen(c.body) : 0), c.cut);
    }
}

// No failure reply is ever "Provider error: " alone.
TEST(TransferOutcome, FailureTextIsNeverEmpty) {
    struct Case {
        CURLcode result;
        const char* error_text;
        bool no_descriptor_free;
        const char* expected;
    };
    const Case cases[] = {
        {CURLE_HTTP2_STREAM, "", false, "Stream error in the HTTP/2 framing layer"},
        {CURLE_SEND_ERROR, "", false, "Failed sending data to the peer"},
        {CURLE_COULDNT_CONNECT, "Failed to connect to x port 443", false, "Failed to connect to x port 443"},
        {CURLE_COULDNT_CONNECT, "", true, "divavo has no file descriptor free"},
        {CURLE_COULDNT_CONNECT, "Failed to connect to x port 443", true, "divavo has no file descriptor free"},
        {CURLE_OPERATION_TIMEDOUT, "Operation timed out", true, "Operation timed out"},  // a later address connected
    };
    for (const Case& c : cases) {
        char text[256];
        snprintf(text, sizeof text, "%s", c.error_text);
        settle_failure_text(text, sizeof text, c.result, c.no_descriptor_free);
        EXPECT_STREQ(text, c.expected) << c.result << " " << c.error_text;
    }
}

TEST(TokenCounts, FollowTheDialect) {
    struct {
        const char* provider;
        const char* body;
        bool found;
        const char* in;
        const char* out;
    } cases[] = {
        {"openai", R"({"usage":{"prompt_tokens":3,"completion_tokens":4}})", true, "3", "4"},
        {"openai", R"({"usage":{"prompt_tokens":3}})", false, nullptr, nullptr},
        {"anthropic", R"({"usage":{"input_tokens":"5","output_tokens":6}})", true, "\"5\"", "6"},
        {"anthropic", R"({"usage":{"prompt_tokens":3,"completion_tokens":4}})", false, nullptr, nullptr},
        {"ollama", R"({"prompt_eval_count":7,"eval_count":8,"usage":{"prompt_tokens":1,"completion_tokens":2}})",
         true, "7", "8"},
        {"ollama", R"({"usage":{"prompt_tokens":1,"completion_tokens":2}})", true, "1", "2"},
        {"ollama", R"({"prompt_eval_count":7,"usage":{"prompt_tokens":1,"completion_tokens":2}})", true, "1", "2"},
        {"ollama", R"({"prompt_eval_count":7})", false, nullptr, nullptr},
        {"mlx", R"({"prompt_eval_count":7,"eval_count":8})", false, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        json_object* body = json_tokener_parse(c.body);
        json_object *in = nullptr, *out = nullptr;
        EXPECT_EQ(find_token_counts(body, dialect_of(c.provider), &in, &out), c.found) << c.provider << " " << c.body;
        if (c.found) {
            EXPECT_STREQ(json_object_to_json_string(in), c.in);
            EXPECT_STREQ(json_object_to_json_string(out), c.out);
        }
        json_object_put(body);
    }
}

TEST(Multiplexer, RegistersExactlyTheDirectionsAsked) {
    EXPECT_EQ(epoll_events_for_poll_action(CURL_POLL_NONE), 0u);
    EXPECT_EQ(epoll_events_for_poll_action(CURL_POLL_IN), static_cast<uint32_t>(EPOLLIN));
    EXPECT_EQ(epoll_events_for_poll_action(CURL_POLL_OUT), static_cast<uint32_t>(EPOLLOUT));
    EXPECT_EQ(epoll_events_for_poll_action(CURL_POLL_INOUT), static_cast<uint32_t>(EPOLLIN | EPOLLOUT));

    EXPECT_EQ(curl_select_bits_for_events(EPOLLHUP), CURL_CSELECT_ERR);
    EXPECT_EQ(curl_select_bits_for_events(EPOLLIN | EPOLLOUT | EPOLLERR),
              CURL_CSELECT_IN | CURL_CSELECT_OUT | CURL_CSELECT_ERR);
    EXPECT_EQ(curl_select_bits_for_events(0), 0);
}

// The first request for a socket registers it and a different one changes
// it. A removal keeps the registration, so the next transfer on a kept-alive
// connection asking for the same events costs no call.
TEST(Multiplexer, RegistrationFollowsTheWatch) {
    struct step {
        int action;
        socket_registration expected;
        bool wanted_after;
    };
    const step steps[] = {
        {CURL_POLL_OUT, socket_registration::add, true},       {CURL_POLL_IN, socket_registration::modify, true},
        {CURL_POLL_IN, socket_registration::none, true},       {CURL_POLL_REMOVE, socket_registration::none, false},
        {CURL_POLL_REMOVE, socket_registration::none, false},  {CURL_POLL_IN, socket_registration::none, true},
        {CURL_POLL_INOUT, socket_registration::modify, true},  {CURL_POLL_REMOVE, socket_registration::none, false},
        {CURL_POLL_OUT, socket_registration::modify, true},
    };
    transfer_socket_watch watch{};
    for (const step& s : steps) {
        EXPECT_EQ(registration_step(watch, s.action), s.expected) << s.action;
        EXPECT_TRUE(watch.in_set);
        EXPECT_EQ(watch.wanted, s.wanted_after);
        if (s.action != CURL_POLL_REMOVE) {
            EXPECT_EQ(watch.events, epoll_events_for_poll_action(s.action));
        }
    }
    transfer_socket_watch fresh{};
    EXPECT_EQ(registration_step(fresh, CURL_POLL_REMOVE), socket_registration::none);
    EXPECT_FALSE(fresh.in_set);
    EXPECT_EQ(registration_step(fresh, CURL_POLL_NONE), socket_registration::add);
}

TEST(TransferDeadline, WaitsNoLessThanLibcurlAsked) {
    const int64_t now_us = 5'000'000'123;
    transfer_deadline deadline;
    EXPECT_EQ(deadline_wait_ms(deadline, now_us), -1);

    deadline_set(deadline, 0, 0);  // "at once" needs no clock
    EXPECT_TRUE(deadline_due(deadline, now_us));
    EXPECT_EQ(deadline_wait_ms(deadline, now_us), 0);

    deadline_set(deadline, 2500, now_us);
    EXPECT_FALSE(deadline_due(deadline, now_us + 2'499'999));
    EXPECT_TRUE(deadline_due(deadline, now_us + 2'500'000));
    EXPECT_EQ(deadline_wait_ms(deadline, now_us), 2500);
    // Part of a millisecond left is waited as a whole one, never as 0 (a busy loop).
    EXPECT_EQ(deadline_wait_ms(deadline, now_us + 2'499'001), 1);
    EXPECT_EQ(deadline_wait_ms(deadline, now_us + 3'000'000), 0);

    deadline_set(deadline, -1, now_us);
    EXPECT_FALSE(deadline_due(deadline, now_us + 3'000'000));
    EXPECT_EQ(deadline_wait_ms(deadline, now_us), -1);
}

TEST(Capture, BodyBufferGrowsByDoublingAndStaysTerminated) {
    response_buffer resp{};
    std::string chunk(4095, 'a');
    EXPECT_EQ(on_response_body(chunk.data(), 1, chunk.size(), &resp), 4095u);
    EXPECT_EQ(resp.cap, 4096u);
    char one = 'b';
    on_response_body(&one, 1, 1, &resp);
    EXPECT_EQ(resp.cap, 8192u);
    EXPECT_EQ(resp.len, 4096u);
    EXPECT_EQ(resp.data.get()[resp.len], '\0');

    response_buffer big{};
    std::string ten_k(10000, 'x');
    on_response_body(ten_k.data(), 10, 1000, &big);
    EXPECT_EQ(big.cap, 16384u);

    response_buffer empty{};
    EXPECT_EQ(on_response_body(nullptr, 1, 0, &empty), 0u);
    EXPECT_EQ(empty.cap, 4096u);
    EXPECT_STREQ(empty.data.get(), "");
}

TEST(Capture, BodyIsCappedAt64MiB) {
    response_buffer resp{};
    std::string mib(1 << 20, 'x');
    for (int i = 0; i < 64; ++i) ASSERT_EQ(on_response_body(mib.data(), 1, mib.size(), &resp), mib.size());
    EXPECT_EQ(resp.len, 64u << 20);
    EXPECT_FALSE(resp.over_limit);
    EXPECT_EQ(resp.cap, (64u << 20) + 1) << "no doubling past the largest body";
    char one = 'y';
    EXPECT_EQ(on_response_body(&one, 1, 1, &resp), static_cast<size_t>(CURL_WRITEFUNC_ERROR));
    EXPECT_TRUE(resp.over_limit);
    EXPECT_EQ(resp.len, 64u << 20);
    EXPECT_EQ(resp.data.get()[resp.len - 1], 'x');

    response_buffer at_once{};
    std::string too_big((64u << 20) + 1, 'z');
    EXPECT_EQ(on_response_body(too_big.data(), 1, too_big.size(), &at_once), static_cast<size_t>(CURL_WRITEFUNC_ERROR));
    EXPECT_TRUE(at_once.over_limit);
    EXPECT_EQ(at_once.data, nullptr);
}

}  // namespace
