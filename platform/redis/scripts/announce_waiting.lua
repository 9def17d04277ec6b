-- announce_waiting(min_age_ms[\n<notice_list>], queue...)
-- Announces again each of the given queues that has waiting tasks but whose
-- notice is neither on a list its groups listen on nor held by a live
-- worker, and returns {lost, missing}: how many notices it sent for queues
-- whose notice a worker took from the list and never used (killed, or
-- stopped), and for queues with no notice known at all. The serving loops
-- call it about once a second, over a bounded slice of their queues per
-- call, so such a queue is silent for no longer than that.
--
-- With a notice list after the age (a line feed between), it first puts
-- back what pops into a hand on that list took and their run has not begun
-- min_age_ms later (take_back_hands, as take_back_pending does), and
-- answers {lost, missing, put back, in how many ms to look again}: one call
-- a sweep for both.
--
-- The cost is a read of the queues' records together (one MGET a slice),
-- then a command or two per queue whose notice is not on its list, whatever
-- the lists hold:
-- every push to a notice list counts in "qseq:<list>" and "qpos:<queue>"
-- keeps, per list, the count of the queue's latest notice ("<count>\t<list>"
-- a line);
-- notices leave a list only by pops from its other end, so of the pushes
-- counted, the first (count - LLEN) were popped, and the notice is still on
-- the list exactly when its count is above that.
--
-- A notice popped less than min_age_ms ago is left alone: its worker is
-- about to use it. The popped count of each list is noted ("qpops:<list>",
-- the two latest notes at least min_age_ms apart), so a notice counts as
-- taken that long ago when its count is within the older note's. A worker
-- that holds a notice longer (it waits for room to run the tasks) keeps the
-- mark "qheld:<queue>@<list>" alive meanwhile; the dequeue removes it.
local age_text, hands = string.match(KEYS[1], '^(%d+)\n(.+)$')
local min_age = tonumber(age_text or KEYS[1]) or 0
local hands_back, hands_wait
if hands then
  hands_back, hands_wait = take_back_hands(hands, min_age)
end
local clock = redis.call('TIME')
local now = tonumber(clock[1]) * 1000 + math.floor(tonumber(clock[2]) / 1000)

-- Per list: pops counted so far, and those known to be min_age old; nil
-- pops when the counts do not add up (pushes made by hand, say).
local lists = {}
local function list_state(target)
  local st = lists[target]
  if st then
    return st
  end
  local popped = (tonumber(redis.call('GET', 'qseq:' .. target)) or 0) - redis.call('LLEN', target)
  st = {}
  if popped >= 0 then
    st.popped = popped
    st.digits = #tostring(popped)
    local notes_key = 'qpops:' .. target
    local note = redis.call('HMGET', notes_key, 'n0', 't0', 'n1', 't1')
    local n0, t0, n1, t1 = tonumber(note[1]), tonumber(note[2]), tonumber(note[3]), tonumber(note[4])
    if min_age <= 0 then
      st.old = popped
    elseif t0 and now - t0 >= min_age then
      st.old = n0
    elseif t1 and now - t1 >= min_age then
      st.old = n1
    end
    -- Notes are taken by the sweeps (a give-back, min_age 0, takes none),
    -- so they stay at least min_age apart.
    if min_age > 0 and (not t0 or now - t0 >= min_age) then
      if t0 then
        redis.call('HSET', notes_key, 'n1', n0, 't1', t0, 'n0', popped, 't0', now)
      else
        redis.call('HSET', notes_key, 'n0', popped, 't0', now)
      end
      redis.call('PEXPIRE', notes_key, 86400000)
    end
  end
  lists[target] = st
  return st
end

local lost, missing = 0, 0

-- Sends the queue's notice to the list again.
local function send_again(q, target, kind)
  announce(q, target, 'again')
  if kind == 'lost' then
    lost = lost + 1
  else
    missing = missing + 1
  end
end

-- With no count to go by, the list itself is looked at; a mark younger than
-- min_age (30 s from when its notice went out) is left to the worker that
-- popped its notice a moment ago, and so is a notice a live worker holds.
local function look_at_list(q, target)
  if redis.call('EXISTS', 'qheld:' .. q .. '@' .. target) == 1 then
    return
  end
  local left = redis.call('PTTL', 'qann:' .. q .. '@' .. target)
  if left > 0 and 30000 - left < min_age then
    return
  end
  if not redis.call('LPOS', target, 'q:' .. q) then
    send_again(q, target, 'missing')
  end
end

-- The queues' notice records, read together: one call per slice of
-- queues, not one per queue.
local positions
if #KEYS <= 513 then
  local names = {}
  for i = 2, #KEYS do
    names[i - 1] = 'qpos:' .. KEYS[i]
  end
  positions = #names > 0 and redis.call('MGET', unpack(names)) or {}
else
  positions = {}
  local names = {}
  for i = 2, #KEYS do
    names[#names + 1] = 'qpos:' .. KEYS[i]
    if #names == 512 or i == #KEYS then
      local got = redis.call('MGET', unpack(names))
      for j = 1, #got do
        positions[#positions + 1] = got[j]
      end
      names = {}
    end
  end
end

-- Looks at one record line: the queue's latest notice to `target` has the
-- count `at`.
local function look_at_position(q, at, target)
  local st = list_state(target)
  if not st.popped then
    if redis.call('LLEN', 'q:' .. q) > 0 then
      look_at_list(q, target)
    end
  else
    at = tonumber(at)
    if at and at <= st.popped and st.old and at <= st.old and redis.call('LLEN', 'q:' .. q) > 0 and
        redis.call('EXISTS', 'qheld:' .. q .. '@' .. target) == 0 then
      -- Taken from the list over min_age ago, held by no live worker,
      -- and its tasks wait.
      send_again(q, target, 'lost')
    end
  end
end

-- The list the last record named, so that records naming the same one
-- (a queue of one group, the usual) are read without new strings.
local last_target, last_len = nil, 0
for i = 2, #KEYS do
  local q = KEYS[i]
  local pos = positions[i - 1]
  if pos then
    -- A notice still on its list settles the queue without a look at its
    -- tasks: in a backlog, no read of its own.
    local tab = string.find(pos, '\t', 1, true)
    local target
    if tab and last_target and #pos - tab == last_len and string.find(pos, last_target, tab + 1, true) == tab + 1 then
      target = last_target
    elseif tab and tab < #pos and not string.find(pos, '\n', tab, true) then
      target = string.sub(pos, tab + 1)
      last_target, last_len = target, #target
    end
    if target then
      local st = lists[target] or list_state(target)
      -- A count of more digits than the list's pops is above them: the
      -- notice waits (no number made of it).
      if not st.popped or tab - 1 <= st.digits then
        look_at_position(q, string.sub(pos, 1, tab - 1), target)
      end
    else
      for line_at, line_target in string.gmatch(pos, '(%d+)\t([^\n]+)') do
        look_at_position(q, line_at, line_target)
      end
    end
  elseif redis.call('LLEN', 'q:' .. q) > 0 then
    -- No notice counted yet (written before the counts were kept).
    local targets = redis.call('HGET', 'qmeta:' .. q, 'targets')
    if targets then
      for target in string.gmatch(targets, '[^\n]+') do
        look_at_list(q, target)
      end
    end
  end
end
if hands then
  return {lost, missing, hands_back, hands_wait}
end
return {lost, missing}
