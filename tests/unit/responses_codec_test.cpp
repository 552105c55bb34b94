// The OpenAI Responses codec: requests as Codex CLI and the SDKs send them
// read into the canonical chat and written again, whole answers and event
// streams (split at every byte) read into events, and events written as
// Responses answers and streams.
#include "base/daemon_state.h"
#include "dialect/responses/answer_decode.h"
#include "dialect/responses/answer_encode.h"
#include "dialect/responses/request_decode.h"
#include "dialect/responses/request_encode.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace rs = dialect::responses;

struct json_put {
    void operator()(json_object* obj) const { json_object_put(obj); }
};
using json_ptr = std::unique_ptr<json_object, json_put>;

const char* kind_name(canonical::part_kind kind) {
    switch (kind) {
    case canonical::part_kind::text: return "text";
    case canonical::part_kind::image: return "image";
    case canonical::part_kind::document: return "document";
    case canonical::part_kind::tool_call: return "tool_call";
    case canonical::part_kind::tool_result: return "tool_result";
    case canonical::part_kind::reasoning: return "reasoning";
    case canonical::part_kind::redacted_reasoning: return "redacted";
    }
    return "?";
}

// A canonical request as one line per part, so that a mismatch shows where.
std::string describe_part(const canonical::part& p) {
    std::string s = kind_name(p.kind);
    auto field = [&](const char* name, const std::string& value) {
        if (!value.empty()) s += std::string(" ") + name + "=" + value;
    };
    field("text", p.text);
    field("id", p.id);
    field("name", p.name);
    field("args", p.arguments);
    field("media", p.media_type);
    field("data", p.data);
    field("url", p.url);
    field("title", p.title);
    field("sig", p.signature);
    if (!p.content.empty()) {
        s += " [";
        for (const canonical::part& inner : p.content) s += describe_part(inner) + ";";
        s += "]";
    }
    return s;
}

std::string describe(const canonical::chat_request& r) {
    std::string s = "model=" + r.model + "\n";
    for (const canonical::part& p : r.system) s += "system: " + describe_part(p) + "\n";
    for (const canonical::message& m : r.messages) {
        if (m.parts.empty()) s += "empty turn\n";
        for (const canonical::part& p : m.parts)
            s += std::string(m.who == canonical::role::user ? "user" : "assistant") + ": " + describe_part(p) + "\n";
    }
    for (const canonical::tool& t : r.tools) s += "tool: " + t.name + " " + t.description + " " + t.parameters + "\n";
    if (r.choice)
        s += "choice: " + std::to_string(static_cast<int>(r.choice->how)) + " " + r.choice->name +
             (r.choice->parallel_calls ? " parallel" : " one") + "\n";
    const canonical::options& o = r.opts;
    if (o.max_tokens) s += "max_tokens=" + std::to_string(*o.max_tokens) + "\n";
    if (o.temperature) s += "temperature=" + std::to_string(*o.temperature) + "\n";
    if (o.top_p) s += "top_p=" + std::to_string(*o.top_p) + "\n";
    if (o.reasoning) s += "reasoning=" + o.reasoning->effort + (o.reasoning->enabled ? "" : " off") + "\n";
    if (!o.response_format.empty()) s += "format=" + o.response_format + "\n";
    if (!o.user.empty()) s += "user=" + o.user + "\n";
    if (o.store) s += "store\n";
    if (r.stream) s += "stream\n";
    return s;
}

std::string describe(const canonical::events& events) {
    std::string s;
    for (const canonical::event& e : events) {
        switch (e.kind) {
        case canonical::event_kind::started: s += "started " + e.id + " " + e.model; break;
        case canonical::event_kind::text_delta: s += "text " + e.text; break;
        case canonical::event_kind::reasoning_delta: s += "reasoning " + e.text; break;
        case canonical::event_kind::reasoning_signature: s += "signature " + e.text; break;
        case canonical::event_kind::redacted_reasoning: s += "redacted " + e.text; break;
        case canonical::event_kind::tool_call_start:
            s += "call " + std::to_string(e.index) + " " + e.id + " " + e.name;
            break;
        case canonical::event_kind::tool_call_arguments: s += "args " + std::to_string(e.index) + " " + e.text; break;
        case canonical::event_kind::usage_report: {
            auto n = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
            s += "usage in=" + n(e.counts.input) + " out=" + n(e.counts.output) + " read=" + n(e.counts.cache_read) +
                 " write=" + n(e.counts.cache_write) + " reasoning=" + n(e.counts.reasoning);
            break;
        }
        case canonical::event_kind::finished:
            s += "finished " + std::to_string(static_cast<int>(e.reason)) + " " + e.provider_reason;
            break;
        case canonical::event_kind::failed:
            s += "failed " + std::to_string(e.status) + " " + e.text +
                 (e.retry_after_s ? " retry=" + std::to_string(*e.retry_after_s) : "");
            break;
        }
        s += "\n";
    }
    return s;
}

