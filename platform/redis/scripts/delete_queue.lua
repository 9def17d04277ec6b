-- delete_queue(queue)
-- Removes the queue with its waiting tasks, its groups, its notice marks (and
-- holders' marks, and where its notices stand) and the tasks taken from it
-- that are still in flight (see the prelude), so that no put-back brings
-- them back; a run that still holds one finds it gone, and does not begin
-- it.
local queue = KEYS[1]
local targets = redis.call('HGET', 'qmeta:' .. queue, 'targets')
if targets then
  for target in string.gmatch(targets, '[^\n]+') do
    redis.call('DEL', 'qann:' .. queue .. '@' .. target, 'qheld:' .. queue .. '@' .. target)
  end
end
local lists = 'qtakenof:' .. queue
for _, key in ipairs(redis.call('SMEMBERS', lists)) do
  local _, node = parse_taken_key(key)
  if node then
    redis.call('SREM', 'qtakenby:' .. node, key)
  end
  redis.call('DEL', key)
end
-- "inflight:" and "taken:" are the in-flight records of a store upgraded
-- in place (see restore_taken).
redis.call('DEL', 'q:' .. queue, 'qgroups:' .. queue, 'qmeta:' .. queue, 'qpos:' .. queue, lists,
           'inflight:' .. queue, 'taken:' .. queue, 'quuids:' .. queue)
return nil
