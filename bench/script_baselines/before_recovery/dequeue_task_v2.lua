-- dequeue_task_v2(queue, node [, max_tasks [, notice_list]])
-- Takes up to max_tasks (default 48) waiting tasks of the queue, oldest
-- first, as {header, payload, uuid, now_ms}, and records each as in flight
-- until drop_task. now_ms is this server's clock at the dequeue (Unix
-- milliseconds), the clock the enqueue wrote the header's "sent_ms" in: the
-- worker measures how long a task waited in that one clock, whatever its
-- own clock says. notice_list is the list the caller popped the queue's notice
-- from: that notice is used up; when tasks remain, the queue is announced
-- again, so that another loop (or worker) takes the next batch and a worker
-- that dies holds at most one batch.
--
-- An exclusive queue hands its tasks only to the node that created it; a
-- notice that reached another node goes on to the owner's list.
--
-- The list holds whole [uuid, header, payload] triples. Elements that do not
-- start one (written by hand, or a triple cut short) are handed over alone
-- as {"", element, "", now_ms}, never recorded in flight, so that the worker
-- logs them and they cannot swallow the next task.
local queue, node = KEYS[1], KEYS[2]
local limit = math.floor(tonumber(KEYS[3] or '') or 48)
if limit < 1 then
  limit = 1
elseif limit > 1000 then
  limit = 1000
end
local from = KEYS[4] or ''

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

-- A task header: a JSON object with a numeric "type". The headers the
-- enqueue scripts write ('{"type":1}' and the like) are told by their form
-- alone; anything else is decoded.
local function is_header(s)
  if string.byte(s, 1) ~= 123 then
    return false
  end
  if string.find(s, '^{"type":%-?%d+}$') or string.find(s, '^{"type":%-?%d+,"sent_ms":%d+}$') then
    return true
  end
  local ok, v = pcall(cjson.decode, s)
  return ok and type(v) == 'table' and type(v['type']) == 'number'
end

if from ~= '' then
  redis.call('DEL', 'qann:' .. queue .. '@' .. from, 'qheld:' .. queue .. '@' .. from)
end

local list = 'q:' .. queue
local meta = redis.call('HMGET', 'qmeta:' .. queue, 'exclusive', 'node', 'targets')
if meta[1] == '1' and meta[2] ~= node then
  if redis.call('LLEN', list) > 0 then
    announce(queue, meta[3])
  end
  return {}
end

-- Two elements past the last triple, to see whether a triple is followed by
-- another whole one.
local window = 3 * limit + 2
local items = redis.call('LRANGE', list, 0, window - 1)
local time = redis.call('TIME')
local now_ms = tonumber(time[1]) * 1000 + math.floor(tonumber(time[2]) / 1000)
local n = #items
local out = {}
local inflight = {}
local i = 1
while i <= n and #out < limit do
  -- A triple cut short ([uuid, header] and no payload) followed by a whole
  -- one would read the next uuid as its payload: the header two places on
  -- gives it away.
  if i + 2 <= n and is_header(items[i + 1]) and not (i + 4 <= n and is_header(items[i + 3])) then
    inflight[#inflight + 1] = items[i]
    inflight[#inflight + 1] = node
    out[#out + 1] = {items[i + 1], items[i + 2], items[i], now_ms}
    i = i + 3
  else
    out[#out + 1] = {'', items[i], '', now_ms}
    i = i + 1
  end
end
if #inflight > 0 then
  redis.call('HSET', 'inflight:' .. queue, unpack(inflight))
  -- Entries of workers that never drop them must not stay for ever.
  redis.call('EXPIRE', 'inflight:' .. queue, 86400)
end
if i > n and n < window then
  redis.call('DEL', list)
else
  redis.call('LTRIM', list, i - 1, -1)
  announce(queue, meta[3])
end
return out