canonical::chat_request decoded(const std::string& json) {
    canonical::chat_request request;
    std::string error;
    EXPECT_TRUE(rs::decode_request(json, &request, &error)) << error << "\n" << json;
    return request;
}

// What Codex CLI sends: the whole input every turn, store false, the
// encrypted reasoning asked for and handed back, reasoning items without ids.
const char* const k_codex_request = R"({
  "model": "gpt-5-codex",
  "instructions": "You are Codex.",
  "input": [
    {"type": "message", "role": "developer", "content": [{"type": "input_text", "text": "sandbox: workspace-write"}]},
    {"type": "message", "role": "user", "content": [{"type": "input_text", "text": "list the files"}]},
    {"type": "reasoning", "summary": [{"type": "summary_text", "text": "**Listing**"}, {"type": "summary_text", "text": "use ls"}],
     "content": null, "encrypted_content": "gAAAAB-opaque"},
    {"type": "function_call", "name": "shell", "arguments": "{\"command\":[\"ls\"]}", "call_id": "call_1"},
    {"type": "function_call_output", "call_id": "call_1", "output": "a.txt\nb.txt"},
    {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "Two files."}]},
    {"type": "message", "role": "user", "content": [{"type": "input_text", "text": "thanks"}]}
  ],
  "tools": [
    {"type": "function", "name": "shell", "description": "Runs a command", "strict": false,
     "parameters": {"type": "object", "properties": {"command": {"type": "array"}}, "required": ["command"]}},
    {"type": "web_search"},
    {"type": "custom", "name": "apply_patch", "format": {"type": "grammar"}}
  ],
  "tool_choice": "auto",
  "parallel_tool_calls": false,
  "reasoning": {"effort": "high", "summary": "auto"},
  "store": false,
  "stream": true,
  "include": ["reasoning.encrypted_content"],
  "prompt_cache_key": "0199-session",
  "text": {"verbosity": "low"}
})";

