-- take_lease(node, run, lease_ms [, known_count [, store_run [, how [, above | holder, renewals]]]])
-- The run lease of a worker uuid on this store. "qlease:<node>" names the
-- run that holds it and lapses lease_ms after its last renewal.
-- "qlease_gen:<node>" holds the count of the lease's latest take by a run
-- that did not hold it before, as "<count>\t<run>" (the run that took it;
-- stores written before the run was kept hold the count alone): a run
-- whose lease lapsed tells by it whether another run took the lease
-- meanwhile (and may have put back what it held). Each take by another run
-- adds one; a store that holds no count starts from its own clock (Unix
-- milliseconds), so that a uuid's counts never repeat, whatever was lost
-- or expired. The count lives a day past the lease's last renewal. Counts
-- are worked on as decimal text (Lua's numbers are exact only to 2^53),
-- and none past 2^63-1 is handed out (a new run's take there is refused).
--
-- known_count is the count this run got when it took the lease here (''
-- for a run that has not taken it here yet). store_run is this store's
-- run_id when the run took its count here: a count gone or changed on a
-- store that kept running (expired, deleted, or another run's) counts as
-- taken over. A store that restarted since (another run_id: empty, or
-- restored from a snapshot that holds an older count, perhaps with the
-- earlier run that held it then still named for the rest of its lease)
-- lets the run take its lease again, keeping its own count, unless the
-- store holds a larger one (a later take by another run). how 'peek' looks without taking
-- anything; how 'above' (a run that holds the lease here, or takes it
-- again) raises its count to above + 1 unless it is larger already, for a
-- run whose count a fence outside this store found passed by a count that
-- only a store that went back in time can have handed out.
--
-- Answers
--   {1, count, store_run, previous, now_ms}
--                                       held: taken, or renewed (previous,
--                                       on a first take here, what the
--                                       count key held before, '' for none:
--                                       give_lease puts it back for a start
--                                       that ends)
--   {4, '', '', '', now_ms}  (with not_after) too late: nothing done
--   {2, count, store_run, '', now_ms}  taken again: it had lapsed and no other run took
--                          it meanwhile (or the store restarted since)
--   {0, ms_left, holder, stopping_ms, now_ms, renewals}
--                          another run holds it (stopping_ms: how long it
--                          stays marked as stopping, -1 when it is not;
--                          renewals: its count of takes and renewals)
--   {3, '', '', '', now_ms, last, stopping_ms}
--                          (peek) no run holds it (last: the run that
--                          held it, '' when not known)
--   {-1, count, taker}     another run took it over since: this run must
--                          take nothing more (taker '' when the store no
--                          longer says)
local node, run = KEYS[1], KEYS[2]
-- lease_ms may go on with a NUL and not_after: the latest store time (Unix
-- ms) at which this ask may be applied, which the run works out from the
-- store's time at its last answer here, the time it has seen pass since and
-- at most a lease's length (no later than its grace's end when it stops).
-- Applied later (it waited in a stalled store's sockets, and the run may
-- have ended meanwhile), it does nothing and answers {4, '', ''}: so a
-- lapsed lease is never taken again by a late ask. Without it, as before.
-- A third part, after a second NUL, is set by a run that is stopping: how
-- long its lease stays marked as stopping (mark_stopping) from this ask.
-- Every take and renewal of a stopping run sets the mark again, so that no
-- store holds a lease of a stopping run unmarked (a store that stalled
-- through its mark_stopping, its lease lapsed there meanwhile, is taken
-- again marked).
local ms_text, not_after, stopping_ms = string.match(KEYS[3] or '', '^([^%z]*)%z?(%d*)%z?(%d*)$')
local ms = math.floor(tonumber(ms_text or '') or 0)
if ms < 1 then
  return redis.error_reply('take_lease: no lease length')
end
not_after = tonumber(not_after or '')
stopping_ms = math.floor(tonumber(stopping_ms or '') or 0)
local clock = redis.call('TIME')
local now_ms = tonumber(clock[1]) * 1000 + math.floor(tonumber(clock[2]) / 1000)
local now_text = string.format('%d', now_ms)
if not_after and now_ms > not_after then
  return {4, '', '', '', now_text}
end

local known, known_store, how = KEYS[4] or '', KEYS[5] or '', KEYS[6] or ''
local above = how == 'above' and (KEYS[7] or '') or ''
if above ~= '' and not string.match(above, '^%d+$') then
  return redis.error_reply('take_lease: the count to pass is no count')
end
-- The largest count a worker can hold (a signed 64-bit number).
local largest = '9223372036854775807'
local function within(n)
  return #n < #largest or (#n == #largest and n <= largest)
end
if above ~= '' and (not within(above) or above == largest) then
  return redis.error_reply('take_lease: no count above the one to pass can be held')
end
local key, gen_key = 'qlease:' .. node, 'qlease_gen:' .. node
local seq_key, stopping_key = 'qlease_seq:' .. node, 'qlease_stopping:' .. node
local day = 86400

-- Every take and renewal counts in "qlease_seq:<node>": a start that finds
-- the lease held tells by it whether the holder renews it while it
-- watches, whatever the key's expiry says (a store whose clock stepped back
-- keeps a dead run's lease that much longer).
local function renewed()
  redis.call('INCR', seq_key)
  redis.call('EXPIRE', seq_key, day)
  if stopping_ms > 0 then
    redis.call('SET', stopping_key, run, 'PX', stopping_ms)
  end
end

local gen = redis.call('GET', gen_key)
local count, taker
if gen then
  count, taker = string.match(gen, '^(%d+)\t?(.*)$')
end

-- This store's run_id (asked only when a count starts or is found gone).
local function store_run()
  return string.match(redis.call('INFO', 'server'), 'run_id:(%w+)') or ''
end
-- Decimal counts (digits only, no leading zero): a > b, and n + 1.
local function greater(a, b)
  if #a ~= #b then
    return #a > #b
  end
  return a > b
end
local function plus_one(n)
  local digits, i = {}, #n
  for d in string.gmatch(n, '%d') do
    digits[#digits + 1] = tonumber(d)
  end
  while i >= 1 do
    if digits[i] < 9 then
      digits[i] = digits[i] + 1
      break
    end
    digits[i] = 0
    i = i - 1
  end
  local out = table.concat(digits)
  if i < 1 then
    out = '1' .. out
  end
  return out
end
-- A count above every earlier one; nil when none can be held.
local function new_count()
  if count then
    local n = plus_one(count)
    return within(n) and n or nil
  end
  local t = redis.call('TIME')
  return string.format('%d', tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000))
end
-- A count of this run's that stands: raised past `above` when asked.
local function settled(c)
  if above ~= '' and not greater(c, above) then
    c = plus_one(above)
  end
  if c ~= count then
    redis.call('SET', gen_key, c .. '\t' .. run, 'EX', day)
  end
  return c
end

local holder = redis.call('GET', key)
if holder == run then
  redis.call('PEXPIRE', key, ms)
  local c = count
  if not c then
    -- The count alone went (by hand): the lease is still this run's.
    c = known ~= '' and known or new_count()
  elseif known ~= '' and greater(known, c) then
    -- Restored from a snapshot of this run's own lease: its count stands.
    c = known
  end
  c = settled(c)
  redis.call('EXPIRE', gen_key, day)
  renewed()
  return {1, c, known_store, '', now_text}
end
-- how 'stale' (a start, with the holder and the renewal count it saw):
-- a holder that has not renewed the lease for a lease's length of the
-- start's own clock has lapsed; taken as lapsed while it still has not.
if holder and how == 'stale' and holder == (KEYS[7] or '') and (redis.call('GET', seq_key) or '') == (KEYS[8] or '')
    and (KEYS[8] or '') ~= '' then
  redis.call('DEL', key)
  holder = nil
end
if holder then
  -- A store restored from a snapshot taken while an earlier run held the
  -- lease names that run for what is left of its lease: a run whose count
  -- it passed (counts only grow), so not one that took this run over.
  if known ~= '' and count and taker == holder and greater(known, count) and known_store ~= '' then
    local now_store = store_run()
    if now_store ~= known_store then
      local c = settled(known)
      redis.call('SET', gen_key, c .. '\t' .. run, 'EX', day)
      redis.call('SET', key, run, 'PX', ms)
      renewed()
      return {2, c, now_store, '', now_text}
    end
  end
  -- A holder that began its stop (mark_stopping) is waited for longer.
  local stopping = -1
  if redis.call('GET', stopping_key) == holder then
    stopping = redis.call('PTTL', stopping_key)
  end
  return {0, tostring(redis.call('PTTL', key)), holder, stopping, now_text, redis.call('GET', seq_key) or ''}
end
if how == 'peek' then
  -- The run that held it last (lapsed here, or given up), and how much
  -- longer it is marked as stopping (-1: it is not): a start that finds
  -- that run's lease on another store waits for it as for a stopping run.
  local last = ''
  if taker and taker ~= '' and not string.find(taker, '/', 1, true) then
    last = taker
  end
  local stopping = -1
  if last ~= '' and redis.call('GET', stopping_key) == last then
    stopping = redis.call('PTTL', stopping_key)
  end
  return {3, '', '', '', now_text, last, stopping}
end
if known ~= '' then
  if count == known and taker and string.find(taker, '/', 1, true) then
    -- The count this run knew, written by another uuid's run that took the
    -- lease over as lapsed ("<node>/<run>"): a take-over, whatever the
    -- store went through since (a take-over passes every count it saw, so
    -- only a store gone back in time can hand this run's count to it).
    return {-1, count, taker}
  end
  if count == known then
    -- Lapsed, and nobody took it meanwhile.
    local c = settled(count)
    redis.call('SET', key, run, 'PX', ms)
    redis.call('EXPIRE', gen_key, day)
    renewed()
    return {2, c, known_store, '', now_text}
  end
  local now_store = store_run()
  if known_store == '' or now_store == known_store then
    -- Changed or gone while the store kept running: another run took it.
    return {-1, count or '', count and taker or ''}
  end
  if count and greater(count, known) then
    -- Counts only grow: a larger one is a later take by another run,
    -- whatever the store went through since.
    return {-1, count, taker or ''}
  end
  -- Restarted since, empty or from a snapshot older than this run's take:
  -- no other run took the lease here since, and this run keeps its count
  -- (a fence that names it stays with it).
  local c = settled(known)
  redis.call('SET', gen_key, c .. '\t' .. run, 'EX', day)
  redis.call('SET', key, run, 'PX', ms)
  renewed()
  return {2, c, now_store, '', now_text}
end
local previous = gen or ''
count = new_count()
if not count then
  -- The counts ran out (a fence outside passed by the largest one): no new
  -- run takes the lease until they start again.
  return redis.error_reply('take_lease: the lease count is at its largest (' .. largest
    .. '): delete the worker\'s qlease_gen key to start the counts again')
end
redis.call('SET', gen_key, count .. '\t' .. run, 'EX', day)
redis.call('SET', key, run, 'PX', ms)
renewed()
return {1, count, store_run(), previous, now_text}
