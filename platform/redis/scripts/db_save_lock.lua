-- db_save_lock(table, uuid)
-- On the locks store: records that the object exists ("dsrec:<table>"), so
-- that lock and reference bookkeeping can tell stored objects from others.
redis.call('SADD', 'dsrec:' .. KEYS[1], KEYS[2])
return nil
