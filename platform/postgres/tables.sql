-- The tables the worker reads and writes: the configuration-diff log and the
-- object tables of the models. Idempotent: safe to apply again to a database
-- that has them.
--
-- The tables between the two "model tables" markers are generated from the
-- model rows: run scripts/gen-model-tables after changing a row.

-- "chain": the md5 of the chain of the row before, the version, the
-- model_uuid and the md5 of the payload's text, written by the save with
-- the row, under the table's lock; a row before it without a chain starts
-- a new one from a random seed. Equal chains at a version mean the same
-- history up to it. NULL in a row written before rows had one, or by a
-- writer that does not make it: a history not known.
CREATE TABLE IF NOT EXISTS "infrastructure_diff" (
  "version"    bigserial PRIMARY KEY,
  "model_uuid" text NOT NULL,
  "payload"    json NOT NULL,
  "chain"      text
);
-- A diff table made by an earlier layout gets the chain's column (ALTER
-- TABLE only when it is missing: it needs the table's owner). Its older
-- rows keep none; a newest row without one starts a chain from a random
-- seed, so that the service engines served before sync once and then
-- stand on a chain (a history rewritten from an older row never meets it).
DO $do$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = '"infrastructure_diff"'::regclass
                 AND attname = 'chain' AND NOT attisdropped) THEN
    ALTER TABLE "infrastructure_diff" ADD COLUMN "chain" text;
  END IF;
  -- (Only by a role that may write the table: another one applying this
  -- file leaves the seed to the next apply by the worker's own role.)
  IF has_table_privilege('"infrastructure_diff"', 'UPDATE') THEN
    UPDATE "infrastructure_diff" SET "chain" = md5(gen_random_uuid()::text || ':' || "version"::text || ':' ||
           "model_uuid" || ':' || md5("payload"::text))
     WHERE "chain" IS NULL AND "version" = (SELECT max("version") FROM "infrastructure_diff");
  END IF;
END
$do$;

-- What the SE datastore last served each service engine: the version of
-- the diff row it was sent last (or that its Sync answered) and what tells
-- that row and the history up to it from another sequence's at the same
-- version (its model_uuid; "digest": the md5 of its payload's text, ':'
-- and its chain). A datastore that starts takes an SE back at its version
-- without a Sync only where this names that version and the diff table's
-- row there is still the one served, with a chain.
CREATE TABLE IF NOT EXISTS "kuv_se_served" (
  "se_uuid"    text PRIMARY KEY,
  "version"    bigint NOT NULL,
  "model_uuid" text NOT NULL,
  "digest"     text NOT NULL
);

-- The fence of the notification writer's writes: per worker uuid, the lease
-- count of the one run of that uuid whose writes may land (a run that took
-- the uuid's lease over has a larger count than every run before it), and
-- the run that raised it there (NULL when a writer that did not say raised
-- it). A run raises it to its own count before its first write, in a
-- transaction of its own ("kuv_worker_fence_raise"); each write checks it
-- as its last statement, sent with its COMMIT ("kuv_worker_fence_check").
-- The check holds the fence's advisory lock shared until its transaction
-- ends and the raise holds it alone: a raise waits for the commits under
-- way that passed the check, and every later check of an older run fails.
-- Both read the row afresh, as the worker's READ COMMITTED transactions do.
CREATE TABLE IF NOT EXISTS "kuv_worker_fence" (
  "node_uuid"   text PRIMARY KEY,
  "lease_count" bigint NOT NULL,
  "run_uuid"    text
);
-- A fence made by an earlier layout gets the raiser's column (ALTER TABLE
-- only when it is missing: it needs the table's owner).
DO $do$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = '"kuv_worker_fence"'::regclass
                 AND attname = 'run_uuid' AND NOT attisdropped) THEN
    ALTER TABLE "kuv_worker_fence" ADD COLUMN "run_uuid" text;
  END IF;
END
$do$;

-- The key of a worker uuid's fence among the advisory locks.
CREATE OR REPLACE FUNCTION "kuv_worker_fence_lock"(p_node text) RETURNS bigint
LANGUAGE sql IMMUTABLE AS $fn$
  SELECT ('x' || substr(md5('kuv_worker_fence:' || p_node), 1, 16))::bit(64)::bigint
$fn$;

-- Raises the fence of p_node to p_count for the run p_run unless it names
-- as large a count already; the count it names afterwards, and the run
-- that raised it there.
CREATE OR REPLACE FUNCTION "kuv_worker_fence_raise"(p_node text, p_count bigint, p_run text)
RETURNS TABLE ("lease_count" bigint, "run_uuid" text)
LANGUAGE plpgsql AS $fn$
#variable_conflict use_column
BEGIN
  PERFORM pg_advisory_xact_lock("kuv_worker_fence_lock"(p_node));
  INSERT INTO "kuv_worker_fence" AS f ("node_uuid", "lease_count", "run_uuid") VALUES (p_node, p_count, p_run)
    ON CONFLICT ("node_uuid") DO UPDATE SET "lease_count" = EXCLUDED."lease_count", "run_uuid" = EXCLUDED."run_uuid"
    WHERE f."lease_count" < EXCLUDED."lease_count";
  RETURN QUERY SELECT f."lease_count", f."run_uuid" FROM "kuv_worker_fence" f WHERE f."node_uuid" = p_node;
END
$fn$;

-- The raise of writers that do not name their run: the count it names
-- afterwards.
CREATE OR REPLACE FUNCTION "kuv_worker_fence_raise"(p_node text, p_count bigint) RETURNS bigint
LANGUAGE plpgsql AS $fn$
DECLARE
  named bigint;
BEGIN
  PERFORM pg_advisory_xact_lock("kuv_worker_fence_lock"(p_node));
  INSERT INTO "kuv_worker_fence" AS f ("node_uuid", "lease_count", "run_uuid") VALUES (p_node, p_count, NULL)
    ON CONFLICT ("node_uuid") DO UPDATE SET "lease_count" = EXCLUDED."lease_count", "run_uuid" = NULL
    WHERE f."lease_count" < EXCLUDED."lease_count";
  SELECT f."lease_count" INTO named FROM "kuv_worker_fence" f WHERE f."node_uuid" = p_node;
  RETURN named;
END
$fn$;

-- Fails with SQLSTATE KVF01 (and so the transaction it runs in) unless the
-- fence of p_node names p_count.
CREATE OR REPLACE FUNCTION "kuv_worker_fence_check"(p_node text, p_count bigint) RETURNS void
LANGUAGE plpgsql AS $fn$
DECLARE
  named bigint;
BEGIN
  PERFORM pg_advisory_xact_lock_shared("kuv_worker_fence_lock"(p_node));
  SELECT f."lease_count" INTO named FROM "kuv_worker_fence" f WHERE f."node_uuid" = p_node;
  IF named IS DISTINCT FROM p_count THEN
    RAISE EXCEPTION USING ERRCODE = 'KVF01',
      MESSAGE = format('not written: the write fence names lease count %s, not this run''s %s',
                       coalesce(named::text, 'none'), p_count);
  END IF;
END
$fn$;

-- The fence belongs to the role that owns the worker's tables (the owner
-- of the diff table), whoever applies this file: applied by another role
-- (the database's superuser, say), the worker's writes could neither raise
-- nor check it, and the worker's role could not apply this file again
-- (replacing a function needs its owner). What the applying role owns of
-- the fence is handed over; a role that cannot hand it over says so.
DO $do$
DECLARE
  worker name := (SELECT pg_get_userbyid(c.relowner) FROM pg_class c WHERE c.oid = '"infrastructure_diff"'::regclass);
  space oid := (SELECT c.relnamespace FROM pg_class c WHERE c.oid = '"kuv_worker_fence"'::regclass);
  owns_table boolean;
  functions text[];
  item text;
BEGIN
  IF worker IS NULL OR worker = current_user THEN
    RETURN;
  END IF;
  owns_table := (SELECT pg_get_userbyid(c.relowner) FROM pg_class c WHERE c.oid = '"kuv_worker_fence"'::regclass)
                = current_user;
  functions := ARRAY(SELECT p.oid::regprocedure::text FROM pg_proc p
                     WHERE p.proname IN ('kuv_worker_fence_lock', 'kuv_worker_fence_raise', 'kuv_worker_fence_check')
                       AND p.pronamespace = space AND pg_get_userbyid(p.proowner) = current_user);
  IF NOT owns_table AND cardinality(functions) = 0 THEN
    RETURN;
  END IF;
  IF NOT pg_has_role(current_user, worker, 'USAGE') THEN
    RAISE WARNING 'the write fence (kuv_worker_fence and its functions) belongs to %, not to %, who owns the worker''s tables, and % cannot hand it over: apply this file as % (or as a superuser)',
      current_user, worker, current_user, worker;
    RETURN;
  END IF;
  IF owns_table THEN
    EXECUTE format('ALTER TABLE "kuv_worker_fence" OWNER TO %I', worker);
  END IF;
  FOREACH item IN ARRAY functions LOOP
    EXECUTE format('ALTER FUNCTION %s OWNER TO %I', item, worker);
  END LOOP;
END
$do$;

-- The test model of the worker's own tests (the Level1 messages).
CREATE TABLE IF NOT EXISTS "api_level1" (
  "id"            serial PRIMARY KEY,
  "uuid"          text NOT NULL,
  "name"          text NOT NULL DEFAULT '',
  "tenant_ref_id" integer,
  "cloud_ref_id"  integer,
  "config"        text,
  "runtime"       text
);
CREATE INDEX IF NOT EXISTS "api_level1_uuid" ON "api_level1" ("uuid");

-- The REST API server's table of users, of which the worker reads the user
-- name and the id of the user's account profile row. The server owns it;
-- this is a stand-in of its layout for the local stack and the tests.
CREATE TABLE IF NOT EXISTS "permission_user" (
  "id"                  serial PRIMARY KEY,
  "name"                text NOT NULL,
  "user_profile_ref_id" integer
);
CREATE INDEX IF NOT EXISTS "permission_user_name" ON "permission_user" ("name");

-- The job manager's claims of its jobs' runs: one row per job entry whose
-- job a run has begun or whose outcome is still owed, naming the due time
-- it ran for, the run (worker uuid, the run's own text, its lease count)
-- and what the job read. A run claims an entry before the job's effects go
-- out; the write of the entry's re-arm (or delete) removes the claim in
-- the same transaction. A re-arm that could not be stored marks the claim
-- done with it ("outcome"), so that any later run writes it instead of
-- running the job again. "effects" holds what a job noted of effects that
-- must not be made twice for one due time (one line each). The entry's own
-- row is not used for this, since the REST API writes it too.
--   state  running: the run named is at work on it;
--          done:    the job ran; its outcome is owed to the entry;
--          free:    the run ended without writing the entry (due again),
--                   its notes kept for another run of the same due time.
CREATE TABLE IF NOT EXISTS "kuv_job_claim" (
  "entry_uuid"   text PRIMARY KEY,
  "due_at"       bytea NOT NULL,
  "node_uuid"    bytea NOT NULL,
  "run_id"       bytea NOT NULL,
  "lease_count"  bigint,
  "state"        text NOT NULL CHECK ("state" IN ('running', 'done', 'free')),
  "claimed_at"   timestamptz NOT NULL DEFAULT now(),
  "changed_at"   timestamptz NOT NULL DEFAULT now(),
  "as_read"      bytea NOT NULL,
  "outcome_kind" text CHECK ("outcome_kind" IN ('rearm', 'delete')),
  "outcome"      bytea,
  "effects"      text NOT NULL DEFAULT ''
);

-- Object tables of the models with their own row layout: id, uuid, slug, the
-- message in its wire encoding (pb_data) and its JSON view (json_data, kept
-- as written: json, not jsonb, so keys keep their order), the extension
-- columns of extension models, the model's own columns, _last_modified.
-- BEGIN model tables (generated by kuv-model-tables)
CREATE OR REPLACE FUNCTION "kuv_unique_uuid"(tbl text) RETURNS void
LANGUAGE plpgsql AS $fn$
DECLARE
  fault text;
  shared bigint;
  first text;
BEGIN
  fault := (SELECT CASE
    WHEN k.idx IS NULL THEN 'missing'
    WHEN i.indexrelid IS NULL THEN 'not an index of this table'
    WHEN NOT i.indisunique THEN 'an index that is not unique'
    WHEN i.indpred IS NOT NULL THEN 'a partial index'
    WHEN i.indexprs IS NOT NULL OR i.indnkeyatts <> 1 OR i.indkey[0] IS DISTINCT FROM a.attnum
      THEN 'an index not on the uuid column alone'
    WHEN NOT i.indimmediate THEN 'a deferrable index'
    WHEN NOT (i.indisvalid AND i.indisready AND i.indislive) THEN 'invalid'
  END
  FROM (SELECT to_regclass(quote_ident(tbl || '_uuid_key')) AS idx, to_regclass(quote_ident(tbl)) AS rel) k
  LEFT JOIN pg_index i ON i.indexrelid = k.idx AND i.indrelid = k.rel
  LEFT JOIN pg_attribute a ON a.attrelid = k.rel AND a.attname = 'uuid' AND NOT a.attisdropped);
  IF fault IS NOT NULL AND fault NOT IN ('missing', 'invalid') THEN
    RAISE WARNING '%: % is %, not the unique index on uuid that keeps one row per uuid; drop it or give it another name, then apply the tables again',
      tbl, tbl || '_uuid_key', fault;
    EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I ("uuid")', tbl || '_uuid', tbl);
    RETURN;
  END IF;
  BEGIN
    IF fault = 'invalid' THEN
      EXECUTE format('DROP INDEX %I', tbl || '_uuid_key');
    END IF;
    EXECUTE format('CREATE UNIQUE INDEX IF NOT EXISTS %I ON %I ("uuid")', tbl || '_uuid_key', tbl);
    EXECUTE format('DROP INDEX IF EXISTS %I', tbl || '_uuid');
    IF fault = 'invalid' THEN
      RAISE WARNING '%: % was invalid (a build of it had failed) and is built anew', tbl, tbl || '_uuid_key';
    END IF;
  EXCEPTION WHEN unique_violation THEN
    EXECUTE format('SELECT count(*) FROM (SELECT 1 FROM %I GROUP BY "uuid" HAVING count(*) > 1) d', tbl) INTO shared;
    EXECUTE format('SELECT string_agg(quote_literal(regexp_replace(u, ''[[:cntrl:]]'', ''?'', ''g'')), '', '' ORDER BY u) '
                   'FROM (SELECT "uuid" AS u FROM %I GROUP BY "uuid" HAVING count(*) > 1 ORDER BY "uuid" LIMIT 10) d',
                   tbl) INTO first;
    RAISE WARNING '%: several rows share one uuid; its uuid index stays non-unique until they are merged: % uuid(s), %',
      tbl, shared, first;
    IF fault = 'invalid' THEN
      RAISE WARNING '%: % is invalid (its build failed over those rows) and is built anew once they are merged',
        tbl, tbl || '_uuid_key';
    END IF;
    EXECUTE format('CREATE INDEX IF NOT EXISTS %I ON %I ("uuid")', tbl || '_uuid', tbl);
  END;
END
$fn$;

CREATE TABLE IF NOT EXISTS "api_alertobjectlist" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_alertobjectlist');

CREATE TABLE IF NOT EXISTS "api_alertsyslogconfig" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_alertsyslogconfig');

CREATE TABLE IF NOT EXISTS "api_alertemailconfig" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_alertemailconfig');

CREATE TABLE IF NOT EXISTS "api_alertscriptconfig" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_alertscriptconfig');

CREATE TABLE IF NOT EXISTS "api_actiongroupconfig" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_actiongroupconfig');

CREATE TABLE IF NOT EXISTS "api_alertconfig" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "enabled"        boolean NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_alertconfig');

CREATE TABLE IF NOT EXISTS "api_alert" (
  "id"               bigserial PRIMARY KEY,
  "uuid"             text NOT NULL,
  "slug"             text NOT NULL DEFAULT '',
  "pb_data"          bytea,
  "json_data"        json,
  "name"             text NOT NULL,
  "alert_config_ref" text NOT NULL,
  "level"            integer NOT NULL,
  "state"            integer NOT NULL,
  "timestamp"        double precision NOT NULL,
  "obj_ref"          text NOT NULL,
  "related_refs"     text,
  "event_pages"      text,
  "tenant_ref_id"    bigint,
  "_last_modified"   varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_alert');

CREATE TABLE IF NOT EXISTS "api_analyticsprofile" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_analyticsprofile');

CREATE TABLE IF NOT EXISTS "api_apiclifsruntime" (
  "id"              bigserial PRIMARY KEY,
  "uuid"            text NOT NULL,
  "slug"            text NOT NULL DEFAULT '',
  "pb_data"         bytea,
  "json_data"       json,
  "name"            text NOT NULL,
  "vs_uuid"         text,
  "se_uuid"         text,
  "contract_graphs" text,
  "tenant_ref_id"   bigint NOT NULL,
  "_last_modified"  varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_apiclifsruntime');

CREATE TABLE IF NOT EXISTS "api_application" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_application');

CREATE TABLE IF NOT EXISTS "api_applicationpersistenceprofile" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "is_federated"   boolean NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_applicationpersistenceprofile');

CREATE TABLE IF NOT EXISTS "api_httppolicyset" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_httppolicyset');

CREATE TABLE IF NOT EXISTS "api_applicationprofile" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "type"           integer NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_applicationprofile');

CREATE TABLE IF NOT EXISTS "api_authprofile" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_authprofile');

CREATE TABLE IF NOT EXISTS "api_backup" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "file_name"      text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_backup');

CREATE TABLE IF NOT EXISTS "api_cloud" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_cloud');

CREATE TABLE IF NOT EXISTS "api_cloudruntime" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_cloudruntime');

CREATE TABLE IF NOT EXISTS "api_cloudconnectoruser" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_cloudconnectoruser');

CREATE TABLE IF NOT EXISTS "api_cloudproperties" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_cloudproperties');

CREATE TABLE IF NOT EXISTS "api_cluster" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_cluster');

CREATE TABLE IF NOT EXISTS "api_clusterclouddetails" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_clusterclouddetails');

CREATE TABLE IF NOT EXISTS "api_tenant" (
  "id"                  bigserial PRIMARY KEY,
  "uuid"                text NOT NULL,
  "slug"                text NOT NULL DEFAULT '',
  "pb_data"             bytea,
  "json_data"           json,
  "pb_extension_data"   bytea,
  "json_extension_data" json,
  "name"                text NOT NULL,
  "_last_modified"      varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_tenant');

CREATE TABLE IF NOT EXISTS "api_controllerproperties" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_controllerproperties');

CREATE TABLE IF NOT EXISTS "api_debugcontroller" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_debugcontroller');

CREATE TABLE IF NOT EXISTS "api_debugvirtualservice" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "cloud_ref_id"   bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_debugvirtualservice');

CREATE TABLE IF NOT EXISTS "api_debugserviceengine" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_debugserviceengine');

CREATE TABLE IF NOT EXISTS "api_role" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_role');

CREATE TABLE IF NOT EXISTS "api_useractivity" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_useractivity');

CREATE TABLE IF NOT EXISTS "api_useraccountprofile" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_useraccountprofile');

CREATE TABLE IF NOT EXISTS "api_dnspolicy" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_dnspolicy');

CREATE TABLE IF NOT EXISTS "api_errorpagebody" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_errorpagebody');

CREATE TABLE IF NOT EXISTS "api_errorpageprofile" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_errorpageprofile');

CREATE TABLE IF NOT EXISTS "api_gslbsite" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_gslbsite');

CREATE TABLE IF NOT EXISTS "api_gslbthirdpartysite" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_gslbthirdpartysite');

CREATE TABLE IF NOT EXISTS "api_gslb" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "is_federated"   boolean NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_gslb');

CREATE TABLE IF NOT EXISTS "api_gslbservice" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "is_federated"   boolean NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_gslbservice');

CREATE TABLE IF NOT EXISTS "api_gslbgeodbprofile" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "is_federated"   boolean NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_gslbgeodbprofile');

CREATE TABLE IF NOT EXISTS "api_gslbdnsupdate" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_gslbdnsupdate');

CREATE TABLE IF NOT EXISTS "api_healthmonitor" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "is_federated"   boolean NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_healthmonitor');

CREATE TABLE IF NOT EXISTS "api_hardwaresecuritymodulegroup" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_hardwaresecuritymodulegroup');

CREATE TABLE IF NOT EXISTS "api_ipamdnsproviderprofile" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_ipamdnsproviderprofile');

CREATE TABLE IF NOT EXISTS "api_customipamdnsprofile" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_customipamdnsprofile');

CREATE TABLE IF NOT EXISTS "api_jobentry" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "obj_key"        text NOT NULL,
  "expires_at"     text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_jobentry');

CREATE TABLE IF NOT EXISTS "api_l4policyset" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_l4policyset');

CREATE TABLE IF NOT EXISTS "api_logcontrollermapping" (
  "id"               bigserial PRIMARY KEY,
  "uuid"             text NOT NULL,
  "slug"             text NOT NULL DEFAULT '',
  "pb_data"          bytea,
  "json_data"        json,
  "vs_uuid"          text NOT NULL,
  "metrics_mgr_port" integer,
  "tenant_ref_id"    bigint NOT NULL,
  "_last_modified"   varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_logcontrollermapping');

CREATE TABLE IF NOT EXISTS "api_ipaddrgroup" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_ipaddrgroup');

CREATE TABLE IF NOT EXISTS "api_stringgroup" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_stringgroup');

CREATE TABLE IF NOT EXISTS "api_microservicegroup" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_microservicegroup');

CREATE TABLE IF NOT EXISTS "api_microservice" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_microservice');

CREATE TABLE IF NOT EXISTS "api_network" (
  "id"                 bigserial PRIMARY KEY,
  "uuid"               text NOT NULL,
  "slug"               text NOT NULL DEFAULT '',
  "pb_data"            bytea,
  "json_data"          json,
  "name"               text NOT NULL,
  "vrf_context_ref_id" bigint,
  "tenant_ref_id"      bigint,
  "cloud_ref_id"       bigint,
  "_last_modified"     varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_network');

CREATE TABLE IF NOT EXISTS "api_networkruntime" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "se_uuid"        text,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_networkruntime');

CREATE TABLE IF NOT EXISTS "api_floatingipsubnet" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_floatingipsubnet');

CREATE TABLE IF NOT EXISTS "api_networksecuritypolicy" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_networksecuritypolicy');

CREATE TABLE IF NOT EXISTS "api_networkprofile" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_networkprofile');

CREATE TABLE IF NOT EXISTS "api_pool" (
  "id"              bigserial PRIMARY KEY,
  "uuid"            text NOT NULL,
  "slug"            text NOT NULL DEFAULT '',
  "pb_data"         bytea,
  "json_data"       json,
  "name"            text NOT NULL,
  "apic_epg_name"   text,
  "ipaddrgroup_ref" text,
  "enabled"         boolean NOT NULL,
  "tenant_ref_id"   bigint,
  "cloud_ref_id"    bigint,
  "_last_modified"  varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_pool');

CREATE TABLE IF NOT EXISTS "api_prioritylabels" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "cloud_ref_id"   bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_prioritylabels');

CREATE TABLE IF NOT EXISTS "api_poolgroupdeploymentpolicy" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_poolgroupdeploymentpolicy');

CREATE TABLE IF NOT EXISTS "api_poolgroup" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "cloud_ref_id"   bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_poolgroup');

CREATE TABLE IF NOT EXISTS "api_backupconfiguration" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_backupconfiguration');

CREATE TABLE IF NOT EXISTS "api_scheduler" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "enabled"        boolean NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_scheduler');

CREATE TABLE IF NOT EXISTS "api_serviceengine" (
  "id"                  bigserial PRIMARY KEY,
  "uuid"                text NOT NULL,
  "slug"                text NOT NULL DEFAULT '',
  "pb_data"             bytea,
  "json_data"           json,
  "pb_extension_data"   bytea,
  "json_extension_data" json,
  "name"                text NOT NULL,
  "tenant_ref_id"       bigint,
  "cloud_ref_id"        bigint,
  "se_group_ref_id"     bigint,
  "enable_state"        integer,
  "_last_modified"      varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_serviceengine');

CREATE TABLE IF NOT EXISTS "api_serviceenginegroup" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "cloud_ref_id"   bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_serviceenginegroup');

CREATE TABLE IF NOT EXISTS "api_seproperties" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_seproperties');

CREATE TABLE IF NOT EXISTS "api_scvsstateinfo" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "vip_id"         text,
  "vs_id"          text,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_scvsstateinfo');

CREATE TABLE IF NOT EXISTS "api_scpoolserverstateinfo" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "pool_id"        text,
  "is_server"      boolean NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_scpoolserverstateinfo');

CREATE TABLE IF NOT EXISTS "api_securechannelmapping" (
  "id"                bigserial PRIMARY KEY,
  "uuid"              text NOT NULL,
  "slug"              text NOT NULL DEFAULT '',
  "pb_data"           bytea,
  "json_data"         json,
  "name"              text NOT NULL,
  "local_ip"          text,
  "ip"                text,
  "marked_for_delete" boolean NOT NULL,
  "is_controller"     boolean NOT NULL,
  "_last_modified"    varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_securechannelmapping');

CREATE TABLE IF NOT EXISTS "api_securechanneltoken" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "expiry_time"    double precision,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_securechanneltoken');

CREATE TABLE IF NOT EXISTS "api_securechannelavailablelocalips" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_securechannelavailablelocalips');

CREATE TABLE IF NOT EXISTS "api_autoscalelaunchconfig" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_autoscalelaunchconfig');

CREATE TABLE IF NOT EXISTS "api_serverautoscalepolicy" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_serverautoscalepolicy');

CREATE TABLE IF NOT EXISTS "api_snmptrapprofile" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_snmptrapprofile');

CREATE TABLE IF NOT EXISTS "api_sslprofile" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_sslprofile');

CREATE TABLE IF NOT EXISTS "api_certificatemanagementprofile" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_certificatemanagementprofile');

CREATE TABLE IF NOT EXISTS "api_sslkeyandcertificate" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_sslkeyandcertificate');

CREATE TABLE IF NOT EXISTS "api_pkiprofile" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "is_federated"   boolean NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_pkiprofile');

CREATE TABLE IF NOT EXISTS "api_systemconfiguration" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_systemconfiguration');

CREATE TABLE IF NOT EXISTS "api_trafficcloneprofile" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "cloud_ref_id"   bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_trafficcloneprofile');

CREATE TABLE IF NOT EXISTS "api_vimgripsubnetruntime" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_vimgripsubnetruntime');

CREATE TABLE IF NOT EXISTS "api_vidcinfo" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_vidcinfo');

CREATE TABLE IF NOT EXISTS "api_vipgnameinfo" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_vipgnameinfo');

CREATE TABLE IF NOT EXISTS "api_vimgrsevmruntime" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "last_discovery" bigint,
  "tenant_ref_id"  bigint,
  "cloud_ref_id"   bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_vimgrsevmruntime');

CREATE TABLE IF NOT EXISTS "api_vimgrvmruntime" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "cloud_ref_id"   bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_vimgrvmruntime');

CREATE TABLE IF NOT EXISTS "api_vimgrhostruntime" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "cloud_ref_id"   bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_vimgrhostruntime');

CREATE TABLE IF NOT EXISTS "api_vimgrnwruntime" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "cloud_ref_id"   bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_vimgrnwruntime');

CREATE TABLE IF NOT EXISTS "api_vimgrclusterruntime" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "cloud_ref_id"   bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_vimgrclusterruntime');

CREATE TABLE IF NOT EXISTS "api_vimgrdcruntime" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "cloud_ref_id"   bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_vimgrdcruntime');

CREATE TABLE IF NOT EXISTS "api_vimgrcontrollerruntime" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_vimgrcontrollerruntime');

CREATE TABLE IF NOT EXISTS "api_vimgrvcenterruntime" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "cloud_ref_id"   bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_vimgrvcenterruntime');

CREATE TABLE IF NOT EXISTS "api_vrfcontext" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "cloud_ref_id"   bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_vrfcontext');

CREATE TABLE IF NOT EXISTS "api_vsvip" (
  "id"                 bigserial PRIMARY KEY,
  "uuid"               text NOT NULL,
  "slug"               text NOT NULL DEFAULT '',
  "pb_data"            bytea,
  "json_data"          json,
  "name"               text NOT NULL,
  "vrf_context_ref_id" bigint,
  "tenant_ref_id"      bigint NOT NULL,
  "cloud_ref_id"       bigint,
  "_last_modified"     varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_vsvip');

CREATE TABLE IF NOT EXISTS "api_virtualservice" (
  "id"                             bigserial PRIMARY KEY,
  "uuid"                           text NOT NULL,
  "slug"                           text NOT NULL DEFAULT '',
  "pb_data"                        bytea,
  "json_data"                      json,
  "pb_extension_data"              bytea,
  "json_extension_data"            json,
  "name"                           text NOT NULL,
  "enabled"                        boolean NOT NULL,
  "application_profile_ref_id"     bigint,
  "se_group_ref_id"                bigint,
  "network_security_policy_ref_id" bigint,
  "vrf_context_ref_id"             bigint,
  "analytics_profile_ref_id"       bigint,
  "tenant_ref_id"                  bigint NOT NULL,
  "cloud_ref_id"                   bigint,
  "vsvip_ref"                      text,
  "_last_modified"                 varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_virtualservice');

CREATE TABLE IF NOT EXISTS "api_vsapicextension" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_vsapicextension');

CREATE TABLE IF NOT EXISTS "api_vsdatascriptset" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_vsdatascriptset');

CREATE TABLE IF NOT EXISTS "api_wafprofile" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_wafprofile');

CREATE TABLE IF NOT EXISTS "api_wafcrs" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_wafcrs');

CREATE TABLE IF NOT EXISTS "api_wafpolicy" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_wafpolicy');

CREATE TABLE IF NOT EXISTS "api_webhook" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint NOT NULL,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
SELECT "kuv_unique_uuid"('api_webhook');

DROP FUNCTION "kuv_unique_uuid"(text);
-- END model tables

-- The admin tenant, whose objects every tenant shares: the row the tenant
-- model writes for the message {uuid: "admin", name: "admin"}, without a
-- runtime part.
INSERT INTO "api_tenant" ("uuid", "slug", "pb_data", "json_data", "pb_extension_data", "json_extension_data", "name")
  SELECT 'admin', 'admin', decode('0a0561646d696e120561646d696e1801', 'hex'),
         '{"local":true,"name":"admin","url":"/api/tenant/admin#admin","uuid":"admin"}', decode('', 'hex'), '{}', 'admin'
  WHERE NOT EXISTS (SELECT 1 FROM "api_tenant" WHERE "uuid" = 'admin');
