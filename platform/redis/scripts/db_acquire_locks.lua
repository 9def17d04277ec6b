-- db_acquire_locks(resource, {"filter":[...]}, direction, transaction, mode)
-- Takes the write lock "dslock:<resource>" for the transaction. Answers the
-- JSON text {"status":0,"refs":[resource]} when the lock is free or already
-- the transaction's, {"status":1,"refs":[]} when another holds it. A lock
-- lives for "ds_lock_ttl_ms" milliseconds (default 60000) from its last
-- acquisition, so a holder that dies cannot block the resource for ever.
-- Direction, mode and filter are accepted as given; only the one resource
-- is locked.
local resource, filter, txn = KEYS[1], KEYS[2], KEYS[4]
if not resource or resource == '' or not txn or txn == '' then
  return redis.error_reply('db_acquire_locks: empty resource or transaction')
end
if filter and filter ~= '' then
  local ok, parsed = pcall(cjson.decode, filter)
  if not ok or type(parsed) ~= 'table' then
    return redis.error_reply('db_acquire_locks: filter is not a JSON object')
  end
end
local ttl = tonumber(redis.call('GET', 'ds_lock_ttl_ms')) or 60000
if ttl < 1 then
  ttl = 60000
end
local key = 'dslock:' .. resource
local holder = redis.call('GET', key)
if holder and holder ~= txn then
  return '{"status":1,"refs":[]}'
end
redis.call('SET', key, txn, 'PX', math.floor(ttl))
return '{"status":0,"refs":' .. cjson.encode({resource}) .. '}'
