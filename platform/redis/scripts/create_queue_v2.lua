-- create_queue_v2(queue, group_suffix, exclusive "1"/"0", node)
-- Records that the queue is served by the receive loops of a queue group
-- (announcements go to "q_of_q:<group_suffix>", or for an exclusive queue to
-- its owner's own list "q_of_q:<group_suffix>:<node>"), whether it is
-- exclusive to one node, and that node. Waiting tasks are announced,
-- whatever mark an earlier worker left.
local queue, suffix, exclusive, node = KEYS[1], KEYS[2], KEYS[3], KEYS[4]

-- Notes where the queue's latest notice to the list stands in the list's
-- sequence of pushes: "qpos:<queue>" holds "<count>\t<list>" a line.
local function note_position(q, target)
  local key = 'qpos:' .. q
  local out = redis.call('INCR', 'qseq:' .. target) .. '\t' .. target
  local old = redis.call('GET', key)
  if old then
    for line in string.gmatch(old, '[^\n]+') do
      local tab = string.find(line, '\t', 1, true)
      if tab and string.sub(line, tab + 1) ~= target then
        out = out .. '\n' .. line
      end
    end
  end
  redis.call('SET', key, out)
end

-- Puts the queue's notice on each list its groups listen on where none
-- waits. A mark "qann:<queue>@<list>" stands for a waiting notice, but a
-- worker that popped the notice and stopped before its dequeue leaves the
-- mark behind with no notice: the list itself is looked at, so that a worker
-- that creates its queues again announces what waited meanwhile.
local function announce_missing(q, targets)
  if not targets then
    return
  end
  local notice = 'q:' .. q
  for target in string.gmatch(targets, '[^\n]+') do
    if not redis.call('LPOS', target, notice) then
      redis.call('SET', 'qann:' .. q .. '@' .. target, '1', 'EX', 30)
      note_position(q, target)
      redis.call('LPUSH', target, notice)
    end
  end
end

redis.call('SADD', 'qgroups:' .. queue, suffix)
-- The lists that announcements of the queue go to, one a line.
local targets = {}
for _, s in ipairs(redis.call('SMEMBERS', 'qgroups:' .. queue)) do
  if exclusive == '1' then
    targets[#targets + 1] = 'q_of_q:' .. s .. ':' .. node
  else
    targets[#targets + 1] = 'q_of_q:' .. s
  end
end
local joined = table.concat(targets, '\n')
redis.call('HSET', 'qmeta:' .. queue, 'exclusive', exclusive, 'node', node, 'targets', joined)
if redis.call('LLEN', 'q:' .. queue) > 0 then
  announce_missing(queue, joined)
end
return nil
