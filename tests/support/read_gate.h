// A gate on the reads of a table's rows, for tests of reads the server
// cancels or refuses: a restrictive row-level policy whose function, for
// rows whose uuid is LIKE the gate's pattern, sleeps in the reading
// statement (so that the test cancels it, or the server's statement_timeout
// does) or fails it with a SQLSTATE the test names, the first n times (a
// sequence counts, so that a refusal rolled back with its transaction still
// counts). Writes whose statements read the row pass the same policy. The
// SQL texts are run by the caller (as the owner of the table); the policy
// binds the table's owner too.
#pragma once

#include <string>

namespace kuv::testing {

// Installs the gate on `table` (quoted as given); it lets everything
// through until GateSleepSql or GateRefuseSql.
inline std::string ReadGateSql(const std::string& table) {
  return "CREATE TABLE IF NOT EXISTS kuv_test_read_gate (pattern text, sleep_ms int, code text, n bigint);"
         "DROP SEQUENCE IF EXISTS kuv_test_gated_reads; CREATE SEQUENCE kuv_test_gated_reads;"
         "CREATE OR REPLACE FUNCTION kuv_test_read_gate(u text) RETURNS boolean AS $$ "
         "DECLARE g kuv_test_read_gate; BEGIN SELECT * INTO g FROM kuv_test_read_gate LIMIT 1; "
         "IF g.pattern IS NULL OR u NOT LIKE g.pattern THEN RETURN true; END IF; "
         "IF g.code IS NOT NULL THEN IF nextval('kuv_test_gated_reads') <= g.n THEN "
         "RAISE EXCEPTION 'read refused by the test' USING ERRCODE = g.code; END IF; RETURN true; END IF; "
         "PERFORM nextval('kuv_test_gated_reads'); PERFORM pg_sleep(g.sleep_ms / 1000.0); RETURN true; END $$ "
         "LANGUAGE plpgsql VOLATILE;"
         "ALTER TABLE " +
         table + " ENABLE ROW LEVEL SECURITY; ALTER TABLE " + table +
         " FORCE ROW LEVEL SECURITY;"
         "DROP POLICY IF EXISTS kuv_test_all ON " +
         table + "; DROP POLICY IF EXISTS kuv_test_read_gate ON " + table +
         ";"
         "CREATE POLICY kuv_test_all ON " +
         table +
         " USING (true) WITH CHECK (true);"
         "CREATE POLICY kuv_test_read_gate ON " +
         table + " AS RESTRICTIVE FOR SELECT USING (kuv_test_read_gate(uuid))";
}
inline std::string NoReadGateSql(const std::string& table) {
  return "ALTER TABLE " + table + " NO FORCE ROW LEVEL SECURITY; ALTER TABLE " + table +
         " DISABLE ROW LEVEL SECURITY; DROP POLICY IF EXISTS kuv_test_read_gate ON " + table +
         "; DROP POLICY IF EXISTS kuv_test_all ON " + table;
}
// From now on reads of the rows whose uuid is LIKE pattern sleep sleep_ms
// in their statement.
inline std::string GateSleepSql(const std::string& pattern, int sleep_ms) {
  return "DELETE FROM kuv_test_read_gate; INSERT INTO kuv_test_read_gate VALUES ('" + pattern + "', " +
         std::to_string(sleep_ms) + ", NULL, 0)";
}
// From now on the next n reads of those rows fail with SQLSTATE code (a
// digit-and-capital text such as "57014").
inline std::string GateRefuseSql(const std::string& pattern, const std::string& code, int n) {
  return "DELETE FROM kuv_test_read_gate; SELECT setval('kuv_test_gated_reads', 1, false); "
         "INSERT INTO kuv_test_read_gate VALUES ('" +
         pattern + "', 0, '" + code + "', " + std::to_string(n) + ")";
}
inline std::string OpenGateSql() { return "DELETE FROM kuv_test_read_gate"; }
// One row, one column: the gated reads so far (slept or refused).
inline std::string GatedReadsSql() {
  return "SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM kuv_test_gated_reads";
}

}  // namespace kuv::testing
