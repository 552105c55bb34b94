#!/usr/bin/env node
// Fake LLM providers for the end-to-end tests: real HTTP servers that record
// every request and answer from a script. Built-in modules only.
//
//   node fake_provider.js --cert server.pem --key server.key [--control 9999]
//
// Serves plain HTTP/1.1 on 127.0.0.1 at the loopback providers' ports and
// HTTPS (HTTP/2, HTTP/1.1 as fallback) on 127.0.0.1:443 for every cloud host.
// It is meant to run inside a test's own network namespace, so the fixed
// ports are private to that test.
//
// Control channel, plain HTTP on 127.0.0.1:<control>:
//   GET  /ready     200 once every server listens
//   POST /script    body: one rule object, or an array of them (see below)
//   POST /reset     drops all rules and all recorded requests
//   GET  /requests  JSON array of recorded requests, oldest first:
//                   {seq, port, authority, host, method, path, http_version,
//                    headers: [[name, value], ...] in arrival order,
//                    body_base64, conn: the number of the connection it
//                    came on, counted from 1 per server start}
//   GET  /open      {"open": N, "peak": P}: exchanges begun and not yet
//                   closed, that is requests still being answered, held back
//                   by delay_ms, or abandoned by a client whose reset has not
//                   arrived; and the most open at once since the last reset
//   GET  /proxied   JSON array of the request lines the proxy port received
//
// Stream census, plain HTTP on 127.0.0.1:<control + 1>:
//   GET  /          {"open": N, "sessions": M, "peak_sessions": P}: HTTP/2
//                   streams begun and not yet closed or reset on the TLS port
//                   (a client's RST_STREAM, or its connection closing, ends a
//                   stream), the HTTP/2 connections still open, and the most
//                   open at once since the last reset
//
// A forward proxy on 127.0.0.1:<control + 2>: records the first line of every
// request it receives; a CONNECT is tunnelled to the same port on 127.0.0.1
// (every host is there in a test's namespace), anything else gets a 502.
//
// A rule: {match: {host, port, path, method}, reply: {status, body,
// body_base64, default, headers: {name: value}, delay_ms,
// encoding: gzip|br|zstd, qvr_token, retry_after_date_s, hang_up, reset_mid_body,
// truncated_chunked, repeat, early, goaway, stream}}; "repeat" sends the body
// that many times over, written as the client reads it, so a huge answer costs
// the fake no memory. "early" answers on the request's headers, before reading its body
// (recorded empty), and over HTTP/2 then resets the stream with NO_ERROR,
// as servers do that refuse or answer a request without its body.
// "reset_mid_body": "no_error" is reset_mid_body except over HTTP/2: the half
// body goes without Content-Length and RST_STREAM(NO_ERROR) follows it.
// "goaway" (HTTP/2): once the request and its body are read and recorded, the
// session gets GOAWAY(NO_ERROR) and no answer, and closes once the frame is
// out; "max" sends last stream id 2^31-1 (every open stream was processed),
// "below" this stream's id - 2 (this stream provably was not; stream 1,
// for which Node cannot send 0, is refused with REFUSED_STREAM as well).
// Over HTTP/1.1 the connection just closes. With "goaway_drop": true the
// connection is dropped right after the GOAWAY instead, with no frame of
// the session's own after it, as a server that goes away abruptly does.
// "stream" answers with server-sent events, as streaming chat servers do:
// {events_base64: [bytes, ...] written one by one (each a whole event or any
// piece of one), gap_ms between them, repeat_index and repeat_count (that event
// written that many times, as the client reads), hold (never end: only the
// client can), reset_at_end (a reset instead of the end), end_delay_ms (the
// end that long after the last event is written; 0 still ends it on a later
// turn, apart from the last event)}.
// "dialect": true answers as the provider at that path would (see
// dialect_reply): chat completions, Anthropic's messages and count_tokens,
// OpenAI's Responses and embeddings, whole or streamed as asked, calling the
// first tool offered until the conversation holds a tool's result.
// A rule's "times" (optional) is how many requests it answers before it
// matches no more. Every match member is
// optional; the newest rule that matches a request answers it. Without a
// matching rule, or with "default": true, the body (and status) is the
// default answer (see default_reply), which echoes the last message.
'use strict';

const http = require('http');
const http2 = require('http2');
const net = require('net');
const zlib = require('zlib');
const fs = require('fs');
const child_process = require('child_process');

// 8081 is no row's port: a local server the environment moved (DIVAVO_<NAME>_URL).
const LOOPBACK_PORTS = [11434, 8080, 1234, 5001, 8000, 1337, 5000, 8081];
const TLS_PORT = 443;

function parse_args(argv) {
  const args = { control: 9999 };
  for (let i = 2; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '');
    args[name] = argv[i + 1];
  }
  args.control = Number(args.control);
  return args;
}

