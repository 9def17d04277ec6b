-- dequeue_task_v2(queue, node [, max_tasks [, notice_list [, slot, run, seq [, begin_lone [, begin_first [, hand
--                 [, pending [, pending_most_bytes]]]]]]]])
-- Takes up to max_tasks (default 48) waiting tasks of the queue, oldest
-- first, as {header, payload, uuid, now_ms}, and keeps each, in flight,
-- until drop_task. now_ms is this server's clock at the dequeue (Unix
-- milliseconds), the clock the enqueue wrote the header's "sent_ms" in: the
-- worker measures how long a task waited in that one clock, whatever its
-- own clock says. notice_list is the list the caller popped the queue's notice
-- from: that notice is used up; when tasks remain, the queue is announced
-- again, so that another loop (or worker) takes the next batch and a worker
-- that dies holds at most one batch.
--
-- A task in flight stays recoverable until it is dropped: the dequeue
-- moves it to the taken hash of the run that took it (see the prelude), so
-- that a worker that starts again under the node's uuid puts back what its
-- predecessor held (restore_taken). A payload of more than 512 bytes goes
-- there as it is, beside a small record of its own, so that the dequeue
-- writes no large task's bytes anew; a smaller one is joined to its record
-- in one field, which holds less (see the prelude). With
-- begin_lone "1" a batch of one task is recorded begun at once (see
-- begin_task): the caller runs such a task the moment the reply comes,
-- which saves it a round trip. With begin_first n (a count) the first n
-- tasks kept in flight are recorded begun, whatever the batch's size: the
-- caller holds a free run slot for each and starts them at once. A task
-- is kept when its uuid and payload are not empty and neither its uuid nor
-- its header holds a NUL; the caller counts the same way to know which
-- tasks of the reply are begun.
--
-- slot names the caller's dequeue (a loop's thread, a bound queue) and seq
-- this one call of it, with a number unique in the run at its end (as
-- "<run>:<n>"): each task taken keeps the number of its dequeue, and the
-- run's taken hash the number of the slot's last dequeue that took tasks
-- from the queue. A call whose reply was lost is sent again with the same
-- seq and gets that batch again (the tasks of it the run still holds, with
-- the server's time now), not a new one: a dequeue redis ran but whose
-- reply never came delivers its tasks once, in their order, before any
-- later one. (One that took no task takes anew.) Sent again, it records
-- nothing begun: those of its tasks that the first call recorded begun stay
-- so, and the caller begins the others one by one.
--
-- hand (KEYS[10]) names the caller's hand: a list its blocking pop moved
-- the queue's notice into (BLMOVE from notice_list, sent with this call in
-- one write), so that a lone task costs the caller one round trip for pop
-- and dequeue. The queue is then read from the notice (KEYS[1] is unused)
-- and the reply is {queue, notices left in the hand, 1 when tasks remain
-- on the queue, the tasks}; queue is "" when the hand held no notice (the
-- pop timed out, or was ended). The run's record of the hand
-- ("<hand>\0last\0<run>", so that another run of the node under the same
-- uuid never overwrites it; notices left in the hand go to whichever run
-- calls next) keeps the seq of the last such call and its queue, so that
-- the call sent again after a lost reply finds its batch without the
-- notice; a pop that reached redis only after the call was sent again finds
-- its seq there too, takes nothing, and leaves the notice in the hand for
-- the next call (the oldest goes first).
--
-- With pending "1" (KEYS[11]: a call sent behind the pop, so that redis runs
-- it whenever a notice lands, whatever its worker does meanwhile: it may be
-- stopped) nothing is recorded begun, whatever begin_lone and begin_first
-- say: the tasks kept are recorded taken from a hand ("h", see the prelude),
-- and the dequeue notes, in "qhands:<notice_list>" under the hand and run,
-- when it took them (its time, the taken hash and the tasks' uuids, packed
-- as MessagePack values, which hold any bytes). The worker begins each
-- once it has read them; take_back_pending puts back on their queue, for
-- any worker, those it has not begun a moment later, and marks the run
-- ("qhandstall:<node>\0<run>", a few seconds, until the run begins a call
-- again): a pending call of a marked run hands the notice it popped back to
-- its list and takes nothing. The entry names the dequeue's number too,
-- which each record of the take keeps: a call taken again since by the
-- same run is a take of its own, which this one's take-back leaves.
--
-- Such a take holds only what its worker reads at once: a live worker
-- whose reading of a large reply took longer than the take-back's wait
-- would lose the call to it each time, and read it again. With
-- pending_most_bytes (KEYS[12], a count) a pending call takes no task whose
-- payload is larger: it stops before it, and when it would take none, it
-- leaves the notice in the hand and answers queue "" with the notice
-- counted among those left there, so that the worker takes the task with a
-- dequeue of its own from the hand (sent while it is live, by nothing but
-- itself: no take-back is needed there). The entry in "qhands:<notice_list>"
-- then names the notice, so that take_back_pending puts it back on its list
-- for a live worker when the hand still holds it a moment later (its
-- worker stopped).
--
-- An exclusive queue hands its tasks only to the node that created it; a
-- notice that reached another node goes on to the owner's list.
--
-- The list holds whole [uuid, header, payload] triples. Elements that do not
-- start one (written by hand, or a triple cut short) are handed over alone
-- as {"", element, "", now_ms}, never kept in flight, so that the worker
-- logs them and they cannot swallow the next task. A triple without uuid or
-- payload (which no drop could name), or whose uuid or header holds a NUL,
-- is handed over and not kept.
local queue, node = KEYS[1], KEYS[2]
local limit = math.floor(tonumber(KEYS[3] or '') or 48)
if limit < 1 then
  limit = 1