TEST(ResponsesRequest, DecodesRequestsAsClientsSendThem) {
    struct {
        const char* name;
        std::string json;
        std::string expected;
    } cases[] = {
        {"Codex CLI", k_codex_request,
         "model=gpt-5-codex\n"
         "system: text text=You are Codex.\n"
         "system: text text=sandbox: workspace-write\n"
         "user: text text=list the files\n"
         "assistant: reasoning text=**Listing**\n\nuse ls sig=gAAAAB-opaque\n"
         "assistant: tool_call id=call_1 name=shell args={\"command\":[\"ls\"]}\n"
         "user: tool_result id=call_1 [text text=a.txt\nb.txt;]\n"
         "assistant: text text=Two files.\n"
         "user: text text=thanks\n"
         "tool: shell Runs a command "
         "{\"type\":\"object\",\"properties\":{\"command\":{\"type\":\"array\"}},\"required\":[\"command\"]}\n"
         "choice: 0  one\nreasoning=high\nstream\n"},
        {"input as text; instructions after input still come first; parallel calls as the default asks no choice",
         R"({"model":"m","input":"hi","instructions":"be brief","max_output_tokens":64,"temperature":0.5,"top_p":1,"user":"u1",)"
         R"("parallel_tool_calls":true})",
         "model=m\nsystem: text text=be brief\nuser: text text=hi\nmax_tokens=64\ntemperature=0.500000\ntop_p=1.000000\nuser=u1\n"},
        {"items without type are messages; images and files; a file_id is dropped, and a turn left empty",
         R"({"input":[{"role":"user","content":[{"type":"input_text","text":"see"},)"
         R"({"type":"input_image","image_url":"data:image/png;base64,iVBO","detail":"high"},)"
         R"({"type":"input_image","image_url":"https://x.test/a.jpg"},{"type":"input_image","file_id":"file-1"},)"
         R"({"type":"input_file","filename":"r.pdf","file_data":"data:application/pdf;base64,JVBE"},)"
         R"({"type":"input_file","file_url":"https://x.test/r.pdf"}]},)"
         R"({"role":"assistant","content":[{"type":"input_image","file_id":"file-2"}]},{"role":"system","content":"sys text"}]})",
         "model=\nsystem: text text=sys text\nuser: text text=see\nuser: image media=image/png data=iVBO\n"
         "user: image url=https://x.test/a.jpg\nuser: document media=application/pdf data=JVBE title=r.pdf\n"
         "user: document url=https://x.test/r.pdf\n"},
        {"tool output as parts, a named tool choice, a JSON schema format, store",
         R"({"input":[{"type":"function_call","call_id":"c9","name":"look","arguments":"{}","id":"fc_1","status":"completed"},)"
         R"({"type":"function_call_output","call_id":"c9","output":[{"type":"input_text","text":"seen"},)"
         R"({"type":"input_image","image_url":"https://x.test/p.png"}]}],)"
         R"("tool_choice":{"type":"function","name":"look"},"store":true,)"
         R"("text":{"format":{"type":"json_schema","name":"out","schema":{"type":"object"},"strict":true}}})",
         "model=\nassistant: tool_call id=c9 name=look args={}\n"
         "user: tool_result id=c9 [text text=seen;image url=https://x.test/p.png;]\n"
         "choice: 3 look parallel\n"
         "format={\"type\":\"json_schema\",\"json_schema\":{\"name\":\"out\",\"schema\":{\"type\":\"object\"},\"strict\":true}}\n"
         "store\n"},
        {"reasoning off; open models' raw reasoning; the daemon's members and nulls ignored",
         R"({"provider":"openai","reply":"full","format":"responses","token":"t","previous_response_id":null,)"
         R"("input":[{"type":"reasoning","id":"rs_1","summary":[],"content":[{"type":"reasoning_text","text":"think"}]}],)"
         R"("reasoning":{"effort":"none"},"text":{"format":{"type":"json_object"}}})",
         "model=\nassistant: reasoning text=think id=rs_1\nreasoning= off\nformat={\"type\":\"json_object\"}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(decoded(c.json)), c.expected) << c.name;
}

// What has no canonical form is named on a --debug line, and only there.
TEST(ResponsesRequest, NamesWhatItDropsUnderDebug) {
    const int was = debug_mode;
    debug_mode = 1;
    testing::internal::CaptureStderr();
    decoded(k_codex_request);
    const std::string lines = testing::internal::GetCapturedStderr();
    debug_mode = was;
    for (const char* line : {"dropped tool \"web_search\"", "dropped tool \"custom\"", "dropped \"include\"",
                             "dropped \"prompt_cache_key\"", "dropped \"text.verbosity\"", "dropped \"reasoning.summary\""})
        EXPECT_NE(lines.find(std::string("[DEBUG] responses request: ") + line + "\n"), std::string::npos) << line << "\n" << lines;
    testing::internal::CaptureStderr();
    decoded(k_codex_request);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ResponsesRequest, RefusesWhatItCannotServe) {
    struct {
        std::string json;
        std::string error_part;
    } cases[] = {
        {R"({"input":"hi","previous_response_id":"resp_1"})", "divavo keeps no responses"},
        {R"({"input":"hi","conversation":"conv_1"})", "whole input"},
        {R"({"input":[{"type":"item_reference","id":"msg_1"}]})", "keeps none"},
        {R"({"model":"m"})", "\"input\" is required"},
        {R"([1,2])", "not a JSON object"},
        {R"({"input":"hi",)", "not a JSON object"},
        {R"({"input":42})", "string or an array"},
        {R"({"input":[{"type":"message","role":"tool","content":"x"}]})", "unknown role"},
        {R"({"input":[{"type":"function_call","name":"f"}]})", "call_id"},
        {R"({"input":"hi","max_output_tokens":0})", "positive integer"},
        {R"({"input":"hi","tool_choice":"sometimes"})", "tool_choice"},
    };
    for (const auto& c : cases) {
        canonical::chat_request request;
        std::string error;
        EXPECT_FALSE(rs::decode_request(c.json, &request, &error)) << c.json;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.json << " -> " << error;
    }
}

// Decoded, written as a Responses body and decoded again: the same chat.
TEST(ResponsesRequest, EncodedRequestsDecodeToTheSameChat) {
    const std::string requests[] = {
        k_codex_request,
        R"({"model":"m","input":[{"role":"user","content":[{"type":"input_text","text":"see"},)"
        R"({"type":"input_image","image_url":"data:image/png;base64,iVBO"},)"
        R"({"type":"input_file","filename":"r.pdf","file_data":"data:application/pdf;base64,JVBE"}]},)"
        R"({"type":"function_call","call_id":"c9","name":"look","arguments":"{\"a\":1}"},)"
        R"({"type":"function_call_output","call_id":"c9","output":[{"type":"input_text","text":"seen"},)"
        R"({"type":"input_image","image_url":"https://x.test/p.png"}]}],)"
        R"("tool_choice":{"type":"function","name":"look"},"max_output_tokens":100,"temperature":0.25,"user":"u",)"
        R"("text":{"format":{"type":"json_schema","name":"out","schema":{"type":"object"},"strict":true}}})",
    };
    for (const std::string& json : requests) {
        canonical::chat_request first = decoded(json);
        std::string body = rs::encode_request(first, "");
        canonical::chat_request second = decoded(body);
        // The system text comes back as one instructions text.
        if (!first.system.empty()) {
            std::string joined;
            for (const canonical::part& p : first.system) joined += (joined.empty() ? "" : "\n\n") + p.text;
            first.system.resize(1);
            first.system[0].text = joined;
        }
        EXPECT_EQ(describe(second), describe(first)) << body;
    }
}

TEST(ResponsesRequest, EncodesWhatTheApiNeeds) {
    canonical::chat_request request;
    request.model = "client-model";
    request.system.push_back({});
    request.system.back().text = "sys";
    request.system.back().cache = canonical::cache_mark{};
    canonical::message user{canonical::role::user, {}};
    user.parts.push_back({});
    user.parts.back().text = "hi";
    canonical::message assistant{canonical::role::assistant, {}};
    canonical::part signed_thought;
    signed_thought.kind = canonical::part_kind::reasoning;
    signed_thought.text = "thought";
    signed_thought.signature = "enc";
    canonical::part unsigned_thought = signed_thought;
    unsigned_thought.signature.clear();
    canonical::part redacted;
    redacted.kind = canonical::part_kind::redacted_reasoning;
    redacted.data = "opaque";
    assistant.parts = {unsigned_thought, signed_thought, redacted};
    request.messages = {user, assistant};
    request.tools.push_back({"f", "", "{}", std::nullopt});
    request.opts.reasoning = canonical::reasoning_request{"", 3000, true};
    request.opts.stop = {"END"};
    request.stream = true;
    EXPECT_EQ(rs::encode_request(request, "gpt-5"),
              R"({"model":"gpt-5","instructions":"sys","input":[{"type":"message","role":"user","content":)"
              R"([{"type":"input_text","text":"hi"}]},{"type":"reasoning","summary":[{"type":"summary_text",)"
              R"("text":"thought"}],"encrypted_content":"enc"}],"tools":[{"type":"function","name":"f",)"
              R"("parameters":{},"strict":false}],"reasoning":{"effort":"low","summary":"auto"},"store":false,)"
              R"("include":["reasoning.encrypted_content"],"stream":true})");
}

// ---- answers ---------------------------------------------------------------

const char* const k_whole_answer = R"({"id":"resp_9","object":"response","created_at":1,"status":"completed",)"
    R"("model":"gpt-5","output":[{"id":"rs_1","type":"reasoning","summary":[{"type":"summary_text","text":"a"},)"
    R"({"type":"summary_text","text":"b"}],"encrypted_content":"ENC"},{"id":"msg_1","type":"message","role":"assistant",)"
    R"("status":"completed","content":[{"type":"output_text","text":"Hi","annotations":[]}]},)"
    R"({"id":"fc_1","type":"function_call","call_id":"call_7","name":"f","arguments":"{\"x\":1}","status":"completed"}],)"
    R"("usage":{"input_tokens":100,"input_tokens_details":{"cached_tokens":60},"output_tokens":20,)"
    R"("output_tokens_details":{"reasoning_tokens":12},"total_tokens":120}})";

