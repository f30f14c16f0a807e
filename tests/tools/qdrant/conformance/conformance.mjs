// Drives a Qdrant server (here the stand-in) with Qdrant's official REST client, for every call the engine's
// Qdrant store makes, and checks the answers the store relies on. Usage: node conformance.mjs <base url>
import assert from "node:assert/strict";
import { QdrantClient } from "@qdrant/js-client-rest";

const url = process.argv[2];
const client = new QdrantClient({ url, checkCompatibility: false });
const id1 = "00000000-0000-4000-8000-000000000001";
const id2 = "00000000-0000-4000-8000-000000000002";

async function expectStatus(status, fn) {
  try {
    await fn();
  } catch (e) {
    assert.equal(e.status, status, `expected ${status}, got ${e.status}: ${JSON.stringify(e.data ?? e.message)}`);
    return e;
  }
  assert.fail(`expected an error with status ${status}`);
}

assert.deepEqual((await client.getCollections()).collections, []);
assert.equal(await client.createCollection("c", { vectors: { size: 4, distance: "Cosine" } }), true);
await expectStatus(409, () => client.createCollection("c", { vectors: { size: 4, distance: "Cosine" } }));
assert.equal((await client.getCollection("c")).config.params.vectors.size, 4);
const missing = await expectStatus(404, () => client.getCollection("nope"));
assert.match(JSON.stringify(missing.data), /Collection `nope` doesn't exist!/);

await client.updateCollectionAliases({ actions: [{ create_alias: { collection_name: "c", alias_name: "a" } }] });
assert.deepEqual((await client.getAliases()).aliases, [{ alias_name: "a", collection_name: "c" }]);
await expectStatus(409, () =>
  client.updateCollectionAliases({ actions: [{ create_alias: { collection_name: "c", alias_name: "c" } }] }));

await client.createPayloadIndex("a", { field_name: "tags", field_schema: "keyword", wait: true });
const upserted = await client.upsert("a", {
  wait: true,
  points: [
    { id: id1, vector: [3, 4, 0, 0], payload: { tags: ["x", "y"], depth: 3, at: "2026-01-01T00:00:00Z" } },
    { id: id2, vector: [0, 0, 1, 0], payload: { tags: ["z"], depth: 1 } },
  ],
});
assert.equal(upserted.status, "completed");
await expectStatus(400, () => client.upsert("a", { wait: true, points: [{ id: id1, vector: [1, 2] }] }));

const [point] = await client.retrieve("a", { ids: [id1], with_payload: true, with_vector: true });
assert.equal(point.id, id1);
assert.deepEqual(point.vector, [0.6, 0.8, 0, 0]);

const found = await client.query("a", {
  query: [1, 1, 0, 0],
  limit: 5,
  with_payload: true,
  filter: { must: [{ key: "tags", match: { any: ["x"] } }, { key: "depth", match: { value: 3 } },
                   { key: "at", range: { gte: "2025-12-31T23:00:00Z" } }] },
});
assert.equal(found.points.length, 1);
assert.equal(found.points[0].id, id1);
assert.ok(found.points[0].score > 0.98 && found.points[0].score < 1);
const byId = await client.query("a", { query: id1, limit: 5, score_threshold: 0.5 });
assert.deepEqual(byId.points.map((p) => p.id), [id1]);
await expectStatus(404, () => client.query("a", { query: "00000000-0000-4000-8000-000000000009", limit: 1 }));
await expectStatus(400, () => client.query("a", { query: [1, 0, 0, 0], filter: { must: [{ key: "depth", match: { value: 3.5 } }] } }));

const page = await client.scroll("a", { limit: 1, with_payload: true, with_vector: false });
assert.equal(page.points.length, 1);
assert.equal(page.next_page_offset, id2);
assert.equal((await client.count("a", { exact: true })).count, 2);

await client.setPayload("a", { payload: { archived: true }, points: [id1], wait: true });
const [again] = await client.retrieve("a", { ids: [id1], with_payload: true });
assert.equal(again.payload.archived, true);
assert.deepEqual(again.payload.tags, ["x", "y"]);
await expectStatus(404, () => client.setPayload("a", { payload: { archived: true }, points: [id2.replace("2", "7")], wait: true }));

assert.ok((await client.createSnapshot("a")).name.length > 0);
await client.delete("a", { points: [id2], wait: true });
assert.equal((await client.count("a", { exact: true })).count, 1);

await client.updateCollectionAliases({
  actions: [{ delete_alias: { alias_name: "a" } }, { create_alias: { collection_name: "c", alias_name: "a" } }],
});
assert.equal(await client.deleteCollection("c"), true);
assert.deepEqual((await client.getAliases()).aliases, []);
console.log("conformance: ok");
