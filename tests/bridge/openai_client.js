#!/usr/bin/env node
// One case of the official OpenAI client (the `openai` npm package) or the
// Vercel AI SDK against divavo-bridge. The C++ test starts the daemon, the
// fake providers and the bridge, then runs:
//
//   node openai_client.js CASE
//
// with BRIDGE_URL (e.g. http://127.0.0.1:8377/v1) and BRIDGE_TOKEN set.
// Exits 0 when the case holds, 1 with the reason otherwise.
'use strict';

const assert = require('node:assert/strict');
const { OpenAI, APIError, RateLimitError, AuthenticationError } = require('openai');

function client(api_key = process.env.BRIDGE_TOKEN) {
  // No retries: a 5xx must reach the test as it was answered.
  return new OpenAI({ baseURL: process.env.BRIDGE_URL, apiKey: api_key, maxRetries: 0, timeout: 60000 });
}

function ask(model, content, extra = {}, options = {}) {
  return client().chat.completions.create({ model, messages: [{ role: 'user', content }], ...extra }, options);
}

const weather_tool = {
  type: 'function',
  function: {
    name: 'get_weather',
    description: 'The weather in a city',
    parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
  },
};

// The Vercel AI SDK's OpenAI-compatible provider pointed at the bridge.
async function ai_sdk_provider() {
  const { createOpenAICompatible } = await import('@ai-sdk/openai-compatible');
  return createOpenAICompatible({
    name: 'divavo', baseURL: process.env.BRIDGE_URL, apiKey: process.env.BRIDGE_TOKEN, includeUsage: true,
  });
}

async function weather_tool_sdk() {
  const { tool } = await import('ai');
  const { z } = await import('zod');
  return tool({
    description: 'The weather in a city',
    inputSchema: z.object({ city: z.string() }),
    execute: async ({ city }) => ({ city, sky: 'sunny' }),
  });
}

// The text of a streamed completion's chunks, and when each piece came.
async function read_stream(stream) {
  const started = Date.now();
  const chunks = [];
  const pieces = [];
  for await (const chunk of stream) {
    chunks.push(chunk);
    const text = chunk.choices[0] && chunk.choices[0].delta.content;
    if (text) pieces.push({ at: Date.now() - started, text });
  }
  return { chunks, pieces, text: pieces.map((p) => p.text).join('') };
}

async function expect_api_error(promise, status, text) {
  await assert.rejects(promise, (e) => {
    assert.ok(e instanceof APIError, `not an APIError: ${e}`);
    assert.equal(e.status, status, e.message);
    assert.ok(e.error && typeof e.error.message === 'string', 'the error body has no message');
    assert.match(e.error.message, text);
    return true;
  });
}

