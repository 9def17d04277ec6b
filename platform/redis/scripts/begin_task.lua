-- begin_task(queue, task, node, run [, task...])
-- The worker is about to run a call it took: marks it begun in the run's
-- taken hash (its record's state, see the prelude), so that a successor
-- under the same node uuid does not put it back (a call begun is never run
-- twice). A task is named by its uuid, or by "<uuid>\0<take>", take being
-- the number of the dequeue that took it (12 digits, as its record keeps
-- it): then only that take's record counts. A call put back since (for a
-- live worker, by take_back_pending) and taken again by this same run has
-- a record of its new take, so the copy the earlier take delivered is
-- refused and only the latest runs. Answers 1 when the task is still held
-- by this node and run from that take (begun now, or already: a begin whose
-- reply was lost may be sent again), 0 when it is not (dropped, put back by
-- a successor or for a live worker, or taken again since): then the worker
-- must not run it. Given more calls of the queue after its four keys (the
-- calls of one batch that found run slots free as they were handed over),
-- it marks each and answers a list, one answer per call in the order given.
--
-- A call is recorded begun only while the node's lease in this store is
-- the run's own (see take_lease): a begin that reaches the store after the
-- run's lease lapsed there (sent before the store stalled, and run once it
-- resumed, when the run may have stopped meanwhile) or was taken over
-- records nothing, and answers 2: the call stays taken and not begun, for
-- this run to begin once it holds its lease again, or for a later run to
-- put back. A call already begun for the run and take still answers 1: it
-- is that run's to run, whoever holds the lease now. A node with no lease
-- here at all (a tool's queue, which takes none) begins as before.
--
-- A call named "<uuid>\0<take>\0<until>" (take may be empty; until: the
-- store time, Unix ms, at which its caller stops waiting) is begun only
-- before it, and answers 3 after it, recording nothing: the worker's own
-- count of the call's age falls short when the reply that brought it
-- waited unread, and the store's clock does not. A call already begun
-- still answers 1.
--
-- A one-way call is begun the same way before its method runs: a start
-- that another take's copy cannot make too.
--
-- A lone call taken by a pop is begun by this script before it runs, on
-- every such call of the bus: it loads without the prelude (whose helpers
-- would cost each run their closures) and writes out the little it needs.
-- A run named "<run>\0<not_after>" (not_after: the latest store time, Unix
-- ms, at which the writes that begin a call may be applied, see take_lease)
-- begins nothing once the store's clock is past it: a write that waited in
-- a stalled store's sockets is not applied for a run that may have ended.
local queue, node, run = KEYS[1], KEYS[3], KEYS[4] or ''
local not_after
do
  local cut = string.find(run, '\0', 1, true)
  if cut then
    not_after = tonumber(string.sub(run, cut + 1))
    run = string.sub(run, 1, cut - 1)
  end
end
-- The store's time (Unix ms), read once.
local now_ms
local function now()
  if not now_ms then
    local t = redis.call('TIME')
    now_ms = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
  end
  return now_ms
end
-- Past the latest store time the writer gave.
local function late()
  return not_after ~= nil and now() > not_after
end

-- The run is live: its pops take calls again (see take_back_pending).
redis.call('DEL', 'qhandstall:' .. node .. '\0' .. run)
local key = 'qtaken:' .. queue .. '\0' .. node .. '\0' .. run

-- Whether the run's lease here is its own now (asked once, at the first
-- call that needs it).
local leased
local function may_begin()
  if leased == nil then
    local holder = redis.call('GET', 'qlease:' .. node)
    leased = (holder == run or (not holder and redis.call('EXISTS', 'qlease_gen:' .. node) == 0)) and not late()
  end
  return leased
end

-- Marks one call begun (its record's state "b", see the prelude): 1 when
-- the run still holds it from the take named, 0 when it does not, 2 when
-- its lease here is not its own now, 3 when its caller stopped waiting
-- (nothing recorded for either). A large
-- task keeps its record in "\0<uuid>", a small one in front of its payload
-- in "<uuid>".
local function begin(name)
  local uuid, take, until_ms = name, nil, nil
  local nul = string.find(name, '\0', 1, true)
  if nul then
    uuid, take = string.sub(name, 1, nul - 1), string.sub(name, nul + 1)
    local second = string.find(take, '\0', 1, true)
    if second then
      until_ms = tonumber(string.sub(take, second + 1))
      take = string.sub(take, 1, second - 1)
      if take == '' then
        take = nil
      end
    end
  end
  if uuid == '' then
    return 0
  end
  local got = redis.call('HMGET', key, '\0' .. uuid, uuid)
  local field, value = '\0' .. uuid, got[1]
  if not value then
    field, value = uuid, got[2]
    if not value or not string.find(value, '^[tbh]%d%d%d%d%d%d%d%d%d%d%d%d') then
      return 0
    end
  end
  if take and string.sub(value, 2, 13) ~= take then
    return 0
  end
  if string.sub(value, 1, 1) ~= 'b' then
    if until_ms and now() >= until_ms then
      return 3
    end
    if not may_begin() then
      return 2
    end
    redis.call('HSET', key, field, 'b' .. string.sub(value, 2))
  end
  return 1
end

if #KEYS <= 4 then
  return begin(KEYS[2])
end
local out = {begin(KEYS[2])}
for k = 5, #KEYS do
  out[k - 3] = begin(KEYS[k])
end
return out