TEST(ResponsesAnswer, DecodesWholeAnswers) {
    struct {
        const char* name;
        long status;
        std::string body;
        std::optional<int64_t> retry_after;
        std::string expected;
    } cases[] = {
        {"reasoning, text, a call, usage classes apart", 200, k_whole_answer, std::nullopt,
         "started resp_9 gpt-5\nreasoning a\n\nb\nsignature ENC\ntext Hi\ncall 0 call_7 f\nargs 0 {\"x\":1}\n"
         "usage in=40 out=20 read=60 write=- reasoning=12\nfinished 2 completed\n"},
        {"cut at the limit", 200,
         R"({"id":"resp_2","object":"response","status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},)"
         R"("model":"m","output":[{"type":"message","content":[{"type":"output_text","text":"Hal"}]}]})",
         std::nullopt, "started resp_2 m\ntext Hal\nfinished 1 max_output_tokens\n"},
        {"a refusal", 200,
         R"({"object":"response","status":"completed","output":[{"type":"message","content":[{"type":"refusal","refusal":"No."}]}]})",
         std::nullopt, "started  \ntext No.\nfinished 4 completed\n"},
        {"a failed response", 200,
         R"({"object":"response","status":"failed","error":{"code":"rate_limit_exceeded","message":"slow down"},"output":[]})",
         std::nullopt, "failed 429 slow down\n"},
        {"an error body with retry_after", 429,
         R"({"error":{"message":"Rate limit reached","type":"requests","param":null,"code":"rate_limit_exceeded"}})", 7,
         "failed 429 Rate limit reached retry=7\n"},
        {"a body that is no JSON", 502, "Bad Gateway", std::nullopt, "failed 502 Bad Gateway\n"},
        {"JSON that is no response", 200, R"({"choices":[]})", std::nullopt,
         "failed 200 the answer is not a Responses object\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(rs::decode_answer(c.status, c.body, c.retry_after)), c.expected) << c.name;
}

