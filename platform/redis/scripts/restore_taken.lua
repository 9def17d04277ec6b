-- restore_taken(node, run [, leased])
-- A worker that starts under the uuid of one that died puts back, before it
-- takes new tasks, what the one before held: each task in the taken hash of
-- another run of the node (see the prelude) goes back to the head of its
-- queue, in the order it was taken (among what that run put back there
-- itself and still waits, see put_back_key), and the queue is announced; a call that
-- was begun (begin_task) is not run a second time: it goes from here, and
-- is its run's to finish, or, when that run died, its caller times out.
-- This run's hashes are left alone. Answers {put_back, begun}.
-- With leased "1" only while this run holds the node's lease (take_lease):
-- every other run's lease has then lapsed or been given up, so none of
-- them is still running what goes back.
local node, run = KEYS[1], KEYS[2]
if KEYS[3] == '1' and redis.call('GET', 'qlease:' .. node) ~= run then
  return redis.error_reply('restore_taken: this run does not hold the lease of its node')
end

local put_back, begun = 0, 0

local runs = 'qtakenby:' .. node
for _, key in ipairs(redis.call('SMEMBERS', runs)) do
  local queue, of_node, of_run = parse_taken_key(key)
  if not queue or of_node ~= node then
    redis.call('SREM', runs, key)
  elseif of_run ~= run then
    local tasks = {}
    for _, t in ipairs(held_tasks(redis.call('HGETALL', key))) do
      if t[1] ~= 'b' then
        tasks[#tasks + 1] = {t[2], t[3], t[4], t[5]}
      else
        begun = begun + 1
      end
    end
    redis.call('DEL', key)
    redis.call('SREM', runs, key)
    redis.call('SREM', 'qtakenof:' .. queue, key)
    put_back = put_back + put_in_front(queue, tasks, put_back_key(queue, node, of_run))
  end
end

-- Kept by a store upgraded in place from scripts that copied each task in
-- flight ("taken:<queue>", by uuid, "<header length>:<header><payload>")
-- beside its record in "inflight:<queue>" ("<node>\t<run>\t<order>", "\tb"
-- once begun; just "<node>" from scripts older still, which kept no copy),
-- with "qtaker:<node>" listing the queues: put back likewise, in the order
-- taken.
local taker = 'qtaker:' .. node
local mine = node .. '\t'
local current = mine .. run .. '\t'
for _, queue in ipairs(redis.call('SMEMBERS', taker)) do
  local inflight_key, copies_key = 'inflight:' .. queue, 'taken:' .. queue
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
        local body = redis.call('HGET', copies_key, uuid)
        local colon = body and string.find(body, ':', 1, true)
        local hlen = colon and tonumber(string.sub(body, 1, colon - 1))
        if hlen then
          local order = tonumber(string.match(state, '\t[^\t]*\t(%d+)')) or 0
          back[#back + 1] = {order, uuid, string.sub(body, colon + 1, colon + hlen), string.sub(body, colon + hlen + 1)}
        end
      end
      redis.call('HDEL', inflight_key, uuid)
      redis.call('HDEL', copies_key, uuid)
    end
  end
  put_back = put_back + put_in_front(queue, back)
  if not still_held then
    redis.call('SREM', taker, queue)
  end
end
return {put_back, begun}
