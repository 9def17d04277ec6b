-- db_clear_watch(queue, {"objects":[table, ...]}, node)
-- Removes the queue from the watchers of every listed table and forgets its
-- pending marks.
local queue = KEYS[1]
local ok, parsed = pcall(cjson.decode, KEYS[2] or '')
if not ok or type(parsed) ~= 'table' or type(parsed['objects']) ~= 'table' then
  return redis.error_reply('db_clear_watch: expected {"objects":[...]}')
end
for _, tbl in ipairs(parsed['objects']) do
  if type(tbl) == 'string' then
    redis.call('SREM', 'dswatch:' .. tbl, queue)
  end
end
redis.call('DEL', 'dspending:' .. queue)
return nil