const args = parse_args(process.argv);
let rules = [];
let recorded = [];
let next_seq = 1;

function host_of(authority) {
  if (!authority) return '';
  if (authority.startsWith('[')) return authority.slice(0, authority.indexOf(']') + 1);
  const colon = authority.lastIndexOf(':');
  return colon < 0 ? authority : authority.slice(0, colon);
}

function rule_matches(match, req) {
  if (!match) return true;
  if (match.host !== undefined && match.host !== req.host) return false;
  if (match.port !== undefined && Number(match.port) !== req.port) return false;
  if (match.path !== undefined && match.path !== req.path) return false;
  if (match.method !== undefined && match.method !== req.method) return false;
  return true;
}

function parse_json(buf) {
  try { return JSON.parse(buf.toString('utf8')); } catch (e) { return undefined; }
}

// The last message's "content" when it is a string: lets a test tell its own
// answer apart from another client's without scripting one per client.
function last_content(request_json) {
  if (!request_json || !Array.isArray(request_json.messages)) return '';
  const last = request_json.messages[request_json.messages.length - 1];
  if (!last) return '';
  if (typeof last.content === 'string') return last.content;
  // Content as blocks (Anthropic's, or OpenAI's parts): their text.
  if (!Array.isArray(last.content)) return '';
  return last.content.filter((b) => b && b.type === 'text' && typeof b.text === 'string').map((b) => b.text).join('');
}

// OpenAI's embeddings object for the request's inputs: input i gets the
// vector [(i+1)/4, (i+1)/4 + 1/8, ...] of `dimensions` numbers (3 unless
// asked), exact in float32, as JSON numbers or as base64 of little-endian
// float32s; each text counts one token per 4 bytes, a token array its length.
function embeddings_reply(json) {
  let inputs = json ? json.input : undefined;
  if (typeof inputs === 'string' || (Array.isArray(inputs) && typeof inputs[0] === 'number')) inputs = [inputs];
  if (!Array.isArray(inputs) || inputs.length === 0) {
    return { status: 400, body: JSON.stringify({ error: { message: "'input' is required", type: 'invalid_request_error' } }) };
  }
  const dims = Number.isInteger(json.dimensions) ? json.dimensions : 3;
  let tokens = 0;
  const data = inputs.map((input, i) => {
    tokens += typeof input === 'string' ? Math.ceil(Buffer.byteLength(input) / 4) : input.length;
    const vector = Array.from({ length: dims }, (_, k) => (i + 1) / 4 + k / 8);
    const embedding = json.encoding_format === 'base64'
      ? Buffer.from(new Float32Array(vector).buffer).toString('base64') : vector;
    return { object: 'embedding', index: i, embedding };
  });
  return {
    status: 200,
    body: JSON.stringify({ object: 'list', data, model: json.model, usage: { prompt_tokens: tokens, total_tokens: tokens } }),
  };
}

// Whitespace-separated words of a text: the fakes' tokenizer.
function words_of(text) {
  return typeof text === 'string' ? text.split(/\s+/).filter((w) => w.length > 0) : [];
}

// A Messages request's words: its system text and its messages' string
// contents and text blocks.
function message_words(json) {
  const texts = [];
  const take = (content) => {
    if (typeof content === 'string') texts.push(content);
    else if (Array.isArray(content)) content.forEach((b) => { if (b && typeof b.text === 'string') texts.push(b.text); });
  };
  if (json) {
    take(json.system);
    if (Array.isArray(json.messages)) json.messages.forEach((m) => take(m && m.content));
  }
  return texts.reduce((n, t) => n + words_of(t).length, 0);
}

// The tokenizers: llama.cpp's {"content"} -> {"tokens"}, vLLM's
// {"model", "messages" or "prompt"} -> {"count", ...}, one token a word;
// and Anthropic's count_tokens.
function tokenize_reply(req, json) {
  if (req.path === '/v1/messages/count_tokens') {
    return { status: 200, body: JSON.stringify({ input_tokens: message_words(json) }) };
  }
  if (json && typeof json.content === 'string') {
    return { status: 200, body: JSON.stringify({ tokens: words_of(json.content).map((_, i) => 100 + i) }) };
  }
  const count = json && typeof json.prompt === 'string' ? words_of(json.prompt).length : message_words(json);
  return {
    status: 200,
    body: JSON.stringify({ count, max_model_len: 4096, tokens: Array.from({ length: count }, (_, i) => 100 + i) }),
  };
}

