-- take_lease(node, run, lease_ms [, known_gen])
-- The run lease of a worker uuid: "qlease:<node>" names the run that holds
-- it and lapses lease_ms after its last renewal; "qlease_gen:<node>" counts
-- the times another run took it, so that a run whose lease lapsed tells
-- whether anyone took it meanwhile (and may have put back what it held).
-- known_gen is the count this run got when it took the lease here ('' for
-- a run that has not taken it here yet).
-- Answers {1, gen} held (taken or renewed), {2, gen} taken again after it
-- lapsed with nobody taking it meanwhile, {0, ms_left} held by another run,
-- {-1, gen} taken by another run since (this run must take nothing more).
local node, run = KEYS[1], KEYS[2]
local ms = math.floor(tonumber(KEYS[3] or '') or 0)
if ms < 1 then
  return redis.error_reply('take_lease: no lease length')
end
local known = KEYS[4] or ''
local key, gen_key = 'qlease:' .. node, 'qlease_gen:' .. node
local holder = redis.call('GET', key)
if holder == run then
  redis.call('PEXPIRE', key, ms)
  return {1, redis.call('GET', gen_key) or '0'}
end
if holder then
  return {0, tostring(redis.call('PTTL', key))}
end
local gen = redis.call('GET', gen_key)
if known ~= '' and gen and gen ~= known then
  return {-1, gen}
end
local again = known ~= '' and gen == known
if not again then
  -- First taken here, or the store lost the count (restarted empty, and
  -- with it every in-flight record): a new count.
  gen = tostring(redis.call('INCR', gen_key))
end
redis.call('SET', key, run, 'PX', ms)
return {again and 2 or 1, gen}
