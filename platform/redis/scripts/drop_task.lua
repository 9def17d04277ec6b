-- drop_task(queue, task_uuid, node [, run])
-- The task no longer belongs to the worker: it leaves the taken hash of the
-- run that holds it, with its record (the fields "<uuid>" and "\0<uuid>",
-- see the prelude). A second drop of one task changes nothing, so a drop
-- whose reply was lost may be sent again. With run, only that run's hash is
-- looked at: the task of another run (put back and taken again since, by a
-- later run of the node) is left alone; without it, the node's task in
-- whichever run holds it.
--
-- The drop is the cheapest script a task costs, once per task: it calls
-- nothing of the prelude, so that it loads alone (the hash's name,
-- "qtaken:<queue>\0<node>\0<run>", is written out here).
local queue, task_uuid, node, run = KEYS[1], KEYS[2], KEYS[3], KEYS[4]
if task_uuid == '' then
  return nil
end
if run then
  redis.call('HDEL', 'qtaken:' .. queue .. '\0' .. node .. '\0' .. run, task_uuid, '\0' .. task_uuid)
  return nil
end
local hash = 'qtaken:' .. queue .. '\0' .. node .. '\0'
-- The node's hashes of this queue: the name goes on with a run, which holds
-- no NUL (a queue whose name goes on past a NUL has other hashes).
for _, key in ipairs(redis.call('SMEMBERS', 'qtakenby:' .. node)) do
  if string.sub(key, 1, #hash) == hash and not string.find(key, '\0', #hash + 1, true) and
      redis.call('HDEL', key, task_uuid, '\0' .. task_uuid) > 0 then
    return nil
  end
end
return nil
