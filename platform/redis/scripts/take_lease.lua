-- take_lease(node, run, lease_ms [, known_count [, store_run [, how]]])
-- The run lease of a worker uuid on this store. "qlease:<node>" names the
-- run that holds it and lapses lease_ms after its last renewal.
-- "qlease_gen:<node>" holds the count of the lease's latest take by a run
-- that did not hold it before, as "<count>\t<run>" (the run that took it;
-- stores written before the run was kept hold the count alone): a run
-- whose lease lapsed tells by it whether another run took the lease
-- meanwhile (and may have put back what it held). Each take by another run
-- adds one; a store that holds no count starts from its own clock (Unix
-- milliseconds), so that a uuid's counts never repeat, whatever was lost
-- or expired. The count lives a day past the lease's last renewal.
--
-- known_count is the count this run got when it took the lease here (''
-- for a run that has not taken it here yet). store_run is this store's
-- run_id when the run took its count here: a count gone from a store that
-- kept running (expired, or deleted) counts as taken over, and only a
-- store that restarted since (another run_id) lets the run take its lease
-- again. how 'peek' looks without taking anything.
--
-- Answers
--   {1, count, store_run [, previous]}  held: taken, or renewed (previous,
--                                       on a first take here, what the
--                                       count key held before, '' for none:
--                                       give_lease puts it back for a start
--                                       that ends)
--   {2, count, store_run}  taken again: it had lapsed and no other run took
--                          it meanwhile (or the store restarted empty)
--   {0, ms_left, holder}   another run holds it
--   {3, '', ''}            (peek) no run holds it
--   {-1, count, taker}     another run took it over since: this run must
--                          take nothing more (taker '' when the store no
--                          longer says)
local node, run = KEYS[1], KEYS[2]
local ms = math.floor(tonumber(KEYS[3] or '') or 0)
if ms < 1 then
  return redis.error_reply('take_lease: no lease length')
end
local known, known_store, how = KEYS[4] or '', KEYS[5] or '', KEYS[6] or ''
local key, gen_key = 'qlease:' .. node, 'qlease_gen:' .. node
local day = 86400

local gen = redis.call('GET', gen_key)
local count, taker
if gen then
  count, taker = string.match(gen, '^(%d+)\t?(.*)$')
end

-- This store's run_id (asked only when a count starts or is found gone).
local function store_run()
  return string.match(redis.call('INFO', 'server'), 'run_id:(%w+)') or ''
end
local function new_count()
  if count then
    return string.format('%d', tonumber(count) + 1)
  end
  local t = redis.call('TIME')
  return string.format('%d', tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000))
end

local holder = redis.call('GET', key)
if holder == run then
  redis.call('PEXPIRE', key, ms)
  if count then
    redis.call('EXPIRE', gen_key, day)
  else
    -- The count alone went (by hand): the lease is still this run's.
    count = known ~= '' and known or new_count()
    redis.call('SET', gen_key, count .. '\t' .. run, 'EX', day)
  end
  return {1, count, known_store}
end
if holder then
  return {0, tostring(redis.call('PTTL', key)), holder}
end
if how == 'peek' then
  return {3, '', ''}
end
if known ~= '' then
  if count and count ~= known then
    return {-1, count, taker or ''}
  end
  if count then
    redis.call('SET', key, run, 'PX', ms)
    redis.call('EXPIRE', gen_key, day)
    return {2, count, known_store}
  end
  local now_store = store_run()
  if known_store == '' or now_store == known_store then
    return {-1, '', ''}
  end
  -- Restarted empty since: nothing of this run's is left to put back, and
  -- no other run took the lease here.
  count = new_count()
  redis.call('SET', gen_key, count .. '\t' .. run, 'EX', day)
  redis.call('SET', key, run, 'PX', ms)
  return {2, count, now_store}
end
local previous = gen or ''
count = new_count()
redis.call('SET', gen_key, count .. '\t' .. run, 'EX', day)
redis.call('SET', key, run, 'PX', ms)
return {1, count, store_run(), previous}
