-- begin_task(queue, task_uuid, node, run)
-- The worker is about to run a call it took: marks its in-flight record
-- begun, so that a successor under the same node uuid does not put it back
-- (a call begun is never run twice). Answers 1 when the task is still held
-- by this node and run (begun now, or already: a begin whose reply was lost
-- may be sent again), 0 when it is not (dropped, or put back by a
-- successor): then the worker must not run it.
local queue, task_uuid, node, run = KEYS[1], KEYS[2], KEYS[3], KEYS[4]
local key = 'inflight:' .. queue
local state = redis.call('HGET', key, task_uuid)
local owner = node .. '\t' .. run .. '\t'
if not state or string.sub(state, 1, #owner) ~= owner then
  return 0
end
if string.sub(state, -2) ~= '\tb' then
  redis.call('HSET', key, task_uuid, state .. '\tb')
end
return 1
