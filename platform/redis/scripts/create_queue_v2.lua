-- create_queue_v2(queue, group_suffix, exclusive "1"/"0", node)
-- Records that the queue is served by the receive loops of a queue group
-- (announcements go to "q_of_q:<group_suffix>", or for an exclusive queue to
-- its owner's own list "q_of_q:<group_suffix>:<node>"), whether it is
-- exclusive to one node, and that node. Waiting tasks are announced,
-- whatever mark an earlier worker left.
local queue, suffix, exclusive, node = KEYS[1], KEYS[2], KEYS[3], KEYS[4]

redis.call('SADD', 'qgroups:' .. queue, suffix)
-- The lists that announcements of the queue go to, one a line.
local targets = {}
for _, s in ipairs(redis.call('SMEMBERS', 'qgroups:' .. queue)) do
  if exclusive == '1' then
    targets[#targets + 1] = 'q_of_q:' .. s .. ':' .. node
  else
    targets[#targets + 1] = 'q_of_q:' .. s
  end
end
local joined = table.concat(targets, '\n')
redis.call('HSET', 'qmeta:' .. queue, 'exclusive', exclusive, 'node', node, 'targets', joined)
if redis.call('LLEN', 'q:' .. queue) > 0 then
  announce(queue, joined, 'missing')
end
return nil
