-- enqueue_task_v2(queue, exclusive, "0", task_uuid, task_bytes, once_name, once_life_secs)
-- (callers that send once pass "" and "0")
-- Appends the task to the queue as [uuid, header, payload] and announces the
-- queue to every queue group that serves it, unless a notice of it waits
-- there already: a group's list holds at most one notice per queue, however
-- many tasks wait. A queue nobody has created yet keeps its tasks;
-- create_queue_v2 announces them later.
local queue, task_uuid, payload = KEYS[1], KEYS[4], KEYS[5]

-- KEYS[6], when not empty, names the request across the tries of a caller
-- that sends its enqueue again when no reply came (the SE RPC proxy): a
-- name is queued once, and a try whose first reply was lost is not queued
-- again while the record of the name lives (KEYS[7] seconds).
local once = KEYS[6]
if once ~= nil and once ~= '' then
  local life = tonumber(KEYS[7]) or 0
  if life < 1 then
    life = 600
  end
  if not redis.call('SET', 'qonce:' .. once, '1', 'NX', 'EX', math.floor(life)) then
    return nil
  end
end

-- The header tells the worker when the task was queued (this server's
-- clock, Unix milliseconds), so that it can pass over a request whose
-- caller has stopped waiting.
local now = redis.call('TIME')
local sent_ms = tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000)
redis.call('RPUSH', 'q:' .. queue, task_uuid, string.format('{"type":1,"sent_ms":%d}', sent_ms), payload)
announce(queue, redis.call('HGET', 'qmeta:' .. queue, 'targets'))
return nil
