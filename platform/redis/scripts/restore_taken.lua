-- restore_taken(node, run [, leased])
-- A worker that starts under the uuid of one that died puts back, before it
-- takes new tasks, what the one before held ("qtaker:<node>" lists the
-- queues where the node took tasks): each task still in flight for the node
-- under another run goes back to the head of its queue, in the order it was
-- taken, and is announced; a call that was begun (begin_task) is not run a
-- second time: its record is dropped and its caller times out. Records of
-- this run are left alone. Answers {put_back, begun}.
-- With leased "1" only while this run holds the node's lease (take_lease):
-- every other run's lease has then lapsed or been given up, so none of
-- them is still running what goes back.
local node, run = KEYS[1], KEYS[2]
if KEYS[3] == '1' and redis.call('GET', 'qlease:' .. node) ~= run then
  return redis.error_reply('restore_taken: this run does not hold the lease of its node')
end
local taker = 'qtaker:' .. node
local mine = node .. '\t'
local current = mine .. run .. '\t'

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
-- waits: a notice the worker before took with it is gone, whatever its mark
-- says, so the list itself is looked at.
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

local put_back, begun = 0, 0
for _, queue in ipairs(redis.call('SMEMBERS', taker)) do
  local inflight_key, taken_key = 'inflight:' .. queue, 'taken:' .. queue
  local records = redis.call('HGETALL', inflight_key)
  local back = {}
  local still_held = false
  for k = 1, #records, 2 do
    local uuid, state = records[k], records[k + 1]
    if string.sub(state, 1, #current) == current then
      still_held = true
    elseif string.sub(state, 1, #mine) == mine or state == node then
      if string.sub(state, -2) == '\tb' then
        begun = begun + 1
      else
        local body = redis.call('HGET', taken_key, uuid)
        local colon = body and string.find(body, ':', 1, true)
        local hlen = colon and tonumber(string.sub(body, 1, colon - 1))
        if hlen then
          -- node, run, order
          local order = tonumber(string.match(state, '\t[^\t]*\t(%d+)')) or 0
          back[#back + 1] = {order, uuid, string.sub(body, colon + 1, colon + hlen), string.sub(body, colon + hlen + 1)}
        end
      end
      redis.call('HDEL', inflight_key, uuid)
      redis.call('HDEL', taken_key, uuid)
    end
  end
  if #back > 0 then
    table.sort(back, function(a, b) return a[1] < b[1] end)
    -- LPUSH puts each value in front of the one before: the last task first.
    local list = 'q:' .. queue
    for k = #back, 1, -1 do
      redis.call('LPUSH', list, back[k][4], back[k][3], back[k][2])
    end
    put_back = put_back + #back
    announce_missing(queue, redis.call('HGET', 'qmeta:' .. queue, 'targets'))
  end
  if not still_held then
    redis.call('SREM', taker, queue)
  end
end
return {put_back, begun}
