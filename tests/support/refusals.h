// Refusals of the database that tests switch on and off: a trigger on a
// table that makes writes of chosen rows fail with the SQLSTATE the test
// names (as a cancelled statement, a deadlock or a constraint would), or
// first sleep in their statement so that the test can cancel it as an
// operator does (pg_cancel_backend). Each refused try is counted. The SQL
// texts are run by the caller (as the owner of the tables).
#pragma once

#include <string>

namespace kuv::testing {

// Installs the trigger on `table` (quoted as given) for rows whose uuid is
// LIKE `pattern`; nothing is refused until RefuseSql. The count starts
// from 0.
inline std::string RefusalTriggerSql(const std::string& table, const std::string& pattern) {
  return "CREATE TABLE IF NOT EXISTS kuv_test_refusal (code text, sleep boolean); DELETE FROM kuv_test_refusal;"
         "DROP SEQUENCE IF EXISTS kuv_test_refused_tries; CREATE SEQUENCE kuv_test_refused_tries;"
         "CREATE OR REPLACE FUNCTION kuv_test_refusal() RETURNS trigger AS $$ DECLARE c text; s boolean; BEGIN "
         "IF NEW.uuid LIKE TG_ARGV[0] THEN SELECT code, sleep INTO c, s FROM kuv_test_refusal LIMIT 1; "
         "IF c IS NOT NULL THEN PERFORM nextval('kuv_test_refused_tries'); "
         "IF s THEN PERFORM pg_sleep(120); END IF; "
         "RAISE EXCEPTION 'refused by the test' USING ERRCODE = c; END IF; END IF; RETURN NEW; END $$ "
         "LANGUAGE plpgsql;"
         "DROP TRIGGER IF EXISTS kuv_test_refusal ON " +
         table + "; CREATE TRIGGER kuv_test_refusal BEFORE INSERT OR UPDATE ON " + table +
         " FOR EACH ROW EXECUTE FUNCTION kuv_test_refusal('" + pattern + "')";
}
inline std::string DropRefusalTriggerSql(const std::string& table) {
  return "DROP TRIGGER IF EXISTS kuv_test_refusal ON " + table;
}
// From now on the rows' writes fail with SQLSTATE `code` (a digit-and-
// capital text such as "57014"), after sleeping until cancelled with
// `sleep`. (Not TRUNCATE: a try sleeping in the trigger keeps the table
// in use.)
inline std::string RefuseSql(const std::string& code, bool sleep = false) {
  return "DELETE FROM kuv_test_refusal; INSERT INTO kuv_test_refusal VALUES ('" + code + "', " +
         (sleep ? "true" : "false") + ")";
}
inline std::string AcceptSql() { return "DELETE FROM kuv_test_refusal"; }
// One row, one column: the refused tries so far.
inline std::string RefusedTriesSql() {
  return "SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM kuv_test_refused_tries";
}
// Cancels the statements sleeping in the trigger, as an operator does.
inline std::string CancelSleepingSql() {
  return "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE wait_event = 'PgSleep'";
}
inline std::string SleepingSql() { return "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'PgSleep'"; }
// Makes the whole server's transactions read-only, or not (run as a
// superuser, then `SELECT pg_reload_conf()`).
inline std::string ReadOnlySql(bool on) {
  return on ? "ALTER SYSTEM SET default_transaction_read_only = on" : "ALTER SYSTEM RESET default_transaction_read_only";
}

}  // namespace kuv::testing
