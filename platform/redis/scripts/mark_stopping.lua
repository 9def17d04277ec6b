-- mark_stopping(node, run, ms)
-- A run that begins its plain stop marks its lease here as stopping for ms
-- (its grace, a second, and a lease's length): a start under the same uuid
-- that finds the lease held by it (take_lease's peek says so) waits for it
-- to end, rather than taking it for another live process. Only while the
-- lease is the run's own; answers 1 then, else 0.
local node, run = KEYS[1], KEYS[2]
local ms = math.floor(tonumber(KEYS[3] or '') or 0)
if ms < 1 or redis.call('GET', 'qlease:' .. node) ~= run then
  return 0
end
redis.call('SET', 'qlease_stopping:' .. node, run, 'PX', ms)
return 1
