-- db_notify(pb_name, pb_runtime_name, uuid, "create"|"update"|"del",
--           "f_<enqueue script hash>", "special"|"normal", "0")
-- Announces a change of an object to every queue that watches its table
-- (the table: the first non-empty name in small letters without a trailing
-- "runtime"). Each watcher gets a notification task on its queue, laid out
-- as the task queue's enqueue lays tasks out: [task uuid, header, payload]
-- appended to "q:<queue>", and the queue announced to each of its groups the
-- way enqueue_task_v2 announces it (one waiting notice per group at most). A
-- script cannot call another script, so the enqueue is done here; the hash
-- key, the kind and the last key are not used.
--
-- Coalescing: while a creation or "update" for (table, uuid) waits unread
-- on a queue (the pending mark, cleared by db_clear_notif_pending when the
-- watcher reads the object), an "update" of the parts that the waiting task
-- names adds nothing, since the watcher reads their newest state anyway.
-- The watcher reads only the parts a task names, so an "update" of a part
-- that the waiting task does not name (its runtime, say, while a task of
-- its configuration waits) is announced by a task that names every part
-- announced since the mark was set; later updates of those parts then add
-- nothing. The mark, "<method>\t<pb_name>\t<pb_runtime_name>", keeps the
-- names announced; a mark of another form (an older one) covers nothing.
-- Creations and deletions are always announced.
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
-- The waiting task's method and names, from its mark; nil for no mark or
-- one of another form.
local function waiting(mark)
  if not mark then
    return nil
  end
  local m, wpb, wrt = string.match(mark, '^([012])\t([^\t]*)\t([^\t]*)$')
  if not m then
    return nil
  end
  return {method = tonumber(m), pb = wpb, pb_rt = wrt}
end

for _, queue in ipairs(redis.call('SMEMBERS', 'dswatch:' .. tbl)) do
  local marks = 'dspending:' .. queue
  local w = waiting(redis.call('HGET', marks, mark_field))
  local task_pb, task_rt = pb, pb_rt
  local covered = false
  if method == 1 and w and w.method ~= 2 then
    covered = (pb == '' or w.pb ~= '') and (pb_rt == '' or w.pb_rt ~= '')
    -- Not covered: the new task names the waiting task's parts too.
    if task_pb == '' then
      task_pb = w.pb
    end
    if task_rt == '' then
      task_rt = w.pb_rt
    end
  end
  if not covered then
    local task_uuid = 'dsn-' .. now[1] .. now[2] .. '-' .. redis.call('INCR', 'dsnotify:seq')
    local payload = cjson.encode({uuid = task_uuid, method = method, pb_name = task_pb,
                                  pb_runtime_name = task_rt, key = uuid})
    local list = 'q:' .. queue
    redis.call('RPUSH', list, task_uuid, '{"type":2}', payload)
    redis.call('SADD', 'quuids:' .. queue, task_uuid)
    announce(queue, redis.call('HGET', 'qmeta:' .. queue, 'targets'))
    redis.call('HSET', marks, mark_field, method .. '\t' .. task_pb .. '\t' .. task_rt)
    redis.call('EXPIRE', marks, 86400)
  end
end
return nil