std::string sse(const std::vector<std::string>& datas) {
    std::string out;
    for (const std::string& data : datas) {
        json_ptr parsed(json_tokener_parse(data.c_str()));
        json_object* type = nullptr;
        json_object_object_get_ex(parsed.get(), "type", &type);
        out += "event: " + std::string(type ? json_object_get_string(type) : "message") + "\r\ndata: " + data + "\r\n\r\n";
    }
    return out;
}

// A stream as OpenAI sends one: reasoning in two summary parts, text, a call.
const std::vector<std::string> k_stream_events = {
    R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_s","object":"response","status":"in_progress","model":"gpt-5","output":[]}})",
    R"({"type":"response.in_progress","sequence_number":1,"response":{"id":"resp_s","status":"in_progress","model":"gpt-5","output":[]}})",
    R"({"type":"response.output_item.added","sequence_number":2,"output_index":0,"item":{"id":"rs_1","type":"reasoning","summary":[]}})",
    R"({"type":"response.reasoning_summary_part.added","sequence_number":3,"item_id":"rs_1","output_index":0,"summary_index":0,"part":{"type":"summary_text","text":""}})",
    R"({"type":"response.reasoning_summary_text.delta","sequence_number":4,"item_id":"rs_1","output_index":0,"summary_index":0,"delta":"thinking é"})",
    R"({"type":"response.reasoning_summary_text.delta","sequence_number":5,"item_id":"rs_1","output_index":0,"summary_index":1,"delta":"more"})",
    R"({"type":"response.output_item.done","sequence_number":6,"output_index":0,"item":{"id":"rs_1","type":"reasoning","summary":[{"type":"summary_text","text":"thinking é"},{"type":"summary_text","text":"more"}],"encrypted_content":"ENC"}})",
    R"({"type":"response.output_item.added","sequence_number":7,"output_index":1,"item":{"id":"msg_1","type":"message","status":"in_progress","role":"assistant","content":[]}})",
    R"({"type":"response.content_part.added","sequence_number":8,"item_id":"msg_1","output_index":1,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]}})",
    R"({"type":"response.output_text.delta","sequence_number":9,"item_id":"msg_1","output_index":1,"content_index":0,"delta":"Hel"})",
    R"({"type":"response.output_text.delta","sequence_number":10,"item_id":"msg_1","output_index":1,"content_index":0,"delta":"lo"})",
    R"({"type":"response.output_text.done","sequence_number":11,"item_id":"msg_1","output_index":1,"content_index":0,"text":"Hello"})",
    R"({"type":"response.output_item.done","sequence_number":12,"output_index":1,"item":{"id":"msg_1","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hello","annotations":[]}]}})",
    R"({"type":"response.output_item.added","sequence_number":13,"output_index":2,"item":{"id":"fc_1","type":"function_call","status":"in_progress","arguments":"","call_id":"call_7","name":"f"}})",
    R"({"type":"response.function_call_arguments.delta","sequence_number":14,"item_id":"fc_1","output_index":2,"delta":"{\"x\""})",
    R"({"type":"response.function_call_arguments.delta","sequence_number":15,"item_id":"fc_1","output_index":2,"delta":":1}"})",
    R"({"type":"response.function_call_arguments.done","sequence_number":16,"item_id":"fc_1","output_index":2,"arguments":"{\"x\":1}"})",
    R"({"type":"response.output_item.done","sequence_number":17,"output_index":2,"item":{"id":"fc_1","type":"function_call","status":"completed","arguments":"{\"x\":1}","call_id":"call_7","name":"f"}})",
    R"({"type":"response.completed","sequence_number":18,"response":{"id":"resp_s","status":"completed","model":"gpt-5","output":[],"usage":{"input_tokens":30,"input_tokens_details":{"cached_tokens":10},"output_tokens":9,"output_tokens_details":{"reasoning_tokens":4},"total_tokens":39}}})",
};

