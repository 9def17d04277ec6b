-- begin_task(queue, task_uuid, node, run [, task_uuid...])
-- The worker is about to run a call it took: marks it begun in the run's
-- taken hash (its record's state, see the prelude), so that a successor
-- under the same node uuid does not put it back (a call begun is never run
-- twice). Answers 1 when the task is still held by this node and run (begun
-- now, or already: a begin whose reply was lost may be sent again), 0 when
-- it is not (dropped, or put back by a successor): then the worker must not
-- run it. Given more calls of the queue after its four keys (the calls of
-- one batch that found run slots free as they were handed over), it marks
-- each and answers a list, one 1 or 0 per call in the order given.
local queue, task_uuid, node, run = KEYS[1], KEYS[2], KEYS[3], KEYS[4] or ''
if #KEYS <= 4 then
  return begin_taken(queue, task_uuid, node, run)
end
local out = {begin_taken(queue, task_uuid, node, run)}
for k = 5, #KEYS do
  out[k - 3] = begin_taken(queue, KEYS[k], node, run)
end
return out
