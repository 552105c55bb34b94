#include "provider/other_kinds.h"

#include "base/json_build.h"
#include "base/json_scan.h"
#include "provider/catalogue.h"
#include "provider/local_addresses.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

using namespace json_build;

namespace {

// The rows whose services have an OpenAI-compatible embeddings endpoint
// under their chat endpoint's base, by their providers' own documents.
// Cerebras, Groq, Perplexity and xAI offer none there; Anthropic none at
// all; MLX's server (mlx_lm.server) none; nor the hosted service and the
// companions, which speak no OpenAI dialect.
constexpr const char* k_embedding_rows[] = {
    "gemini", "mistral",   "openai",    "openrouter", "together", "ollama",      "llmstudio",
    "koboldcpp", "llamacpp", "vllm", "localai",    "jan",      "textgenwebui",
};

// The rows with a tokenizer endpoint of their own.
struct counter_row {
    const char* name;
    token_counter counter;
};
constexpr counter_row k_counter_rows[] = {
    {"anthropic", token_counter::anthropic},
    {"llamacpp", token_counter::llamacpp},
    {"vllm", token_counter::vllm},
};

constexpr std::string_view k_chat_tail = "chat/completions";
constexpr std::string_view k_local_chat_path = "/v1/chat/completions";

bool has_embeddings(const provider_entry* row) {
    for (const char* name : k_embedding_rows)
        if (strcmp(name, row->name) == 0) return true;
    return false;
}

// Per catalogue row, made once on first use: the environment's addresses
// are read before the first request, and a request waiting for its turn
// at a host keeps pointing at its URL.
std::string embeddings_urls[k_provider_count];
std::string count_urls[k_provider_count];

size_t index_of(const provider_entry* row) { return static_cast<size_t>(row - provider_catalogue); }

}  // namespace

const char* embeddings_url_of(const provider_entry* row) {
    if (!has_embeddings(row)) return nullptr;
    std::string& url = embeddings_urls[index_of(row)];
    if (url.empty()) {
        std::string_view chat = chat_url_of(row);
        if (!chat.ends_with(k_chat_tail)) return nullptr;
        chat.remove_suffix(k_chat_tail.size());
        url.assign(chat).append("embeddings");
    }
    return url.c_str();
}

const std::string& rows_with_embeddings() {
    static const std::string names = [] {
        std::string text;
        const size_t count = std::size(k_embedding_rows);
        for (size_t i = 0; i < count; ++i) {
            if (i > 0) text += i + 1 == count ? " and " : ", ";
            text += k_embedding_rows[i];
        }
        return text;
    }();
    return names;
}

token_counter token_counter_of(const provider_entry* row) {
    for (const counter_row& r : k_counter_rows)
        if (strcmp(r.name, row->name) == 0) return r.counter;
    return token_counter::estimate;
}

const char* count_tokens_url_of(const provider_entry* row) {
    const token_counter counter = token_counter_of(row);
    if (counter == token_counter::estimate) return nullptr;
    std::string& url = count_urls[index_of(row)];
    if (url.empty()) {
        std::string_view chat = chat_url_of(row);
        if (counter == token_counter::anthropic) {
            url.assign(chat).append("/count_tokens");
        } else {
            // The tokenizer sits at the server's root, beside /v1.
            if (!chat.ends_with(k_local_chat_path)) return nullptr;
            chat.remove_suffix(k_local_chat_path.size());
            url.assign(chat).append("/tokenize");
        }
    }
    return url.c_str();
}

size_t embeddings_body_in_place(char* text, size_t len) {
    const std::string_view source(text, len);
    // Members are copied down over the text as they are met: each one's new
    // place never lies past its old one, so nothing is overwritten unread.
    size_t out = 0;
    bool first = true;
    auto put = [&](std::string_view piece) {
        memmove(text + out, piece.data(), piece.size());
        out += piece.size();
    };
    const bool whole = json_scan::for_each_member(source, [&](const json_scan::member& m) {
        if (m.key == "kind" || m.key == "provider" || m.key == "token") return true;
        if (first) {
            text[0] = '{';  // before any member is written, so it cannot clobber one
            out = 1;
        } else {
            text[out++] = ',';
        }
        first = false;
        put(source.substr(m.begin, m.end - m.begin));
        return true;
    });
    if (!whole) return 0;
    if (first) {
        text[0] = '{';
        out = 1;
    }
    text[out++] = '}';
    text[out] = '\0';
    return out;
}

