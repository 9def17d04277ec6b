-- db_release_locks({"refs":[...]}, transaction)
-- Releases the listed locks that the transaction holds; a lock that expired
-- and was taken by another transaction since is left alone.
local ok, parsed = pcall(cjson.decode, KEYS[1])
if not ok or type(parsed) ~= 'table' then
  return redis.error_reply('db_release_locks: refs is not a JSON object')
end
local txn = KEYS[2]
local refs = parsed['refs']
if type(refs) ~= 'table' then
  return nil
end
for _, ref in ipairs(refs) do
  if type(ref) == 'string' and redis.call('GET', 'dslock:' .. ref) == txn then
    redis.call('DEL', 'dslock:' .. ref)
  end
end
return nil
