-- db_get_v2(table, uuid[, known_version])
-- Nil when the object does not exist; else {config, runtime, version}, an
-- absent part as the empty string. With a known version not below the
-- stored one the caller already has this state: both parts come back empty
-- with the stored version, so nothing is sent twice.
local key = 'dsobj:' .. KEYS[1] .. ':' .. KEYS[2]
local obj = redis.call('HMGET', key, 'config', 'runtime', 'ver')
if not obj[3] then
  return nil
end
local ver = tonumber(obj[3])
local known = KEYS[3] and tonumber(KEYS[3])
if known and known >= ver then
  return {'', '', ver}
end
return {obj[1] or '', obj[2] or '', ver}