function default_reply(req, body) {
  const json = parse_json(body);
  if (req.method === 'POST' && req.path.endsWith('/embeddings')) return embeddings_reply(json);
  if (req.method === 'POST' && (req.path === '/tokenize' || req.path === '/v1/messages/count_tokens')) {
    return tokenize_reply(req, json);
  }
  const model = json && typeof json.model === 'string' ? json.model : '';
  const echo = 'echo ' + last_content(json);
  if (req.method === 'GET' && req.path === '/api/tags') {
    return { status: 200, body: JSON.stringify({ models: [{ name: 'llama3:latest' }, { name: 'qwen2:7b' }] }) };
  }
  if (req.method === 'GET') {
    return { status: 200, body: JSON.stringify({ object: 'list', data: [{ id: 'model-a', object: 'model' }, { id: 'model-b', object: 'model' }] }) };
  }
  if (req.path === '/v1/messages') {
    return {
      status: 200,
      body: JSON.stringify({
        id: 'msg_fake', type: 'message', role: 'assistant', model,
        content: [{ type: 'text', text: echo }],
        usage: { input_tokens: 11, output_tokens: 7 },
      }),
    };
  }
  if (req.path === '/api/chat' || req.path === '/api/command') {
    return { status: 200, body: JSON.stringify({ hosted: req.path, echo: last_content(json) }) };
  }
  return {
    status: 200,
    body: JSON.stringify({
      id: 'chatcmpl-fake', object: 'chat.completion', model,
      choices: [{ index: 0, message: { role: 'assistant', content: echo }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 11, completion_tokens: 7, total_tokens: 18 },
      prompt_eval_count: 11, eval_count: 7,
    }),
  };
}

// ---- Answers in each provider's dialect ("dialect": true) -----------------

const TOOL_RAN_TEXT = 'divavo-tool-ran';

// Arguments a model might give a tool, made from its JSON schema: a shell
// tool gets a command that prints TOOL_RAN_TEXT, other strings "Paris".
function tool_arguments(schema) {
  const props = (schema && schema.properties) || {};
  const names = Array.isArray(schema && schema.required) && schema.required.length ? schema.required : Object.keys(props);
  const args = {};
  for (const name of names) {
    const p = props[name] || {};
    const type = Array.isArray(p.type) ? p.type[0] : p.type;
    const shell_like = name === 'command' || name === 'cmd';
    if (type === 'array') args[name] = shell_like ? ['echo', TOOL_RAN_TEXT] : [];
    else if (type === 'number' || type === 'integer') args[name] = 1;
    else if (type === 'boolean') args[name] = false;
    else if (type === 'object') args[name] = {};
    else args[name] = shell_like ? 'echo ' + TOOL_RAN_TEXT : 'Paris';
  }
  return args;
}

// The tool to call: a shell tool when one is offered, else the first.
function pick_tool(tools) {
  const shell = tools.find((t) => ['shell', 'exec_command', 'bash', 'local_shell'].includes(t.name));
  return shell || tools[0];
}

function text_of_content(content) {
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return content === undefined ? '' : JSON.stringify(content);
  return content.map((part) => (typeof part === 'string' ? part : part.text || part.output || text_of_content(part.content)))
    .join('');
}

function sse_event(data, name) {
  return Buffer.from((name ? 'event: ' + name + '\n' : '') + 'data: ' + JSON.stringify(data) + '\n\n').toString('base64');
}

// What the model does next: {tool: {name, args}} or {text}.
function next_turn(tools, tool_result, last_user) {
  if (tool_result !== undefined) return { text: 'tool said: ' + String(tool_result).slice(0, 200) };
  if (tools.length) {
    const t = pick_tool(tools);
    return { tool: { name: t.name, args: t.local ? { command: ['echo', TOOL_RAN_TEXT] } : tool_arguments(t.schema) } };
  }
  return { text: 'echo ' + last_user };
}

function chat_dialect(json) {
  const messages = Array.isArray(json.messages) ? json.messages : [];
  const tools = (json.tools || []).filter((t) => t.function).map((t) => ({ name: t.function.name, schema: t.function.parameters }));
  const results = messages.filter((m) => m.role === 'tool');
  const users = messages.filter((m) => m.role === 'user');
  const turn = next_turn(tools, results.length ? text_of_content(results[results.length - 1].content) : undefined,
    users.length ? text_of_content(users[users.length - 1].content) : '');
  const model = json.model || 'fake';
  const usage = { prompt_tokens: 11, completion_tokens: 7, total_tokens: 18 };
  const call = turn.tool && { id: 'call_fake1', type: 'function', function: { name: turn.tool.name, arguments: JSON.stringify(turn.tool.args) } };
  const finish = call ? 'tool_calls' : 'stop';
  if (!json.stream) {
    const message = call ? { role: 'assistant', content: null, tool_calls: [call] } : { role: 'assistant', content: turn.text };
    return { status: 200, body: JSON.stringify({ id: 'chatcmpl-fake', object: 'chat.completion', created: 1, model,
      choices: [{ index: 0, message, finish_reason: finish }], usage }) };
  }
  const chunk = (delta, finish_reason = null) => sse_event({ id: 'chatcmpl-fake', object: 'chat.completion.chunk', created: 1,
    model, choices: [{ index: 0, delta, finish_reason }] });
  const events = [];
  if (call) {
    events.push(chunk({ role: 'assistant', tool_calls: [{ index: 0, id: call.id, type: 'function', function: { name: call.function.name, arguments: '' } }] }));
    events.push(chunk({ tool_calls: [{ index: 0, function: { arguments: call.function.arguments } }] }));
  } else {
    const half = Math.ceil(turn.text.length / 2);
    events.push(chunk({ role: 'assistant', content: turn.text.slice(0, half) }));
    events.push(chunk({ content: turn.text.slice(half) }));
  }
  events.push(chunk({}, finish));
  events.push(sse_event({ id: 'chatcmpl-fake', object: 'chat.completion.chunk', created: 1, model, choices: [], usage }));
  events.push(Buffer.from('data: [DONE]\n\n').toString('base64'));
  return { status: 200, stream: { events_base64: events, gap_ms: 2 } };
}

function anthropic_dialect(json) {
  const messages = Array.isArray(json.messages) ? json.messages : [];
  const tools = (json.tools || []).filter((t) => t.name && t.input_schema).map((t) => ({ name: t.name, schema: t.input_schema }));
  let tool_result;
  let last_user = '';
  for (const m of messages) {
    if (m.role !== 'user') continue;
    const blocks = Array.isArray(m.content) ? m.content : [{ type: 'text', text: m.content }];
    for (const b of blocks) {
      if (b.type === 'tool_result') tool_result = text_of_content(b.content);
      if (b.type === 'text') last_user = b.text;
    }
  }
  const turn = next_turn(tools, tool_result, last_user);
  const model = json.model || 'claude-fake';
  const block = turn.tool ? { type: 'tool_use', id: 'toolu_fake1', name: turn.tool.name, input: turn.tool.args } : { type: 'text', text: turn.text };
  const stop_reason = turn.tool ? 'tool_use' : 'end_turn';
  const usage = { input_tokens: 11, output_tokens: 7, cache_read_input_tokens: 0, cache_creation_input_tokens: 0 };
  if (!json.stream) {
    return { status: 200, body: JSON.stringify({ id: 'msg_fake', type: 'message', role: 'assistant', model,
      content: [block], stop_reason, stop_sequence: null, usage }) };
  }
  const ev = (data) => sse_event(data, data.type);
  const events = [ev({ type: 'message_start', message: { id: 'msg_fake', type: 'message', role: 'assistant', model, content: [],
    stop_reason: null, stop_sequence: null, usage: Object.assign({}, usage, { output_tokens: 1 }) } })];
  if (turn.tool) {
    events.push(ev({ type: 'content_block_start', index: 0, content_block: { type: 'tool_use', id: block.id, name: block.name, input: {} } }));
    events.push(ev({ type: 'content_block_delta', index: 0, delta: { type: 'input_json_delta', partial_json: JSON.stringify(block.input) } }));
  } else {
    const half = Math.ceil(turn.text.length / 2);
    events.push(ev({ type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }));
    events.push(ev({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: turn.text.slice(0, half) } }));
    events.push(ev({ type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: turn.text.slice(half) } }));
  }
  events.push(ev({ type: 'content_block_stop', index: 0 }));
  events.push(ev({ type: 'message_delta', delta: { stop_reason, stop_sequence: null }, usage: { output_tokens: 7 } }));
  events.push(ev({ type: 'message_stop' }));
  return { status: 200, stream: { events_base64: events, gap_ms: 2 } };
}

