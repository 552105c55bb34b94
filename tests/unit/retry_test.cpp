// Which attempts of a full-mode chat are tried again, how long each wait is,
// which row each attempt goes to, and how the request asks for it.
#include "base/owned_memory.h"
#include "provider/catalogue.h"
#include "retry/retry_policy.h"
#include "retry/retry_request.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

namespace {

using retry::attempt_end;

TEST(RetryPolicy, RetriesTransientFailuresOnlyBeforeTheClientSawAFrame) {
    struct row {
        attempt_end end;
        bool retried;
    };
    const row rows[] = {
        {{false, true, 0, false}, true},     // connection refused or reset
        {{false, true, 200, false}, true},   // a stream broken before its first frame
        {{false, true, 200, true}, false},   // ... and after it
        {{false, false, 429, false}, true},
        {{false, false, 429, true}, false},  // never once a frame went out
        {{false, false, 408, false}, true},
        {{false, false, 409, false}, true},
        {{false, false, 500, false}, true},
        {{false, false, 502, false}, true},
        {{false, false, 503, false}, true},
        {{false, false, 504, false}, true},
        {{false, false, 529, false}, true},
        {{false, false, 400, false}, false},
        {{false, false, 401, false}, false},
        {{false, false, 404, false}, false},
        {{false, false, 501, false}, false},
        {{false, false, 200, false}, false},  // a whole answer the decoder could not read
        {{false, true, 404, false}, false},   // an error body cut off
        {{true, false, 200, false}, false},
    };
    for (const row& r : rows)
        EXPECT_EQ(retry::attempt_is_retryable(r.end), r.retried)
            << "status " << r.end.http_status << " failed " << r.end.transfer_failed << " framed "
            << r.end.client_has_frame;
}

TEST(RetryPolicy, BackoffDoublesWithinItsJitterAndStopsAtTheCap) {
    EXPECT_EQ(retry::backoff_ms(0, 0.5), 500);
    EXPECT_EQ(retry::backoff_ms(0, 0.0), 375);
    EXPECT_EQ(retry::backoff_ms(1, 0.5), 1000);
    EXPECT_EQ(retry::backoff_ms(3, 0.99), 4980);
    EXPECT_EQ(retry::backoff_ms(4, 0.5), 8000);
    EXPECT_EQ(retry::backoff_ms(60, 0.5), 8000);  // no overflow however far
    EXPECT_EQ(retry::backoff_ms(2, 7.0), 2500);   // a unit out of range is clamped
}

TEST(RetryPolicy, RetryAfterIsHonouredOnlyWhenItEndsBeforeTheTimeLeft) {
    EXPECT_EQ(retry::wait_before_retry_ms(0, 2, 60'000, 0.5), 2000);
    EXPECT_EQ(retry::wait_before_retry_ms(3, 0, 60'000, 0.5), 0);  // "now" beats the backoff
    EXPECT_EQ(retry::wait_before_retry_ms(0, 90, 60'000, 0.5), std::nullopt);
    EXPECT_EQ(retry::wait_before_retry_ms(0, INT64_MAX, 60'000, 0.5), std::nullopt);
    EXPECT_EQ(retry::wait_before_retry_ms(0, 60, 60'000, 0.5), std::nullopt);  // nothing left to try with
    EXPECT_EQ(retry::wait_before_retry_ms(1, std::nullopt, 60'000, 0.5), 1000);
    EXPECT_EQ(retry::wait_before_retry_ms(1, -3, 60'000, 0.5), 1000);  // a nonsense value: the backoff
    EXPECT_EQ(retry::wait_before_retry_ms(0, std::nullopt, 400, 0.5), std::nullopt);
}

TEST(RetryPolicy, EachRowGetsItsRetriesThenTheNextRowGoesAtOnce) {
    retry::attempt_schedule schedule(2, 2);
    std::string trail;
    while (true) {
        trail += std::to_string(schedule.row()) + ":" + std::to_string(schedule.retry_index()) + " ";
        schedule.attempt_ended();
        retry::next_attempt next = retry::plan_next_attempt(schedule, std::nullopt, 60'000, 0.5);
        if (!next.again) break;
        trail += "+" + std::to_string(next.wait_ms) + " ";
    }
    EXPECT_EQ(trail, "0:0 +500 0:1 +1000 0:2 +0 1:0 +500 1:1 +1000 1:2 ");
    EXPECT_EQ(schedule.attempts_made(), 6);
}

TEST(RetryPolicy, ARetryAfterBeyondTheTimeLeftMovesToTheFallbackOrEnds) {
    retry::attempt_schedule two_rows(3, 2);
    retry::next_attempt next = retry::plan_next_attempt(two_rows, 3600, 30'000, 0.5);
    EXPECT_TRUE(next.again);
    EXPECT_EQ(next.wait_ms, 0);
    EXPECT_EQ(two_rows.row(), 1u);

    retry::attempt_schedule one_row(3, 1);
    EXPECT_FALSE(retry::plan_next_attempt(one_row, 3600, 30'000, 0.5).again);
    retry::attempt_schedule out_of_time(3, 2);
    EXPECT_FALSE(retry::plan_next_attempt(out_of_time, std::nullopt, 0, 0.5).again);
}

JsonPtr parse(const char* text) {
    JsonPtr obj(json_tokener_parse(text));
    EXPECT_NE(obj, nullptr) << text;
    return obj;
}

TEST(RetryRequest, ReadsRetriesAndFallbackRows) {
    JsonPtr request = parse(R"({"retries": 2, "fallback": ["groq/llama-3.3-70b", "openrouter/meta-llama/x", "anthropic",
                                                        {"provider": "openai", "model": "gpt-5-mini", "token": "sk-2"}]})");
    retry::retry_wishes wishes;
    std::string refusal;
    ASSERT_TRUE(retry::read_retry_wishes(request.get(), &wishes, &refusal)) << refusal;
    EXPECT_TRUE(wishes.asked);
    EXPECT_EQ(wishes.retries, 2);
    ASSERT_EQ(wishes.fallbacks.size(), 4u);
    EXPECT_STREQ(wishes.fallbacks[0].row->name, "groq");
    EXPECT_EQ(wishes.fallbacks[0].model, "llama-3.3-70b");
    EXPECT_EQ(wishes.fallbacks[1].model, "meta-llama/x");  // the provider ends at the first slash
    EXPECT_EQ(wishes.fallbacks[2].model, provider_lookup("anthropic")->default_model);
    EXPECT_EQ(wishes.fallbacks[2].api_key, "");  // the request's own key is never lent to another row
    EXPECT_STREQ(wishes.fallbacks[3].row->name, "openai");
    EXPECT_EQ(wishes.fallbacks[3].model, "gpt-5-mini");
    EXPECT_EQ(wishes.fallbacks[3].api_key, "sk-2");

    JsonPtr plain = parse(R"({"messages": []})");
    ASSERT_TRUE(retry::read_retry_wishes(plain.get(), &wishes, &refusal));
    EXPECT_FALSE(wishes.asked);
}

TEST(RetryRequest, RefusesMalformedMembersAndRowsThatCannotAnswer) {
    const char* bad[] = {
        R"({"retries": 6})",
        R"({"retries": -1})",
        R"({"retries": 1.5})",
        R"({"retries": "2"})",
        R"({"fallback": "groq/x"})",
        R"({"fallback": [3]})",
        R"({"fallback": ["nosuch/x"]})",
        R"({"fallback": ["riradud/x"]})",  // a companion
        R"({"fallback": ["vaska/x"]})",    // the hosted service passes its answers through
        R"({"fallback": ["groq/"]})",
        R"({"fallback": ["groq\u0000/x"]})",
        R"({"fallback": ["groq", "groq", "groq", "groq", "groq"]})",
        R"({"fallback": [{"model": "x"}]})",
        R"({"fallback": [{"provider": "groq", "model": 7}]})",
        R"({"fallback": [{"provider": "groq", "token": "a\nb"}]})",
    };
    for (const char* text : bad) {
        JsonPtr request = parse(text);
        retry::retry_wishes wishes;
        std::string refusal;
        EXPECT_FALSE(retry::read_retry_wishes(request.get(), &wishes, &refusal)) << text;
        EXPECT_FALSE(refusal.empty()) << text;
    }
}

}  // namespace
