-- dequeue_task_v2(queue, node)
-- Takes every waiting task of the queue, oldest first, as {header, payload}
-- pairs, and records each as in flight until drop_task. An exclusive queue
-- hands its tasks only to the node that created it. Tasks taken by a worker
-- that dies before dropping them are not handed out again.
local queue, node = KEYS[1], KEYS[2]
local meta = redis.call('HMGET', 'qmeta:' .. queue, 'exclusive', 'node')
if meta[1] == '1' and meta[2] ~= node then
  return {}
end
local list = 'q:' .. queue
local items = redis.call('LRANGE', list, 0, -1)
redis.call('DEL', list)
local out = {}
local inflight = 'inflight:' .. queue
for i = 1, #items - 2, 3 do
  redis.call('HSET', inflight, items[i], node)
  out[#out + 1] = {items[i + 1], items[i + 2]}
end
if #out > 0 then
  -- Entries of workers that never drop them must not pile up for ever.
  redis.call('EXPIRE', inflight, 86400)
end
return out
