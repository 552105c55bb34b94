#!/usr/bin/env node
// One case of the official OpenAI client (the `openai` npm package) against
// divavo-bridge. The C++ test starts the daemon, the fake providers and the
// bridge, then runs:
//
//   node openai_client.js CASE
//
// with BRIDGE_URL (e.g. http://127.0.0.1:8377/v1) and BRIDGE_TOKEN set.
// Exits 0 when the case holds, 1 with the reason otherwise.
'use strict';

const assert = require('node:assert/strict');
const { OpenAI, APIError } = require('openai');

function client(api_key = process.env.BRIDGE_TOKEN) {
  // No retries: a 5xx must reach the test as it was answered.
  return new OpenAI({ baseURL: process.env.BRIDGE_URL, apiKey: api_key, maxRetries: 0, timeout: 60000 });
}

function ask(model, content, extra = {}) {
  return client().chat.completions.create({ model, messages: [{ role: 'user', content }], ...extra });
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
    assert.match(c.id, /^chatcmpl-[0-9a-f]{24}$/);
    assert.equal(c.model, 'openai/gpt-4o');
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
    const chunks = [];
    for await (const chunk of stream) chunks.push(chunk);
    // One chunk with the whole answer, then the usage chunk that was asked for.
    assert.equal(chunks.length, 2, JSON.stringify(chunks));
    assert.equal(chunks[0].object, 'chat.completion.chunk');
    assert.equal(chunks[0].model, 'anthropic/claude-test');
    assert.equal(chunks[0].choices[0].delta.content, 'echo stream me');
    assert.equal(chunks[0].choices[0].finish_reason, 'stop');
    assert.deepEqual(chunks[1].choices, []);

    // The helper that assembles a completion from the stream agrees.
    const runner = client().chat.completions.stream({ model: 'groq/llama', messages: [{ role: 'user', content: 'again' }] });
    const done = await runner.finalChatCompletion();
    assert.equal(done.choices[0].message.content, 'echo again');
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
    // The fake answers openai with an error body: the daemon's "Provider Error" text, as 502.
    await expect_api_error(ask('openai/gpt-4o', 'x'), 502, /^Provider Error: .*invalid key/);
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
