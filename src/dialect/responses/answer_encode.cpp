#include "dialect/responses/answer_encode.h"

#include "base/json_build.h"

#include <ctime>
#include <limits>
#include <random>

using namespace json_build;

namespace dialect::responses {
namespace {

json_object* new_object() { return allocated(json_object_new_object()); }
json_object* new_int(int64_t n) { return allocated(json_object_new_int64(n)); }

json_object* typed_object(const char* type) {
    ptr obj(new_object());
    add(obj.get(), "type", new_string(type));
    return obj.release();
}

// A response id of our own when the provider gave none.
std::string random_id() {
    std::random_device source;
    static const char k_hex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 12; ++i) {
        unsigned word = source();
        for (int j = 0; j < 4; ++j) id.push_back(k_hex[(word >> (j * 4)) & 15]);
    }
    return id;
}

struct error_words {
    const char* type;
    const char* code;  // null: no code
};

// OpenAI's error type and code for a status.
error_words words_for(long status) {
    if (status == 0 || status >= 500) return {"server_error", "server_error"};
    if (status == 429) return {"rate_limit_error", "rate_limit_exceeded"};
    if (status == 401) return {"authentication_error", "invalid_api_key"};
    if (status == 403) return {"permission_error", nullptr};
    return {"invalid_request_error", nullptr};
}

json_object* divavo_member(const canonical::event& e) {
    ptr obj(new_object());
    add(obj.get(), "status_code", new_int(e.status));
    if (e.retry_after_s) add(obj.get(), "retry_after", new_int(*e.retry_after_s));
    return obj.release();
}

// Counts come from providers: a sum past int64 stays at its largest value.
int64_t saturated_sum(int64_t a, int64_t b) {
    int64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<int64_t>::max() : sum;
}

json_object* usage_object(const canonical::usage& counts) {
    int64_t cached = counts.cache_read.value_or(0);
    int64_t input = saturated_sum(saturated_sum(counts.input.value_or(0), cached), counts.cache_write.value_or(0));
    int64_t output = counts.output.value_or(0);
    ptr obj(new_object());
    add(obj.get(), "input_tokens", new_int(input));
    ptr input_details(new_object());
    add(input_details.get(), "cached_tokens", new_int(cached));
    add(obj.get(), "input_tokens_details", input_details.release());
    add(obj.get(), "output_tokens", new_int(output));
    ptr output_details(new_object());
    add(output_details.get(), "reasoning_tokens", new_int(counts.reasoning.value_or(0)));
    add(obj.get(), "output_tokens_details", output_details.release());
    add(obj.get(), "total_tokens", new_int(saturated_sum(input, output)));
    return obj.release();
}

void merge(canonical::usage* into, const canonical::usage& later) {
    for (auto member : {&canonical::usage::input, &canonical::usage::output, &canonical::usage::cache_read,
                        &canonical::usage::cache_write, &canonical::usage::reasoning})
        if (later.*member) into->*member = later.*member;
}

json_object* text_part(const std::string& text) {
    ptr part(typed_object("output_text"));
    add(part.get(), "annotations", allocated(json_object_new_array()));
    add(part.get(), "logprobs", allocated(json_object_new_array()));
    add(part.get(), "text", new_string(text));
    return part.release();
}

json_object* summary_part(const std::string& text) {
    ptr part(typed_object("summary_text"));
    add(part.get(), "text", new_string(text));
    return part.release();
}

}  // namespace

void stream_encoder::emit(json_object* event) {
    ptr owned(event);
    if (frames_ == nullptr) return;
    add(event, "sequence_number", new_int(sequence_++));
    frames_->push_back(text_of(event));
}

