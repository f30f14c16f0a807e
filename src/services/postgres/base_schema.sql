-- The tables and the type that the container mode's memory store expects and never creates. Apply once per
-- database before the engine first uses it (applying it again changes nothing):
--   psql "$MNEMIX_DATABASE_URL" -f src/services/postgres/base_schema.sql
-- The store creates its other tables (cache_metrics, memory_shares, context_artifacts, expansion_metrics,
-- artifact_sources) itself. Times without zone hold UTC; gen_random_uuid() is built into PostgreSQL 13+.

DO $$
BEGIN
    CREATE TYPE memory_type AS ENUM ('decision', 'error', 'pattern', 'entity', 'preference', 'context', 'fact');
EXCEPTION
    WHEN duplicate_object THEN NULL;
END
$$;

CREATE TABLE IF NOT EXISTS memories (
    id uuid PRIMARY KEY,
    content text NOT NULL,
    content_hash text NOT NULL UNIQUE,
    memory_type memory_type NOT NULL,
    importance double precision NOT NULL DEFAULT 0.5,
    source_agent text NOT NULL,
    source_session text,
    project_id uuid NOT NULL,
    embedding_id text,
    supersedes uuid,
    tags text[] NOT NULL DEFAULT '{}',
    created_at timestamp NOT NULL,
    updated_at timestamp NOT NULL,
    last_accessed_at timestamp,
    access_count integer NOT NULL DEFAULT 0,
    is_archived boolean NOT NULL DEFAULT false
);
CREATE INDEX IF NOT EXISTS memories_created_at_id_idx ON memories (created_at, id);
CREATE INDEX IF NOT EXISTS memories_project_id_idx ON memories (project_id);
CREATE INDEX IF NOT EXISTS memories_importance_created_at_idx ON memories (importance DESC, created_at DESC);
CREATE INDEX IF NOT EXISTS memories_tags_idx ON memories USING gin (tags);

CREATE TABLE IF NOT EXISTS projects (
    id uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    name text NOT NULL UNIQUE,
    path text,
    created_at timestamp NOT NULL DEFAULT (now() AT TIME ZONE 'utc')
);
CREATE INDEX IF NOT EXISTS projects_created_at_idx ON projects (created_at);

CREATE TABLE IF NOT EXISTS agents (
    id uuid PRIMARY KEY,
    agent_type text NOT NULL,
    display_name text NOT NULL,
    last_seen timestamp NOT NULL,
    project_id text,
    session_id text,
    host_kind text,
    client_version text
);
CREATE INDEX IF NOT EXISTS agents_last_seen_idx ON agents (last_seen);

CREATE TABLE IF NOT EXISTS semantic_cache (
    id uuid PRIMARY KEY,
    query_hash text NOT NULL UNIQUE,
    query_text text NOT NULL,
    response_text text NOT NULL,
    embedding_id text,
    model text NOT NULL,
    context_depth integer NOT NULL DEFAULT 1,
    hit_count integer NOT NULL DEFAULT 0,
    created_at timestamp NOT NULL,
    expires_at timestamp NOT NULL
);
CREATE INDEX IF NOT EXISTS semantic_cache_expires_at_idx ON semantic_cache (expires_at);

CREATE TABLE IF NOT EXISTS audit_runs (
    id uuid PRIMARY KEY,
    scope text NOT NULL,
    project_id uuid,
    findings jsonb NOT NULL DEFAULT '[]',
    memories_analyzed integer NOT NULL DEFAULT 0,
    suppressed_count integer NOT NULL DEFAULT 0,
    run_at timestamp NOT NULL
);
CREATE INDEX IF NOT EXISTS audit_runs_run_at_idx ON audit_runs (run_at);
