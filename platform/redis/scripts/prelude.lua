-- The helpers the scripts share. This file is no script of its own:
-- load-scripts puts it before every script of its folder that calls one of
-- its functions, so that each script is still one source called by its
-- hash alone; a script that calls none (the drop, the answer push) loads
-- alone, and does not make on every call closures it never uses (the
-- answer push, run on every call of the bus, writes out the little it
-- needs of them).

-- Queue notices.
--
-- A queue's notice ("q:<queue>") goes to each list its groups listen on
-- (the "targets" that create_queue_v2 keeps in "qmeta:<queue>", one a
-- line). The mark "qann:<queue>@<list>" stands for a waiting notice and is
-- cleared by the dequeue that uses it up; it lives 30 s at most, so that a
-- notice lost with a worker that popped it and died is sent again by a
-- later task. Every push to a notice list counts in "qseq:<list>", and
-- "qpos:<queue>" keeps, per list, the count of the queue's latest notice
-- ("<count>\t<list>" a line): notices leave a list only by pops from its
-- other end, so announce_waiting tells a waiting notice from a taken one
-- without reading the list.

-- Puts the queue's notice on each of the targets (lists, one a line; nil
-- for none) and notes where it stands, and answers how many it pushed. how
-- says where: nil where no notice waits by its mark; "missing" where the
-- list lacks the notice, whatever its mark says (a worker that popped it
-- and stopped before its dequeue leaves the mark behind); "again" on each.
local function announce(q, targets, how)
  local pushed = 0
  if not targets then
    return pushed
  end
  local notice = 'q:' .. q
  for target in string.gmatch(targets, '[^\n]+') do
    local mark = 'qann:' .. q .. '@' .. target
    local push
    if how == nil then
      push = redis.call('SET', mark, '1', 'NX', 'EX', 30)
    elseif how == 'again' or not redis.call('LPOS', target, notice) then
      push = redis.call('SET', mark, '1', 'EX', 30)
    end
    if push then
      -- Where the notice stands in the list's sequence of pushes.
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
      redis.call('LPUSH', target, notice)
      pushed = pushed + 1
    end
  end
  return pushed
end

-- Tasks taken from a queue.
--
-- A queue's list holds its waiting tasks as [uuid, header, payload]
-- triples. A dequeue moves them to the taken hash of the run that took
-- them (taken_key), where each stays until it is dropped or put back. Its
-- record is "<state><batch><place><header>": state "t" (taken), "h" (taken
-- by a dequeue that rode behind a blocking pop, whose reply its worker may
-- not read for a while: see take_back_pending) or "b" (a call its run has
-- begun, see begin_task: never put back), batch the number
-- of the dequeue that took it (12 digits) and place its place in that batch
-- (2 bytes), so that a put-back keeps the order taken. A task is kept in one
-- of two forms: the field "<uuid>" holds "<record>\0<payload>"; or, for a
-- large payload, "<uuid>" holds the payload as it was in the queue (moved,
-- not rewritten, so that the dequeue's cost does not grow with it) and
-- "\0<uuid>" the record. The one field holds less for a small task; the
-- second field costs a large one little. "\0\0<slot>" holds the number of
-- the slot's last dequeue that took tasks from the queue (see
-- dequeue_task_v2). A task whose uuid or header holds a NUL, or without
-- uuid or payload, is not kept.
--
-- "qtakenby:<node>" holds the taken hashes of every run of the node (for the
-- put-back of restore_taken) and "qtakenof:<queue>" those of the queue (for
-- delete_queue): a hash is entered when a slot first takes tasks into it,
-- and leaves with it (restore_taken, delete_queue, give_lease).

-- The taken hash of a run of a node on a queue. A NUL, which no node or
-- run holds, keeps the three apart whatever the queue's name holds.
local function taken_key(queue, node, run)
  return 'qtaken:' .. queue .. '\0' .. node .. '\0' .. run
end

-- The queue, node and run of a taken hash's name; nil for another name.
local function parse_taken_key(key)
  return string.match(key, '^qtaken:(.*)%z([^%z]*)%z([^%z]*)$')
end