function responses_dialect(json) {
  const input = typeof json.input === 'string' ? [{ role: 'user', content: json.input }] : (json.input || []);
  const tools = (json.tools || []).filter((t) => t.type === 'function' || t.type === 'local_shell')
    .map((t) => ({ name: t.name || 'local_shell', schema: t.parameters, local: t.type === 'local_shell' }));
  let tool_result;
  let last_user = '';
  for (const item of input) {
    if (item.type === 'function_call_output') tool_result = text_of_content(item.output);
    else if (item.role === 'user') last_user = text_of_content(item.content);
  }
  const turn = next_turn(tools, tool_result, last_user);
  const model = json.model || 'gpt-fake';
  const usage = { input_tokens: 11, input_tokens_details: { cached_tokens: 0 }, output_tokens: 7,
    output_tokens_details: { reasoning_tokens: 0 }, total_tokens: 18 };
  const item = turn.tool
    ? { type: 'function_call', id: 'fc_fake1', call_id: 'call_fake1', name: turn.tool.name, arguments: JSON.stringify(turn.tool.args), status: 'completed' }
    : { type: 'message', id: 'msg_fake1', status: 'completed', role: 'assistant', content: [{ type: 'output_text', text: turn.text, annotations: [] }] };
  const response = (status, output, with_usage) => Object.assign({ id: 'resp_fake', object: 'response', created_at: 1, status, model,
    output, instructions: json.instructions || null, tools: json.tools || [] }, with_usage ? { usage } : {});
  if (!json.stream) return { status: 200, body: JSON.stringify(response('completed', [item], true)) };
  let seq = 0;
  const ev = (type, rest) => sse_event(Object.assign({ type, sequence_number: seq++ }, rest), type);
  const events = [ev('response.created', { response: response('in_progress', [], false) }),
    ev('response.in_progress', { response: response('in_progress', [], false) })];
  if (turn.tool) {
    events.push(ev('response.output_item.added', { output_index: 0, item: Object.assign({}, item, { arguments: '', status: 'in_progress' }) }));
    events.push(ev('response.function_call_arguments.delta', { item_id: item.id, output_index: 0, delta: item.arguments }));
    events.push(ev('response.function_call_arguments.done', { item_id: item.id, output_index: 0, arguments: item.arguments }));
  } else {
    events.push(ev('response.output_item.added', { output_index: 0, item: Object.assign({}, item, { status: 'in_progress', content: [] }) }));
    events.push(ev('response.content_part.added', { item_id: item.id, output_index: 0, content_index: 0, part: { type: 'output_text', text: '', annotations: [] } }));
    const half = Math.ceil(turn.text.length / 2);
    for (const piece of [turn.text.slice(0, half), turn.text.slice(half)])
      events.push(ev('response.output_text.delta', { item_id: item.id, output_index: 0, content_index: 0, delta: piece }));
    events.push(ev('response.output_text.done', { item_id: item.id, output_index: 0, content_index: 0, text: turn.text }));
    events.push(ev('response.content_part.done', { item_id: item.id, output_index: 0, content_index: 0, part: item.content[0] }));
  }
  events.push(ev('response.output_item.done', { output_index: 0, item }));
  events.push(ev('response.completed', { response: response('completed', [item], true) }));
  return { status: 200, stream: { events_base64: events, gap_ms: 2 } };
}

