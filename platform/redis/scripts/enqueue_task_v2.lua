-- enqueue_task_v2(queue, exclusive, "0", task_uuid, task_bytes, "", "0")
-- Appends the task to the queue as [uuid, header, payload] and announces the
-- queue to every queue group that serves it, unless a notice of it waits
-- there already: a group's list holds at most one notice per queue, however
-- many tasks wait. A queue nobody has created yet keeps its tasks;
-- create_queue_v2 announces them later.
local queue, task_uuid, payload = KEYS[1], KEYS[4], KEYS[5]

-- Puts the queue's notice on each list its groups listen on (the "targets"
-- that create_queue_v2 keeps), unless one waits there already: the mark
-- "qann:<queue>@<list>" stands for a waiting notice and is cleared by the
-- dequeue that uses it up. A mark lives 30 s at most, so a notice lost with
-- a worker that popped it and died is sent again by a later task.
local function announce(q, targets)
  if not targets then
    return
  end
  for target in string.gmatch(targets, '[^\n]+') do
    if redis.call('SET', 'qann:' .. q .. '@' .. target, '1', 'NX', 'EX', 30) then
      redis.call('LPUSH', target, 'q:' .. q)
    end
  end
end

redis.call('RPUSH', 'q:' .. queue, task_uuid, '{"type":1}', payload)
announce(queue, redis.call('HGET', 'qmeta:' .. queue, 'targets'))
return nil