-- The tasks of a taken hash (its HGETALL), each {state, order, uuid,
-- header, payload} with order the batch and place (14 bytes), in no
-- particular order, whichever form each is kept in.
local function held_tasks(held)
  local fields = {}
  for k = 1, #held, 2 do
    fields[held[k]] = held[k + 1]
  end
  local tasks = {}
  for field, value in pairs(fields) do
    if string.byte(field, 1) == 0 then
      local uuid = string.sub(field, 2)
      local payload = string.byte(uuid, 1) ~= 0 and fields[uuid]
      if payload and #value >= 15 then
        tasks[#tasks + 1] = {string.sub(value, 1, 1), string.sub(value, 2, 15), uuid, string.sub(value, 16), payload}
      end
    elseif not fields['\0' .. field] and string.find(value, '^[tbh]%d%d%d%d%d%d%d%d%d%d%d%d') then
      local nul = string.find(value, '\0', 16, true)
      if nul then
        tasks[#tasks + 1] = {string.sub(value, 1, 1), string.sub(value, 2, 15), field,
                             string.sub(value, 16, nul - 1), string.sub(value, nul + 1)}
      end
    end
  end
  return tasks
end

-- What a run put back on a queue ("qback:<queue>\0<node>\0<run>": by
-- uuid, the order of its take, as the taken hash keeps it): a later
-- put-back of the same run, or of what it left taken (a successor's
-- restore), places each task among those of the run still waiting at the
-- head of the queue by its take, so that what a run hands back over several
-- calls (its line at once, the tasks its stop ended later, a batch whose
-- dequeue reply came after) waits in the order it took them. Kept an hour
-- after the run's last put-back.
local function put_back_key(queue, node, run)
  return 'qback:' .. queue .. '\0' .. node .. '\0' .. run
end
local put_back_life_ms = 3600000

-- Puts tasks, {order, uuid, header, payload} each, back at the head of the
-- queue in the order they were taken, and announces the queue where its
-- notice is missing; answers how many. With record (put_back_key) the
-- tasks of that run already waiting at the head are taken in too: the head
-- holds them all in their order, and the record names the tasks put back
-- now as well.
local function put_in_front(queue, tasks, record)
  if #tasks == 0 then
    return 0
  end
  local list = 'q:' .. queue
  local merged = {}
  for _, t in ipairs(tasks) do
    merged[#merged + 1] = t
  end
  if record then
    -- A task the run put back before, and took again since, keeps the
    -- place of its first take.
    local k = 1
    while k <= #tasks do
      local uuids = {}
      for j = k, math.min(#tasks, k + 999) do
        uuids[#uuids + 1] = tasks[j][2]
      end
      local known = redis.call('HMGET', record, unpack(uuids))
      for j = 1, #uuids do
        local t = tasks[k + j - 1]
        if known[j] and known[j] < t[1] then
          t[1] = known[j]
        end
      end
      k = k + 1000
    end
    -- The run's tasks at the head, as long as every triple there is one of
    -- them (at most as many as it put back).
    local most = redis.call('HLEN', record)
    local ahead = 0
    while ahead < most do
      local want = math.min(100, most - ahead)
      local chunk = redis.call('LRANGE', list, ahead * 3, (ahead + want) * 3 - 1)
      local whole = math.floor(#chunk / 3)
      if whole == 0 then
        break
      end
      local uuids = {}
      for i = 1, whole do
        uuids[i] = chunk[i * 3 - 2]
      end
      local orders = redis.call('HMGET', record, unpack(uuids))
      local stop = whole < want
      for i = 1, whole do
        local order = orders[i]
        if not order then
          stop = true
          break
        end
        merged[#merged + 1] = {order, chunk[i * 3 - 2], chunk[i * 3 - 1], chunk[i * 3]}
        ahead = ahead + 1
      end
      if stop then
        break
      end
    end
    if ahead > 0 then
      redis.call('LTRIM', list, ahead * 3, -1)
    end
  end
  table.sort(merged, function(a, b)
    if a[1] ~= b[1] then
      return a[1] < b[1]
    end
    return a[2] < b[2]
  end)
  local back, uuids = {}, {}
  for _, t in ipairs(merged) do
    back[#back + 1] = t[2]
    back[#back + 1] = t[3]
    back[#back + 1] = t[4]
  end
  for _, t in ipairs(tasks) do
    uuids[#uuids + 1] = t[2]
  end
  -- LPUSH puts each value in front of the one before: the last value first.
  -- A slice per call, so that no call has too many arguments.
  local k = #back
  while k > 0 do
    local args = {}
    local stop = math.max(1, k - 2999)
    for j = k, stop, -1 do
      args[#args + 1] = back[j]
    end
    redis.call('LPUSH', list, unpack(args))
    k = stop - 1
  end
  -- The queue's index of the uuids on its list (see enqueue_task_v2).
  k = 1
  while k <= #uuids do
    redis.call('SADD', 'quuids:' .. queue, unpack(uuids, k, math.min(#uuids, k + 2999)))
    k = k + 3000
  end
  if record then
    k = 1
    while k <= #tasks do
      local args = {}
      for j = k, math.min(#tasks, k + 999) do
        args[#args + 1] = tasks[j][2]
        args[#args + 1] = tasks[j][1]
      end
      redis.call('HSET', record, unpack(args))
      k = k + 1000
    end
    redis.call('PEXPIRE', record, put_back_life_ms)
  end
  announce(queue, redis.call('HGET', 'qmeta:' .. queue, 'targets'), 'missing')
  return #tasks
end

-- Calls taken by pops into a hand.
--
-- "qhands:<notice_list>" holds, per hand and run, what the latest dequeue
-- sent behind a pop on that list took ({time, taken hash, take, uuid...},
-- take the dequeue's number as its records keep it; or {time, "",
-- notice} for a notice it left in the hand, its task too large to take
-- there; MessagePack, which holds any bytes; see dequeue_task_v2). Puts
-- back on their queues those tasks of that take that their run has not
-- begun min_age ms after the take (the worker may be stopped with the reply
-- unread), and on the list a notice still left in its hand then; marks such
-- a run ("qhandstall:<node>\0<run>") so that its other pops leave what they
-- pop to live workers until it begins a call again, and removes the entries
-- whose tasks were begun, dropped or put back since. Answers how many tasks
-- it put back, and in how many ms the youngest entry left turns min_age old
-- (-1 for none), when to look again.
local function take_back_hands(list, min_age)
  local index = 'qhands:' .. list
  local entries = redis.call('HGETALL', index)
  if #entries == 0 then
    return 0, -1
  end
  local clock = redis.call('TIME')
  local now = tonumber(clock[1]) * 1000 + math.floor(tonumber(clock[2]) / 1000)

  -- The task of a hand not begun yet, {order, uuid, header, payload}, taken
  -- out of its hash; nil when it is begun, gone, another run's, or of
  -- another take (taken again since). take: its 12 digits, or nil (an
  -- entry that does not say).
  local function take_out(taken, uuid, take)
    local record = redis.call('HGET', taken, '\0' .. uuid)
    if record then
      if string.byte(record, 1) ~= 104 or #record < 15 or (take and string.sub(record, 2, 13) ~= take) then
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
    if not record or not string.find(record, '^h%d%d%d%d%d%d%d%d%d%d%d%d') or
        (take and string.sub(record, 2, 13) ~= take) then
      return nil
    end
    local nul = string.find(record, '\0', 16, true)
    if not nul then
      return nil
    end
    redis.call('HDEL', taken, uuid)
    return {string.sub(record, 2, 15), uuid, string.sub(record, 16, nul - 1), string.sub(record, nul + 1)}
  end

  local back, wait = 0, -1
  for k = 1, #entries, 2 do
    local values = {pcall(cmsgpack.unpack, entries[k + 1])}
    local ok, at, taken = values[1], values[2], values[3]
    if ok and type(at) == 'number' and now - at < min_age then
      local left = min_age - (now - at)
      if wait < 0 or left < wait then
        wait = left
      end
    else
      redis.call('HDEL', index, entries[k])
      local queue, node, run
      if ok and type(taken) == 'string' then
        queue, node, run = parse_taken_key(taken)
      end
      if ok and taken == '' and type(values[4]) == 'string' then
        -- A notice left in the hand ("<hand>\0<run>": no run holds a NUL)
        -- that its worker has not taken from there since: back on the list.
        local hand = string.match(entries[k], '^(.*)%z[^%z]*$')
        if hand and redis.call('LREM', hand, -1, values[4]) > 0 then
          announce(string.sub(values[4], 3), list, 'missing')
        end
      elseif queue then
        -- Entries of older scripts name no take.
        local take, first = nil, 4
        if type(values[4]) == 'number' then
          take, first = string.format('%012d', values[4]), 5
        end
        local tasks = {}
        for i = first, #values do
          local t = type(values[i]) == 'string' and take_out(taken, values[i], take)
          if t then
            tasks[#tasks + 1] = t
          end
        end
        if #tasks > 0 then
          -- Its other pops that wait on the list would take the notice of
          -- what goes back (see dequeue_task_v2).
          redis.call('SET', 'qhandstall:' .. node .. '\0' .. run, '1', 'PX', 5000)
        end
        back = back + put_in_front(queue, tasks, put_back_key(queue, node, run))
      end
    end
  end
  return back, wait
end

-- The prelude ends here; the script follows.