json_object* stream_encoder::item_object(const output_item& item, bool whole) const {
    ptr obj(new_object());
    // An item the answer's end found unfinished (a failed answer) shows what it holds.
    const char* status = item.done ? "completed" : whole ? "incomplete" : "in_progress";
    whole = whole || item.done;
    add(obj.get(), "id", new_string(item.id));
    switch (item.kind) {
    case item_kind::message: {
        add(obj.get(), "type", new_string("message"));
        add(obj.get(), "status", new_string(status));
        ptr content(allocated(json_object_new_array()));
        if (whole) append(content.get(), text_part(item.text));
        add(obj.get(), "content", content.release());
        add(obj.get(), "role", new_string("assistant"));
        break;
    }
    case item_kind::reasoning: {
        add(obj.get(), "type", new_string("reasoning"));
        ptr summary(allocated(json_object_new_array()));
        if (whole && item.part_open) append(summary.get(), summary_part(item.text));
        add(obj.get(), "summary", summary.release());
        if (whole && !item.encrypted.empty()) add(obj.get(), "encrypted_content", new_string(item.encrypted));
        break;
    }
    case item_kind::function_call:
        add(obj.get(), "type", new_string("function_call"));
        add(obj.get(), "status", new_string(status));
        add(obj.get(), "arguments", new_string(whole ? item.arguments : std::string()));
        add(obj.get(), "call_id", new_string(item.call_id));
        add(obj.get(), "name", new_string(item.name));
        break;
    }
    return obj.release();
}

json_object* stream_encoder::response_object(const char* status) const {
    ptr obj(new_object());
    add(obj.get(), "id", new_string(id_));
    add(obj.get(), "object", new_string("response"));
    add(obj.get(), "created_at", new_int(created_at_));
    add(obj.get(), "status", new_string(status));
    if (end_status_ == "failed") {
        ptr error(new_object());
        add(error.get(), "code", new_string(words_for(failure_.status).code ? words_for(failure_.status).code : "server_error"));
        add(error.get(), "message", new_string(failure_.text));
        add(obj.get(), "error", error.release());
    } else {
        add_null(obj.get(), "error");
    }
    if (end_status_ == "incomplete") {
        ptr details(new_object());
        add(details.get(), "reason", new_string(incomplete_reason_));
        add(obj.get(), "incomplete_details", details.release());
    } else {
        add_null(obj.get(), "incomplete_details");
    }
    add(obj.get(), "model", new_string(model_));
    ptr output(allocated(json_object_new_array()));
    // In progress, the output is what the client has been told of so far:
    // items come with their own events.
    if (!end_status_.empty())
        for (const output_item& item : items_) append(output.get(), item_object(item, true));
    add(obj.get(), "output", output.release());
    if (counted_)
        add(obj.get(), "usage", usage_object(counts_));
    else
        add_null(obj.get(), "usage");
    return obj.release();
}

json_object* stream_encoder::error_object(const canonical::event& e) const {
    error_words words = words_for(e.status);
    ptr error(new_object());
    add(error.get(), "message", new_string(e.text));
    add(error.get(), "type", new_string(words.type));
    add_null(error.get(), "param");
    if (words.code)
        add(error.get(), "code", new_string(words.code));
    else
        add_null(error.get(), "code");
    ptr obj(new_object());
    add(obj.get(), "error", error.release());
    add(obj.get(), "divavo", divavo_member(e));
    return obj.release();
}

void stream_encoder::start(const canonical::event* e) {
    if (started_) return;
    started_ = true;
    std::string given = e ? e->id : std::string();
    if (given.rfind("resp_", 0) == 0)
        id_ = given;
    else
        id_ = "resp_" + (given.empty() ? random_id() : given);
    if (e) model_ = e->model;
    created_at_ = static_cast<int64_t>(time(nullptr));
    ptr created(typed_object("response.created"));
    add(created.get(), "response", response_object("in_progress"));
    emit(created.release());
    ptr progress(typed_object("response.in_progress"));
    add(progress.get(), "response", response_object("in_progress"));
    emit(progress.release());
}

stream_encoder::output_item& stream_encoder::open_text_item(item_kind kind) {
    if (open_text_ >= 0 && items_[static_cast<size_t>(open_text_)].kind == kind) return items_[static_cast<size_t>(open_text_)];
    close_text_item();
    output_item item;
    item.kind = kind;
    // Item ids after the response's, so they are as unique as it is.
    const char* prefix = kind == item_kind::message ? "msg_" : "rs_";
    item.id = prefix + id_.substr(5) + "_" + std::to_string(items_.size());
    open_text_ = static_cast<int>(items_.size());
    items_.push_back(std::move(item));
    ptr added(typed_object("response.output_item.added"));
    add(added.get(), "output_index", new_int(open_text_));
    add(added.get(), "item", item_object(items_.back(), false));
    emit(added.release());
    return items_.back();
}

