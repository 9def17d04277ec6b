-- enqueue_response(callback_queue, reply_uuid, reply_bytes, timeout_secs)
-- Puts the reply on the caller's response list "q:<callback_queue>", where
-- the caller waits with a blocking pop, and lets the list expire after the
-- time-out so that replies nobody waits for any more vanish.
--
-- A reply is put there once: a sender whose connection broke before redis's
-- answer came back cannot tell whether the push was carried out, and pushes
-- it again. The reply uuids pushed onto a list are kept in
-- "qanswered:<callback_queue>", which expires with the list (and outlives
-- it when the caller has popped it empty); a reply already there is not
-- pushed again, and the push counts as done.
--
-- A callback queue that some worker serves (created by create_queue_v2) is
-- refused: the reply would land among its tasks and the expiry would take
-- every waiting task with it.
local callback, reply_uuid, reply, timeout = KEYS[1], KEYS[2], KEYS[3], tonumber(KEYS[4])
if redis.call('EXISTS', 'qgroups:' .. callback, 'qmeta:' .. callback) > 0 then
  return redis.error_reply('ERR callback queue is a served queue')
end
timeout = timeout and math.floor(timeout)
if timeout == nil or timeout <= 0 then
  timeout = 10
end
local pushed = 'qanswered:' .. callback
if redis.call('SADD', pushed, reply_uuid) == 0 then
  return nil
end
redis.call('EXPIRE', pushed, timeout)
local list = 'q:' .. callback
redis.call('LPUSH', list, reply)
redis.call('EXPIRE', list, timeout)
return nil
