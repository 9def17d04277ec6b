-- enqueue_response(callback_queue, reply_uuid, reply_bytes, timeout_secs
--                  [, queue, task, node, run[, next_queue, next_task]])
-- Puts the reply on the caller's response list "q:<callback_queue>", where
-- the caller waits with a blocking pop, and lets the list expire after the
-- time-out so that replies nobody waits for any more vanish.
--
-- With queue, task, node and run, the request the reply answers is
-- dropped as drop_task(queue, task, node, run) drops it (tasks are named
-- as there: "<uuid>\0<take>" names one take's record), once the reply is
-- there (pushed now, or found there): an answer and its drop cost one
-- script run. A push that is refused drops nothing; the caller drops the
-- task on its own then.
--
-- With next_queue and next_task as well, the call the worker runs next in
-- the answered one's run slot is marked begun, as begin_task(next_queue,
-- next_task, node, run) marks it, and the push answers begin_task's answer
-- (1, 0 when the run does not hold that call any more, or 2 when the
-- node's lease here is not the run's own now, and nothing was begun);
-- otherwise it answers nil. A refused push begins nothing. A worker that serves many
-- calls at once then pays one script run for an answer and the next begin.
--
-- A reply is put there once while its caller waits: a sender whose
-- connection broke before redis's answer came back cannot tell whether the
-- push was carried out, and pushes it again. The list itself is the record:
-- a reply still in it (the same bytes, its uuid among them) is not pushed
-- again, and the push counts as done. Nothing is kept beside the list, so
-- an answer leaves nothing in redis once its caller has popped it; a push
-- made again after that lands in a list nobody reads on a queue of its own,
-- and expires with it.
--
-- The look is bounded: a retry comes soon after its push, and new replies
-- go in at the head, so only the newest replies are compared, whatever a
-- caller that stopped reading left behind.
--
-- A callback queue that some worker serves (create_queue_v2 wrote its
-- "qmeta:<queue>") is refused: the reply would land among its tasks and the
-- expiry would take every waiting task with it.
--
-- Every call here is paid on each answer of the bus: values go to redis as
-- the strings they came as where they can (a Lua number is formatted anew
-- on each call).
local callback, reply, timeout = KEYS[1], KEYS[3], KEYS[4] or ''
local task_queue, task_name, node, run = KEYS[5], KEYS[6], KEYS[7], KEYS[8]
local next_queue, next_name = KEYS[9], KEYS[10]
if redis.call('EXISTS', 'qmeta:' .. callback) > 0 then
  return redis.error_reply('ERR callback queue is a served queue')
end
local list = 'q:' .. callback
if not redis.call('LPOS', list, reply, 'MAXLEN', '1000') then
  if #timeout > 9 or not string.find(timeout, '^[1-9]%d*$') then
    -- Whole seconds, at least one; 10 for none; at most what EXPIRE takes.
    timeout = tonumber(timeout)
    timeout = timeout and math.min(math.floor(timeout), 999999999)
    if timeout == nil or timeout <= 0 then
      timeout = 10
    end
  end
  redis.call('LPUSH', list, reply)
  redis.call('EXPIRE', list, timeout)
end
-- The reply is there: the drop of the request it answers (drop_task's,
-- whose hash name is written out here), then the begin of the next call
-- (as begin_task begins it, written out here too). This script runs on
-- every call of the bus and loads without the prelude, whose helpers would
-- cost each run their closures; nor does it make closures of its own. A
-- task's name is its uuid, then a NUL and its take when it names one.
local find, sub = string.find, string.sub
-- A run named "<run>\0<not_after>" (not_after: the latest store time, Unix
-- ms, at which the begin of the next call may be applied, see take_lease)
-- begins nothing once the store's clock is past it: a push that waited in
-- a stalled store's sockets begins no call for a run that may have ended.
local not_after
if run then
  local cut = find(run, '\0', 1, true)
  if cut then
    not_after = tonumber(sub(run, cut + 1))
    run = sub(run, 1, cut - 1)
  end
end
if run and task_name and task_name ~= '' then
  local key = 'qtaken:' .. task_queue .. '\0' .. node .. '\0' .. run
  local nul = find(task_name, '\0', 1, true)
  if not nul then
    redis.call('HDEL', key, task_name, '\0' .. task_name)
  else
    local task_uuid = sub(task_name, 1, nul - 1)
    local got = redis.call('HMGET', key, '\0' .. task_uuid, task_uuid)
    local value = got[1] or got[2]
    if value and sub(value, 2, 13) == sub(task_name, nul + 1) then
      redis.call('HDEL', key, task_uuid, '\0' .. task_uuid)
    end
  end
end
if not run or not next_queue or not next_name or next_name == '' then
  return nil
end
local next_uuid, next_take = next_name, nil
local nul = find(next_name, '\0', 1, true)
if nul then
  next_uuid, next_take = sub(next_name, 1, nul - 1), sub(next_name, nul + 1)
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
  if holder ~= run and (holder or redis.call('EXISTS', 'qlease_gen:' .. node) == 1) then
    return 2
  end
  if not_after then
    local t = redis.call('TIME')
    if tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) > not_after then
      return 2
    end
  end
  redis.call('HSET', key, record, 'b' .. sub(value, 2))
end
return 1
