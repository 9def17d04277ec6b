-- create_queue_v2(queue, group_suffix, exclusive "1"/"0", node)
-- Records that the queue is served by the receive loops of a queue group
-- (announcements go to "q_of_q:<group_suffix>"), whether it is exclusive to
-- one node, and that node. Tasks already waiting are announced once.
local queue, suffix, exclusive, node = KEYS[1], KEYS[2], KEYS[3], KEYS[4]
redis.call('SADD', 'qgroups:' .. queue, suffix)
redis.call('HSET', 'qmeta:' .. queue, 'exclusive', exclusive, 'node', node)
if redis.call('LLEN', 'q:' .. queue) > 0 then
  redis.call('LPUSH', 'q_of_q:' .. suffix, 'q:' .. queue)
end
return nil
