// How many tasks taken from a queue are in flight in a redis (held by any
// run of any node, until they are dropped or put back), read from the taken
// hashes themselves, not from the sets that name them.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/statusor.h"
#include "infra/redis_client.h"

namespace kuv::testing {

// An integer reply with the count; the client's error when redis cannot be
// read. One call, so that the count is of one moment.
inline absl::StatusOr<infra::RedisReply> InFlight(infra::RedisClient& client, std::string_view queue) {
  // "qtaken:<queue>\0<node>\0<run>", a hash with a field by task uuid
  // (the fields that begin with a NUL are records beside them).
  std::string pattern = "qtaken:";
  for (char c : queue) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
    pattern += c;
  }
  pattern += '\0';
  pattern += '*';
  static constexpr std::string_view kCount = R"(
local n, cursor, seen = 0, '0', {}
repeat
  local r = redis.call('SCAN', cursor, 'MATCH', ARGV[1], 'COUNT', 1000)
  cursor = r[1]
  for _, key in ipairs(r[2]) do
    -- The pattern also finds the queues whose name goes on past a NUL.
    -- A scan may name a key twice.
    if not seen[key] and string.match(key, '^qtaken:(.*)%z[^%z]*%z[^%z]*$') == ARGV[2] then
      seen[key] = true
      for _, field in ipairs(redis.call('HKEYS', key)) do
        if string.byte(field, 1) ~= 0 then
          n = n + 1
        end
      end
    end
  end
until cursor == '0'
return n)";
  return client.Do({"EVAL", kCount, "0", pattern, queue});
}

// The count alone; -100 when redis cannot be read.
inline long long InFlightCount(infra::RedisClient& client, std::string_view queue) {
  auto r = InFlight(client, queue);
  return r.ok() ? r->integer : -100;
}

// What one node's runs hold taken from a queue: every record, and those
// not begun (a put-back at a later start or a take-over puts those back on
// the queue; a begun call stays its run's). {-100, -100} when redis cannot
// be read.
struct NodeInFlight {
  long long records = 0;
  long long not_begun = 0;
};
inline NodeInFlight InFlightOfNode(infra::RedisClient& client, std::string_view queue, std::string_view node) {
  static constexpr std::string_view kCount = R"(
local n, unbegun, cursor, seen = 0, 0, '0', {}
local prefix = 'qtaken:' .. ARGV[1] .. '\0' .. ARGV[2] .. '\0'
repeat
  local r = redis.call('SCAN', cursor, 'MATCH', 'qtaken:*', 'COUNT', 1000)
  cursor = r[1]
  for _, key in ipairs(r[2]) do
    -- A run's hash: the prefix, then a run id without a NUL.
    if not seen[key] and string.sub(key, 1, #prefix) == prefix and
        not string.find(key, '\0', #prefix + 1, true) then
      seen[key] = true
      local all = redis.call('HGETALL', key)
      for i = 1, #all, 2 do
        if string.byte(all[i], 1) ~= 0 then
          n = n + 1
          if string.sub(all[i + 1], 1, 1) ~= 'b' then
            unbegun = unbegun + 1
          end
        end
      end
    end
  end
until cursor == '0'
return {n, unbegun})";
  auto r = client.Do({"EVAL", kCount, "0", queue, node});
  if (!r.ok() || r->elements.size() != 2) return {-100, -100};
  return {r->elements[0].integer, r->elements[1].integer};
}

}  // namespace kuv::testing
