-- db_del_lock(table, uuid)
-- On the locks store: forgets the object's record and any lock on it.
redis.call('SREM', 'dsrec:' .. KEYS[1], KEYS[2])
redis.call('DEL', 'dslock:' .. KEYS[1] .. ':' .. KEYS[2])
return nil