// One vector per input, three numbers each (or `dimensions`), float or base64.
function embeddings_dialect(json) {
  const inputs = Array.isArray(json.input) && json.input.length && typeof json.input[0] !== 'number' ? json.input : [json.input];
  const size = json.dimensions || 3;
  const data = inputs.map((input, index) => {
    const text = typeof input === 'string' ? input : JSON.stringify(input);
    const vector = Array.from({ length: size }, (_, i) => (text.length + i) / 100);
    const embedding = json.encoding_format === 'base64' ? Buffer.from(new Float32Array(vector).buffer).toString('base64') : vector;
    return { object: 'embedding', index, embedding };
  });
  return { status: 200, body: JSON.stringify({ object: 'list', data, model: json.model || 'embed-fake',
    usage: { prompt_tokens: inputs.length * 2, total_tokens: inputs.length * 2 } }) };
}

// The scripted rule's own body is replaced too (body_base64 wins over body).
function dialect_reply(req, body) {
  const reply = dialect_answer(req, body);
  if (reply.body !== undefined) reply.body_base64 = Buffer.from(reply.body).toString('base64');
  return reply;
}

function dialect_answer(req, body) {
  const json = parse_json(body) || {};
  if (req.path.startsWith('/v1/messages/count_tokens')) return { status: 200, body: JSON.stringify({ input_tokens: 42 }) };
  if (req.path.startsWith('/v1/messages')) return anthropic_dialect(json);
  if (req.path.endsWith('/responses')) return responses_dialect(json);
  if (req.path.endsWith('/embeddings')) return embeddings_dialect(json);
  if (req.method === 'GET') return default_reply(req, body);
  return chat_dialect(json);
}

function encode(body, encoding) {
  switch (encoding) {
    case 'gzip': return zlib.gzipSync(body);
    case 'br': return zlib.brotliCompressSync(body);
    // Node 20's zlib has no zstd; the zstd command-line tool does it.
    case 'zstd': return child_process.execFileSync('zstd', ['-q', '-c'], { input: body });
    default: return body;
  }
}

// Half the body, then a TCP reset (HTTP/1.1) or RST_STREAM (HTTP/2): the
// answer breaks off in the middle.
// With how "no_error", HTTP/2 gets no Content-Length and RST_STREAM(NO_ERROR):
// a cut that only the body's own shape can reveal.
function send_reset_mid_body(res, status, headers, body, how) {
  const no_error = how === 'no_error' && res.stream;
  if (!no_error) headers['Content-Length'] = String(body.length);
  res.writeHead(status, headers);
  res.write(body.subarray(0, body.length >> 1), () => {
    if (res.stream) {
      const code = no_error ? http2.constants.NGHTTP2_NO_ERROR : http2.constants.NGHTTP2_INTERNAL_ERROR;
      if (!res.stream.destroyed) res.stream.close(code);
    } else if (res.socket) {
      res.socket.resetAndDestroy();
    }
  });
}

