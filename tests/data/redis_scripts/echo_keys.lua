-- Returns its keys: proves that a loaded script runs by hash.
return KEYS
