-- enqueue_task_v2(queue, exclusive, "0", task_uuid, task_bytes, "", "0")
-- Appends the task to the queue as [uuid, header, payload] and announces the
-- queue to every queue group that serves it, unless a notice of it waits
-- there already: a group's list holds at most one notice per queue, however
-- many tasks wait. A queue nobody has created yet keeps its tasks;
-- create_queue_v2 announces them later.
local queue, task_uuid, payload = KEYS[1], KEYS[4], KEYS[5]

-- Puts the queue's notice on the list of each group that serves it, unless
-- one waits there already. A mark older than 30 s is not trusted: the
-- notice may have been lost with a worker that popped it and died.
local function announce(q)
  local meta = redis.call('HMGET', 'qmeta:' .. q, 'exclusive', 'node')
  local now = tonumber(redis.call('TIME')[1])
  local marks = 'qann:' .. q
  for _, s in ipairs(redis.call('SMEMBERS', 'qgroups:' .. q)) do
    local target = 'q_of_q:' .. s
    if meta[1] == '1' and meta[2] then
      target = target .. ':' .. meta[2]
    end
    local since = tonumber(redis.call('HGET', marks, target))
    if since == nil or now - since >= 30 then
      redis.call('LPUSH', target, 'q:' .. q)
      redis.call('HSET', marks, target, now)
    end
  end
end

redis.call('RPUSH', 'q:' .. queue, task_uuid, '{"type":1}', payload)
announce(queue)
return nil
