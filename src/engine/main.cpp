// mnemix-engine: the memory engine. Reads its settings from the environment, serves the HTTP API on
// 127.0.0.1 and stops cleanly on SIGINT or SIGTERM.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include <pthread.h>
#include <sys/stat.h>

#include "common/arguments.hpp"
#include "common/logging.hpp"
#include "engine/backend.hpp"
#include "engine/engine.hpp"
#include "engine/housekeeping.hpp"
#include "engine/http/dispatcher.hpp"
#include "engine/http/server.hpp"
#include "engine/routes/routes.hpp"

#ifndef MNEMIX_VERSION
#define MNEMIX_VERSION "0.0.0"
#endif

namespace {

const char* kUsage =
    "Usage: mnemix-engine [PORT]\n"
    "\n"
    "The Mnemix memory engine. Serves its HTTP API on 127.0.0.1:PORT "
    "(default: MNEMIX_ENGINE_PORT, else 9090).\n"
    "Settings come from the environment; see the README for the list (MNEMIX_DATA_DIR, MNEMIX_API_KEY,\n"
    "LOOMWRIGHT_BASE_URL, LOOMWRIGHT_ENDPOINT_FILE, ...). MNEMIX_BACKEND=docker serves from PostgreSQL,\n"
    "Qdrant, Redis and NATS (MNEMIX_DATABASE_URL, MNEMIX_QDRANT_URL, MNEMIX_REDIS_URL, MNEMIX_NATS_URL).\n"
    "\n"
    "  --help     show this text\n"
    "  --version  show the version\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace mnemix;
  std::optional<int> port_arg;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--version") {
      std::cout << "mnemix-engine " << MNEMIX_VERSION << "\n";
      return 0;
    }
    // A port is its digits alone (no sign, no spaces around it), and the engine listens on one.
    const bool digits = !a.empty() && a.size() <= 5 &&
                        std::all_of(a.begin(), a.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stol(a) > 65535) {
      std::cerr << unknown_argument_line("mnemix-engine", "argument", a,
                                         {"PORT", "--help", "-h", "--version"})
                << "\n";
      return 2;
    }
    if (port_arg) {
      std::cerr << "mnemix-engine: one PORT at most, not " << *port_arg << " and " << a << "\n";
      return 2;
    }
    port_arg = static_cast<int>(std::stol(a));
  }

  // Everything the engine writes (the database, its log, backups, the token file) is the user's alone.
  ::umask(077);

  // Signals are taken by one thread with sigwait, so no handler runs inside library code.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  auto log = module_logger("engine");
  auto settings = std::make_shared<MnemixEngineSettings>(MnemixEngineSettings::from_environment());
  if (port_arg) settings->engine_port = *port_arg;

  try {
    engine::Engine app(settings);
    app.start();

    engine::RouteFailureReporter failure_reporter;
    engine::http::Dispatcher dispatcher(engine::all_routes(app), app.token.value);
    dispatcher.set_failure_reporter(
        [&failure_reporter](std::exception_ptr error, const std::string& method, const std::string& route) {
          failure_reporter.report(std::move(error), method, route);
        });
    engine::http::HttpServer server(dispatcher);
    int port = 0;
    try {
      port = server.bind(settings->engine_host, settings->engine_port);
      dispatcher.set_port(port);
    } catch (const std::exception& e) {
      log->error("{}", e.what());
      app.stop();
      return 1;
    }

    std::thread signal_thread([&] {
      int sig = 0;
      sigwait(&signals, &sig);
      if (sig != 0) {
        app.request_stop();  // model calls under way end now; audit work ends at its next check
        server.stop();
      }
    });

    std::printf("mnemix-engine listening on http://%s:%d\n", settings->engine_host.c_str(), port);
    if (!app.token.file.empty()) std::printf("engine token file: %s\n", app.token.file.c_str());
    std::fflush(stdout);
    log->info("serving on {}:{} (backend {}, data {})", settings->engine_host, port, settings->backend,
              settings->data_dir.string());

    server.serve();
    // listen returned: either a signal stopped it or the socket failed; make sure the signal thread ends too.
    pthread_kill(signal_thread.native_handle(), SIGTERM);
    signal_thread.join();
    log->info("stopping");
    app.stop();
    return 0;
  } catch (const engine::BackendSettingsError& e) {
    log->error("{}", e.what());
    return 2;
  } catch (const std::exception& e) {
    log->error("engine failed to start: {}", e.what());
    return 1;
  }
}
