-- db_clear_notif_pending(table, uuid, queue)
-- The watcher is about to read the object: a later change must be announced
-- again.
redis.call('HDEL', 'dspending:' .. KEYS[3], KEYS[1] .. ':' .. KEYS[2])
return nil
