-- begin_task(queue, task_uuid, node, run)
-- The worker is about to run a call it took: marks it begun in the run's
-- taken hash (its record's state, see the prelude), so that a successor
-- under the same node uuid does not put it back (a call begun is never run
-- twice). Answers 1 when the task is still held by this node and run (begun
-- now, or already: a begin whose reply was lost may be sent again), 0 when
-- it is not (dropped, or put back by a successor): then the worker must not
-- run it.
local queue, task_uuid, node, run = KEYS[1], KEYS[2], KEYS[3], KEYS[4] or ''
return begin_taken(queue, task_uuid, node, run)
