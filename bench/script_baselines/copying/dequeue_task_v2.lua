-- dequeue_task_v2(queue, node [, max_tasks [, notice_list [, slot, run, seq [, begin_lone]]]])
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
-- A task in flight stays recoverable until it is dropped: its header and
-- payload wait in "taken:<queue>" (by uuid), its record in "inflight:<queue>"
-- names the node, the run of the worker that took it, the order it was
-- taken in and, once the worker has begun it (begin_task), that it has;
-- "qtaker:<node>" lists the queues where the node took tasks, so that a
-- worker that starts again under the node's uuid puts back what its
-- predecessor held (restore_taken).
--
-- slot names the caller's dequeue (a loop's thread, a bound queue) and seq
-- this one call of it: "qbatch:<node>:<slot>" keeps the uuids of the
-- slot's last batch. A call whose reply was lost is sent again with the same
-- seq and gets that batch again (the tasks of it still in flight, with the
-- server's time now), not a new one: a dequeue redis ran but whose reply
-- never came delivers its tasks once, in their order, before any later one.
-- With begin_lone "1" a batch of one task is recorded begun at once (see
-- begin_task): the caller runs such a task the moment the reply comes,
-- which saves it a round trip.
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
local slot, run, seq = KEYS[5] or '', KEYS[6] or '', KEYS[7] or ''
local begin_lone = KEYS[8] == '1'
-- A run whose lease another run of the node holds now (it was paused
-- longer than the lease, and a successor put back what it held) takes
-- nothing more.
if run ~= '' then
  local holder = redis.call('GET', 'qlease:' .. node)
  if holder and holder ~= run then
    return redis.error_reply('LEASE another run of this node holds its lease')
  end
end
local batch_key = 'qbatch:' .. #node .. ':' .. node .. slot
local inflight_key, taken_key = 'inflight:' .. queue, 'taken:' .. queue

local function server_ms()
  local time = redis.call('TIME')
  return tonumber(time[1]) * 1000 + math.floor(tonumber(time[2]) / 1000)
end

-- The same call again: the batch it took, as far as it is still in flight
-- for this node and run (a task dropped since is not handed over twice).
if slot ~= '' and seq ~= '' then
  local kept = redis.call('GET', batch_key)
  if kept then
    local ok, rec = pcall(cmsgpack.unpack, kept)
    if ok and type(rec) == 'table' and rec[1] == seq and rec[2] == queue then
      local now_ms = server_ms()
      local out = {}
      local owner = node .. '\t' .. run .. '\t'
      for i = 3, #rec do
        local uuid = rec[i]
        local state = redis.call('HGET', inflight_key, uuid)
        local body = state and string.sub(state, 1, #owner) == owner and redis.call('HGET', taken_key, uuid)
        if body then
          local colon = string.find(body, ':', 1, true)
          local hlen = colon and tonumber(string.sub(body, 1, colon - 1))
          if hlen then
            out[#out + 1] = {string.sub(body, colon + 1, colon + hlen), string.sub(body, colon + hlen + 1), uuid, now_ms}
          end
        end
      end
      return out
    end
  end
end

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
local now_ms = server_ms()
local n = #items
local out = {}
local inflight = {}
local bodies = {}
local uuids = {seq, queue}
local i = 1
while i <= n and #out < limit do
  -- A triple cut short ([uuid, header] and no payload) followed by a whole
  -- one would read the next uuid as its payload: the header two places on
  -- gives it away.
  if i + 2 <= n and is_header(items[i + 1]) and not (i + 4 <= n and is_header(items[i + 3])) then
    inflight[#inflight + 1] = items[i]
    inflight[#inflight + 1] = false  -- the record, once the order is known
    bodies[#bodies + 1] = items[i]
    bodies[#bodies + 1] = #items[i + 1] .. ':' .. items[i + 1] .. items[i + 2]
    uuids[#uuids + 1] = items[i]
    out[#out + 1] = {items[i + 1], items[i + 2], items[i], now_ms}
    i = i + 3
  else
    out[#out + 1] = {'', items[i], '', now_ms}
    i = i + 1
  end
end
if #inflight > 0 then
  -- The order the tasks were taken in, for a put-back in that order.
  local count = #bodies / 2
  local last = redis.call('HINCRBY', 'qmeta:' .. queue, 'taken', count)
  for k = 1, count do
    inflight[2 * k] = node .. '\t' .. run .. '\t' .. string.format('%d', last - count + k)
  end
  if begin_lone and count == 1 and #out == 1 then
    inflight[2] = inflight[2] .. '\tb'
  end
  redis.call('HSET', inflight_key, unpack(inflight))
  redis.call('HSET', taken_key, unpack(bodies))
  -- Entries of workers that never drop them must not stay for ever.
  redis.call('EXPIRE', inflight_key, 86400)
  redis.call('EXPIRE', taken_key, 86400)
  local taker = 'qtaker:' .. node
  redis.call('SADD', taker, queue)
  redis.call('EXPIRE', taker, 86400)
end
if slot ~= '' and seq ~= '' then
  redis.call('SET', batch_key, cmsgpack.pack(uuids), 'EX', 86400)
end
if i > n and n < window then
  redis.call('DEL', list)
else
  redis.call('LTRIM', list, i - 1, -1)
  announce(queue, meta[3])
end
return out