const cases = {
  async chat() {
    const c = await ask('openai/gpt-4o', 'hello bridge', { temperature: 0.25 });
    assert.equal(c.object, 'chat.completion');
    // The provider's own id, and the model it says it used, as OpenAI answers.
    assert.equal(c.id, 'chatcmpl-fake');
    assert.equal(c.model, 'gpt-4o');
    assert.equal(c.choices.length, 1);
    assert.equal(c.choices[0].message.role, 'assistant');
    assert.equal(c.choices[0].message.content, 'echo hello bridge');
    assert.equal(c.choices[0].finish_reason, 'stop');
    assert.ok(Math.abs(c.created - Date.now() / 1000) < 120, `created ${c.created}`);

    // A bare provider name asks for its default model.
    const local = await ask('ollama', 'hi llama');
    assert.equal(local.choices[0].message.content, 'echo hi llama');

    // The hosted service's answer comes through in the OpenAI shape, usage included.
    const hosted = await ask('vaska', 'hosted?');
    assert.equal(hosted.choices[0].message.content, 'hosted answer');
    assert.deepEqual(hosted.usage, { prompt_tokens: 3, completion_tokens: 2, total_tokens: 5 });
  },

  async stream() {
    const stream = await ask('anthropic/claude-test', 'stream me', { stream: true, stream_options: { include_usage: true } });
    const { chunks, text } = await read_stream(stream);
    // The role first, then the text, the finish reason, and the usage chunk that was asked for.
    assert.equal(chunks[0].object, 'chat.completion.chunk');
    assert.equal(chunks[0].model, 'claude-test');
    assert.ok(chunks.every((c) => c.id === chunks[0].id), 'one id for the stream');
    assert.equal(chunks[0].choices[0].delta.role, 'assistant');
    assert.equal(text, 'echo stream me');
    const finish = chunks.filter((c) => c.choices.length && c.choices[0].finish_reason);
    assert.equal(finish.length, 1, JSON.stringify(chunks));
    assert.equal(finish[0].choices[0].finish_reason, 'stop');
    const last = chunks[chunks.length - 1];
    assert.deepEqual(last.choices, []);
    assert.deepEqual(last.usage, {
      prompt_tokens: 11, completion_tokens: 7, total_tokens: 18,
      prompt_tokens_details: { cached_tokens: 0 }, completion_tokens_details: { reasoning_tokens: 0 },
    });
    assert.ok(chunks.slice(0, -1).every((c) => !c.usage), 'usage before the last chunk');

    // The helper that assembles a completion from the stream agrees.
    const runner = client().chat.completions.stream({ model: 'groq/llama', messages: [{ role: 'user', content: 'again' }] });
    const done = await runner.finalChatCompletion();
    assert.equal(done.choices[0].message.content, 'echo again');
  },

  // The fake provider writes its pieces 300 ms apart: they must reach the
  // client as they come, not at the end.
  async stream_over_time() {
    const stream = await ask('openai/gpt-4o', 'count', { stream: true });
    const { chunks, pieces, text } = await read_stream(stream);
    assert.equal(text, 'One, two, three.');
    assert.ok(pieces.length >= 3, JSON.stringify(pieces));
    const spread = pieces[pieces.length - 1].at - pieces[0].at;
    assert.ok(spread >= 500, `the pieces came within ${spread} ms: ${JSON.stringify(pieces)}`);
    assert.equal(chunks.find((c) => c.choices.length && c.choices[0].finish_reason).choices[0].finish_reason, 'stop');
    assert.ok(chunks.every((c) => !c.usage), 'usage that was not asked for');
  },

  async tool_calls() {
    const question = { role: 'user', content: 'weather in Oslo?' };
    // Whole: openai answers with a tool call only.
    const whole = await client().chat.completions.create({ model: 'openai/gpt-4o', messages: [question], tools: [weather_tool] });
    const message = whole.choices[0].message;
    assert.equal(whole.choices[0].finish_reason, 'tool_calls');
    assert.equal(message.content, null);
    assert.deepEqual(message.tool_calls, [
      { id: 'call_w', type: 'function', function: { name: 'get_weather', arguments: '{"city":"Oslo"}' } },
    ]);
    assert.deepEqual(whole.usage, {
      prompt_tokens: 20, completion_tokens: 9, total_tokens: 29,
      prompt_tokens_details: { cached_tokens: 0 }, completion_tokens_details: { reasoning_tokens: 0 },
    });

    // Streamed: groq sends the call in pieces; the client's helper puts them together.
    const runner = client().chat.completions.stream({ model: 'groq/llama', messages: [question], tools: [weather_tool] });
    const streamed = [];
    runner.on('chunk', (c) => { if (c.choices.length && c.choices[0].delta.tool_calls) streamed.push(c.choices[0].delta.tool_calls[0]); });
    const done = await runner.finalChatCompletion();
    assert.equal(done.choices[0].finish_reason, 'tool_calls');
    assert.equal(done.choices[0].message.tool_calls.length, 2);
    assert.deepEqual(done.choices[0].message.tool_calls.map((c) => [c.id, c.function.name, c.function.arguments]),
      [['call_a', 'get_weather', '{"city":"Paris"}'], ['call_b', 'get_weather', '{"city":"Rome"}']]);
    // id, type and name on each call's first chunk only.
    const first = streamed.filter((d) => d.id);
    assert.equal(first.length, 2, JSON.stringify(streamed));
    assert.ok(streamed.filter((d) => !d.id).every((d) => !d.type && !(d.function && d.function.name)), JSON.stringify(streamed));

    // The tool's result goes back in the next turn (ollama echoes it).
    const answer = await client().chat.completions.create({
      model: 'ollama/llama3', tools: [weather_tool],
      messages: [question, message, { role: 'tool', tool_call_id: 'call_w', content: 'sunny, 3 C' }],
    });
    assert.equal(answer.choices[0].message.content, 'echo sunny, 3 C');
  },

  // Streamed from Anthropic, a call of a tool that takes no input still
  // carries the arguments "{}", as OpenAI's own streams do.
  async tool_without_input() {
    const runner = client().chat.completions.stream({
      model: 'anthropic/claude-test', messages: [{ role: 'user', content: 'what time is it?' }],
      tools: [{ type: 'function', function: { name: 'get_time', parameters: { type: 'object', properties: {} } } }],
    });
    const done = await runner.finalChatCompletion();
    assert.equal(done.choices[0].finish_reason, 'tool_calls');
    assert.deepEqual(done.choices[0].message.tool_calls.map((c) => [c.id, c.function.name, c.function.arguments]),
      [['toolu_t', 'get_time', '{}']]);
  },

  async rate_limited() {
    await assert.rejects(ask('openai/gpt-4o', 'x'), (e) => {
      assert.ok(e instanceof RateLimitError, `not a RateLimitError: ${e}`);
      assert.equal(e.status, 429);
      assert.equal(e.headers.get('retry-after'), '7');
      assert.equal(e.error.type, 'rate_limit_error');
      return true;
    });
  },

  async bad_key() {
    await assert.rejects(ask('openai/gpt-4o', 'x'), (e) => {
      assert.ok(e instanceof AuthenticationError, `not an AuthenticationError: ${e}`);
      assert.equal(e.status, 401);
      assert.match(e.error.message, /invalid key/);
      return true;
    });
  },

  // Leaves after the first piece of an answer the provider never ends.
  async abort() {
    const stream = await ask('openai/gpt-4o', 'go on forever', { stream: true });
    for await (const chunk of stream) {
      if (chunk.choices.length && chunk.choices[0].delta.content) break;  // aborts the request
    }
  },

  // The Vercel AI SDK over the OpenAI-compatible provider package.
  async ai_sdk() {
    const { generateText, streamText } = await import('ai');
    const divavo = await ai_sdk_provider();
    const get_weather = await weather_tool_sdk();

    const generated = await generateText({
      model: divavo('openai/gpt-4o'), prompt: 'weather in Oslo?', tools: { get_weather }, maxRetries: 0,
    });
    assert.equal(generated.finishReason, 'tool-calls');
    assert.equal(generated.toolCalls.length, 1);
    assert.equal(generated.toolCalls[0].toolName, 'get_weather');
    assert.deepEqual(generated.toolCalls[0].input, { city: 'Oslo' });
    assert.deepEqual(generated.toolResults[0].output, { city: 'Oslo', sky: 'sunny' });
    assert.equal(generated.usage.inputTokens, 20);

    const text = streamText({ model: divavo('anthropic/claude-test'), prompt: 'stream me', maxRetries: 0 });
    let streamed = '';
    for await (const piece of text.textStream) streamed += piece;
    assert.equal(streamed, 'echo stream me');
    assert.equal(await text.finishReason, 'stop');
    assert.equal((await text.usage).outputTokens, 7);

    const calls = streamText({ model: divavo('groq/llama'), prompt: 'weather?', tools: { get_weather }, maxRetries: 0 });
    const seen = await calls.toolCalls;
    assert.deepEqual(seen.map((c) => [c.toolCallId, c.toolName, c.input]),
      [['call_a', 'get_weather', { city: 'Paris' }], ['call_b', 'get_weather', { city: 'Rome' }]]);
  },

  // A stream that breaks after its first pieces (the provider resets it, or
  // sends an error event): the pieces come, then the client's iteration
  // throws, never a clean end. EXPECT_TEXT and EXPECT_ERROR (a pattern) say
  // what the test scripted.
  async stream_broken() {
    const stream = await ask(process.env.MODEL, 'break off', { stream: true });
    const pieces = [];
    const finishes = [];
    await assert.rejects((async () => {
      for await (const chunk of stream) {
        const choice = chunk.choices[0];
        if (choice && choice.delta.content) pieces.push(choice.delta.content);
        if (choice && choice.finish_reason) finishes.push(choice.finish_reason);
      }
    })(), (e) => {
      assert.ok(e instanceof APIError, `not an APIError: ${e && e.stack}`);
      assert.match(e.message, new RegExp(process.env.EXPECT_ERROR));
      assert.equal(typeof e.error.type, 'string', JSON.stringify(e.error));
      return true;
    });
    assert.equal(pieces.join(''), process.env.EXPECT_TEXT);
    assert.ok(pieces.length >= 1, JSON.stringify(pieces));
    assert.deepEqual(finishes, [], 'a broken stream was given a finish reason');

    // The AI SDK sees an error part and an error finish, not a normal end.
    const { streamText } = await import('ai');
    const divavo = await ai_sdk_provider();
    const parts = [];
    const text = streamText({ model: divavo(process.env.MODEL), prompt: 'break off', maxRetries: 0, onError: () => {} });
    for await (const part of text.fullStream) parts.push(part);
    const errors = parts.filter((p) => p.type === 'error');
    assert.equal(errors.length, 1, JSON.stringify(parts.map((p) => p.type)));
    assert.match(String(errors[0].error.message || JSON.stringify(errors[0].error)), new RegExp(process.env.EXPECT_ERROR));
    assert.equal(parts.filter((p) => p.type === 'text-delta').map((p) => p.text).join(''), process.env.EXPECT_TEXT);
    assert.equal(await text.finishReason, 'error');
  },

  // The AI SDK against Anthropic's streamed events: the text as it comes,
  // then a tool_use block whose input arrives in fragments.
  async ai_sdk_anthropic_stream() {
    const { streamText } = await import('ai');
    const divavo = await ai_sdk_provider();
    const started = Date.now();
    const result = streamText({
      model: divavo('anthropic/claude-test'), prompt: 'weather in Oslo?', tools: { get_weather: await weather_tool_sdk() },
      maxRetries: 0,
    });
    const texts = [];
    const calls = [];
    for await (const part of result.fullStream) {
      if (part.type === 'text-delta') texts.push({ at: Date.now() - started, text: part.text });
      if (part.type === 'tool-call') calls.push({ at: Date.now() - started, call: part });
      if (part.type === 'error') throw part.error;
    }
    assert.equal(texts.map((t) => t.text).join(''), 'Let me look it up.');
    assert.ok(texts.length >= 2, JSON.stringify(texts));
    const spread = texts[texts.length - 1].at - texts[0].at;
    assert.ok(spread >= 150, `the text came at once: ${JSON.stringify(texts)}`);
    assert.equal(calls.length, 1, JSON.stringify(calls));
    assert.ok(calls[0].at - texts[0].at >= 600, `the text waited for the tool call: ${JSON.stringify(texts)} ${calls[0].at}`);
    assert.deepEqual([calls[0].call.toolCallId, calls[0].call.toolName, calls[0].call.input],
      ['toolu_1', 'get_weather', { city: 'Oslo' }]);
    assert.deepEqual((await result.toolResults).map((r) => r.output), [{ city: 'Oslo', sky: 'sunny' }]);
    assert.equal(await result.finishReason, 'tool-calls');
    const usage = await result.usage;
    assert.equal(usage.inputTokens, 25);
    assert.equal(usage.outputTokens, 17);
  },

  // generateText with a tool, the Anthropic fake answering whole.
  async ai_sdk_anthropic_generate() {
    const { generateText } = await import('ai');
    const divavo = await ai_sdk_provider();
    const generated = await generateText({
      model: divavo('anthropic/claude-test'), prompt: 'weather in Bergen?', tools: { get_weather: await weather_tool_sdk() },
      maxRetries: 0,
    });
    assert.equal(generated.text, 'Checking.');
    assert.equal(generated.finishReason, 'tool-calls');
    assert.deepEqual(generated.toolCalls.map((c) => [c.toolCallId, c.toolName, c.input]),
      [['toolu_9', 'get_weather', { city: 'Bergen' }]]);
    assert.deepEqual(generated.toolResults[0].output, { city: 'Bergen', sky: 'sunny' });
    assert.equal(generated.usage.inputTokens, 30);
    assert.equal(generated.usage.outputTokens, 12);
  },

  async models() {
    const ids = [];
    for await (const model of client().models.list()) {
      assert.equal(model.object, 'model');
      ids.push(model.id);
    }
    // ollama answers on its port; llamacpp (8080) gets the fake's OpenAI-shaped list.
    for (const id of ['ollama/llama3:latest', 'ollama/qwen2:7b', 'llamacpp/model-a', 'llamacpp/model-b']) {
      assert.ok(ids.includes(id), `${id} missing from ${ids}`);
    }
    assert.ok(ids.some((id) => id.startsWith('vaska/')), `no hosted model in ${ids}`);
    assert.ok(!ids.some((id) => id.startsWith('openai/')), `a provider not asked for is listed: ${ids}`);
  },

  async wrong_token() {
    const wrong = process.env.BRIDGE_TOKEN.replace(/.$/, (c) => (c === '0' ? '1' : '0'));
    await expect_api_error(client(wrong).chat.completions.create({ model: 'openai/gpt-4o', messages: [{ role: 'user', content: 'x' }] }),
      401, /bridge token/);
    await expect_api_error(client(wrong).models.list(), 401, /bridge token/);
  },

  async unknown_provider() {
    await expect_api_error(ask('nosuch/model-x', 'x'), 400, /unknown provider 'nosuch'/);
    await expect_api_error(ask('gpt-4o', 'x'), 400, /unknown provider 'gpt-4o'/);
  },

  async provider_error() {
    // The fake refuses openai's key: the provider's status and message come through.
    await expect_api_error(ask('openai/gpt-4o', 'x'), 401, /^invalid key$/);
  },

  async daemon_stopped() {
    await expect_api_error(ask('openai/gpt-4o', 'anyone?'), 503, /divavo is not running/);
    await expect_api_error(client().models.list(), 503, /divavo is not running/);
  },

  async concurrent() {
    // The provider holds each answer for a while; the answers must overlap.
    const n = Number(process.env.CLIENTS || 8);
    const started = Date.now();
    const answers = await Promise.all(Array.from({ length: n }, (_, i) => ask('openai/gpt-4o', `client ${i}`)));
    answers.forEach((a, i) => assert.equal(a.choices[0].message.content, `echo client ${i}`));
    console.log(JSON.stringify({ clients: n, elapsed_ms: Date.now() - started }));
  },
};

const name = process.argv[2];
if (!cases[name]) {
  console.error(`usage: node openai_client.js ${Object.keys(cases).join('|')}`);
  process.exit(2);
}
cases[name]().then(
  () => { console.log(`ok ${name}`); },
  (e) => { console.error(`FAILED ${name}: ${e && e.stack ? e.stack : e}`); process.exit(1); },
);
