-- enqueue_task_v2(queue, exclusive, "0", task_uuid, task_bytes, "", "0")
-- Appends the task to the queue as [uuid, header, payload] and announces the
-- queue on the list of every queue group that serves it. A queue nobody has
-- created yet keeps its tasks; create_queue_v2 announces them later.
local queue, task_uuid, payload = KEYS[1], KEYS[4], KEYS[5]
local list = 'q:' .. queue
redis.call('RPUSH', list, task_uuid, '{"type":1}', payload)
for _, suffix in ipairs(redis.call('SMEMBERS', 'qgroups:' .. queue)) do
  redis.call('LPUSH', 'q_of_q:' .. suffix, list)
end
return nil
