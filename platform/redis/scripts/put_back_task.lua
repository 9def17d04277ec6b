-- put_back_task(queue, task, node, run [, task...])
-- A worker hands back, unrun, tasks of the queue that it took and will not
-- finish (a plain stop): each goes from the run's taken hash back to the
-- head of its queue with the header and payload its record keeps, placed
-- by its take among what the run put back there before and still waits at
-- the head (see put_back_key in the prelude), so that the queue holds what
-- the run handed back in the order it was taken however many calls it
-- took; the queue is announced where its notice is missing. Tasks are named as for begin_task: by "<uuid>\0<take>", only
-- that take's record counts. The record's removal and the push are one
-- step, so a task goes back only while the run still holds it from that
-- take: a copy whose take was put back meanwhile (by take_back_pending, for
-- a live worker, or by a later run) and taken again, here or elsewhere, is
-- not queued a second time, and a task already dropped stays gone. A call
-- recorded begun goes back too: the worker hands back only what it did not
-- run. Answers how many went back.
local queue, node, run = KEYS[1], KEYS[3], KEYS[4] or ''
local key = taken_key(queue, node, run)

-- The task of one name, {order, uuid, header, payload}, taken out of the
-- hash; nil when the run does not hold it from that take.
local function take_out(name)
  local uuid, take = name, nil
  local nul = string.find(name, '\0', 1, true)
  if nul then
    uuid, take = string.sub(name, 1, nul - 1), string.sub(name, nul + 1)
  end
  if uuid == '' or string.byte(uuid, 1) == 0 then
    return nil
  end
  local got = redis.call('HMGET', key, '\0' .. uuid, uuid)
  local record, payload = got[1], got[2]
  if record then
    if #record < 15 or not payload then
      return nil
    end
  else
    if not payload or not string.find(payload, '^[tbh]%d%d%d%d%d%d%d%d%d%d%d%d') then
      return nil
    end
    local cut = string.find(payload, '\0', 16, true)
    if not cut then
      return nil
    end
    record, payload = string.sub(payload, 1, cut - 1), string.sub(payload, cut + 1)
  end
  if take and string.sub(record, 2, 13) ~= take then
    return nil
  end
  redis.call('HDEL', key, uuid, '\0' .. uuid)
  return {string.sub(record, 2, 15), uuid, string.sub(record, 16), payload}
end

local tasks = {}
for k = 2, #KEYS do
  if k == 2 or k > 4 then
    local t = take_out(KEYS[k])
    if t then
      tasks[#tasks + 1] = t
    end
  end
end
return put_in_front(queue, tasks, put_back_key(queue, node, run))
