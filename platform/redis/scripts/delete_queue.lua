-- delete_queue(queue)
-- Removes the queue with its waiting tasks, its groups, its notice marks (and
-- holders' marks, and where its notices stand) and its in-flight records
-- with the tasks kept for them.
local queue = KEYS[1]
local targets = redis.call('HGET', 'qmeta:' .. queue, 'targets')
if targets then
  for target in string.gmatch(targets, '[^\n]+') do
    redis.call('DEL', 'qann:' .. queue .. '@' .. target, 'qheld:' .. queue .. '@' .. target)
  end
end
redis.call('DEL', 'q:' .. queue, 'qgroups:' .. queue, 'qmeta:' .. queue, 'qpos:' .. queue, 'inflight:' .. queue, 'taken:' .. queue)
return nil
