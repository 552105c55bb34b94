#!/usr/bin/env node
// One case of a real client of the Anthropic Messages API (@anthropic-ai/sdk),
// of OpenAI's Responses, embeddings and models (the `openai` package) or of
// the AI SDK's default OpenAI provider (@ai-sdk/openai, which speaks
// Responses) against divavo-bridge. The C++ test starts the daemon, the fake
// providers (answering in each provider's dialect) and the bridge, then runs:
//
//   node api_clients.js CASE
//
// with BRIDGE_URL (http://127.0.0.1:8377/v1) and BRIDGE_TOKEN set, and MODEL
// and the EXPECT_* variables where a case reads them. Exits 0 when the case
// holds, 1 with the reason otherwise.
'use strict';

const assert = require('node:assert/strict');

const TOOL_RAN_TEXT = 'divavo-tool-ran';

function anthropic(options = {}) {
  const Anthropic = require('@anthropic-ai/sdk').default;
  // The SDK adds /v1/messages itself and sends its key as x-api-key.
  return new Anthropic({ baseURL: process.env.BRIDGE_URL.replace(/\/v1$/, ''), apiKey: process.env.BRIDGE_TOKEN,
    maxRetries: 0, timeout: 60000, ...options });
}

function openai() {
  const { OpenAI } = require('openai');
  return new OpenAI({ baseURL: process.env.BRIDGE_URL, apiKey: process.env.BRIDGE_TOKEN, maxRetries: 0, timeout: 60000 });
}

const model = () => process.env.MODEL || 'claude-test';

const weather_tool = {
  name: 'get_weather',
  description: 'The weather in a city',
  input_schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
};

const weather_function = {
  type: 'function',
  name: 'get_weather',
  description: 'The weather in a city',
  parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'], additionalProperties: false },
  strict: true,
};

async function expect_status(promise, status, text) {
  await assert.rejects(promise, (e) => {
    assert.equal(e.status, status, `${e}`);
    if (text) assert.match(e.message, text);
    return true;
  });
}

// Reads a stream until `stop` says so, then aborts it; resolves once aborted.
async function abort_after_first_text(stream, is_text) {
  for await (const event of stream) {
    if (is_text(event)) {
      stream.controller.abort();
      break;
    }
  }
}

