-- take_back_pending(notice_list, min_age_ms)
-- Puts back on their queues the tasks that dequeues sent behind a blocking
-- pop on notice_list took (recorded "h", see dequeue_task_v2) and that their
-- run has not begun min_age_ms after the take: redis ran such a dequeue when
-- the queue's notice landed, whatever its worker did meanwhile, and the
-- worker may be stopped (SIGSTOP, a debugger) with the reply unread. Put
-- back at the head of its queue and announced, a call goes to a live worker
-- of the queue; the worker that took it finds it gone when it comes to it
-- (its begin answers 0), so that it runs once; until it begins a call
-- again, its other pops' pending calls leave what they pop to live workers
-- (see dequeue_task_v2). The receive loops call this four times a second.
-- Answers how many tasks it put back.
--
-- "qhands:<notice_list>" holds, per hand and run, what its latest such
-- dequeue took ({time, taken hash, uuid...}, MessagePack): an entry whose
-- tasks were begun, dropped or put back since is only removed.
local list = KEYS[1]
local min_age = tonumber(KEYS[2] or '') or 500
local index = 'qhands:' .. list
local entries = redis.call('HGETALL', index)
if #entries == 0 then
  return 0
end
local clock = redis.call('TIME')
local now = tonumber(clock[1]) * 1000 + math.floor(tonumber(clock[2]) / 1000)

-- The task of a hand not begun yet, {order, uuid, header, payload}, taken
-- out of its hash; nil when it is begun, gone, or another run's.
local function take_out(taken, uuid)
  local record = redis.call('HGET', taken, '\0' .. uuid)
  if record then
    if string.byte(record, 1) ~= 104 or #record < 15 then
      return nil
    end
    local payload = redis.call('HGET', taken, uuid)
    if not payload then
      return nil
    end
    redis.call('HDEL', taken, uuid, '\0' .. uuid)
    return {string.sub(record, 2, 15), uuid, string.sub(record, 16), payload}
  end
  record = redis.call('HGET', taken, uuid)
  if not record or not string.find(record, '^h%d%d%d%d%d%d%d%d%d%d%d%d') then
    return nil
  end
  local nul = string.find(record, '\0', 16, true)
  if not nul then
    return nil
  end
  redis.call('HDEL', taken, uuid)
  return {string.sub(record, 2, 15), uuid, string.sub(record, 16, nul - 1), string.sub(record, nul + 1)}
end

local back = 0
for k = 1, #entries, 2 do
  local values = {pcall(cmsgpack.unpack, entries[k + 1])}
  local ok, at, taken = values[1], values[2], values[3]
  local fresh = ok and type(at) == 'number' and now - at < min_age
  if not fresh then
    redis.call('HDEL', index, entries[k])
    local queue = ok and type(taken) == 'string' and parse_taken_key(taken)
    if queue then
      local tasks = {}
      for i = 4, #values do
        local t = type(values[i]) == 'string' and take_out(taken, values[i])
        if t then
          tasks[#tasks + 1] = t
        end
      end
      if #tasks > 0 then
        -- Its other pops that wait on the list would take the notice of
        -- what goes back (see dequeue_task_v2).
        local _, node, run = parse_taken_key(taken)
        redis.call('SET', 'qhandstall:' .. node .. '\0' .. run, '1', 'PX', 5000)
      end
      back = back + put_in_front(queue, tasks)
    end
  end
end
return back
