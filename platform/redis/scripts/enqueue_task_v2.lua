-- enqueue_task_v2(queue, exclusive, "0", task_uuid, task_bytes, once_name, once_life_secs [, from_ms, end_ms])
-- (callers that send once pass "" and "0")
-- Appends the task to the queue as [uuid, header, payload] and announces the
-- queue to every queue group that serves it, unless a notice of it waits
-- there already: a group's list holds at most one notice per queue, however
-- many tasks wait. A queue nobody has created yet keeps its tasks;
-- create_queue_v2 announces them later.
--
-- Refusals of the request itself (its arguments) answer an error that
-- starts with "REFUSED": the caller gives the request up. Any other error
-- (the store's state, a failure of the script's run) is no verdict on the
-- request, and the caller may send it again.
local queue, task_uuid, payload = KEYS[1], KEYS[4], KEYS[5]

-- This server's clock, Unix milliseconds.
local now = redis.call('TIME')
local now_ms = tonumber(now[1]) * 1000 + math.floor(tonumber(now[2]) / 1000)

-- KEYS[6], when not empty, names the request across the tries of a caller
-- that sends its enqueue again when no reply came (the SE RPC proxy): a
-- name is queued once, and a try whose first reply was lost is not queued
-- again while the record of the name lives: until end_ms when the caller
-- names one (no try is queued after it), else KEYS[7] seconds.
local once = KEYS[6]
if once == nil or once == '' then
  once = nil
elseif redis.call('EXISTS', 'qonce:' .. once) == 1 then
  return nil
end

-- KEYS[9], when not empty, is the latest time of this server's clock (Unix
-- ms) at which the task may still be queued: its caller stops waiting then,
-- so a try that reaches the store later (sent before the store stalled, or
-- over a connection that stalled) queues nothing.
local end_ms = tonumber(KEYS[9] or '')
if end_ms and now_ms > end_ms then
  return redis.error_reply('REFUSED the request reached the store after its end: it is not queued')
end

-- A worker keeps what it takes of a queue by the task's uuid: a second task
-- of one uuid, queued while the first waits or is held, would take the
-- first one's place there and one of them would never run. Such a task is
-- refused, and its caller told.
--
-- "quuids:<queue>" holds the uuids of the tasks on the queue's list (every
-- script that puts tasks there adds them, every one that takes them off
-- removes them), so that the check costs the same however long the list
-- is. The index may disagree with the list (a store restored from a
-- backup, or filled by an older release): a uuid it names is looked for on
-- the list before the task is refused, and one the list no longer holds is
-- removed, so that a stale entry costs one scan, once. A uuid it lacks is
-- not looked for: such a task is queued.
local index = 'quuids:' .. queue
if task_uuid ~= '' then
  local clash = false
  if redis.call('SISMEMBER', index, task_uuid) == 1 then
    if redis.call('LPOS', 'q:' .. queue, task_uuid) then
      clash = true
    else
      redis.call('SREM', index, task_uuid)
    end
  end
  if not clash then
    for _, taken in ipairs(redis.call('SMEMBERS', 'qtakenof:' .. queue)) do
      if redis.call('HEXISTS', taken, task_uuid) == 1 then
        clash = true
        break
      end
    end
  end
  if clash then
    return redis.error_reply('REFUSED a task with this uuid is queued or held on this queue already')
  end
end

-- The header tells the worker from when the task's time-out counts (this
-- server's clock, Unix milliseconds), so that it can pass over a request
-- whose caller has stopped waiting: when it was queued, or, for a caller
-- that names it (KEYS[8]), when that caller's wait began, so that the
-- caller's wait is not counted anew from a late try.
local sent_ms = now_ms
local from_ms = tonumber(KEYS[8] or '')
if from_ms and from_ms > 0 and from_ms < now_ms then
  sent_ms = math.floor(from_ms)
end
redis.call('RPUSH', 'q:' .. queue, task_uuid, string.format('{"type":1,"sent_ms":%d}', sent_ms), payload)
if task_uuid ~= '' then
  redis.call('SADD', index, task_uuid)
end
-- The name is recorded queued only once the task is: a push that fails (a
-- key of another kind in the list's place) leaves nothing that would take a
-- try sent again for one that was queued.
if once then
  if end_ms then
    redis.call('SET', 'qonce:' .. once, '1', 'PXAT', math.floor(end_ms) + 1)
  else
    local life = tonumber(KEYS[7]) or 0
    if life < 1 then
      life = 600
    end
    redis.call('SET', 'qonce:' .. once, '1', 'EX', math.floor(life))
  end
end
announce(queue, redis.call('HGET', 'qmeta:' .. queue, 'targets'))
return nil
