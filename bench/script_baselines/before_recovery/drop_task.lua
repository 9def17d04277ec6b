-- drop_task(queue, task_uuid, node)
-- The task no longer belongs to the worker: forget its in-flight record.
local queue, task_uuid = KEYS[1], KEYS[2]
if task_uuid ~= '' then
  redis.call('HDEL', 'inflight:' .. queue, task_uuid)
end
return nil
