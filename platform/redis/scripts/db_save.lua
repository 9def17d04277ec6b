-- db_save(table, uuid, config_bytes, runtime_bytes, unix_secs, "\0")
-- Stores one object as the hash "dsobj:<table>:<uuid>" {config, runtime,
-- ver, mtime} and indexes its uuid in "dsidx:<table>". An empty config or
-- runtime leaves that part as stored: a stored message is never empty (its
-- type description follows it), so empty means "not given", and a pair
-- saved with one part must not wipe the other. Every save adds one to the
-- version; a deleted object's last version is kept in "dsver:<table>:<uuid>"
-- so that a re-created object never goes back to an older version.
-- The sixth key is a marker byte and is not used.
if #KEYS < 5 then
  return redis.error_reply('db_save: expected table, uuid, config, runtime, time')
end
local tbl, uuid, config, runtime, secs = KEYS[1], KEYS[2], KEYS[3], KEYS[4], KEYS[5]
if tbl == '' or uuid == '' then
  return redis.error_reply('db_save: empty table or uuid')
end
local key = 'dsobj:' .. tbl .. ':' .. uuid
local gone = 'dsver:' .. tbl .. ':' .. uuid
if redis.call('HEXISTS', key, 'ver') == 0 then
  redis.call('HSET', key, 'ver', tonumber(redis.call('GET', gone)) or 0)
  redis.call('DEL', gone)
end
redis.call('HINCRBY', key, 'ver', 1)
if config ~= '' then
  redis.call('HSET', key, 'config', config)
end
if runtime ~= '' then
  redis.call('HSET', key, 'runtime', runtime)
end
redis.call('HSET', key, 'mtime', secs)
redis.call('SADD', 'dsidx:' .. tbl, uuid)
return nil
