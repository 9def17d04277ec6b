// BullMQ used as RPC, the peer the task-queue bus is measured beside: a
// worker answers each job with "pong"; a client adds jobs and waits for each
// to finish (the events stream tells it), with a given number in flight.
//
//   node bullmq_rpc.js worker <port>
//     serves until killed; prints "ready" once it takes jobs.
//   node bullmq_rpc.js client <port> <in_flight> <seconds>
//     warms up for a second, then calls for <seconds> and prints one line:
//     "calls_per_s <n> median_us <n>".
'use strict';
const { Queue, Worker, QueueEvents } = require('bullmq');

const [role, portText, inFlightText, secondsText] = process.argv.slice(2);
const connection = { host: '127.0.0.1', port: Number(portText) };
const name = 'kuv-bench-rpc';

async function worker() {
  const w = new Worker(name, async () => 'pong', { connection, concurrency: 64 });
  await w.waitUntilReady();
  console.log('ready');
}

async function client() {
  const inFlight = Number(inFlightText);
  const seconds = Number(secondsText);
  const queue = new Queue(name, { connection });
  const events = new QueueEvents(name, { connection });
  // Each waiting call listens on both for its end.
  queue.setMaxListeners(inFlight + 16);
  events.setMaxListeners(inFlight + 16);
  await queue.waitUntilReady();
  await events.waitUntilReady();
  // Finished jobs are kept a while, as an RPC caller that may read a result
  // late needs; bounded so that a long run does not fill redis.
  const opts = { removeOnComplete: 1000, removeOnFail: 1000 };
  const call = async () => {
    const job = await queue.add('ping', { uuid: 'bench' }, opts);
    const answer = await job.waitUntilFinished(events, 5000);
    if (answer !== 'pong') throw new Error('unexpected answer ' + answer);
  };
  const run = async (ms, latencies) => {
    const end = Date.now() + ms;
    let calls = 0;
    const lane = async () => {
      while (Date.now() < end) {
        const t0 = process.hrtime.bigint();
        await call();
        if (latencies) latencies.push(Number(process.hrtime.bigint() - t0) / 1000);
        ++calls;
      }
    };
    await Promise.all(Array.from({ length: inFlight }, lane));
    return calls;
  };
  await run(1000, null);
  const latencies = [];
  const t0 = process.hrtime.bigint();
  const calls = await run(seconds * 1000, latencies);
  const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  latencies.sort((a, b) => a - b);
  const median = latencies.length ? latencies[Math.floor(latencies.length / 2)] : 0;
  console.log(`calls_per_s ${(calls / elapsed).toFixed(1)} median_us ${median.toFixed(1)}`);
  await queue.close();
  await events.close();
}

(role === 'worker' ? worker() : client()).catch((e) => {
  console.error(String(e && e.stack ? e.stack : e));
  process.exit(1);
});
