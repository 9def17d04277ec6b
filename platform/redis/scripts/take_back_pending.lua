-- take_back_pending(notice_list, min_age_ms)
-- Puts back on their queues the tasks that dequeues sent behind a blocking
-- pop on notice_list took (recorded "h", see dequeue_task_v2) and that their
-- run has not begun min_age_ms after the take: redis ran such a dequeue when
-- the queue's notice landed, whatever its worker did meanwhile, and the
-- worker may be stopped (SIGSTOP, a debugger) with the reply unread. Put
-- back at the head of its queue and announced, a call goes to a live worker
-- of the queue; the worker that took it finds it gone when it comes to it
-- (its begin answers 0), so that it runs once; until it begins a call
-- again, its other pops' pending calls leave what they pop to live workers
-- (see dequeue_task_v2). The receive loops look with their sweep
-- (announce_waiting), and by this script half a second later or when a
-- look said a call taken meanwhile turns min_age_ms old. Answers {how many tasks
-- it put back, in how many ms to look again (-1: nothing is pending
-- there)}; see take_back_hands in the prelude.
local back, wait = take_back_hands(KEYS[1], tonumber(KEYS[2] or '') or 500)
return {back, wait}