stream_encoder::output_item& stream_encoder::call_item(int index) {
    for (output_item& item : items_)
        if (item.kind == item_kind::function_call && item.call_index == index) return item;
    canonical::event bare;
    bare.kind = canonical::event_kind::tool_call_start;
    bare.index = index;
    take(bare, frames_);
    return items_.back();
}

void stream_encoder::close(output_item& item) {
    if (item.done) return;
    const int64_t index = &item - items_.data();
    switch (item.kind) {
    case item_kind::message: {
        if (!item.part_open) break;
        ptr done(typed_object("response.output_text.done"));
        add(done.get(), "item_id", new_string(item.id));
        add(done.get(), "output_index", new_int(index));
        add(done.get(), "content_index", new_int(0));
        add(done.get(), "text", new_string(item.text));
        add(done.get(), "logprobs", allocated(json_object_new_array()));
        emit(done.release());
        ptr part_done(typed_object("response.content_part.done"));
        add(part_done.get(), "item_id", new_string(item.id));
        add(part_done.get(), "output_index", new_int(index));
        add(part_done.get(), "content_index", new_int(0));
        add(part_done.get(), "part", text_part(item.text));
        emit(part_done.release());
        break;
    }
    case item_kind::reasoning: {
        if (!item.part_open) break;
        ptr done(typed_object("response.reasoning_summary_text.done"));
        add(done.get(), "item_id", new_string(item.id));
        add(done.get(), "output_index", new_int(index));
        add(done.get(), "summary_index", new_int(0));
        add(done.get(), "text", new_string(item.text));
        emit(done.release());
        ptr part_done(typed_object("response.reasoning_summary_part.done"));
        add(part_done.get(), "item_id", new_string(item.id));
        add(part_done.get(), "output_index", new_int(index));
        add(part_done.get(), "summary_index", new_int(0));
        add(part_done.get(), "part", summary_part(item.text));
        emit(part_done.release());
        break;
    }
    case item_kind::function_call: {
        ptr done(typed_object("response.function_call_arguments.done"));
        add(done.get(), "item_id", new_string(item.id));
        add(done.get(), "output_index", new_int(index));
        add(done.get(), "arguments", new_string(item.arguments));
        emit(done.release());
        break;
    }
    }
    item.done = true;
    ptr done(typed_object("response.output_item.done"));
    add(done.get(), "output_index", new_int(index));
    add(done.get(), "item", item_object(item, false));
    emit(done.release());
}

void stream_encoder::add_arguments(output_item& item, const std::string& fragment) {
    item.arguments.append(fragment);
    if (item.done || fragment.empty()) return;  // a call that ended already keeps a late fragment for the whole answer
    ptr delta(typed_object("response.function_call_arguments.delta"));
    add(delta.get(), "item_id", new_string(item.id));
    add(delta.get(), "output_index", new_int(&item - items_.data()));
    add(delta.get(), "delta", new_string(fragment));
    emit(delta.release());
}

void stream_encoder::close_text_item() {
    if (open_text_ < 0) return;
    close(items_[static_cast<size_t>(open_text_)]);
    open_text_ = -1;
}

// Items end in the order they began; calls stay open until the answer ends,
// so that a fragment of any of them can still be told.
void stream_encoder::close_all() {
    for (output_item& item : items_) close(item);
    open_text_ = -1;
}

void stream_encoder::finish(const canonical::event& e) {
    close_all();
    const char* type = "response.completed";
    end_status_ = "completed";
    if (e.reason == canonical::finish::length || e.reason == canonical::finish::content_filter) {
        type = "response.incomplete";
        end_status_ = "incomplete";
        incomplete_reason_ = e.reason == canonical::finish::length ? "max_output_tokens" : "content_filter";
    }
    ptr done(typed_object(type));
    add(done.get(), "response", response_object(end_status_.c_str()));
    emit(done.release());
}

void stream_encoder::fail(const canonical::event& e) {
    failure_ = e;
    end_status_ = "failed";
    if (!started_) {
        error_words words = words_for(e.status);
        ptr error(typed_object("error"));
        if (words.code)
            add(error.get(), "code", new_string(words.code));
        else
            add_null(error.get(), "code");
        add(error.get(), "message", new_string(e.text));
        add_null(error.get(), "param");
        add(error.get(), "divavo", divavo_member(e));
        emit(error.release());
        return;
    }
    ptr failed(typed_object("response.failed"));
    add(failed.get(), "response", response_object("failed"));
    add(failed.get(), "divavo", divavo_member(e));
    emit(failed.release());
}