const char* const k_stream_expected =
    "started resp_s gpt-5\nreasoning thinking é\nreasoning \n\n\nreasoning more\nsignature ENC\ntext Hel\ntext lo\n"
    "call 0 call_7 f\nargs 0 {\"x\"\nargs 0 :1}\nusage in=20 out=9 read=10 write=- reasoning=4\nfinished 2 completed\n";

canonical::events run_stream(long status, const std::string& body, size_t split, const char* transfer_error = nullptr,
                             std::optional<int64_t> retry_after = std::nullopt) {
    rs::stream_decoder decoder;
    decoder.set_response(status, retry_after);
    canonical::events out;
    if (split == 0 || split >= body.size()) {
        decoder.feed(body, &out);
    } else {
        decoder.feed(std::string_view(body).substr(0, split), &out);
        decoder.feed(std::string_view(body).substr(split), &out);
    }
    decoder.finish(transfer_error, &out);
    EXPECT_TRUE(decoder.ended());
    return out;
}

TEST(ResponsesAnswer, StreamsGiveTheSameEventsSplitAtEveryByte) {
    struct {
        const char* name;
        long status;
        std::string body;
        const char* transfer_error;
        std::string expected;
    } cases[] = {
        {"reasoning, text and a call", 200, sse(k_stream_events), nullptr, k_stream_expected},
        {"items told only when done", 200,
         sse({k_stream_events[0], k_stream_events[6], k_stream_events[12], k_stream_events[17],
              R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})"}),
         nullptr,
         "started resp_s gpt-5\nreasoning thinking é\n\nmore\nsignature ENC\ntext Hello\ncall 0 call_7 f\nargs 0 {\"x\":1}\n"
         "finished 1 max_output_tokens\n"},
        {"items named by id alone, then by id and index", 200,
         sse({R"({"type":"response.output_item.added","item":{"id":"fc_1","type":"function_call","call_id":"c1","name":"f"}})",
              R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","delta":"{}"})",
              R"({"type":"response.output_item.done","output_index":0,"item":{"id":"fc_1","type":"function_call","call_id":"c1","name":"f","arguments":"{}"}})",
              R"({"type":"response.output_item.done","output_index":1,"item":{"id":"fc_2","type":"function_call","call_id":"c2","name":"g","arguments":"[]"}})",
              R"({"type":"response.completed","response":{"status":"completed"}})"}),
         nullptr, "started  \ncall 0 c1 f\nargs 0 {}\ncall 1 c2 g\nargs 1 []\nfinished 2 completed\n"},
        {"cut before its final event", 200, sse({k_stream_events[0], k_stream_events[9]}), nullptr,
         "started resp_s gpt-5\ntext Hel\nfailed 200 the answer stream ended before its final event\n"},
        {"cut by the transfer", 200, sse({k_stream_events[0]}), "Connection reset",
         "started resp_s gpt-5\nfailed 0 Connection reset\n"},
        {"an error event", 200,
         sse({k_stream_events[0], R"({"type":"error","code":"rate_limit_exceeded","message":"slow","param":null})"}),
         nullptr, "started resp_s gpt-5\nfailed 429 slow\n"},
        {"response.failed", 200,
         sse({k_stream_events[0], R"({"type":"response.failed","response":{"status":"failed","error":{"code":"server_error","message":"boom"}}})"}),
         nullptr, "started resp_s gpt-5\nfailed 500 boom\n"},
        {"an error body in place of a stream", 401, R"({"error":{"message":"bad key","code":"invalid_api_key"}})", nullptr,
         "failed 401 bad key\n"},
        {"a whole answer in place of a stream", 200, k_whole_answer, nullptr,
         "started resp_9 gpt-5\nreasoning a\n\nb\nsignature ENC\ntext Hi\ncall 0 call_7 f\nargs 0 {\"x\":1}\n"
         "usage in=40 out=20 read=60 write=- reasoning=12\nfinished 2 completed\n"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(describe(run_stream(c.status, c.body, 0, c.transfer_error)), c.expected) << c.name;
        for (size_t split = 1; split < c.body.size(); ++split)
            ASSERT_EQ(describe(run_stream(c.status, c.body, split, c.transfer_error)), c.expected)
                << c.name << " split at " << split;
    }
}

TEST(ResponsesAnswer, KeepsTheRetryTimeOfAnErrorBody) {
    EXPECT_EQ(describe(run_stream(429, R"({"error":{"message":"later"}})", 3, nullptr, 30)), "failed 429 later retry=30\n");
}

// ---- answers written --------------------------------------------------------

canonical::event ev(canonical::event_kind kind, std::string text = "", int index = 0) {
    canonical::event e;
    e.kind = kind;
    e.text = std::move(text);
    e.index = index;
    return e;
}

canonical::events sample_answer() {
    using k = canonical::event_kind;
    canonical::event started = ev(k::started);
    started.id = "msg_01A";
    started.model = "claude-x";
    canonical::event call = ev(k::tool_call_start, "{\"x\"", 0);  // the first fragment with the start
    call.id = "toolu_1";
    call.name = "f";
    canonical::event usage = ev(k::usage_report);
    usage.counts.input = 5;
    usage.counts.cache_read = 100;
    usage.counts.cache_write = 20;
    usage.counts.output = 30;
    usage.counts.reasoning = 12;
    canonical::event done = ev(k::finished);
    done.reason = canonical::finish::tool_calls;
    return {started, ev(k::reasoning_delta, "hmm"), ev(k::reasoning_signature, "SIG"), ev(k::text_delta, "Hi "),
            ev(k::text_delta, "there"), call, ev(k::tool_call_arguments, ":1}", 0),
            usage, done};
}

// created_at is the clock's; the rest is fixed.
std::string without_clock(std::string text) {
    const std::string key = "\"created_at\":";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        size_t end = text.find_first_of(",}", at);
        text.replace(at + key.size(), end - at - key.size(), "T");
    }
    return text;
}