// HTTP/1.1 only: a chunked answer whose connection ends after the first chunk,
// without the closing zero-length chunk. Over HTTP/2 it becomes a reset.
function send_truncated_chunked(res, status, headers, body) {
  if (res.stream) return send_reset_mid_body(res, status, headers, body);
  res.writeHead(status, headers);  // no Content-Length: Node sends it chunked
  res.write(body.subarray(0, body.length >> 1), () => { if (res.socket) res.socket.end(); });
}

// Counts an exchange as open from its first byte until its stream (HTTP/2)
// or response (HTTP/1.1) is closed, whoever closes it.
let open_exchanges = 0;
let peak_exchanges = 0;
function track_open_exchange(req, res) {
  open_exchanges++;
  peak_exchanges = Math.max(peak_exchanges, open_exchanges);
  (req.stream || res).once('close', () => { open_exchanges--; });
}

// Events written as the client reads them; the response ends after the last
// one unless the rule holds it open or ends it with a reset.
function send_stream(res, reply) {
  const s = reply.stream;
  const headers = Object.assign({ 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' },
    reply.headers || {});
  res.writeHead(reply.status || 200, headers);
  // Base64, so that a test can cut an event inside a UTF-8 character.
  const events = (s.events_base64 || []).map((e) => Buffer.from(e, 'base64'));
  let i = 0;
  let repeated = 0;
  let closed = false;
  res.on('close', () => { closed = true; });
  const pump = () => {
    while (!closed) {
      if (i >= events.length) {
        if (s.reset_at_end) {
          if (res.stream) res.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
          else res.socket.resetAndDestroy();
        } else if (!s.hold) {
          if (s.end_delay_ms === undefined) res.end();
          else setTimeout(() => { if (!closed) res.end(); }, s.end_delay_ms);
        }
        return;
      }
      const piece = events[i];
      if (i === s.repeat_index && ++repeated < s.repeat_count) { /* the same event again */ } else i++;
      // The drain is waited for at once: one that came during the gap would
      // not come again, and the stream would stall after an event larger
      // than the write buffer (16 KiB).
      const room = res.write(piece);
      const next = s.gap_ms ? () => setTimeout(pump, s.gap_ms) : pump;
      if (!room) return res.once('drain', next);
      if (s.gap_ms) return next();
    }
  };
  pump();
}

// The scripted bytes: body_base64 carries any bytes, body only text.
function body_of(reply) {
  if (reply.body_base64 !== undefined) return Buffer.from(reply.body_base64, 'base64');
  return Buffer.from(reply.body !== undefined ? reply.body : '', 'utf8');
}

// GOAWAY(NO_ERROR) with the given last stream id and no answer; the session
// closes once nghttp2 has handed the frame to the socket, and the socket once
// it has written it. Node puts the last stream seen in place of a last stream
// id 0, so stream 1 under "below" is also refused (RST_STREAM(REFUSED_STREAM)):
// either way that stream provably was not processed.
function send_goaway(res, which) {
  if (!res.stream) return res.socket.destroy();
  const session = res.stream.session;
  if (!session || session.destroyed) return;
  const last_id = which === 'below' ? res.stream.id - 2 : 2 ** 31 - 1;
  if (last_id <= 0) res.stream.close(http2.constants.NGHTTP2_REFUSED_STREAM);
  session.goaway(http2.constants.NGHTTP2_NO_ERROR, Math.max(0, last_id));
  let polls = 0;
  const close_when_sent = () => {
    if (session.destroyed) return;
    if (session.state.outboundQueueSize > 0 && ++polls < 1000) return setTimeout(close_when_sent, 1);
    setImmediate(() => { if (!session.destroyed) session.socket.destroySoon(); });
  };
  setImmediate(close_when_sent);
}

// The TLS connections of the HTTP/2 server by the client's port, for
// "goaway_drop" (an HTTP/2 session cannot end its socket without frames).
const tls_sockets = new Map();

function send_goaway_and_drop(res, which) {
  if (!res.stream) return res.socket.destroy();
  const session = res.stream.session;
  if (!session || session.destroyed) return;
  const socket = tls_sockets.get(session.socket.remotePort);
  const last_id = which === 'below' ? res.stream.id - 2 : 2 ** 31 - 1;
  if (last_id <= 0) res.stream.close(http2.constants.NGHTTP2_REFUSED_STREAM);
  session.goaway(http2.constants.NGHTTP2_NO_ERROR, Math.max(0, last_id));
  setTimeout(() => {
    if (socket && !socket.destroyed) socket.destroy();
    else if (!session.destroyed) session.destroy();
  }, 20);
}

function send_reply(res, reply) {
  if (reply.goaway) return reply.goaway_drop ? send_goaway_and_drop(res, reply.goaway) : send_goaway(res, reply.goaway);
  if (reply.stream) {
    try { return send_stream(res, reply); } catch (e) { return; }
  }
  if (reply.hang_up) {
    // Ends the exchange without any answer: the client sees a broken transfer.
    if (res.stream) res.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
    else res.socket.destroy();
    return;
  }
  let body = body_of(reply);
  const headers = Object.assign({}, reply.headers || {});
  if (reply.encoding) {
    body = encode(body, reply.encoding);
    headers['Content-Encoding'] = reply.encoding;
  }
  if (reply.qvr_token !== undefined) headers['X-QVR-Token'] = reply.qvr_token;
  add_retry_after_date(headers, reply);
  if (!Object.keys(headers).some((h) => h.toLowerCase() === 'content-type')) {
    headers['Content-Type'] = 'application/json';
  }
  try {
    if (reply.reset_mid_body) {
      return send_reset_mid_body(res, reply.status || 200, headers, body, reply.reset_mid_body);
    }
    if (reply.truncated_chunked) return send_truncated_chunked(res, reply.status || 200, headers, body);
    const repeat = reply.repeat || 1;
    headers['Content-Length'] = String(body.length * repeat);
    res.writeHead(reply.status || 200, headers);
    if (repeat === 1) return res.end(body);
    let left = repeat;
    const pump = () => {
      while (left > 0) {
        left--;
        if (!res.write(body) && left > 0) return res.once('drain', pump);
      }
      res.end();
    };
    res.on('close', () => { left = 0; });
    pump();
  } catch (e) {
    // The client went away while the answer was held back.
  }
}

// "retry_after_date_s": a Retry-After header in its HTTP-date form, that
// many seconds after now (rounded up to the next whole second, as the form
// holds no fractions).
function add_retry_after_date(headers, reply) {
  if (reply.retry_after_date_s === undefined) return;
  const at = Math.ceil(Date.now() / 1000) + reply.retry_after_date_s;
  headers['Retry-After'] = new Date(at * 1000).toUTCString();
}

// A rule with "times" answers that many requests, then matches no more.
function matching_rule(entry) {
  for (let i = rules.length - 1; i >= 0; i--) {
    if (rules[i].times !== undefined && rules[i].times <= 0) continue;
    if (rule_matches(rules[i].match, entry)) return rules[i];
  }
  return undefined;
}

function take_reply(rule) {
  if (rule.times !== undefined) rule.times--;
  return rule.reply || {};
}

// The whole answer at once, then (HTTP/2) RST_STREAM(NO_ERROR) for the
// request body still on its way, which is never read.
function send_early_reply(res, reply) {
  const body = body_of(reply);
  const headers = Object.assign({ 'Content-Type': 'application/json' }, reply.headers || {});
  headers['Content-Length'] = String(body.length);
  res.writeHead(reply.status || 200, headers);
  res.end(body, () => {
    if (res.stream && !res.stream.destroyed) res.stream.close(http2.constants.NGHTTP2_NO_ERROR);
  });
}

// Numbers each client connection (TCP for HTTP/1.1, the session for HTTP/2).
let next_conn = 1;
const conn_numbers = new WeakMap();
function conn_number(req) {
  const key = req.stream ? req.stream.session : req.socket;
  if (!key) return 0;
  if (!conn_numbers.has(key)) conn_numbers.set(key, next_conn++);
  return conn_numbers.get(key);
}

function handle(port, req, res) {
  track_open_exchange(req, res);
  const authority = req.headers[':authority'] || req.headers.host || '';
  const headers = [];
  for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) {
    if (!req.rawHeaders[i].startsWith(':')) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  }
  const entry = {
    seq: 0, port, authority, host: host_of(authority), method: req.method,
    path: req.url, http_version: req.httpVersion, headers, body_base64: '', conn: conn_number(req),
  };
  const early_rule = matching_rule(entry);
  if (early_rule && early_rule.reply && early_rule.reply.early) {
    entry.seq = next_seq++;
    recorded.push(entry);
    req.on('error', () => {});
    return send_early_reply(res, take_reply(early_rule));
  }
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    entry.seq = next_seq++;
    entry.body_base64 = body.toString('base64');
    recorded.push(entry);
    const rule = matching_rule(entry);
    let reply = rule ? take_reply(rule) : undefined;
    if (!reply) reply = default_reply(entry, body);
    else if (reply.default) reply = Object.assign({}, reply, default_reply(entry, body));
    else if (reply.dialect) reply = Object.assign({}, reply, dialect_reply(entry, body));
    if (reply.delay_ms) setTimeout(() => send_reply(res, reply), reply.delay_ms);
    else send_reply(res, reply);
  });
  req.on('error', () => {});
}

