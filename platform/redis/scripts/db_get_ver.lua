-- db_get_ver(table, uuid)
-- The object's version; 0 when it does not exist.
local ver = redis.call('HGET', 'dsobj:' .. KEYS[1] .. ':' .. KEYS[2], 'ver')
return tonumber(ver) or 0
