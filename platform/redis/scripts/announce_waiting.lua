-- announce_waiting(min_age_ms, queue...)
-- Announces again each queue that has waiting tasks but no notice on a list
-- its groups listen on, and returns how many notices it sent. A mark
-- "qann:<queue>@<list>" without its notice in the list is left by a worker
-- that popped the notice and never ran the dequeue (killed, or stopped): the
-- serving loops call this about once a second, so such a queue is silent for
-- no longer than that. A mark younger than min_age_ms is left alone: its
-- notice was popped a moment ago by a worker that is about to use it.
local min_age = tonumber(KEYS[1]) or 0
local sent = 0
for i = 2, #KEYS do
  local q = KEYS[i]
  if redis.call('LLEN', 'q:' .. q) > 0 then
    local targets = redis.call('HGET', 'qmeta:' .. q, 'targets')
    if targets then
      local notice = 'q:' .. q
      for target in string.gmatch(targets, '[^\n]+') do
        local mark = 'qann:' .. q .. '@' .. target
        -- Marks live 30 s from when their notice went out.
        local left = redis.call('PTTL', mark)
        local young = left > 0 and 30000 - left < min_age
        if not young and not redis.call('LPOS', target, notice) then
          redis.call('SET', mark, '1', 'EX', 30)
          redis.call('LPUSH', target, notice)
          sent = sent + 1
        end
      end
    end
  end
end
return sent