function handle_control(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const answer = (status, text) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(text);
    };
    if (req.method === 'GET' && req.url === '/ready') return answer(200, '"ready"');
    if (req.method === 'GET' && req.url === '/requests') return answer(200, JSON.stringify(recorded));
    if (req.method === 'GET' && req.url === '/open') {
      return answer(200, JSON.stringify({ open: open_exchanges, peak: peak_exchanges }));
    }
    if (req.method === 'GET' && req.url === '/proxied') return answer(200, JSON.stringify(proxied));
    if (req.method === 'POST' && req.url === '/reset') {
      rules = [];
      recorded = [];
      proxied = [];
      peak_exchanges = open_exchanges;
      peaks.sessions = peaks.open_sessions();
      return answer(200, '{}');
    }
    if (req.method === 'POST' && req.url === '/script') {
      const parsed = parse_json(Buffer.concat(chunks));
      if (parsed === undefined) return answer(400, '{"error":"rule is not JSON"}');
      rules = rules.concat(Array.isArray(parsed) ? parsed : [parsed]);
      return answer(200, '{}');
    }
    return answer(404, '{"error":"unknown control request"}');
  });
}

// The most HTTP/2 connections open at once since the last reset.
const peaks = { sessions: 0, open_sessions: () => 0 };

// Counts the TLS server's open HTTP/2 streams and answers the count on its own port.
function serve_stream_census(tls_server, port) {
  let open = 0;
  let sessions = 0;
  peaks.open_sessions = () => sessions;
  tls_server.on('stream', (stream) => {
    open++;
    stream.once('close', () => { open--; });
  });
  tls_server.on('session', (session) => {
    sessions++;
    peaks.sessions = Math.max(peaks.sessions, sessions);
    session.once('close', () => { sessions--; });
  });
  const census = http.createServer((req, res) => {
    req.resume();
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ open, sessions, peak_sessions: peaks.sessions }));
  });
  return listen(census, port);
}

