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

-- Object tables of the models with their own row layout: id, uuid, slug, the
-- message in its wire encoding (pb_data) and its JSON view (json_data, kept
-- as written: json, not jsonb, so keys keep their order), the extension
-- columns of extension models, the model's own columns, _last_modified.
CREATE TABLE IF NOT EXISTS "api_backup" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL,
  "pb_data"        bytea,
  "json_data"      json,
  "file_name"      text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS "api_backup_uuid" ON "api_backup" ("uuid");

CREATE TABLE IF NOT EXISTS "api_pool" (
  "id"              bigserial PRIMARY KEY,
  "uuid"            text NOT NULL,
  "slug"            text NOT NULL,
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
CREATE INDEX IF NOT EXISTS "api_pool_uuid" ON "api_pool" ("uuid");

CREATE TABLE IF NOT EXISTS "api_virtualservice" (
  "id"                             bigserial PRIMARY KEY,
  "uuid"                           text NOT NULL,
  "slug"                           text NOT NULL,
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
CREATE INDEX IF NOT EXISTS "api_virtualservice_uuid" ON "api_virtualservice" ("uuid");

CREATE TABLE IF NOT EXISTS "api_cloud" (
  "id"             bigserial PRIMARY KEY,
  "uuid"           text NOT NULL,
  "slug"           text NOT NULL DEFAULT '',
  "pb_data"        bytea,
  "json_data"      json,
  "name"           text NOT NULL,
  "tenant_ref_id"  bigint,
  "_last_modified" varchar(16) NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS "api_cloud_uuid" ON "api_cloud" ("uuid");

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
CREATE INDEX IF NOT EXISTS "api_vrfcontext_uuid" ON "api_vrfcontext" ("uuid");
