-- The tables the worker reads and writes: the configuration-diff log and the
-- object tables it needs. Object tables share one row layout: id, uuid,
-- name, the owning tenant's and cloud's row ids, and the stored messages as
-- JSON text. Idempotent: safe to apply again to a database that has them.

CREATE TABLE IF NOT EXISTS "infrastructure_diff" (
  "version"    bigserial PRIMARY KEY,
  "model_uuid" text NOT NULL,
  "payload"    json NOT NULL
);

CREATE TABLE IF NOT EXISTS "api_tenant" (
  "id"            serial PRIMARY KEY,
  "uuid"          text NOT NULL,
  "name"          text NOT NULL DEFAULT '',
  "tenant_ref_id" integer,
  "cloud_ref_id"  integer,
  "config"        text,
  "runtime"       text
);
CREATE INDEX IF NOT EXISTS "api_tenant_uuid" ON "api_tenant" ("uuid");

CREATE TABLE IF NOT EXISTS "api_cloud" (LIKE "api_tenant" INCLUDING ALL);
CREATE TABLE IF NOT EXISTS "api_vrfcontext" (LIKE "api_tenant" INCLUDING ALL);
-- The profiles that a virtual service's defaults name.
CREATE TABLE IF NOT EXISTS "api_applicationprofile" (LIKE "api_tenant" INCLUDING ALL);
CREATE TABLE IF NOT EXISTS "api_networkprofile" (LIKE "api_tenant" INCLUDING ALL);
CREATE TABLE IF NOT EXISTS "api_analyticsprofile" (LIKE "api_tenant" INCLUDING ALL);
-- The test model of the worker's own tests (the Level1 messages).
CREATE TABLE IF NOT EXISTS "api_level1" (LIKE "api_tenant" INCLUDING ALL);

-- The admin tenant, whose objects every tenant shares.
INSERT INTO "api_tenant" ("uuid", "name")
  SELECT 'admin', 'admin' WHERE NOT EXISTS (SELECT 1 FROM "api_tenant" WHERE "uuid" = 'admin');

-- Secure-channel mapping rows: the public key (PEM) of each service engine,
-- which the token server checks SE signatures against.
CREATE TABLE IF NOT EXISTS "api_securechannelmapping" (LIKE "api_tenant" INCLUDING ALL);

-- Service engines: the SE RPC proxy's clean-up keeps the streams of the SEs
-- listed here and takes down those of SEs that are gone.
CREATE TABLE IF NOT EXISTS "api_serviceengine" (LIKE "api_tenant" INCLUDING ALL);