elseif limit > 1000 then
  limit = 1000
end
local from = KEYS[4] or ''
local slot, run, seq = KEYS[5] or '', KEYS[6] or '', KEYS[7] or ''
-- A run named "<run>\0<not_after>" (not_after: the latest store time, Unix
-- ms, at which its begins may be applied, see take_lease): a dequeue that
-- would record tasks begun and reaches the store after that takes nothing.
local not_after
do
  local cut = string.find(run, '\0', 1, true)
  if cut then
    not_after = tonumber(string.sub(run, cut + 1))
    run = string.sub(run, 1, cut - 1)
  end
end
local pending = KEYS[11] == '1'
local pending_most = pending and tonumber(KEYS[12] or '')
local begin_lone = KEYS[8] == '1' and not pending
local begin_first = pending and 0 or math.floor(tonumber(KEYS[9] or '') or 0)
-- A run whose lease another run of the node holds now (it was paused
-- longer than the lease, and a successor put back what it held) takes
-- nothing more. A dequeue that would record tasks begun does so only while
-- the run's lease here is its own: one that reaches the store after it
-- lapsed (sent before the store stalled, and run once it resumed, when the
-- run may have stopped meanwhile) takes nothing, so that nothing is begun
-- for a run that may not go on to run it. A node with no lease here at
-- all (a tool's queue) takes as before.
if run ~= '' then
  local holder = redis.call('GET', 'qlease:' .. node)
  if holder and holder ~= run then
    return redis.error_reply('LEASE another run of this node holds its lease')
  end
  if not holder and (begin_lone or begin_first > 0) and redis.call('EXISTS', 'qlease_gen:' .. node) == 1 then
    return redis.error_reply('LEASE the lease of this run has lapsed here: nothing is begun until it is taken again')
  end
  if not_after and (begin_lone or begin_first > 0) then
    local t = redis.call('TIME')
    if tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) > not_after then
      return redis.error_reply('LEASE sent for a time past: nothing is begun for it')
    end
  end
end
if string.find(node, '\0', 1, true) or string.find(run, '\0', 1, true) then
  return redis.error_reply('ERR a node or run holds a NUL')
end

-- Taken from the hand: the queue its oldest notice names.
local hand = KEYS[10] or ''
local hand_left = 0
-- The notice this call took from the hand, if it took one.
local popped_notice
local function reply(out, more)
  if hand == '' then
    return out
  end
  return {queue, hand_left, more and 1 or 0, out}
