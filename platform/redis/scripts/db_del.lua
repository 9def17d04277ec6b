-- db_del(table, uuid)
-- Removes the object and its index entry, keeping its last version (for a
-- week) so that a re-created object carries on from it.
local tbl, uuid = KEYS[1], KEYS[2]
local key = 'dsobj:' .. tbl .. ':' .. uuid
local ver = redis.call('HGET', key, 'ver')
if ver then
  redis.call('SET', 'dsver:' .. tbl .. ':' .. uuid, ver, 'EX', 604800)
end
redis.call('DEL', key)
redis.call('SREM', 'dsidx:' .. tbl, uuid)
return nil
