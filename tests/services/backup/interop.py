"""Reads and writes backup archives with nothing but Python's standard library and python3-cryptography.

  interop.py read <file> [passphrase]    prints {"members": [[name, size, mode]...], "lines": {...}, "manifest": {...}}
  interop.py build <file> [passphrase]   writes an archive (sealed when a passphrase is given) of a small corpus
"""
import hashlib
import io
import json
import os
import sys
import tarfile

MAGIC = b"MNEMXPACK1"
NAMES = ["memories.jsonl", "projects.jsonl", "audit_runs.jsonl", "vectors.jsonl"]


def open_envelope(data, passphrase):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    iterations = int.from_bytes(data[10:14], "big")
    salt, nonce = data[14:30], data[30:42]
    key = hashlib.pbkdf2_hmac("sha256", passphrase.encode("utf-8"), salt, iterations, 32)
    return AESGCM(key).decrypt(nonce, data[42:], None)


def seal(data, passphrase):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM

    salt, nonce = os.urandom(16), os.urandom(12)
    key = hashlib.pbkdf2_hmac("sha256", passphrase.encode("utf-8"), salt, 600000, 32)
    return MAGIC + (600000).to_bytes(4, "big") + salt + nonce + AESGCM(key).encrypt(nonce, data, None)


def read(path, passphrase):
    data = open(path, "rb").read()
    if data.startswith(MAGIC):
        data = open_envelope(data, passphrase)
    members, contents = [], {}
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as tar:
        for info in tar.getmembers():
            members.append([info.name, info.size, info.mode, info.uid, info.gid, info.uname, info.gname,
                            info.isfile()])
            contents[info.name] = tar.extractfile(info).read()
    lines = {n: len(contents["mnemixpack/" + n].decode("utf-8").splitlines()) for n in NAMES}
    expected = {}
    for line in contents["mnemixpack/checksums.sha256"].decode("utf-8").strip().splitlines():
        digest, name = line.split("  ", 1)
        expected[name] = digest
    verified = all(hashlib.sha256(contents["mnemixpack/" + n]).hexdigest() == expected[n] for n in NAMES)
    manifest = json.loads(contents["mnemixpack/manifest.json"])
    print(json.dumps({"members": members, "lines": lines, "verified": verified, "manifest": manifest}))


def build(path, passphrase):
    memories = []
    for i, text in enumerate(["written by another program", "zweite Erinnerung \u00fc"]):
        memories.append({
            "id": "py-%d" % i, "content": text, "content_hash": hashlib.sha256(text.encode()).hexdigest(),
            "memory_type": "fact", "importance": 0.75, "source_agent": "python", "source_session": None,
            "project_id": "py-project", "embedding_id": None, "supersedes": "py-0" if i else None,
            "tags": ["interop"], "created_at": "2026-02-0%dT10:00:00+00:00" % (i + 1),
            "updated_at": "2026-02-0%dT10:00:00Z" % (i + 1), "last_accessed_at": None, "access_count": i,
            "is_archived": False,
        })
    members = {
        "memories.jsonl": "".join(json.dumps(m, ensure_ascii=False, separators=(",", ":")) + "\n" for m in memories),
        "projects.jsonl": json.dumps({"id": "py-project", "name": "python project", "path": None,
                                      "created_at": "2026-02-01T00:00:00Z"}) + "\n",
        "audit_runs.jsonl": json.dumps({"id": "py-run", "scope": "global", "project_id": None,
                                        "findings": [{"category": "gap"}], "memories_analyzed": 2,
                                        "suppressed_count": 0, "run_at": "2026-02-03T00:00:00Z"}) + "\n",
        "vectors.jsonl": json.dumps({"memory_id": "py-0", "vector": [0.5, -0.25, 1.0, 0.0, 0.0, 0.0, 0.0, 2.0]}) + "\n",
    }
    checksums = "".join(hashlib.sha256(members[n].encode()).hexdigest() + "  " + n + "\n" for n in NAMES)
    manifest = {"schema_version": 1, "mnemix_version": "py", "created_at": "2026-02-03T00:00:00Z",
                "source": {"host": "py", "postgres_version": "unknown", "exporter": "python"},
                "scope": {"memories": True, "projects": True, "audit_runs": True, "project_filter": None,
                          "since": None, "until": None},
                "counts": {"memories": 2, "projects": 1, "audit_runs": 1, "vectors": 1}, "encryption": None,
                "unknown_key": {"ignored": True}}
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        entries = [("manifest.json", json.dumps(manifest))] + [(n, members[n]) for n in NAMES] + \
            [("checksums.sha256", checksums)]
        for name, text in entries:
            raw = text.encode("utf-8")
            info = tarfile.TarInfo("mnemixpack/" + name)
            info.size = len(raw)
            info.mtime = 1767225600
            tar.addfile(info, io.BytesIO(raw))
    data = buf.getvalue()
    if passphrase:
        data = seal(data, passphrase)
    open(path, "wb").write(data)


if __name__ == "__main__":
    command, file = sys.argv[1], sys.argv[2]
    phrase = sys.argv[3] if len(sys.argv) > 3 else ""
    (read if command == "read" else build)(file, phrase)
