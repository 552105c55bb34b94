#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpus (tests/fuzz/corpus/<target>/).

Run by hand after changing an input layout; the files it writes are
committed, so neither CI nor scripts/fuzz.sh needs Python.
  python3 tests/fuzz/make_seeds.py
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
LEDGER_SIZE, HEADER_SIZE, RECORD_SIZE = 2320, 16, 72
MAGIC = bytes([0x4B, 0x53, 0x41, 0x56, 0x02, 0, 0, 0])


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


# --- FuzzedDataProvider encodings: strings from the front, integers from the back.

def fdp_string(text):
    """A ConsumeRandomLengthString() input: a backslash is doubled, '\\' + other ends it."""
    return text.replace(b"\\", b"\\\\") + b"\\x"


def fdp_tail(*values_and_widths):
    """Integers in the order the target consumes them (each from the end)."""
    tail = b""
    for value, width in values_and_widths:
        tail = value.to_bytes(width, "little") + tail
    return tail


# --- request_frame: one byte choosing the piece size, then the client's bytes.

def frame(payload):
    return struct.pack(">I", len(payload)) + payload


def request_frames():
    chat = [{"role": "system", "content": "be brief"}, {"role": "user", "content": "hi"}]
    requests = {
        "openai_chat": {"provider": "openai", "model": "gpt-x", "messages": chat, "token": "sk-test",
                        "temperature": 0.2},
        "anthropic_chat": {"provider": "anthropic", "messages": chat, "token": "k", "max_tokens": 64},
        "hosted_chat": {"provider": "vaska", "messages": chat, "token": "t"},
        "hosted_command": {"provider": "vaska", "command": "status", "token": "t"},
        "hosted_models": {"provider": "vaska", "list_models": True},
        "ollama_models": {"provider": "ollama", "list_models": True},
        "riradud_relay": {"provider": "riradud", "messages": chat},
        "apple_relay": {"provider": "apple", "messages": chat},
        "default_provider": {"messages": [{"content": "no role"}]},
        "unknown_provider": {"provider": "nobody", "messages": chat},
        "odd_members": {"provider": "groq", "model": "", "messages": None, "token": 7},
    }
    for name, request in requests.items():
        write("request_frame", name, b"\0" + frame(json.dumps(request).encode()))
    chat_text = json.dumps(requests["openai_chat"]).encode()
    write("request_frame", "openai_chat_bytewise", b"\x01" + frame(chat_text))
    write("request_frame", "openai_chat_pieces_of_3", b"\x03" + frame(chat_text))
    write("request_frame", "not_an_object", b"\0" + frame(b"[1,2,3]"))
    write("request_frame", "bad_json", b"\0" + frame(b'{"provider": "openai",'))
    write("request_frame", "empty_frame", b"\0" + frame(b""))
    write("request_frame", "too_long", b"\0" + struct.pack(">I", 10 * 1024 * 1024 + 1) + b"{}")
    write("request_frame", "short_payload", b"\0" + struct.pack(">I", 100) + b'{"provider":')


# --- reply_translation: row, header count and piece size from the back; the
# error text and header lines from the front; the body is what is left.

ROWS = {"openai": 0, "anthropic": 1, "ollama": 2, "vaska": 3}


def reply_seed(row, body, headers=(), piece=4096, error_text=b"Operation timed out after 600000 milliseconds"):
    front = fdp_string(error_text) + b"".join(fdp_string(h) for h in headers)
    tail = fdp_tail((ROWS[row], 1), (len(headers), 1), ((piece - 1) % 4096, 2))
    return front + body + tail


