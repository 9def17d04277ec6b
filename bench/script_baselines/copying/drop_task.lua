-- drop_task(queue, task_uuid, node [, run])
-- The task no longer belongs to the worker: forget its in-flight record and
-- the copy of it kept for a put-back. A second drop of one task changes
-- nothing, so a drop whose reply was lost may be sent again. With run, a
-- record of another run (the task was put back and taken again since, by a
-- later run of the node) is left alone.
local queue, task_uuid, node, run = KEYS[1], KEYS[2], KEYS[3], KEYS[4] or ''
if task_uuid ~= '' then
  local inflight_key = 'inflight:' .. queue
  if run ~= '' then
    local state = redis.call('HGET', inflight_key, task_uuid)
    local owner = node .. '\t' .. run .. '\t'
    if state and string.sub(state, 1, #owner) ~= owner then
      return nil
    end
  end
  redis.call('HDEL', inflight_key, task_uuid)
  redis.call('HDEL', 'taken:' .. queue, task_uuid)
end
return nil