void stream_encoder::take(const canonical::event& e, std::vector<std::string>* frames) {
    frames_ = frames;
    if (ended_) return;
    switch (e.kind) {
    case canonical::event_kind::started:
        start(&e);
        break;
    case canonical::event_kind::text_delta:
    case canonical::event_kind::reasoning_delta: {
        start(nullptr);
        const bool is_text = e.kind == canonical::event_kind::text_delta;
        output_item& item = open_text_item(is_text ? item_kind::message : item_kind::reasoning);
        const int64_t index = open_text_;
        if (!item.part_open) {
            item.part_open = true;
            ptr added(typed_object(is_text ? "response.content_part.added" : "response.reasoning_summary_part.added"));
            add(added.get(), "item_id", new_string(item.id));
            add(added.get(), "output_index", new_int(index));
            add(added.get(), is_text ? "content_index" : "summary_index", new_int(0));
            add(added.get(), "part", is_text ? text_part("") : summary_part(""));
            emit(added.release());
        }
        item.text.append(e.text);
        ptr delta(typed_object(is_text ? "response.output_text.delta" : "response.reasoning_summary_text.delta"));
        add(delta.get(), "item_id", new_string(item.id));
        add(delta.get(), "output_index", new_int(index));
        add(delta.get(), is_text ? "content_index" : "summary_index", new_int(0));
        add(delta.get(), "delta", new_string(e.text));
        if (is_text) add(delta.get(), "logprobs", allocated(json_object_new_array()));
        emit(delta.release());
        break;
    }
    case canonical::event_kind::reasoning_signature: {
        start(nullptr);
        output_item& item = open_text_item(item_kind::reasoning);
        item.encrypted.append(e.text);
        break;
    }
    case canonical::event_kind::redacted_reasoning:
        break;  // opaque data of another provider: no Responses form
    case canonical::event_kind::tool_call_start: {
        start(nullptr);
        close_text_item();
        output_item item;
        item.kind = item_kind::function_call;
        item.call_index = e.index;
        item.id = "fc_" + id_.substr(5) + "_" + std::to_string(items_.size());
        item.call_id = e.id.empty() ? "call_" + id_.substr(5) + "_" + std::to_string(e.index) : e.id;
        item.name = e.name;
        items_.push_back(std::move(item));
        ptr added(typed_object("response.output_item.added"));
        add(added.get(), "output_index", new_int(static_cast<int64_t>(items_.size() - 1)));
        add(added.get(), "item", item_object(items_.back(), false));
        emit(added.release());
        // Arguments that came with the start are the call's first fragment.
        if (!e.text.empty()) add_arguments(items_.back(), e.text);
        break;
    }
    case canonical::event_kind::tool_call_arguments:
        start(nullptr);
        add_arguments(call_item(e.index), e.text);
        break;
    case canonical::event_kind::usage_report:
        merge(&counts_, e.counts);
        counted_ = true;
        break;
    case canonical::event_kind::finished:
        start(nullptr);
        finish(e);
        ended_ = true;
        break;
    case canonical::event_kind::failed:
        fail(e);
        ended_ = true;
        break;
    }
}

std::string stream_encoder::whole_text() {
    if (end_status_ == "failed" && !started_) {
        ptr obj(error_object(failure_));
        return text_of(obj.get());
    }
    if (end_status_.empty()) {  // the events stopped before their end
        canonical::event cut;
        cut.kind = canonical::event_kind::failed;
        cut.text = "the answer ended before its final event";
        std::vector<std::string>* frames = frames_;
        take(cut, nullptr);
        frames_ = frames;
        return whole_text();
    }
    ptr obj(response_object(end_status_.c_str()));
    if (end_status_ == "failed") add(obj.get(), "divavo", divavo_member(failure_));
    return text_of(obj.get());
}

std::string encode_answer(const canonical::events& events) {
    stream_encoder encoder;
    for (const canonical::event& e : events) encoder.take(e, nullptr);
    return encoder.whole_text();
}

}  // namespace dialect::responses