def reply_translations():
    openai_answer = {"choices": [{"index": 0, "message": {"role": "assistant", "content": "Grüße, 世界"}}],
                     "usage": {"prompt_tokens": 11, "completion_tokens": 7}}
    write("reply_translation", "openai_chat",
          reply_seed("openai", json.dumps(openai_answer, ensure_ascii=False).encode(),
                     headers=(b"HTTP/2 200\r\n", b"X-QVR-Token:  abc123\r\n", b"content-encoding: gzip\r\n"),
                     piece=7))
    write("reply_translation", "anthropic_chat",
          reply_seed("anthropic", json.dumps({"content": [{"type": "text", "text": "hi"}],
                                              "usage": {"input_tokens": 3, "output_tokens": 1}}).encode()))
    write("reply_translation", "ollama_counts",
          reply_seed("ollama", json.dumps({"message": {"content": "x"}, "prompt_eval_count": 5,
                                           "eval_count": 2}).encode()))
    write("reply_translation", "hosted_answer", reply_seed("vaska", b'{"hosted":"/api/chat","echo":"hi"}'))
    write("reply_translation", "model_list",
          reply_seed("openai", json.dumps({"data": [{"id": "model-a"}, {"id": 5}, "x"]}).encode()))
    write("reply_translation", "ollama_model_list",
          reply_seed("ollama", json.dumps({"models": [{"name": "llama3:latest"}]}).encode()))
    # An error member whose text runs past the 1023-byte cut, in two-byte characters.
    long_error = {"error": {"message": "é" * 600, "type": "invalid_request_error"}}
    write("reply_translation", "long_error_member",
          reply_seed("openai", json.dumps(long_error, ensure_ascii=False).encode(), piece=1000))
    write("reply_translation", "not_json", reply_seed("anthropic", b"<html>502 Bad Gateway</html>\0tail"))
    write("reply_translation", "empty_body", reply_seed("openai", b"", error_text=b"Recv failure: Connection reset by peer"))


# --- full_stream: row, status, two piece sizes and the transfer outcome from
# the back; the client's request from the front; the provider's body is what is left.

STREAM_ROWS = {"openai": 0, "anthropic": 1, "ollama": 2}
STATUSES = {200: 0, 429: 2, 500: 3}


def stream_seed(row, body, request, status=200, pieces=(1, 7), transfer_failed=False):
    tail = fdp_tail((STREAM_ROWS[row], 1), (STATUSES[status], 1), (pieces[0] - 1, 1), (pieces[1] - 1, 2),
                    (int(transfer_failed), 1))
    return fdp_string(json.dumps(request).encode()) + body + tail


def sse(events, named=False):
    out = b""
    for event in events:
        data = event if isinstance(event, str) else json.dumps(event)
        if named:
            out += b"event: " + event["type"].encode() + b"\n"
        out += b"data: " + data.encode() + b"\n\n"
    return out