namespace {

void append_text(std::string* out, std::string_view piece) {
    if (piece.empty()) return;
    if (!out->empty()) out->push_back('\n');
    out->append(piece);
}

std::string_view json_text(json_object* value) {
    size_t len = 0;
    const char* text = json_object_to_json_string_length(value, k_compact, &len);
    if (text == nullptr) throw std::bad_alloc();
    return {text, len};
}

// A content value's texts: a string, or blocks of text, thinking, tool_use
// (its input) and tool_result (its own content, recursively).
void content_texts(json_object* content, std::string* out) {
    if (json_object_is_type(content, json_type_string)) return append_text(out, string_view_of(content));
    if (!json_object_is_type(content, json_type_array)) return;
    const size_t n = json_object_array_length(content);
    for (size_t i = 0; i < n; ++i) {
        json_object* block = json_object_array_get_idx(content, i);
        const std::string_view type = string_member(block, "type").value_or("");
        if (type == "text")
            append_text(out, string_member(block, "text").value_or(""));
        else if (type == "thinking")
            append_text(out, string_member(block, "thinking").value_or(""));
        else if (type == "tool_use" && member(block, "input") != nullptr)
            append_text(out, json_text(member(block, "input")));
        else if (type == "tool_result")
            content_texts(member(block, "content"), out);
    }
}

}  // namespace

std::string count_tokens_text(json_object* request) {
    std::string text;
    content_texts(member(request, "system"), &text);
    json_object* messages = typed_member(request, "messages", json_type_array);
    const size_t n = messages ? json_object_array_length(messages) : 0;
    for (size_t i = 0; i < n; ++i) content_texts(member(json_object_array_get_idx(messages, i), "content"), &text);
    json_object* tools = typed_member(request, "tools", json_type_array);
    const size_t t = tools ? json_object_array_length(tools) : 0;
    for (size_t i = 0; i < t; ++i) append_text(&text, json_text(json_object_array_get_idx(tools, i)));
    return text;
}

namespace {

char* owned_text(json_object* body) {
    const std::string_view text = json_text(body);
    char* copy = strndup(text.data(), text.size());
    if (copy == nullptr) throw std::bad_alloc();
    return copy;
}

json_object* text_message(const char* role, std::string_view text) {
    ptr message(allocated(json_object_new_object()));
    add(message.get(), "role", new_string(role));
    add(message.get(), "content", new_string(text));
    return message.release();
}

// vLLM applies the model's chat template to these, as it would to a chat.
json_object* vllm_messages(json_object* request) {
    ptr messages(allocated(json_object_new_array()));
    std::string system;
    content_texts(member(request, "system"), &system);
    if (!system.empty()) append(messages.get(), text_message("system", system));
    json_object* turns = typed_member(request, "messages", json_type_array);
    const size_t n = turns ? json_object_array_length(turns) : 0;
    for (size_t i = 0; i < n; ++i) {
        json_object* turn = json_object_array_get_idx(turns, i);
        std::string text;
        content_texts(member(turn, "content"), &text);
        const std::string_view role = string_member(turn, "role").value_or("user");
        append(messages.get(), text_message(role == "assistant" ? "assistant" : "user", text));
    }
    return messages.release();
}

const char* model_of(json_object* request, const provider_entry* row) {
    json_object* model = typed_member(request, "model", json_type_string);
    return model != nullptr && json_object_get_string_len(model) > 0 ? json_object_get_string(model)
                                                                      : row->default_model;
}

}  // namespace

char* count_tokens_body(json_object* request, const provider_entry* row, token_counter counter,
                        const std::string& text) {
    ptr body(allocated(json_object_new_object()));
    switch (counter) {
        case token_counter::anthropic: {
            add(body.get(), "model", new_string(model_of(request, row)));
            json_object_object_foreach(request, key, value) {
                const std::string_view name = key;
                if (name == "kind" || name == "format" || name == "provider" || name == "token" || name == "model" ||
                    name == "headers")
                    continue;
                add_shared(body.get(), key, value);
            }
            break;
        }
        case token_counter::llamacpp:
            add(body.get(), "content", new_string(text));
            break;
        case token_counter::vllm:
            add(body.get(), "model", new_string(model_of(request, row)));
            add(body.get(), "messages", vllm_messages(request));
            break;
        case token_counter::estimate:
            return nullptr;
    }
    return owned_text(body.get());
}
