-- delete_queue(queue)
-- Removes the queue with its waiting tasks, its groups, its notice marks and
-- its in-flight records.
local queue = KEYS[1]
local targets = redis.call('HGET', 'qmeta:' .. queue, 'targets')
if targets then
  for target in string.gmatch(targets, '[^\n]+') do
    redis.call('DEL', 'qann:' .. queue .. '@' .. target)
  end
end
redis.call('DEL', 'q:' .. queue, 'qgroups:' .. queue, 'qmeta:' .. queue, 'inflight:' .. queue)
return nil