def full_streams():
    chat = [{"role": "system", "content": "be brief"}, {"role": "user", "content": "weather?"}]
    tools = [{"type": "function", "function": {"name": "w", "description": "Weather",
                                               "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}}]
    openai_request = {"provider": "openai", "reply": "full", "stream": True, "messages": chat, "tools": tools,
                      "tool_choice": "auto", "token": "k"}
    anthropic_request = {"provider": "anthropic", "reply": "full", "stream": True, "max_completion_tokens": 64,
                         "stop": ["END"], "temperature": 0.5, "tool_choice": {"type": "function", "function": {"name": "w"}},
                         "tools": tools, "messages": chat + [
                             {"role": "assistant", "content": None, "tool_calls": [
                                 {"id": "c1", "type": "function", "function": {"name": "w", "arguments": "{\"city\":\"Oslo\"}"}}]},
                             {"role": "tool", "tool_call_id": "c1", "content": "cold"},
                             {"role": "tool", "tool_call_id": "c2", "content": [{"type": "text", "text": "warm"}]},
                             {"role": "user", "content": [{"type": "text", "text": "and this?"},
                                                          {"type": "image_url", "image_url": {"url": "data:image/png;base64,iVBOR"}},
                                                          {"type": "image_url", "image_url": {"url": "https://example.test/a.png"}}]}]}
    def chunk(delta, finish=None, **extra):
        return dict({"id": "c", "model": "gpt-x", "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}, **extra)
    usage = {"id": "c", "model": "gpt-x", "choices": [], "usage": {
        "prompt_tokens": 9, "completion_tokens": 3, "prompt_tokens_details": {"cached_tokens": 4},
        "completion_tokens_details": {"reasoning_tokens": 1}}}
    text = sse([chunk({"role": "assistant", "content": "Hel"}), chunk({"content": ""}), chunk({"content": "lo é"}),
                chunk({}, "stop"), usage, "[DONE]"])
    write("full_stream", "openai_text", stream_seed("openai", b": keep-alive\n\n" + text, openai_request))
    write("full_stream", "openai_text_crlf", stream_seed("openai", text.replace(b"\n", b"\r\n"), openai_request, pieces=(3, 40)))
    calls = sse([
        chunk({"role": "assistant", "content": None, "tool_calls": [
            {"index": 0, "id": "call_a", "type": "function", "function": {"name": "w", "arguments": ""}}]}),
        chunk({"content": ""}),
        chunk({"tool_calls": [{"index": 1, "id": "call_b", "type": "function", "function": {"name": "t", "arguments": ""}}]}),
        chunk({"tool_calls": [{"index": 0, "function": {"arguments": "{\"city\":"}}]}),
        chunk({"tool_calls": [{"index": 1, "function": {"arguments": "{}"}}]}),
        chunk({"tool_calls": [{"index": 0, "function": {"arguments": "\"Oslo\"}"}}]}),
        chunk({}, "tool_calls"), usage, "[DONE]"])
    write("full_stream", "openai_parallel_calls", stream_seed("openai", calls, openai_request, pieces=(5, 100)))
    write("full_stream", "openai_cut", stream_seed("openai", text[:len(text) // 2], openai_request, transfer_failed=True))
    write("full_stream", "openai_error_mid_stream", stream_seed("openai", sse([
        chunk({"content": "Hi"}), {"error": {"message": "Rate limit reached", "type": "requests", "code": 429}}]), openai_request))
    write("full_stream", "ollama_counts", stream_seed("ollama", sse([
        chunk({"content": "ok"}, "stop"), {"choices": [], "prompt_eval_count": 5, "eval_count": 7}, "[DONE]"]),
        dict(openai_request, provider="ollama")))
    write("full_stream", "error_body", stream_seed("openai", json.dumps({"error": {"message": "slow down"}}).encode(),
                                                   openai_request, status=429))
    write("full_stream", "whole_answer", stream_seed("openai", json.dumps(
        {"model": "m", "choices": [{"message": {"content": "x", "tool_calls": [
            {"id": "c", "type": "function", "function": {"name": "w", "arguments": "{}"}}]}, "finish_reason": "tool_calls"}],
         "usage": {"prompt_tokens": 1, "completion_tokens": 2}}).encode(), dict(openai_request, stream=False)))

    start = {"type": "message_start", "message": {"id": "msg", "type": "message", "role": "assistant", "model": "claude-x",
                                                  "content": [], "stop_reason": None, "usage": {
                                                      "input_tokens": 10, "cache_read_input_tokens": 100,
                                                      "cache_creation_input_tokens": 5, "output_tokens": 1}}}
    events = [start,
              {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
              {"type": "ping"},
              {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "Let me check."}},
              {"type": "content_block_stop", "index": 0},
              {"type": "content_block_start", "index": 1, "content_block": {"type": "tool_use", "id": "toolu_1", "name": "w", "input": {}}},
              {"type": "content_block_delta", "index": 1, "delta": {"type": "input_json_delta", "partial_json": ""}},
              {"type": "content_block_delta", "index": 1, "delta": {"type": "input_json_delta", "partial_json": "{\"city\": \"Oslo\"}"}},
              {"type": "content_block_stop", "index": 1},
              {"type": "message_delta", "delta": {"stop_reason": "tool_use"}, "usage": {"output_tokens": 42}},
              {"type": "message_stop"}]
    write("full_stream", "anthropic_tool_use", stream_seed("anthropic", sse(events, named=True), anthropic_request, pieces=(2, 33)))
    write("full_stream", "anthropic_error_event", stream_seed("anthropic", sse(events[:4] + [
        {"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}}], named=True), anthropic_request))
    write("full_stream", "anthropic_whole_answer", stream_seed("anthropic", json.dumps(
        {"type": "message", "model": "claude-x", "content": [{"type": "text", "text": "hi"},
                                                           {"type": "tool_use", "id": "t", "name": "w", "input": {"a": 1}}],
         "stop_reason": "end_turn", "usage": {"input_tokens": 3, "output_tokens": 1}}).encode(),
        dict(anthropic_request, stream=False), status=200))


# --- ledger images.

def record(name, tokens_in=0, tokens_out=0, requests=0, total=0, low=0, high=0, last=0):
    raw = name[:16].ljust(16, b"\0")
    return raw + struct.pack("<7Q", tokens_in, tokens_out, requests, total, low, high, last)


def ledger(records, count=None, magic=MAGIC):
    body = magic + struct.pack("<I", len(records) if count is None else count) + b"\0" * 4
    body += b"".join(records)
    return body.ljust(LEDGER_SIZE, b"\0")[:LEDGER_SIZE]


def addition(name, tokens_in, tokens_out, latency_ms):
    """One ledger_add of the arithmetic target: the name from the front, numbers from the back."""
    return fdp_string(name), fdp_tail((tokens_in, 8), (tokens_out, 8), (latency_ms, 8))


def ledger_arithmetic_seed(image, additions):
    fronts = b"".join(addition(*a)[0] for a in additions)
    # The numbers of the first addition are at the very end.
    tails = b"".join(addition(*a)[1] for a in reversed(additions))
    return image + fronts + tails


def ledgers():
    two = ledger([record(b"openai", 100, 50, 3, 900, 200, 400, 300), record(b"anthropic", 9, 9, 1, 5, 5, 5, 5)])
    full = ledger([record(b"p%02d" % i, i, i, 1, i, i, i, i) for i in range(32)])
    hostile = ledger([record(b"A" * 16, 2**64 - 1, 2**64 - 1, 2**64 - 1, 2**64 - 1, 2**64 - 1, 0, 0)] * 32,
                     count=0xFFFFFFFF)
    other_version = ledger([record(b"openai", 1, 1, 1, 1, 1, 1, 1)], magic=MAGIC[:4] + b"\x03\0\0\0")
    foreign = b"\x7fELF" + b"\x01" * (LEDGER_SIZE - 4)

    adds = [(b"openai", 10, 5, 250), (b"anthropic", 1, 1, 1), (b"openrouter-long-name", 3, 3, 3)]
    write("ledger_arithmetic", "two_providers", ledger_arithmetic_seed(two, adds))
    write("ledger_arithmetic", "full_table", ledger_arithmetic_seed(full, adds))
    write("ledger_arithmetic", "hostile_counts", ledger_arithmetic_seed(hostile, [(b"A" * 15, 1, 1, 2**64 - 1)]))
    write("ledger_arithmetic", "foreign_file", ledger_arithmetic_seed(foreign, adds))
    write("ledger_arithmetic", "empty_file", b"")

    write("ledger_reader", "two_providers", two)
    write("ledger_reader", "full_table", full)
    write("ledger_reader", "hostile_counts", hostile)
    write("ledger_reader", "other_version", other_version)
    write("ledger_reader", "foreign_file", foreign)
    write("ledger_reader", "short_file", two[:1000])
    write("ledger_reader", "longer_file", two + b"trailing bytes")


# --- openai_chat_answer: the status's choice from the back, the body the rest.
# --- openai_chat_stream: status, two piece sizes and the transfer outcome from
# the back, the body the rest.

OPENAI_ANSWER_STATUSES = {200: 0, 400: 3, 429: 4, 500: 5}
OPENAI_STREAM_STATUSES = {200: 0, 429: 2, 500: 3}


def openai_chat_seeds():
    def answer(name, body, status=200):
        write("openai_chat_answer", name, body + fdp_tail((OPENAI_ANSWER_STATUSES[status], 1)))

    def stream(name, body, status=200, pieces=(1, 7), transfer_failed=False):
        write("openai_chat_stream", name, body + fdp_tail((OPENAI_STREAM_STATUSES[status], 1), (pieces[0] - 1, 1),
                                                          (pieces[1] - 1, 2), (int(transfer_failed), 1)))

    usage = {"prompt_tokens": 9, "completion_tokens": 3, "prompt_tokens_details": {"cached_tokens": 4},
             "completion_tokens_details": {"reasoning_tokens": 1}}
    answer("text_usage", json.dumps({"id": "chatcmpl-1", "object": "chat.completion", "model": "gpt-x", "choices": [
        {"index": 0, "message": {"role": "assistant", "content": "Hi"}, "finish_reason": "stop"}], "usage": usage}).encode())
    answer("reasoning_tool_calls", json.dumps({"model": "qwen", "choices": [{"index": 0, "message": {
        "role": "assistant", "content": None, "reasoning_content": "need weather",
        "tool_calls": [{"id": "call_1", "type": "function", "function": {"name": "w", "arguments": "{\"city\":\"Oslo\"}"}},
                       {"id": "call_2", "type": "function", "function": {"name": "t", "arguments": {"x": 1}}}]},
        "finish_reason": "tool_calls"}]}).encode())
    answer("ollama_counts", json.dumps({"model": "llama", "choices": [{"message": {"content": "ok", "reasoning": "hm"}}],
                                        "prompt_eval_count": 5, "eval_count": 7}).encode())
    answer("error_body", json.dumps({"error": {"message": "Rate limit reached", "type": "requests", "code": 429}}).encode(), 429)
    answer("not_json", b"<html>Bad Gateway</html>", 500)

    def chunk(delta, finish=None, **extra):
        return dict({"id": "c", "object": "chat.completion.chunk", "model": "gpt-x",
                     "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}, **extra)
    last = {"id": "c", "model": "gpt-x", "choices": [], "usage": usage}
    text = sse([chunk({"role": "assistant", "content": ""}), chunk({"reasoning_content": "thinking"}),
                chunk({"content": "Hel"}), chunk({"content": "lo é"}), chunk({}, "stop"), last, "[DONE]"])
    stream("text_reasoning", b": keep-alive\n\n" + text)
    stream("text_crlf", text.replace(b"\n", b"\r\n"), pieces=(3, 40))
    stream("parallel_calls", sse([
        chunk({"role": "assistant", "content": None, "tool_calls": [
            {"index": 0, "id": "call_a", "type": "function", "function": {"name": "w", "arguments": ""}}]}),
        chunk({"tool_calls": [{"index": 1, "id": "call_b", "type": "function", "function": {"name": "t", "arguments": ""}}]}),
        chunk({"tool_calls": [{"index": 0, "function": {"arguments": "{\"city\":"}}]}),
        chunk({"tool_calls": [{"index": 0, "id": "call_c", "function": {"name": "x", "arguments": "{}"}}]}),
        chunk({"tool_calls": [{"index": 1, "function": {"arguments": "{}"}}]}),
        chunk({}, "tool_calls"), last, "[DONE]"]), pieces=(5, 100))
    stream("cut", text[:len(text) // 2], transfer_failed=True)
    stream("error_mid_stream", sse([chunk({"content": "Hi"}), {"error": {"message": "overloaded", "code": 503}}]))
    stream("error_event", b"event: error\ndata: " + json.dumps(
        {"error": {"type": "rate_limit_error", "message": "later"}}).encode() + b"\n\n")
    stream("ollama_counts", sse([chunk({"reasoning": "hm"}), chunk({"content": "ok"}, "stop"),
                                 {"choices": [], "prompt_eval_count": 5, "eval_count": 7}, "[DONE]"]))
    stream("error_body", json.dumps({"error": {"message": "slow down"}}).encode(), status=429)
    stream("whole_answer", json.dumps({"model": "m", "choices": [{"message": {"content": "x"}, "finish_reason": "stop"}],
                                       "usage": {"prompt_tokens": 1, "completion_tokens": 2}}).encode())

# --- responses_request: the client's body as it is. responses_stream: status,
# two piece sizes and the transfer outcome from the back; the body before them.

def responses_stream_seed(body, status=200, pieces=(1, 7), transfer_failed=False):
    return body + fdp_tail((STATUSES[status], 1), (pieces[0] - 1, 1), (pieces[1] - 1, 2), (int(transfer_failed), 1))


def responses():
    codex = {
        "model": "gpt-5-codex", "instructions": "You are Codex.", "store": False, "stream": True,
        "include": ["reasoning.encrypted_content"], "tool_choice": "auto", "parallel_tool_calls": False,
        "reasoning": {"effort": "high", "summary": "auto"}, "prompt_cache_key": "s1", "text": {"verbosity": "low"},
        "input": [
            {"type": "message", "role": "developer", "content": [{"type": "input_text", "text": "sandbox"}]},
            {"type": "message", "role": "user", "content": [{"type": "input_text", "text": "list files"},
                                                            {"type": "input_image", "image_url": "data:image/png;base64,iVBO"}]},
            {"type": "reasoning", "summary": [{"type": "summary_text", "text": "ls"}], "encrypted_content": "gAAA"},
            {"type": "function_call", "name": "shell", "arguments": "{\"command\":[\"ls\"]}", "call_id": "call_1"},
            {"type": "function_call_output", "call_id": "call_1", "output": "a.txt"},
            {"type": "message", "role": "assistant", "content": [{"type": "output_text", "text": "One file."}]},
        ],
        "tools": [{"type": "function", "name": "shell", "strict": False,
                   "parameters": {"type": "object", "properties": {"command": {"type": "array"}}}},
                  {"type": "web_search"}],
    }
    write("responses_request", "codex", json.dumps(codex).encode())
    write("responses_request", "sdk_text", json.dumps({
        "model": "gpt-4.1", "input": "hi", "instructions": "be brief", "max_output_tokens": 64, "temperature": 0.2,
        "text": {"format": {"type": "json_schema", "name": "o", "schema": {"type": "object"}, "strict": True}},
        "tool_choice": {"type": "function", "name": "f"}, "store": True,
        "input_file": None}).encode())
    write("responses_request", "previous_response", json.dumps({"input": "more", "previous_response_id": "resp_1"}).encode())

    def event(type, **members):
        return dict(type=type, **members)
    response = {"id": "resp_1", "object": "response", "status": "in_progress", "model": "gpt-5", "output": []}
    usage = {"input_tokens": 30, "input_tokens_details": {"cached_tokens": 10}, "output_tokens": 9,
             "output_tokens_details": {"reasoning_tokens": 4}, "total_tokens": 39}
    events = [
        event("response.created", response=response),
        event("response.output_item.added", output_index=0, item={"id": "rs_1", "type": "reasoning", "summary": []}),
        event("response.reasoning_summary_text.delta", item_id="rs_1", output_index=0, summary_index=0, delta="think"),
        event("response.output_item.done", output_index=0,
              item={"id": "rs_1", "type": "reasoning", "summary": [{"type": "summary_text", "text": "think"}],
                    "encrypted_content": "ENC"}),
        event("response.output_item.added", output_index=1, item={"id": "msg_1", "type": "message", "content": []}),
        event("response.output_text.delta", item_id="msg_1", output_index=1, content_index=0, delta="Hel\u00e9"),
        event("response.output_item.added", output_index=2,
              item={"id": "fc_1", "type": "function_call", "call_id": "call_7", "name": "f", "arguments": ""}),
        event("response.function_call_arguments.delta", item_id="fc_1", output_index=2, delta="{\"x\":1}"),
        event("response.completed", response=dict(response, status="completed", usage=usage)),
    ]
    for i, e in enumerate(events):
        e["sequence_number"] = i
    stream = sse(events, named=True)
    write("responses_stream", "text_reasoning_call", responses_stream_seed(stream, pieces=(3, 40)))
    write("responses_stream", "crlf", responses_stream_seed(stream.replace(b"\n", b"\r\n"), pieces=(1, 7)))
    write("responses_stream", "cut", responses_stream_seed(stream[:len(stream) // 2], transfer_failed=True))
    write("responses_stream", "error_event", responses_stream_seed(sse(events[:2] + [
        event("error", code="rate_limit_exceeded", message="slow", param=None)], named=True)))
    write("responses_stream", "incomplete", responses_stream_seed(sse(events[:1] + [event(
        "response.incomplete", response=dict(response, status="incomplete",
                                             incomplete_details={"reason": "max_output_tokens"}))], named=True)))
    write("responses_stream", "error_body", responses_stream_seed(json.dumps(
        {"error": {"message": "slow down", "code": "rate_limit_exceeded"}}).encode(), status=429))
    write("responses_stream", "whole_answer", responses_stream_seed(json.dumps(dict(
        response, status="completed", usage=usage, output=[
            {"id": "msg_1", "type": "message", "content": [{"type": "output_text", "text": "Hi"}]},
            {"id": "fc_1", "type": "function_call", "call_id": "c", "name": "f", "arguments": "{}"}])).encode()))


# --- embeddings_answer: a provider's embeddings answer or a client's request, as it came.

def embeddings_answers():
    write("embeddings_answer", "float_and_base64",
          b'{"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.0023,-0.0091,1e-5]},'
          b'{"object":"embedding","index":1,"embedding":"AACAPgAAwD4="}],"model":"m",'
          b'"usage":{"prompt_tokens":8,"total_tokens":8}}')
    write("embeddings_answer", "usage_first_escapes",
          b'{ "usage" : {"prompt_tokens": 9}, "data" : [ {"s":"\\"usage\\":{\\\\"} ] }')
    write("embeddings_answer", "error_body", b'{"error":{"message":"Slow down","type":"rate_limit_error"}}')
    write("embeddings_answer", "request",
          b'{"kind":"embeddings","provider":"openai","model":"m","input":[[1,2],[3]],"token":"sk","dimensions":4}')
    write("embeddings_answer", "cut", b'{"object":"list","data":[[0.1,0.2')


if __name__ == "__main__":
    request_frames()
    reply_translations()
    full_streams()
    openai_chat_seeds()
    ledgers()
    responses()
    embeddings_answers()
