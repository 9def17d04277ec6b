-- enqueue_response(callback_queue, reply_uuid, reply_bytes, timeout_secs)
-- Puts the reply on the caller's response list "q:<callback_queue>", where
-- the caller waits with a blocking pop, and lets the list expire after the
-- time-out so that replies nobody waits for any more vanish.
--
-- A callback queue that some worker serves (created by create_queue_v2) is
-- refused: the reply would land among its tasks and the expiry would take
-- every waiting task with it.
local callback, reply, timeout = KEYS[1], KEYS[3], tonumber(KEYS[4])
if redis.call('EXISTS', 'qgroups:' .. callback, 'qmeta:' .. callback) > 0 then
  return redis.error_reply('ERR callback queue is a served queue')
end
local list = 'q:' .. callback
redis.call('LPUSH', list, reply)
if timeout == nil or timeout <= 0 then
  timeout = 10
end
redis.call('EXPIRE', list, math.floor(timeout))
return nil
