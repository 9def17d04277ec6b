-- create_queue_v2(queue, group_suffix, exclusive "1"/"0", node)
-- Records that the queue is served by the receive loops of a queue group
-- (announcements go to "q_of_q:<group_suffix>", or for an exclusive queue to
-- its owner's own list "q_of_q:<group_suffix>:<node>"), whether it is
-- exclusive to one node, and that node. Waiting tasks are announced.
local queue, suffix, exclusive, node = KEYS[1], KEYS[2], KEYS[3], KEYS[4]

-- Puts the queue's notice on the list of each group that serves it, unless
-- one waits there already. A mark older than 30 s is not trusted: the
-- notice may have been lost with a worker that popped it and died.
local function announce(q)
  local meta = redis.call('HMGET', 'qmeta:' .. q, 'exclusive', 'node')
  local now = tonumber(redis.call('TIME')[1])
  local marks = 'qann:' .. q
  for _, s in ipairs(redis.call('SMEMBERS', 'qgroups:' .. q)) do
    local target = 'q_of_q:' .. s
    if meta[1] == '1' and meta[2] then
      target = target .. ':' .. meta[2]
    end
    local since = tonumber(redis.call('HGET', marks, target))
    if since == nil or now - since >= 30 then
      redis.call('LPUSH', target, 'q:' .. q)
      redis.call('HSET', marks, target, now)
    end
  end
end

redis.call('SADD', 'qgroups:' .. queue, suffix)
redis.call('HSET', 'qmeta:' .. queue, 'exclusive', exclusive, 'node', node)
if redis.call('LLEN', 'q:' .. queue) > 0 then
  announce(queue)
end
return nil
