-- hold_task(queue, task, node, run)
-- The worker has read a call that a dequeue riding behind one of its
-- blocking pops took (recorded "h", see the prelude), and the call waits
-- for a run slot: it is marked taken ("t"), so that take_back_pending
-- leaves it to this run, which begins it (begin_task) once a slot is free.
-- Only a call whose reply nobody read is another worker's to take; one
-- that waits in a busy worker's line is not. The task is named as for
-- begin_task: by "<uuid>\0<take>", only that take's record counts. Answers
-- 1 when the run still holds the call from that take (a begun one is left
-- as it is), 0 when it does not (put back meanwhile, or taken again since:
-- the copy is not to run).
--
-- Loads without the prelude, as begin_task does.
local queue, name, node, run = KEYS[1], KEYS[2], KEYS[3], KEYS[4] or ''

-- The run is live: its pops take calls again (see take_back_pending).
redis.call('DEL', 'qhandstall:' .. node .. '\0' .. run)
local task_uuid, take = name, nil
local nul = string.find(name, '\0', 1, true)
if nul then
  task_uuid, take = string.sub(name, 1, nul - 1), string.sub(name, nul + 1)
end
if task_uuid == '' then
  return 0
end
local key = 'qtaken:' .. queue .. '\0' .. node .. '\0' .. run
local got = redis.call('HMGET', key, '\0' .. task_uuid, task_uuid)
local field, value = '\0' .. task_uuid, got[1]
if not value then
  field, value = task_uuid, got[2]
  if not value or not string.find(value, '^[tbh]%d%d%d%d%d%d%d%d%d%d%d%d') then
    return 0
  end
end
if take and string.sub(value, 2, 13) ~= take then
  return 0
end
if string.sub(value, 1, 1) == 'h' then
  redis.call('HSET', key, field, 't' .. string.sub(value, 2))
end
return 1
