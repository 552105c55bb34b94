// A chat's tokens by class (uncached input, output, cache reads and writes,
// reasoning) for the usage by model, from a full-mode answer's counts or
// from a plain chat's provider answer.
#pragma once

#include "client/outcome.h"
#include "answer/answer_record.h"

struct json_object;
enum class provider_dialect : unsigned char;

chat_tokens chat_tokens_of(const full_usage& usage);
// The provider's answer body as parsed (null: nothing counted).
chat_tokens chat_tokens_of_body(provider_dialect dialect, json_object* parsed);
