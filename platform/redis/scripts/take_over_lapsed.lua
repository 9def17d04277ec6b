-- take_over_lapsed(node, run, n, [lapsed_node, count]..., queue...)
-- What a run of another node uuid left taken and not begun on the given
-- queues, once nobody runs it: a run that stopped when this store did not
-- answer (its hand-back never came), or one that died or stalls. A live
-- worker of the queues (node, run: the caller) calls this with its sweep.
--
-- Without takes (n 0) it looks: for each queue, the taken hashes of other
-- nodes (qtakenof, see the prelude) that still hold a task not begun, whose
-- node's lease here ("qlease:<node>", see take_lease) nobody holds and
-- whose lease count names a run ("qlease_gen:<node>"). Answers one entry
-- per such node, {node, count, given, '', run}: given 1 when the run the
-- count names (run) gave its lease up (give_lease), 0 when it lapsed; or,
-- for a lease this store still holds for the run the count names, {node,
-- count, 0, renewals, run} with its count of renewals (take_lease). The
-- caller judges that run on every store its node uses (a run cut from this
-- store alone renews its lease on another): it takes over a lease given up
-- where none holds it, and a lapsed one only once it has stayed lapsed (or
-- its renewals the same) for a whole lease's length on each while each
-- answered (a live run renews within that time).
--
-- With n takes (lapsed_node, count: the node and the count seen, for a held
-- lease followed by a NUL and the renewals seen), each one whose lease is
-- still held by nobody (or still not renewed) with that count is taken over in the
-- same step: the count moves on, naming the caller ("<node>/<run>"), so
-- that the run that held it, if it comes back, finds its lease taken over
-- (take_lease answers -1: it begins nothing it held and ends), and its
-- begins of what goes back find nothing (begin_task answers 0). A caller
-- that judged the node's lease on every store it uses adds a second NUL
-- and a count to pass (the largest any store showed for the node, or its
-- run claimed with): the new count is above it too, so that no run of the
-- node can take it for one it knew on a store that went back in time; and
-- it may name an empty count seen, for a store that showed no trace of the
-- node (restarted empty), taken while the store still shows none. The run
-- the count named is kept as taken over ("qlease_over:<node>", a day),
-- so that another reader knows that run gone by its own mark. Then every
-- task not begun that a run of that node holds here goes back to the head
-- of its queue, in the order taken, and the queue is announced. A call
-- recorded begun stays its run's (a run taken over still runs those). A
-- hash left with no task goes. Answers {put_back, per node taken over:
-- node, how many went back} when n > 0.
local me_node, me_run = KEYS[1], KEYS[2]
local n = math.floor(tonumber(KEYS[3] or '') or 0)
local day = 86400

-- n + 1 on a decimal count (digits only).
local function plus_one(c)
  local digits, i = {}, #c
  for d in string.gmatch(c, '%d') do
    digits[#digits + 1] = tonumber(d)
  end
  while i >= 1 do
    if digits[i] < 9 then
      digits[i] = digits[i] + 1
      break
    end
    digits[i] = 0
    i = i - 1
  end
  local out = table.concat(digits)
  if i < 1 then
    out = '1' .. out
  end
  return out
end

-- Decimal counts (digits only, no leading zero): a > b.
local function greater(a, b)
  if #a ~= #b then
    return #a > #b
  end
  return a > b
end

-- The largest count a worker can hold (a signed 64-bit number).
local largest = '9223372036854775807'

-- The count of a node's lease and the run it names; nil when none.
local function lease_count(node)
  local gen = redis.call('GET', 'qlease_gen:' .. node)
  if not gen then
    return nil
  end
  return string.match(gen, '^(%d+)\t?(.*)$')
end

if n > 0 then
  local total, out = 0, {}
  for i = 0, n - 1 do
    local node, seen = KEYS[4 + 2 * i], KEYS[5 + 2 * i]
    local count = lease_count(node)
    -- A lease the store still holds is taken over only while its count of
    -- renewals is the one seen ("<count>\0<renewals>").
    local seen_count, seen_renewals, above = string.match(seen or '', '^([^%z]*)%z?([^%z]*)%z?(%d*)$')
    local lapsed = node and not redis.call('GET', 'qlease:' .. node)
    if node and not lapsed and seen_renewals ~= '' and
        (redis.call('GET', 'qlease_seq:' .. node) or '') == seen_renewals then
      redis.call('DEL', 'qlease:' .. node)
      lapsed = true
    end
    -- As seen: the same count, or (for a caller that names a count to
    -- pass) still no count at all.
    local as_seen = (count and count == seen_count) or (not count and seen_count == '' and above and above ~= '')
    if node and node ~= me_node and as_seen and lapsed then
      local base = count
      if above and above ~= '' and (not base or greater(above, base)) then
        base = above
      end
      local next_count = plus_one(base)
      if #next_count > #largest or (#next_count == #largest and next_count > largest) then
        return redis.error_reply('take_over_lapsed: no count above the one to pass can be held')
      end
      local _, was = lease_count(node)
      if was and was ~= '' and not string.find(was, '/', 1, true) then
        redis.call('SET', 'qlease_over:' .. node, was, 'EX', day)
      end
      redis.call('SET', 'qlease_gen:' .. node, next_count .. '\t' .. me_node .. '/' .. me_run, 'EX', day)
      redis.call('DEL', 'qlease_given:' .. node)
      local back = 0
      local runs = 'qtakenby:' .. node
      for _, key in ipairs(redis.call('SMEMBERS', runs)) do
        local queue, of_node, of_run = parse_taken_key(key)
        if queue and of_node == node then
          local tasks, kept = {}, 0
          for _, t in ipairs(held_tasks(redis.call('HGETALL', key))) do
            if t[1] ~= 'b' then
              redis.call('HDEL', key, t[3], '\0' .. t[3])
              tasks[#tasks + 1] = {t[2], t[3], t[4], t[5]}
            else
              kept = kept + 1
            end
          end
          if kept == 0 then
            redis.call('DEL', key)
            redis.call('SREM', runs, key)
            redis.call('SREM', 'qtakenof:' .. queue, key)
          end
          back = back + put_in_front(queue, tasks, put_back_key(queue, node, of_run))
        end
      end
      total = total + back
      out[#out + 1] = node
      out[#out + 1] = back
    end
  end
  return {total, out}
end

local seen, out = {}, {}
for k = 4, #KEYS do
  for _, key in ipairs(redis.call('SMEMBERS', 'qtakenof:' .. KEYS[k])) do
    local queue, node = parse_taken_key(key)
    if queue and node ~= me_node and not seen[node] then
      -- A lease the store holds is named with its count of renewals: the
      -- caller tells by it whether its holder renews it, whatever the
      -- key's expiry says (a store whose clock stepped back keeps a dead
      -- run's lease that much longer).
      local held = redis.call('GET', 'qlease:' .. node)
      local renewals = held and redis.call('GET', 'qlease_seq:' .. node)
      if not held or renewals then
        local count, run = lease_count(node)
        if count and run ~= '' and (not held or held == run) then
          for _, t in ipairs(held_tasks(redis.call('HGETALL', key))) do
            if t[1] ~= 'b' then
              seen[node] = true
              if held then
                out[#out + 1] = {node, count, 0, renewals, run}
              else
                local given = redis.call('GET', 'qlease_given:' .. node) == run and 1 or 0
                out[#out + 1] = {node, count, given, '', run}
              end
              break
            end
          end
        end
      end
    end
  end
end
return out