TEST(ResponsesAnswer, EncodesWholeAnswers) {
    using k = canonical::event_kind;
    canonical::event cut = ev(k::finished);
    cut.reason = canonical::finish::length;
    canonical::event refused = ev(k::failed, "Rate limit reached");
    refused.status = 429;
    refused.retry_after_s = 7;
    canonical::event broken = ev(k::failed, "Connection reset");
    struct {
        const char* name;
        canonical::events events;
        std::string expected;
    } cases[] = {
        {"reasoning, text, a call, usage", sample_answer(),
         R"({"id":"resp_msg_01A","object":"response","created_at":T,"status":"completed","error":null,)"
         R"("incomplete_details":null,"model":"claude-x","output":[{"id":"rs_msg_01A_0","type":"reasoning",)"
         R"("summary":[{"type":"summary_text","text":"hmm"}],"encrypted_content":"SIG"},{"id":"msg_msg_01A_1",)"
         R"("type":"message","status":"completed","content":[{"type":"output_text","annotations":[],"logprobs":[],)"
         R"("text":"Hi there"}],"role":"assistant"},{"id":"fc_msg_01A_2","type":"function_call","status":"completed",)"
         R"("arguments":"{\"x\":1}","call_id":"toolu_1","name":"f"}],"usage":{"input_tokens":125,)"
         R"("input_tokens_details":{"cached_tokens":100},"output_tokens":30,"output_tokens_details":)"
         R"({"reasoning_tokens":12},"total_tokens":155}})"},
        {"cut at the limit", {sample_answer()[0], ev(k::text_delta, "Hal"), cut},
         R"({"id":"resp_msg_01A","object":"response","created_at":T,"status":"incomplete","error":null,)"
         R"("incomplete_details":{"reason":"max_output_tokens"},"model":"claude-x","output":[{"id":"msg_msg_01A_0",)"
         R"("type":"message","status":"completed","content":[{"type":"output_text","annotations":[],"logprobs":[],)"
         R"("text":"Hal"}],"role":"assistant"}],"usage":null})"},
        {"refused before it began", {refused},
         R"({"error":{"message":"Rate limit reached","type":"rate_limit_error","param":null,)"
         R"("code":"rate_limit_exceeded"},"divavo":{"status_code":429,"retry_after":7}})"},
        {"failed after it began", {sample_answer()[0], ev(k::text_delta, "Hal"), broken},
         R"({"id":"resp_msg_01A","object":"response","created_at":T,"status":"failed","error":{"code":"server_error",)"
         R"("message":"Connection reset"},"incomplete_details":null,"model":"claude-x","output":[{"id":"msg_msg_01A_0",)"
         R"("type":"message","status":"incomplete","content":[{"type":"output_text","annotations":[],"logprobs":[],)"
         R"("text":"Hal"}],"role":"assistant"}],"usage":null,"divavo":{"status_code":0}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(without_clock(rs::encode_answer(c.events)), c.expected) << c.name;
}

// Counts are the provider's: sums that would pass int64 stay at its largest.
TEST(ResponsesAnswer, UsageSumsSaturate) {
    using k = canonical::event_kind;
    canonical::event usage = ev(k::usage_report);
    usage.counts.input = INT64_MAX - 1;
    usage.counts.cache_read = 5;
    usage.counts.output = 3;
    std::string text = rs::encode_answer({usage, ev(k::finished)});
    EXPECT_NE(text.find(R"("input_tokens":9223372036854775807,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("total_tokens":9223372036854775807})"), std::string::npos) << text;
}

std::vector<std::string> encoded_stream(const canonical::events& events) {
    rs::stream_encoder encoder;
    std::vector<std::string> frames;
    for (const canonical::event& e : events) encoder.take(e, &frames);
    return frames;
}

std::string frame_member(const std::string& frame, const char* name) {
    json_ptr parsed(json_tokener_parse(frame.c_str()));
    json_object* value = nullptr;
    if (!json_object_object_get_ex(parsed.get(), name, &value)) return "-";
    return json_object_get_string(value);
}

TEST(ResponsesAnswer, StreamsEventsInOpenAIsOrder) {
    std::vector<std::string> frames = encoded_stream(sample_answer());
    std::string types;
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frame_member(frames[i], "sequence_number"), std::to_string(i));
        types += frame_member(frames[i], "type") + " " + frame_member(frames[i], "output_index") + "\n";
    }
    EXPECT_EQ(types,
              "response.created -\nresponse.in_progress -\n"
              "response.output_item.added 0\nresponse.reasoning_summary_part.added 0\n"
              "response.reasoning_summary_text.delta 0\nresponse.reasoning_summary_text.done 0\n"
              "response.reasoning_summary_part.done 0\nresponse.output_item.done 0\n"
              "response.output_item.added 1\nresponse.content_part.added 1\nresponse.output_text.delta 1\n"
              "response.output_text.delta 1\nresponse.output_text.done 1\nresponse.content_part.done 1\n"
              "response.output_item.done 1\n"
              "response.output_item.added 2\nresponse.function_call_arguments.delta 2\n"
              "response.function_call_arguments.delta 2\nresponse.function_call_arguments.done 2\n"
              "response.output_item.done 2\nresponse.completed -\n");
    EXPECT_EQ(frame_member(frames[10], "item_id"), "msg_msg_01A_1");
    EXPECT_EQ(frame_member(frames[10], "content_index"), "0");
    EXPECT_EQ(frame_member(frames[10], "delta"), "Hi ");
    // The finished response holds the whole output, the signature as encrypted content.
    json_ptr last(json_tokener_parse(frames.back().c_str()));
    json_object* response = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(last.get(), "response", &response));
    EXPECT_EQ(without_clock(json_object_to_json_string_ext(response, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE)),
              without_clock(rs::encode_answer(sample_answer())));
}

