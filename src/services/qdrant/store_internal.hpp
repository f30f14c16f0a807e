#pragma once
// What the Qdrant store's files share: reading its answers and the lock of the metadata point. Private to
// this folder.
#include <mutex>

#include "services/qdrant/qdrant_store.hpp"

namespace mnemix {

using namespace qdrant;

namespace qdrant {

namespace store_detail {

// Every writer of the metadata point in this process takes this lock for its read-change-write, so no writer
// puts back a stale copy over another's.
inline std::mutex g_meta_mutex;

std::string collection_path(const std::string& name);

std::optional<std::string> text_field(const Json& meta, const char* key);

std::optional<int64_t> int_field(const Json& meta, const char* key);

std::string id_text(const Json& id);

Json vector_json(const Embedding& v);

const Json& field(const Json& j, const char* key, const std::string& operation);

}  // namespace store_detail

using namespace store_detail;

}  // namespace qdrant

}  // namespace mnemix