const cases = {
  // ---- Anthropic Messages ---------------------------------------------------
  async messages_create() {
    const m = await anthropic().messages.create({ model: model(), max_tokens: 64,
      messages: [{ role: 'user', content: 'hello claude' }] });
    assert.equal(m.type, 'message');
    assert.equal(m.role, 'assistant');
    assert.equal(m.content[0].type, 'text');
    assert.equal(m.content[0].text, 'echo hello claude');
    assert.equal(m.stop_reason, 'end_turn');
    assert.equal(m.usage.input_tokens, 11);
    assert.equal(m.usage.output_tokens, 7);
  },

  async messages_stream() {
    const stream = anthropic().messages.stream({ model: model(), max_tokens: 64,
      messages: [{ role: 'user', content: 'stream please' }] });
    const pieces = [];
    stream.on('text', (t) => pieces.push(t));
    const m = await stream.finalMessage();
    assert.ok(pieces.length >= 2, `the text came in one piece: ${JSON.stringify(pieces)}`);
    assert.equal(pieces.join(''), 'echo stream please');
    assert.equal(m.content[0].text, 'echo stream please');
    assert.equal(m.stop_reason, 'end_turn');
    assert.equal(m.usage.output_tokens, 7);
  },

  // The model calls the tool; its result goes back and the model answers.
  async messages_tool_round_trip() {
    const client = anthropic();
    const messages = [{ role: 'user', content: 'weather in Paris?' }];
    for (const streamed of [false, true]) {
      const ask = { model: model(), max_tokens: 64, tools: [weather_tool], messages };
      const first = streamed ? await client.messages.stream(ask).finalMessage() : await client.messages.create(ask);
      assert.equal(first.stop_reason, 'tool_use');
      const use = first.content.find((b) => b.type === 'tool_use');
      assert.ok(use, JSON.stringify(first.content));
      assert.equal(use.name, 'get_weather');
      assert.deepEqual(use.input, { city: 'Paris' });
      const second = await client.messages.create({ ...ask, messages: [...messages,
        { role: 'assistant', content: first.content },
        { role: 'user', content: [{ type: 'tool_result', tool_use_id: use.id, content: 'sunny' }] }] });
      assert.equal(second.stop_reason, 'end_turn');
      assert.equal(second.content[0].text, 'tool said: sunny');
    }
  },

  // Claude Code's road: the beta client, ?beta=true and anthropic-beta.
  async messages_beta() {
    const m = await anthropic().beta.messages.create({ model: model(), max_tokens: 64, betas: ['fake-feature-2026-01-01'],
      messages: [{ role: 'user', content: 'beta hello' }] });
    assert.equal(m.content[0].text, 'echo beta hello');
  },

  async messages_count_tokens() {
    const counted = await anthropic().messages.countTokens({ model: model(),
      messages: [{ role: 'user', content: 'count me' }] });
    assert.equal(counted.input_tokens, Number(process.env.EXPECT_TOKENS));
  },

  async messages_errors() {
    const client = anthropic();
    const ask = (m) => client.messages.create({ model: m, max_tokens: 8, messages: [{ role: 'user', content: 'hi' }] });
    // A bare name that is no Claude model: the PROVIDER/MODEL form is named.
    await assert.rejects(ask('gpt-4o'), (e) => {
      assert.equal(e.status, 404);
      assert.equal(e.error.type, 'error');
      assert.equal(e.error.error.type, 'not_found_error');
      assert.match(e.error.error.message, /PROVIDER\/MODEL/);
      return true;
    });
    await expect_status(anthropic({ apiKey: 'wrong' }).messages.create({ model: model(), max_tokens: 8,
      messages: [{ role: 'user', content: 'hi' }] }), 401, /bridge token/);
  },

  async messages_rate_limited() {
    await assert.rejects(anthropic().messages.create({ model: model(), max_tokens: 8,
      messages: [{ role: 'user', content: 'hi' }] }), (e) => {
      assert.equal(e.status, 429, `${e}`);
      assert.equal(e.error.error.type, 'rate_limit_error');
      assert.match(e.error.error.message, /Slow down/);
      assert.equal(e.headers.get('retry-after'), '7');
      return true;
    });
  },

  async messages_stream_broken() {
    const stream = anthropic().messages.stream({ model: model(), max_tokens: 64,
      messages: [{ role: 'user', content: 'hi' }] });
    const pieces = [];
    stream.on('text', (t) => pieces.push(t));
    await assert.rejects(stream.finalMessage(), (e) => {
      assert.match(`${e.message}`, new RegExp(process.env.EXPECT_ERROR || '.'));
      return true;
    });
    assert.equal(pieces.join(''), process.env.EXPECT_TEXT);
  },

  async messages_abort() {
    const stream = await anthropic().messages.create({ model: model(), max_tokens: 64, stream: true,
      messages: [{ role: 'user', content: 'hi' }] });
    await abort_after_first_text(stream, (e) => e.type === 'content_block_delta');
  },

  // ---- OpenAI Responses -----------------------------------------------------
  async responses_create() {
    const r = await openai().responses.create({ model: process.env.MODEL, input: 'hello responses',
      instructions: 'Be brief.', store: false, reasoning: { effort: 'low' } });
    assert.equal(r.object, 'response');
    assert.equal(r.status, 'completed');
    assert.equal(r.output_text, 'echo hello responses');
    assert.equal(r.usage.input_tokens, 11);
    assert.equal(r.usage.output_tokens, 7);
  },

  async responses_stream() {
    const stream = openai().responses.stream({ model: process.env.MODEL, input: 'stream responses', store: false });
    const deltas = [];
    stream.on('response.output_text.delta', (e) => deltas.push(e.delta));
    const r = await stream.finalResponse();
    assert.ok(deltas.length >= 2, JSON.stringify(deltas));
    assert.equal(deltas.join(''), 'echo stream responses');
    assert.equal(r.output_text, 'echo stream responses');
    assert.equal(r.usage.output_tokens, 7);
  },

  // A streamed call of the function, its output sent back as a
  // function_call_output item with the whole input (nothing is kept).
  async responses_tool_round_trip() {
    const client = openai();
    const input = [{ role: 'user', content: 'weather in Paris?' }];
    const stream = client.responses.stream({ model: process.env.MODEL, input, tools: [weather_function], store: false });
    const r = await stream.finalResponse();
    const call = r.output.find((i) => i.type === 'function_call');
    assert.ok(call, JSON.stringify(r.output));
    assert.equal(call.name, 'get_weather');
    assert.deepEqual(JSON.parse(call.arguments), { city: 'Paris' });
    const next = await client.responses.create({ model: process.env.MODEL, tools: [weather_function], store: false,
      input: [...input, { type: 'function_call', call_id: call.call_id, name: call.name, arguments: call.arguments },
        { type: 'function_call_output', call_id: call.call_id, output: 'sunny' }] });
    assert.equal(next.output_text, 'tool said: sunny');
  },

  async responses_errors() {
    const client = openai();
    await expect_status(client.responses.create({ model: process.env.MODEL, input: 'more', previous_response_id: 'resp_1' }),
      400, /keeps no responses/);
    await expect_status(client.responses.retrieve('resp_1'), 400, /keeps no responses/);
  },

  async responses_rate_limited() {
    await assert.rejects(openai().responses.create({ model: process.env.MODEL, input: 'hi', store: false }), (e) => {
      assert.equal(e.status, 429, `${e}`);
      assert.match(e.message, /Slow down/);
      assert.equal(e.headers.get('retry-after'), '7');
      return true;
    });
  },

  async responses_stream_broken() {
    const stream = openai().responses.stream({ model: process.env.MODEL, input: 'hi', store: false });
    const deltas = [];
    stream.on('response.output_text.delta', (e) => deltas.push(e.delta));
    // The client ends with the failed response, or throws on it.
    const failed = await stream.finalResponse().then((r) => r, (e) => ({ status: 'failed', error: { message: e.message } }));
    assert.equal(failed.status, 'failed', JSON.stringify(failed));
    assert.match(`${failed.error.message}`, new RegExp(process.env.EXPECT_ERROR || '.'));
    assert.equal(deltas.join(''), process.env.EXPECT_TEXT);
  },

  async responses_abort() {
    const stream = await openai().responses.create({ model: process.env.MODEL, input: 'hi', store: false, stream: true });
    await abort_after_first_text(stream, (e) => e.type === 'response.output_text.delta');
  },

  // ---- Embeddings and models ------------------------------------------------
  async embeddings() {
    const client = openai();
    const floats = await client.embeddings.create({ model: process.env.MODEL, input: ['a', 'bb'], encoding_format: 'float' });
    assert.equal(floats.data.length, 2);
    assert.equal(floats.data[1].index, 1);
    assert.equal(floats.data[0].embedding.length, 3);
    // The client's default asks for base64 and decodes it.
    const decoded = await client.embeddings.create({ model: process.env.MODEL, input: 'bb', dimensions: 4 });
    assert.equal(decoded.data[0].embedding.length, 4);
    assert.ok(Math.abs(decoded.data[0].embedding[0] - floats.data[1].embedding[0]) < 1e-6);
    assert.ok(floats.usage.prompt_tokens > 0);
  },

  async embeddings_error() {
    await expect_status(openai().embeddings.create({ model: process.env.MODEL, input: 'a' }), 429, /Slow down/);
  },

  async models_retrieve() {
    const client = openai();
    const listed = await client.models.list();
    const ids = listed.data.map((m) => m.id);
    const m = await client.models.retrieve(ids[0]);
    assert.equal(m.id, ids[0]);
    assert.equal(m.object, 'model');
    await expect_status(client.models.retrieve('ollama/no-such-model'), 404, /not found/);
  },

  // ---- The AI SDK's default OpenAI provider (Responses) --------------------
  async ai_sdk_responses() {
    const { createOpenAI } = await import('@ai-sdk/openai');
    const { generateText, streamText, tool, stepCountIs } = await import('ai');
    const { z } = await import('zod');
    const provider = createOpenAI({ baseURL: process.env.BRIDGE_URL, apiKey: process.env.BRIDGE_TOKEN });
    const m = provider(process.env.MODEL);
    const weather = tool({ description: 'The weather in a city', inputSchema: z.object({ city: z.string() }),
      execute: async ({ city }) => `${city} is sunny` });
    const with_tool = await generateText({ model: m, prompt: 'weather in Paris?', tools: { get_weather: weather },
      stopWhen: stepCountIs(3), providerOptions: { openai: { store: false } }, maxRetries: 0 });
    assert.equal(with_tool.steps.length, 2, JSON.stringify(with_tool.steps.map((s) => s.finishReason)));
    assert.equal(with_tool.steps[0].toolCalls[0].toolName, 'get_weather');
    assert.deepEqual(with_tool.steps[0].toolCalls[0].input, { city: 'Paris' });
    assert.match(with_tool.text, /^tool said: .*Paris is sunny/);
    const streamed = streamText({ model: m, prompt: 'stream me', providerOptions: { openai: { store: false } }, maxRetries: 0 });
    const parts = [];
    for await (const t of streamed.textStream) parts.push(t);
    assert.equal(parts.join(''), 'echo stream me');
    assert.ok(parts.length >= 2, JSON.stringify(parts));
    assert.equal((await streamed.usage).outputTokens, 7);
  },

  async ai_sdk_embed() {
    const { createOpenAI } = await import('@ai-sdk/openai');
    const { embed } = await import('ai');
    const provider = createOpenAI({ baseURL: process.env.BRIDGE_URL, apiKey: process.env.BRIDGE_TOKEN });
    const { embedding } = await embed({ model: provider.embedding(process.env.MODEL), value: 'bb', maxRetries: 0 });
    assert.equal(embedding.length, 3);
  },
};

const name = process.argv[2];
if (!cases[name]) {
  console.error(`unknown case '${name}'; cases: ${Object.keys(cases).join(', ')}`);
  process.exit(2);
}
cases[name]().then(() => process.exit(0), (e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exit(1);
});