end
if hand ~= '' then
  local record_key = hand .. '\0last\0' .. run
  local record = seq ~= '' and redis.call('GET', record_key)
  if record and string.sub(record, 1, #seq + 1) == seq .. '\t' then
    queue = string.sub(record, #seq + 2)
  else
    local notice = redis.call('RPOP', hand)
    popped_notice = notice
    queue = notice and string.sub(notice, 3) or ''
    -- A run whose pops' tasks had to be put back (take_back_pending: it is
    -- stopped, or was a moment ago) takes nothing more by a pending call
    -- until it begins a call again: the notice goes back to its list, for
    -- a live worker, not to this run's other pop that waits there.
    if queue ~= '' and pending and from ~= '' and redis.call('EXISTS', 'qhandstall:' .. node .. '\0' .. run) == 1 then
      announce(queue, from, 'again')
      queue = ''
    end
    if seq ~= '' then
      redis.call('SET', record_key, seq .. '\t' .. queue, 'EX', 86400)
    end
  end
  hand_left = redis.call('LLEN', hand)
  if queue == '' then
    return reply({}, false)
  end
end
local taken = taken_key(queue, node, run)

-- This server's clock, Unix milliseconds.
local function server_ms()
  local time = redis.call('TIME')
  return tonumber(time[1]) * 1000 + math.floor(tonumber(time[2]) / 1000)
end
-- The dequeue's number (the digits that end seq), 12 digits: each task
-- taken keeps it. A seq without one names no dequeue.
local batch = string.match(seq, '(%d+)$')
if not batch or slot == '' then
  seq = ''
  batch = 0
end
batch = string.format('%012d', tonumber(batch) % 1000000000000)
local slot_field = '\0\0' .. slot
-- The slot's last dequeue that took tasks from the queue into this run's
-- hash; none when the slot has not taken any into it yet.
local last = seq ~= '' and redis.call('HGET', taken, slot_field)

-- The same call again: the batch it took, as far as this run still holds
-- it (a task dropped since is not handed over twice).
if last == seq then
  local again = {}
  for _, t in ipairs(held_tasks(redis.call('HGETALL', taken))) do
    if string.sub(t[2], 1, 12) == batch then
      again[#again + 1] = t
    end
  end
  table.sort(again, function(a, b) return a[2] < b[2] end)
  local now_ms = server_ms()
  local out = {}
  for k, t in ipairs(again) do
    out[k] = {t[4], t[5], t[3], now_ms}
  end
  return reply(out, false)
end

-- A task header: a JSON object with a numeric "type". The headers the
-- enqueue scripts write ('{"type":1,"sent_ms":<ms>}' and the like) are told
-- by their form alone (answer 1); anything else is decoded (answer 2: it may
-- hold a NUL, which the decoder takes for its end).
local byte, find, char = string.byte, string.find, string.char
local function is_header(s)
  if byte(s, 1) ~= 123 then
    return false
  end
  if find(s, '^{"type":%-?%d+,"sent_ms":%d+}$') or find(s, '^{"type":%-?%d+}$') then
    return 1
  end
  local ok, v = pcall(cjson.decode, s)
  return ok and type(v) == 'table' and type(v['type']) == 'number' and 2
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
  return reply({}, false)
end

-- Two elements past the last triple, to see whether a triple is followed by
-- another whole one.
local window = 3 * limit + 2
local items = redis.call('LRANGE', list, 0, window - 1)
local now_ms = server_ms()
local n = #items
local out, taken_n, kept = {}, 0, 0
local moved, moved_n = {}, 0
local tag, begun_tag = (pending and 'h' or 't') .. batch, 'b' .. batch
local pending_uuids = pending and {} or nil
-- A task's place in its batch (two bytes, see the prelude), written out for
-- the first 64: made by string.char, each would cost a call per task.
local places = {
  [0] = '00', '01', '02', '03', '04', '05', '06', '07',
  '08', '09', '0:', '0;', '0<', '0=', '0>', '0?',
  '0@', '0A', '0B', '0C', '0D', '0E', '0F', '0G',
  '0H', '0I', '0J', '0K', '0L', '0M', '0N', '0O',
  '0P', '0Q', '0R', '0S', '0T', '0U', '0V', '0W',
  '0X', '0Y', '0Z', '0[', '0\\', '0]', '0^', '0_',
  '0`', '0a', '0b', '0c', '0d', '0e', '0f', '0g',
  '0h', '0i', '0j', '0k', '0l', '0m', '0n', '0o',
}
local i = 1
-- Met a task too large for a pending call (see pending_most_bytes).
local declined = false
while i <= n and taken_n < limit do
  -- A triple cut short ([uuid, header] and no payload) followed by a whole
  -- one would read the next uuid as its payload: the header two places on
  -- gives it away (what stands there is a uuid as a rule, told by its
  -- first byte without a call).
  local form = i + 2 <= n and is_header(items[i + 1])
  if form and not (i + 4 <= n and byte(items[i + 3], 1) == 123 and is_header(items[i + 3])) then
    local uuid, header, payload = items[i], items[i + 1], items[i + 2]
    if pending_most and #payload > pending_most then
      declined = true
      break
    end
    if uuid ~= '' and payload ~= '' and not find(uuid, '\0', 1, true) and
        (form == 1 or not find(header, '\0', 1, true)) then
      -- Each value is made in one concatenation: redis's Lua hashes every
      -- string it makes over all its bytes, so a record made apart and then
      -- joined to the payload would cost a second string per task.
      local state = kept < begin_first and begun_tag or tag
      local place = places[taken_n] or char(48 + (taken_n - taken_n % 64) / 64, 48 + taken_n % 64)
      if #payload > 512 then
        moved[moved_n + 1] = uuid
        moved[moved_n + 2] = payload
        moved[moved_n + 3] = '\0' .. uuid
        moved[moved_n + 4] = state .. place .. header
        moved_n = moved_n + 4
      else
        moved[moved_n + 1] = uuid
        moved[moved_n + 2] = state .. place .. header .. '\0' .. payload
        moved_n = moved_n + 2
      end
      kept = kept + 1
      if pending_uuids then
        pending_uuids[#pending_uuids + 1] = uuid
      end
    end
    taken_n = taken_n + 1
    out[taken_n] = {header, payload, uuid, now_ms}
    i = i + 3
  else
    taken_n = taken_n + 1
    out[taken_n] = {'', items[i], '', now_ms}
    i = i + 1
  end
end
if declined and taken_n == 0 then
  -- Nothing taken: the notice stays in the hand, as its worker's to use
  -- (the mark of a notice that waits is set again); a call sent again
  -- after its reply was lost took none from there, and puts none back.
  if popped_notice then
    redis.call('RPUSH', hand, popped_notice)
    if from ~= '' then
      redis.call('SET', 'qann:' .. queue .. '@' .. from, '1', 'EX', 30)
      redis.call('HSET', 'qhands:' .. from, hand .. '\0' .. run, cmsgpack.pack(now_ms, '', popped_notice))
    end
  end
  queue = ''
  hand_left = redis.call('LLEN', hand)
  return reply({}, false)
end
if moved_n > 0 then
  -- The task's state leads the last value written for it.
  if begin_lone and kept == 1 and taken_n == 1 then
    moved[moved_n] = 'b' .. string.sub(moved[moved_n], 2)
  end
  -- A slot's first tasks in this hash: where a put-back and the queue's
  -- deletion find it (a dequeue without slot looks every time).
  local enter = not last and (seq ~= '' or redis.call('EXISTS', taken) == 0)
  if seq ~= '' then
    moved[moved_n + 1] = slot_field
    moved[moved_n + 2] = seq
  end
  redis.call('HSET', taken, unpack(moved))
  -- Tasks of workers that never drop them must not stay for ever: the
  -- hash lives about a day past its last dequeue. The expiry is renewed
  -- once an hour at most, since setting it costs several times reading it,
  -- on every dequeue.
  if redis.call('TTL', taken) < 82800 then
    redis.call('EXPIRE', taken, 86400)
  end
  if enter then
    redis.call('SADD', 'qtakenby:' .. node, taken)
    redis.call('SADD', 'qtakenof:' .. queue, taken)
  end
  if pending_uuids and #pending_uuids > 0 and from ~= '' then
    redis.call('HSET', 'qhands:' .. from, hand .. '\0' .. run,
               cmsgpack.pack(now_ms, taken, tonumber(batch), unpack(pending_uuids)))
  end
end
-- What leaves the list leaves the queue's index of its uuids too (see
-- enqueue_task_v2), the tasks handed over and not kept with it: an element
-- handed over alone may be the uuid of a triple cut short. A list taken
-- whole takes the index with it, entries the list had lost already too.
local more = not (i > n and n < window)
if more then
  redis.call('LTRIM', list, i - 1, -1)
  local gone = {}
  for k = 1, taken_n do
    local t = out[k]
    local uuid = t[1] == '' and t[2] or t[3]
    if uuid ~= '' then
      gone[#gone + 1] = uuid
    end
  end
  if #gone > 0 then
    redis.call('SREM', 'quuids:' .. queue, unpack(gone))
  end
  announce(queue, meta[3])
else
  redis.call('DEL', list, 'quuids:' .. queue)
end
return reply(out, more)
