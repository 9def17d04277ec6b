-- drop_task(queue, task, node [, run[, next_queue, next_task]])
-- The task no longer belongs to the worker: it leaves the taken hash of the
-- run that holds it, with its record (the fields "<uuid>" and "\0<uuid>",
-- see the prelude). A second drop of one task changes nothing, so a drop
-- whose reply was lost may be sent again. With run, only that run's hash is
-- looked at: the task of another run (put back and taken again since, by a
-- later run of the node) is left alone; without it, the node's task in
-- whichever run holds it. Tasks are named as for begin_task: by
-- "<uuid>\0<take>", only that take's record is dropped, so that a copy of
-- an earlier take leaves the call this run took again alone.
--
-- With run, next_queue and next_task, the call the worker runs next in
-- the dropped one's run slot is marked begun, as begin_task(next_queue,
-- next_task, node, run) marks it, and the drop answers begin_task's answer
-- (1, 0 when the run does not hold that call any more, or 2 when the
-- node's lease here is not the run's own now, and nothing was begun);
-- otherwise it answers nil. A one-way call that ends then costs one script run for its
-- drop and the next begin, as an answered call does (enqueue_response).
--
-- The drop is the cheapest script a task costs, once per task: it calls
-- nothing of the prelude, so that it loads alone (the hash's name,
-- "qtaken:<queue>\0<node>\0<run>", and the begin are written out here).
local queue, name, node, run = KEYS[1], KEYS[2], KEYS[3], KEYS[4]
local next_queue, next_name = KEYS[5], KEYS[6]
local find, sub = string.find, string.sub
-- A run named "<run>\0<not_after>" (not_after: the latest store time, Unix
-- ms, at which the writes that begin a call may be applied, see take_lease)
-- begins nothing once the store's clock is past it: a write that waited in
-- a stalled store's sockets is not applied for a run that may have ended.
local not_after
if run then
  local cut = find(run, '\0', 1, true)
  if cut then
    not_after = tonumber(sub(run, cut + 1))
    run = sub(run, 1, cut - 1)
  end
end
-- Past the latest store time the writer gave.
local function late()
  if not not_after then
    return false
  end
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) > not_after
end

-- The uuid and take of a task's name (no take: any).
local function split(task)
  local nul = find(task, '\0', 1, true)
  if not nul then
    return task, nil
  end
  return sub(task, 1, nul - 1), sub(task, nul + 1)
end

local task_uuid, take = split(name)
if run then
  if task_uuid ~= '' then
    local key = 'qtaken:' .. queue .. '\0' .. node .. '\0' .. run
    if not take then
      redis.call('HDEL', key, task_uuid, '\0' .. task_uuid)
    else
      local got = redis.call('HMGET', key, '\0' .. task_uuid, task_uuid)
      local value = got[1] or got[2]
      if value and sub(value, 2, 13) == take then
        redis.call('HDEL', key, task_uuid, '\0' .. task_uuid)
      end
    end
  end
  if not next_queue or not next_name then
    return nil
  end
  local next_uuid, next_take = split(next_name)
  if next_uuid == '' then
    return nil
  end
  local key = 'qtaken:' .. next_queue .. '\0' .. node .. '\0' .. run
  local record = '\0' .. next_uuid
  local value = redis.call('HGET', key, record)
  if not value then
    record = next_uuid
    value = redis.call('HGET', key, record)
    if not value or not find(value, '^[tbh]%d%d%d%d%d%d%d%d%d%d%d%d') then
      return 0
    end
  end
  if next_take and sub(value, 2, 13) ~= next_take then
    return 0
  end
  if sub(value, 1, 1) ~= 'b' then
    local holder = redis.call('GET', 'qlease:' .. node)
    if (holder ~= run and (holder or redis.call('EXISTS', 'qlease_gen:' .. node) == 1)) or late() then
      return 2
    end
    redis.call('HSET', key, record, 'b' .. sub(value, 2))
  end
  return 1
end
if task_uuid == '' then
  return nil
end
local hash = 'qtaken:' .. queue .. '\0' .. node .. '\0'
-- The node's hashes of this queue: the name goes on with a run, which holds
-- no NUL (a queue whose name goes on past a NUL has other hashes).
for _, key in ipairs(redis.call('SMEMBERS', 'qtakenby:' .. node)) do
  if sub(key, 1, #hash) == hash and not find(key, '\0', #hash + 1, true) and
      redis.call('HDEL', key, task_uuid, '\0' .. task_uuid) > 0 then
    return nil
  end
end
return nil
