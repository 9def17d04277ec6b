-- drop_task(queue, task_uuid, node)
-- The task no longer belongs to the worker: forget its in-flight record and
-- the copy of it kept for a put-back. A second drop of one task changes
-- nothing, so a drop whose reply was lost may be sent again.
local queue, task_uuid = KEYS[1], KEYS[2]
if task_uuid ~= '' then
  redis.call('HDEL', 'inflight:' .. queue, task_uuid)
  redis.call('HDEL', 'taken:' .. queue, task_uuid)
end
return nil
