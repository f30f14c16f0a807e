#pragma once
// What an export filtered by each project that the engine lists holds, asked for by the project's id and by
// its name.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "common/json_text.hpp"

namespace mnemix::testing {

// Per project name of GET /api/v1/projects: the memory counts of the exports filtered by its id and by its
// name, -1 for an export that did not answer 200.
inline std::map<std::string, std::pair<int64_t, int64_t>> export_counts_per_project(httplib::Client& c) {
  auto exported = [&](const std::string& entry) -> int64_t {
    auto res = c.Post("/api/v1/backup/export", dump_json(Json{{"scope", {{"project_filter", {entry}}}}}),
                      "application/json");
    if (!res || res->status != 200) return -1;
    return parse_json(res->get_header_value("X-Mnemix-Export-Counts"))["memories"].get<int64_t>();
  };
  std::map<std::string, std::pair<int64_t, int64_t>> out;
  auto listed = c.Get("/api/v1/projects");
  if (!listed || listed->status != 200) {
    ADD_FAILURE() << "GET /api/v1/projects: " << (listed ? listed->body : httplib::to_string(listed.error()));
    return out;
  }
  const Json projects = parse_json(listed->body)["projects"];
  for (const auto& p : projects) {
    const std::string id = p["id"], name = p["name"];
    out[name] = {exported(id), exported(name)};
  }
  return out;
}

}  // namespace mnemix::testing
