-- enqueue_task_v2(queue, exclusive, "0", task_uuid, task_bytes, "", "0")
-- Appends the task to the queue as [uuid, header, payload] and announces the
-- queue to every queue group that serves it, unless a notice of it waits
-- there already: a group's list holds at most one notice per queue, however
-- many tasks wait. A queue nobody has created yet keeps its tasks;
-- create_queue_v2 announces them later.
local queue, task_uuid, payload = KEYS[1], KEYS[4], KEYS[5]

-- Notes where the queue's latest notice to the list stands in the list's
-- sequence of pushes: "qpos:<queue>" holds "<count>\t<list>" a line.
local function note_position(q, target)
  local key = 'qpos:' .. q
  local out = redis.call('INCR', 'qseq:' .. target) .. '\t' .. target
  local old = redis.call('GET', key)
  if old then
    for line in string.gmatch(old, '[^\n]+') do
      local tab = string.find(line, '\t', 1, true)
      if tab and string.sub(line, tab + 1) ~= target then
        out = out .. '\n' .. line
      end
    end
  end
  redis.call('SET', key, out)
end

-- Puts the queue's notice on each list its groups listen on (the "targets"
-- that create_queue_v2 keeps), unless one waits there already: the mark
-- "qann:<queue>@<list>" stands for a waiting notice and is cleared by the
-- dequeue that uses it up. A mark lives 30 s at most, so a notice lost with
-- a worker that popped it and died is sent again by a later task.
-- Every push to a notice list counts in "qseq:<list>", and "qpos:<queue>"
-- keeps, per list, the count of the queue's latest notice: notices leave a
-- list only by pops from its other end, so announce_waiting tells a waiting
-- notice from a taken one without reading the list.
local function announce(q, targets)
  if not targets then
    return
  end
  for target in string.gmatch(targets, '[^\n]+') do
    if redis.call('SET', 'qann:' .. q .. '@' .. target, '1', 'NX', 'EX', 30) then
      -- Where the notice stands in the list's sequence of pushes (see
      -- announce_waiting).
      note_position(q, target)
      redis.call('LPUSH', target, 'q:' .. q)
    end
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
