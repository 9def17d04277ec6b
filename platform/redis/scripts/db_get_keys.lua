-- db_get_keys(table)
-- The uuids of the table's objects, sorted.
return redis.call('SORT', 'dsidx:' .. KEYS[1], 'ALPHA')
