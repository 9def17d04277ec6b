-- db_set_watch(queue, {"objects":[table, ...]}, node)
-- Adds the queue to the watchers "dswatch:<table>" of every listed table,
-- remembers the node that watches, and forgets the queue's pending marks:
-- a queue (re)registered starts without any, so a mark left by a task that
-- was lost with an earlier copy of the queue cannot hold changes back.
local queue, node = KEYS[1], KEYS[3] or ''
local ok, parsed = pcall(cjson.decode, KEYS[2] or '')
if not ok or type(parsed) ~= 'table' or type(parsed['objects']) ~= 'table' then
  return redis.error_reply('db_set_watch: expected {"objects":[...]}')
end
for _, tbl in ipairs(parsed['objects']) do
  if type(tbl) == 'string' and tbl ~= '' then
    redis.call('SADD', 'dswatch:' .. tbl, queue)
  end
end
redis.call('SET', 'dswatchnode:' .. queue, node)
redis.call('DEL', 'dspending:' .. queue)
return nil