// Our stream read back by our reader: the same answer, reasoning signed.
// Responses has no class for cache writes: they count as input, as its
// input_tokens total needs.
TEST(ResponsesAnswer, EncodedStreamsDecodeToTheSameAnswer) {
    std::vector<std::string> frames = encoded_stream(sample_answer());
    canonical::events back = run_stream(200, sse(frames), 0);
    EXPECT_EQ(describe(back),
              "started resp_msg_01A claude-x\nreasoning hmm\nsignature SIG\ntext Hi \ntext there\ncall 0 toolu_1 f\n"
              "args 0 {\"x\"\nargs 0 :1}\nusage in=25 out=30 read=100 write=- reasoning=12\nfinished 2 completed\n");
}

TEST(ResponsesAnswer, StreamsFailures) {
    using k = canonical::event_kind;
    canonical::event refused = ev(k::failed, "bad key");
    refused.status = 401;
    std::vector<std::string> frames = encoded_stream({refused});
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], R"({"type":"error","code":"invalid_api_key","message":"bad key","param":null,)"
                         R"("divavo":{"status_code":401},"sequence_number":0})");
    canonical::event broken = ev(k::failed, "Connection reset");
    frames = encoded_stream({sample_answer()[0], ev(k::text_delta, "Hal"), broken, ev(k::text_delta, "late")});
    EXPECT_EQ(frame_member(frames.back(), "type"), "response.failed");
    EXPECT_EQ(frame_member(frames.back(), "divavo"), R"({ "status_code": 0 })");
    EXPECT_EQ(run_stream(200, sse(frames), 0).back().text, "Connection reset");
}

}  // namespace
