// The crash-diagnostics preference: read it, or change it.
#include "diagnostics/preference.hpp"
#include "engine/engine.hpp"
#include "engine/http/args.hpp"
#include "engine/routes/routes.hpp"

namespace mnemix::engine {

// The engine is not used: both routes answer with what the diagnostics preference functions
// return.
void diagnostics_routes(http::RouteList& routes, Engine&) {
  routes.get("/api/v1/diagnostics/preference", [](const http::HttpRequest&) {
    return http::json_answer(200, diagnostics::read_diagnostics_preference());
  });
  routes.add({.method = "PUT",
              .pattern = "/api/v1/diagnostics/preference",
              .body = http::BodyKind::Json,
              .handler = [](const http::HttpRequest& req) {
                // Only a present flag is written; without it the answer is 400 and the stored
                // preference stays as it was.
                auto enabled = http::bool_field(req.json, "crashDiagnosticsEnabled");
                if (!enabled) throw http::BadRequestError("'crashDiagnosticsEnabled' is required");
                return http::json_answer(200, diagnostics::write_diagnostics_preference(*enabled));
              }});
}

}  // namespace mnemix::engine
