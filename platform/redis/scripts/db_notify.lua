-- db_notify(pb_name, pb_runtime_name, uuid, "create"|"update"|"del",
--           "f_<enqueue script hash>", "special"|"normal", "0")
-- Announces a change of an object to every queue that watches its table
-- (the table: the first non-empty name in small letters without a trailing
-- "runtime"). Each watcher gets a notification task on its queue, laid out
-- as the task queue's enqueue lays tasks out: [task uuid, header, payload]
-- appended to "q:<queue>", and the queue announced on "q_of_q:<group>" for
-- each of its groups. A script cannot call another script, so the enqueue
-- is done here; the hash key, the kind and the last key are not used.
--
-- Coalescing: while an "update" for (table, uuid) waits unread on a queue
-- (the pending mark, cleared by db_clear_notif_pending when the watcher
-- reads the object), another "update" adds nothing, since the watcher reads
-- the newest state anyway. Creations and deletions are always announced.
local pb, pb_rt, uuid, op = KEYS[1] or '', KEYS[2] or '', KEYS[3] or '', KEYS[4] or ''
local method
if op == 'create' then
  method = 0
elseif op == 'update' then
  method = 1
elseif op == 'del' then
  method = 2
else
  return redis.error_reply('db_notify: unknown operation')
end
local name = pb
if name == '' then
  name = pb_rt
end
local tbl = string.lower(name)
if string.sub(tbl, -7) == 'runtime' then
  tbl = string.sub(tbl, 1, -8)
end
local aliases = {vsravizevizoset = 'vsdatascriptset'}
tbl = aliases[tbl] or tbl
if tbl == '' or uuid == '' then
  return redis.error_reply('db_notify: no table or uuid')
end
local now = redis.call('TIME')
local mark_field = tbl .. ':' .. uuid
for _, queue in ipairs(redis.call('SMEMBERS', 'dswatch:' .. tbl)) do
  local marks = 'dspending:' .. queue
  local pending = redis.call('HGET', marks, mark_field)
  if not (method == 1 and (pending == '0' or pending == '1')) then
    local task_uuid = 'dsn-' .. now[1] .. now[2] .. '-' .. redis.call('INCR', 'dsnotify:seq')
    local payload = cjson.encode({uuid = task_uuid, method = method, pb_name = pb,
                                  pb_runtime_name = pb_rt, key = uuid})
    local list = 'q:' .. queue
    redis.call('RPUSH', list, task_uuid, '{"type":2}', payload)
    for _, suffix in ipairs(redis.call('SMEMBERS', 'qgroups:' .. queue)) do
      redis.call('LPUSH', 'q_of_q:' .. suffix, list)
    end
    redis.call('HSET', marks, mark_field, tostring(method))
    redis.call('EXPIRE', marks, 86400)
  end
end
return nil
