-- give_lease(node, run)
-- A run that stops cleanly gives its lease up, so that a successor under
-- the same uuid starts at once. A lease another run holds is left alone.
local node, run = KEYS[1], KEYS[2]
local key = 'qlease:' .. node
if redis.call('GET', key) == run then
  redis.call('DEL', key)
end
return nil