// What a client sent to the proxy: the first line of each request.
let proxied = [];

function serve_proxy(port) {
  const proxy = net.createServer((client) => {
    let head = Buffer.alloc(0);
    client.on('error', () => {});
    const on_data = (chunk) => {
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      client.removeListener('data', on_data);
      const line = head.subarray(0, head.indexOf('\r\n')).toString('latin1');
      proxied.push(line);
      const [method, target] = line.split(' ');
      if (method !== 'CONNECT') {
        client.end('HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
        return;
      }
      const upstream = net.connect(Number(target.slice(target.lastIndexOf(':') + 1)), '127.0.0.1', () => {
        client.write('HTTP/1.1 200 Connection established\r\n\r\n');
        const rest = head.subarray(end + 4);
        if (rest.length) upstream.write(rest);
        client.pipe(upstream);
        upstream.pipe(client);
      });
      upstream.on('error', () => client.destroy());
      client.on('close', () => upstream.destroy());
    };
    client.on('data', on_data);
  });
  return listen(proxy, port);
}

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
}

async function main() {
  const servers = [];
  for (const port of LOOPBACK_PORTS) {
    const server = http.createServer((req, res) => handle(port, req, res));
    server.keepAliveTimeout = 60000;
    servers.push(listen(server, port));
  }
  if (args.cert && args.key) {
    const tls_server = http2.createSecureServer({
      cert: fs.readFileSync(args.cert),
      key: fs.readFileSync(args.key),
      allowHTTP1: true,
      settings: { maxConcurrentStreams: 1000 },
    }, (req, res) => handle(TLS_PORT, req, res));
    // A failed handshake (the daemon refusing our certificate) is expected.
    tls_server.on('secureConnection', (socket) => {
      const port = socket.remotePort;
      tls_sockets.set(port, socket);
      socket.once('close', () => { if (tls_sockets.get(port) === socket) tls_sockets.delete(port); });
    });
    tls_server.on('tlsClientError', () => {});
    tls_server.on('sessionError', () => {});
    servers.push(listen(tls_server, TLS_PORT));
    servers.push(serve_stream_census(tls_server, args.control + 1));
  }
  const control = http.createServer(handle_control);
  servers.push(listen(control, args.control));
  servers.push(serve_proxy(args.control + 2));
  await Promise.all(servers);
  process.stdout.write('READY\n');
}

process.on('SIGTERM', () => process.exit(0));
main().catch((err) => {
  process.stderr.write('fake_provider: ' + err.message + '\n');
  process.exit(1);
});
