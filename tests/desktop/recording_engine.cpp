// recording-engine: stands in for mnemix-engine in the desktop's end-to-end test. Listens on 127.0.0.1 at the
// port given as its one argument, answers GET /health, and appends "<method> <path> <Authorization>" for
// every other request to requests.log in $MNEMIX_DATA_DIR before answering 200. Ends on SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const char* dir = std::getenv("MNEMIX_DATA_DIR");
  if (!dir) return 2;
  const std::string log = std::string(dir) + "/requests.log";
  httplib::Server server;
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"status\":\"ok\"}", "application/json");
  });
  auto record = [&](const httplib::Request& req, httplib::Response& res) {
    std::ofstream(log, std::ios::app)
        << req.method << " " << req.path << " " << req.get_header_value("Authorization") << "\n";
    res.set_content("{}", "application/json");
  };
  server.Post(".*", record);
  server.Get(".*", record);
  ::signal(SIGTERM, [](int) { ::_exit(0); });
  return server.listen("127.0.0.1", std::atoi(argv[1])) ? 0 : 1;
}
