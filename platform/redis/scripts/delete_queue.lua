-- delete_queue(queue)
-- Removes the queue with its waiting tasks, its groups, its notice marks and
-- its in-flight records.
local queue = KEYS[1]
redis.call('DEL', 'q:' .. queue, 'qgroups:' .. queue, 'qmeta:' .. queue, 'inflight:' .. queue,
           'qann:' .. queue)
return nil
