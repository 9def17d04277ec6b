-- give_lease(node, run [, count, previous])
-- A run that stops cleanly gives its lease up, so that a successor under
-- the same uuid starts at once. A lease another run holds is left alone.
-- The run's taken hashes that hold no task any more (it dropped or handed
-- back all it took: what is left is its slots' dequeue numbers, see the
-- prelude) go, and leave the sets of the node and of their queues.
--
-- With count and previous, a start that took the lease here and then ends
-- without having served (another run still held it on another store) takes
-- its count back: while the count is still the one it took, the count key
-- gets back what it held before (previous, as take_lease answered it; ''
-- for nothing), so that the run that held the lease before, which this
-- start never replaced, takes it again as a lease that lapsed and that no
-- other run took.
local node, run = KEYS[1], KEYS[2]
local key = 'qlease:' .. node
if redis.call('GET', key) == run then
  redis.call('DEL', key)
  -- Given up, not lapsed: what the run left taken and not begun here (its
  -- stop could not hand it back) is for a live worker of any uuid to put
  -- back at once (take_over_lapsed).
  redis.call('SET', 'qlease_given:' .. node, run, 'EX', 86400)
end
local count, previous = KEYS[3], KEYS[4]
if count and previous then
  local gen_key = 'qlease_gen:' .. node
  if redis.call('GET', gen_key) == count .. '\t' .. run then
    if previous == '' then
      redis.call('DEL', gen_key)
    else
      redis.call('SET', gen_key, previous, 'EX', 86400)
    end
  end
end
local runs = 'qtakenby:' .. node
for _, taken in ipairs(redis.call('SMEMBERS', runs)) do
  local queue, of_node, of_run = parse_taken_key(taken)
  if queue and of_node == node and of_run == run and #held_tasks(redis.call('HGETALL', taken)) == 0 then
    redis.call('DEL', taken)
    redis.call('SREM', runs, taken)
    redis.call('SREM', 'qtakenof:' .. queue, taken)
  end
end
return nil
