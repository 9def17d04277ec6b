-- give_lease(node, run)
-- A run that stops cleanly gives its lease up, so that a successor under
-- the same uuid starts at once. A lease another run holds is left alone.
-- The run's taken hashes that hold no task any more (it dropped or handed
-- back all it took: what is left is its slots' dequeue numbers, see the
-- prelude) go, and leave the sets of the node and of their queues.
local node, run = KEYS[1], KEYS[2]
local key = 'qlease:' .. node
if redis.call('GET', key) == run then
  redis.call('DEL', key)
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
