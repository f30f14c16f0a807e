// The desktop window's web UI end to end: WebKitWebDriver starts `mnemix --automation` under Xvfb, with temp
// XDG folders, free engine and MCP ports and the Loomwright stand-in, and the test clicks through the
// Memories, Search, Recall, Status and Settings screens against the real engine the program started.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <iostream>
#include <set>

#include "common/fs.hpp"
#include "common/json_text.hpp"
#include "common/regex.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/webdriver_client.hpp"
#include "tools/loomwright/standin.hpp"

namespace mnemix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

constexpr const char* kMarkup = "<img src=x onerror=\"window.__pwned=1\"> stays <b>text</b>";

// What the test writes over HTTP before it looks at the window: distinct sentences (near copies could be
// taken for duplicates), three about ccache, two in the project "alpha", and one full of markup, written last
// so that it is on the first page; three source agents wrote them (the engine names a write without one
// "api").
std::vector<Json> memories_to_write() {
  const std::vector<std::string> texts = {
      "The build caches compiled objects with ccache between runs",
      "Use Ninja as the CMake generator for every local build",
      "ccache needs CCACHE_BASEDIR so clones in other folders hit the cache",
      "PostgreSQL tests copy a template database instead of running migrations",
      "Redis starts without persistence on a loopback port",
      "The engine answers health checks without touching a store",
      "Token comparisons use a constant time equality check",
      "Backups are written to a temporary file and renamed into place",
      "Clearing ccache statistics helps when measuring hit rates",
      "Qdrant collections are created lazily on first write",
      "Log lines never include bearer tokens or secrets",
      "The web UI inserts memory content as text, never as markup",
      "Desktop entries quote executable paths with backslash escapes",
      "Semantic recall falls back to keyword search when embeddings fail",
      "NATS subjects are grouped into one stream per subject set",
      "Xvfb picks a free display number through displayfd",
      "Autostart entries live in the XDG config autostart folder",
      "An flock on instance.lock decides which launch is primary",
      "JSON answers keep their keys in insertion order",
      "Every HTTP listener binds to 127.0.0.1 only",
      "Integration tests start the real engine on a free port",
      "Benchmarks under bench measure speed instead of timed assertions",
  };
  std::vector<Json> out;
  const char* agents[] = {"", "claude-code", "codex"};
  for (const auto& t : texts) {
    out.push_back(Json{{"content", t}, {"memory_type", "decision"}});
    if (const char* agent = agents[out.size() % 3]; *agent) out.back()["source_agent"] = agent;
  }
  out.push_back(Json{{"content", "Project alpha deploys from the release branch on Fridays"},
                     {"memory_type", "pattern"},
                     {"project", "alpha"}});
  out.push_back(Json{{"content", "Project alpha keeps its release notes in the docs folder"},
                     {"memory_type", "pattern"},
                     {"project", "alpha"}});
  out.push_back(Json{{"content", kMarkup}, {"memory_type", "error"}});
  return out;
}

// Width, height and number of distinct colours of a PNG.
struct Picture {
  int width = 0, height = 0;
  size_t colours = 0;
};

Picture inspect_png(const std::string& png) {
  Picture out;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
  ok = gdk_pixbuf_loader_close(loader, nullptr) && ok;
  if (GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
    out.width = gdk_pixbuf_get_width(pixbuf);
    out.height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf), stride = gdk_pixbuf_get_rowstride(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    std::set<uint32_t> seen;
    for (int y = 0; y < out.height; ++y)
      for (int x = 0; x < out.width; ++x) {
        const guchar* p = pixels + y * stride + x * channels;
        seen.insert(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
      }
    out.colours = seen.size();
  }
  g_object_unref(loader);
  return out;
}

class WindowUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) {
      if (std::getenv("CI")) FAIL() << "Xvfb is required: DISPLAY is not set";
      GTEST_SKIP() << "needs Xvfb: DISPLAY is not set";
    }
    if (std::string(MNEMIX_WEBKIT_WEBDRIVER).empty() || ::access(MNEMIX_WEBKIT_WEBDRIVER, X_OK) != 0) {
      if (std::getenv("CI"))
        FAIL() << "WebKitWebDriver is required (scripts/setup installs webkit2gtk-driver)";
      GTEST_SKIP() << "needs WebKitWebDriver (package webkit2gtk-driver)";
    }
    loomwright_.start(0);
    const fs::path runtime = home_.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    env_ = testing::clean_environment(home_.path(), {{"MNEMIX_ENGINE_PORT", std::to_string(engine_port_)},
                                                     {"MCP_PORT", std::to_string(mcp_port_)},
                                                     {"LOOMWRIGHT_BASE_URL", loomwright_.base_url()},
                                                     {"XDG_RUNTIME_DIR", runtime.string()}});
    driver_pid_ = testing::spawn_program({MNEMIX_WEBKIT_WEBDRIVER, "--port=" + std::to_string(driver_port_)},
                                         env_, log_file());
    ASSERT_GT(driver_pid_, 0);
    ASSERT_TRUE(eventually([&] { return driver_.reachable(); })) << "WebKitWebDriver never answered";
  }

  void TearDown() override {
    // The program ends through its shutdown even when the test stopped early.
    if (program_pid_ > 0 && !testing::process_ended(program_pid_)) {
      ::kill(program_pid_, SIGTERM);
      if (!eventually([&] { return testing::process_ended(program_pid_); }, 20s))
        ::kill(program_pid_, SIGKILL);
    }
    driver_.end_session();
    if (driver_pid_ > 0) {
      ::kill(driver_pid_, SIGTERM);
      if (testing::wait_exit(driver_pid_, 10s) == -1) {
        ::kill(driver_pid_, SIGKILL);
        testing::wait_exit(driver_pid_, 10s);
      }
    }
    if (HasFailure()) std::cerr << "--- driver and program output ---\n" << read_file(log_file()) << "\n";
  }

  fs::path log_file() const { return home_.path() / "webdriver.log"; }
  fs::path descriptor_file() const { return home_.path() / "config" / "kitefold" / "mnemix-endpoint.json"; }
  fs::path autostart_file() const { return home_.path() / "config" / "autostart" / "mnemix.desktop"; }

  // The text of the first element matching `css`, or null when there is none.
  Json text_of(const std::string& css) {
    return driver_.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                           Json::array({css}));
  }
  // Waits until the page's script `predicate` (a function body) returns true.
  bool wait_page(const std::string& predicate, Json args = Json::array()) {
    return eventually([&] { return driver_.execute(predicate, args) == Json(true); }, 30s);
  }
  bool wait_text(const std::string& css, const std::string& expected) {
    return eventually([&] { return text_of(css) == Json(expected); }, 30s);
  }
  // The texts of the ".content" lines of a result list.
  std::vector<std::string> contents(const std::string& list) {
    std::vector<std::string> out;
    for (const Json& t : driver_.execute("return [...document.querySelectorAll(arguments[0] + ' .content')]"
                                         ".map((e) => e.textContent);",
                                         Json::array({list})))
      out.push_back(t.get<std::string>());
    return out;
  }
  // The texts of the ".meta" lines of a result list.
  std::vector<std::string> meta_lines(const std::string& list) {
    std::vector<std::string> out;
    for (const Json& t : driver_.execute("return [...document.querySelectorAll(arguments[0] + ' .meta')]"
                                         ".map((e) => e.textContent);",
                                         Json::array({list})))
      out.push_back(t.get<std::string>());
    return out;
  }
  // Picks the option of a <select> that shows `label`, as a user would.
  void choose(const std::string& select, const std::string& label) {
    Json value = driver_.execute(
        "const o = [...document.querySelectorAll(arguments[0] + ' option')].find((o) => o.textContent === "
        "arguments[1]); return o ? o.value : null;",
        Json::array({select, label}));
    ASSERT_TRUE(value.is_string()) << select << " has no option " << label;
    click(select);
    click(select + " option[value=\"" + value.get<std::string>() + "\"]");
  }
  bool alert_open() {
    try {
      driver_.alert_text();
      return true;
    } catch (const testing::WebDriverError&) {
      return false;
    }
  }
  std::string error_line() {
    return text_of("#error").is_string() ? text_of("#error").get<std::string>() : "";
  }
  void click(const std::string& css) { driver_.click(driver_.find(css)); }
  void fill(const std::string& css, const std::string& text) {
    std::string e = driver_.find(css);
    driver_.clear(e);
    if (!text.empty()) driver_.type(e, text);
  }

  testing::TempDir home_;
  loomwright::LoomwrightStandin loomwright_;
  int engine_port_ = testing::free_port();
  int mcp_port_ = testing::free_port();
  int driver_port_ = testing::free_port();
  std::vector<std::string> env_;
  pid_t driver_pid_ = -1;
  pid_t program_pid_ = -1;
  testing::WebDriverClient driver_{driver_port_};
};

TEST_F(WindowUiTest, ClicksThroughTheScreensAgainstItsOwnEngine) {
  // The driver starts the program itself, so that the program finds the driver's inspector port.
  Json caps =
      driver_.new_session(Json{{"webkitgtk:browserOptions", Json{{"binary", MNEMIX_DESKTOP_BINARY},
                                                                 {"args", Json::array({"--automation"})}}}});
  EXPECT_EQ(caps.value("browserName", ""), "Mnemix");
  std::vector<pid_t> programs = testing::children_running(driver_pid_, {"mnemix"});
  ASSERT_EQ(programs.size(), 1u);
  program_pid_ = programs[0];
  EXPECT_EQ(driver_.command("GET", "/url"), "mnemix-ui://localhost/index.html");
  EXPECT_EQ(driver_.command("GET", "/title"), "Mnemix");
  Json rect = driver_.command("GET", "/window/rect");
  EXPECT_EQ(rect["width"], 1200);
  EXPECT_EQ(rect["height"], 800);

  ASSERT_TRUE(eventually([&] { return fs::exists(descriptor_file()); })) << "no descriptor";
  const std::string token = parse_json(read_file(descriptor_file()))["token"];
  httplib::Client engine("127.0.0.1", engine_port_);
  const httplib::Headers auth{{"Authorization", "Bearer " + token}};
  ASSERT_TRUE(eventually([&] {
    auto r = engine.Get("/health");
    return r && r->status == 200;
  }));
  std::vector<pid_t> sidecars;
  ASSERT_TRUE(eventually([&] {
    return (sidecars = testing::children_running(program_pid_, {"mnemix-engine", "node"})).size() == 2;
  }));
  std::map<std::string, pid_t> sidecars_by_name;
  for (pid_t k : sidecars) sidecars_by_name[fs::path(testing::command_line(k)[0]).filename()] = k;
  const std::string loomwright_url = loomwright_.base_url();

  // Memories: the page's first load, which may come before the engine listens, ends with the empty list;
  // after the writes a reload shows the first of two pages, every text as text.
  ASSERT_TRUE(
      wait_page("return document.querySelector('#memories-page').textContent !== '' || "
                "document.querySelector('#error').textContent !== '';"));
  EXPECT_EQ(error_line(), "");
  EXPECT_EQ(text_of("#memories-page"), "0–0 of 0");
  for (const Json& m : memories_to_write()) {
    auto r = engine.Post("/api/v1/memories", auth, dump_json(m), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
  }
  click("#memories-reload");
  ASSERT_TRUE(wait_text("#memories-page", "1–20 of 25")) << error_line();
  std::vector<std::string> first_page = contents("#memories-list");
  EXPECT_EQ(first_page.size(), 20u);
  EXPECT_TRUE(std::find(first_page.begin(), first_page.end(), kMarkup) != first_page.end());
  EXPECT_EQ(driver_.execute("return document.querySelectorAll('#memories-list img, #memories-list b').length "
                            "+ (window.__pwned === undefined ? 0 : 100);"),
            0);
  EXPECT_EQ(driver_.property(driver_.find("#memories-prev"), "disabled"), true);
  // Projects by name (alpha appeared after the page first read the names), times in the page's locale.
  {
    const Regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-", Regex::unicode),
        iso("\\d{4}-\\d{2}-\\d{2}T", Regex::unicode);
    Json dates = driver_.execute(
        "return [...document.querySelectorAll('#memories-list li')].map((li) => li.dataset.id);");
    std::vector<std::string> lines = meta_lines("#memories-list");
    ASSERT_EQ(lines.size(), 20u);
    size_t alpha = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& meta = lines[i];
      EXPECT_FALSE(uuid.search(meta)) << meta;
      EXPECT_FALSE(iso.search(meta)) << meta;
      const bool in_alpha = meta.find(" · project alpha · ") != std::string::npos;
      alpha += in_alpha;
      EXPECT_TRUE(in_alpha || meta.find(" · project default · ") != std::string::npos) << meta;
      auto record = engine.Get("/api/v1/memories/" + dates[i].get<std::string>(), auth);
      ASSERT_TRUE(record);
      const std::string created = parse_json(record->body)["created_at"];
      const std::string by = parse_json(record->body)["source_agent"];
      EXPECT_NE(meta.find(" · by " + by + " · "), std::string::npos) << meta;
      const std::string day = driver_.execute(
          "return new Date(arguments[0]).toLocaleDateString(undefined, {dateStyle: 'medium'});",
          Json::array({created}));
      EXPECT_NE(meta.find(day), std::string::npos) << meta << " / " << day;
    }
    EXPECT_EQ(alpha, 2u);
  }

  // The screenshot is kept beside the test's output.
  {
    gsize size = 0;
    guchar* bytes = g_base64_decode(driver_.screenshot_base64().c_str(), &size);
    std::string png(reinterpret_cast<char*>(bytes), size);
    g_free(bytes);
    std::ofstream(MNEMIX_TEST_OUTPUT_DIR "/webdriver-window.png", std::ios::binary) << png;
    Picture picture = inspect_png(png);
    EXPECT_EQ(picture.width, 1200);
    EXPECT_EQ(picture.height, 800);
    EXPECT_GT(picture.colours, 1u) << "the screenshot is one colour";
    std::cout << "screenshot: " << MNEMIX_TEST_OUTPUT_DIR "/webdriver-window.png\n";
  }

  click("#memories-next");
  ASSERT_TRUE(wait_text("#memories-page", "21–25 of 25")) << error_line();
  std::vector<std::string> second_page = contents("#memories-list");
  ASSERT_EQ(second_page.size(), 5u);
  EXPECT_EQ(driver_.property(driver_.find("#memories-next"), "disabled"), true);

  // Deleting asks first, inside the page (no browser dialog): kept, nothing goes; confirmed, the memory is
  // gone from the engine and the page.
  const std::string doomed =
      driver_.execute("return document.querySelector('#memories-list li').dataset.id;").get<std::string>();
  click("#memories-list li .delete");
  ASSERT_TRUE(wait_text("#memories-list li .confirm", "Delete this memory?DeleteKeep"));
  EXPECT_FALSE(alert_open());
  EXPECT_EQ(driver_.execute("return document.querySelectorAll('#memories-list .confirm').length;"), 1);
  click("#memories-list li .confirm-keep");
  ASSERT_TRUE(wait_page("return document.querySelector('#memories-list .confirm') === null;"));
  EXPECT_EQ(text_of("#memories-list li .delete"), "Delete");
  auto kept = engine.Get("/api/v1/memories/" + doomed, auth);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 200);
  EXPECT_EQ(contents("#memories-list"), second_page);
  click("#memories-list li .delete");
  click("#memories-list li .confirm-delete");
  ASSERT_TRUE(wait_text("#memories-page", "21–24 of 24")) << error_line();
  EXPECT_EQ(contents("#memories-list"), std::vector<std::string>(second_page.begin() + 1, second_page.end()));
  auto gone = engine.Get("/api/v1/memories/" + doomed, auth);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);

  // One deleted elsewhere meanwhile: the engine's own error shows, as text, and the item offers Delete again.
  const std::string elsewhere =
      driver_.execute("return document.querySelector('#memories-list li').dataset.id;").get<std::string>();
  auto removed = engine.Delete("/api/v1/memories/" + elsewhere, auth);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->status, 200);
  click("#memories-list li .delete");
  click("#memories-list li .confirm-delete");
  ASSERT_TRUE(wait_text("#error", "no memory with id " + elsewhere)) << error_line();
  EXPECT_EQ(driver_.property(driver_.find("#error"), "hidden"), false);
  EXPECT_EQ(text_of("#memories-list li .delete"), "Delete");
  EXPECT_FALSE(alert_open());

  // Filters: a project by its name (with its total), a type (the engine gives no total then), both together.
  choose("#memories-project", "alpha");
  ASSERT_TRUE(wait_text("#memories-page", "1–2 of 2")) << error_line();
  for (const auto& c : contents("#memories-list")) EXPECT_EQ(c.rfind("Project alpha", 0), 0u) << c;
  choose("#memories-type", "error");
  ASSERT_TRUE(wait_text("#memories-page", "0–0")) << error_line();
  choose("#memories-project", "All projects");
  ASSERT_TRUE(wait_text("#memories-page", "1–1")) << error_line();
  EXPECT_EQ(contents("#memories-list"), std::vector<std::string>{kMarkup});
  EXPECT_EQ(driver_.property(driver_.find("#memories-next"), "disabled"), true);
  choose("#memories-type", "All types");
  ASSERT_TRUE(wait_text("#memories-page", "1–20 of 23")) << error_line();

  // Search: pages of the engine's search, the closest first.
  click("#tab-search");
  fill("#search-query", "ccache");
  fill("#search-size", "2");
  click("#search-form button[type=submit]");
  ASSERT_TRUE(wait_text("#search-page", "page 1")) << error_line();
  std::vector<std::string> first_hits = contents("#search-list");
  ASSERT_EQ(first_hits.size(), 2u);
  EXPECT_NE(first_hits[0].find("ccache"), std::string::npos) << first_hits[0];
  click("#search-next");
  ASSERT_TRUE(wait_text("#search-page", "page 2")) << error_line();
  std::vector<std::string> second_hits = contents("#search-list");
  ASSERT_EQ(second_hits.size(), 2u);
  // Ranked across the pages, by the score the order follows, the similarity beside it.
  {
    const Regex ranked("#(\\d+) · score [0-9.]+ · similarity [0-9.]+$", Regex::unicode);
    std::vector<std::string> lines = meta_lines("#search-list");
    ASSERT_EQ(lines.size(), 2u);
    for (size_t i = 0; i < lines.size(); ++i) {
      auto m = ranked.search(lines[i]);
      ASSERT_TRUE(m) << lines[i];
      EXPECT_EQ(*m->groups[1], std::to_string(i + 3)) << lines[i];
    }
  }
  for (const auto& hit : second_hits)
    EXPECT_TRUE(std::find(first_hits.begin(), first_hits.end(), hit) == first_hits.end()) << hit;
  // The filters narrow the search: a type, then a project by name (the ccache memories are not in it).
  fill("#search-size", "10");
  choose("#search-type", "pattern");
  ASSERT_TRUE(
      wait_page("const l = [...document.querySelectorAll('#search-list .content')];"
                "return l.length === 2 && l.every((e) => e.textContent.startsWith('Project alpha'));"))
      << error_line();
  choose("#search-type", "All types");
  choose("#search-project", "alpha");
  ASSERT_TRUE(
      wait_page("const l = [...document.querySelectorAll('#search-list .meta')];"
                "return l.length === 2 && l.every((e) => e.textContent.includes(' · project alpha · '));"))
      << error_line();
  choose("#search-project", "All projects");

  // Recall: ranked by score, with the similarity beside it, in the engine's semantic mode; a project narrows
  // it.
  click("#tab-recall");
  fill("#recall-query", "ccache compiler cache hits");
  fill("#recall-limit", "3");
  click("#recall-form button[type=submit]");
  ASSERT_TRUE(
      wait_page("return /retrieval mode semantic$/.test("
                "document.querySelector('#recall-mode').textContent);"))
      << error_line();
  std::vector<std::string> recalled = contents("#recall-list");
  ASSERT_EQ(recalled.size(), 3u);
  // How many came back and how they were found, not the engine's count of ranked candidates.
  EXPECT_EQ(text_of("#recall-mode"), "3 memories recalled by meaning · retrieval mode semantic");
  EXPECT_NE(recalled[0].find("ccache"), std::string::npos) << recalled[0];
  // Each line names its rank, score and similarity, the scores falling.
  Json metas = driver_.execute(
      "return [...document.querySelectorAll('#recall-list .meta')].map((e) => e.textContent);");
  ASSERT_EQ(metas.size(), 3u);
  const Regex ranked("#(\\d+) · score ([0-9.]+) · similarity [0-9.]+$", Regex::unicode);
  double previous = 2.0;
  for (size_t i = 0; i < metas.size(); ++i) {
    const std::string meta = metas[i];
    auto m = ranked.search(meta);
    ASSERT_TRUE(m) << meta;
    EXPECT_EQ(*m->groups[1], std::to_string(i + 1)) << meta;
    double score = std::stod(std::string(*m->groups[2]));
    EXPECT_LE(score, previous) << meta;
    previous = score;
  }
  fill("#recall-project", "alpha");
  fill("#recall-query", "release");
  click("#recall-form button[type=submit]");
  ASSERT_TRUE(wait_page("return document.querySelectorAll('#recall-list li').length === 2;")) << error_line();
  for (const auto& r : contents("#recall-list")) EXPECT_EQ(r.rfind("Project alpha", 0), 0u) << r;
  for (const auto& m : meta_lines("#recall-list"))
    EXPECT_NE(m.find(" · project alpha · "), std::string::npos) << m;

  // With the model service gone recall still answers, by keyword.
  loomwright_.stop();
  fill("#recall-project", "");
  fill("#recall-query", "Ninja generator");
  click("#recall-form button[type=submit]");
  ASSERT_TRUE(
      wait_page("return /retrieval mode keyword$/.test("
                "document.querySelector('#recall-mode').textContent);"))
      << error_line() << " / " << text_of("#recall-mode");
  std::vector<std::string> keyword_hits = contents("#recall-list");
  ASSERT_FALSE(keyword_hits.empty());
  EXPECT_EQ(text_of("#recall-mode"),
            std::to_string(keyword_hits.size()) + (keyword_hits.size() == 1 ? " memory" : " memories") +
                " matching the words of the query (keyword search: the model service "
                "did not answer) · retrieval mode keyword");
  EXPECT_EQ(keyword_hits[0], "Use Ninja as the CMake generator for every local build");

  // Status: version, engine health and stats; the first-run default made the autostart entry, and the switch
  // removes it and makes it again.
  click("#tab-status");
  ASSERT_TRUE(wait_text("#status-version", MNEMIX_VERSION " (release)")) << error_line();
  ASSERT_TRUE(wait_text("#status-stats tr[data-key=memory_count] td", "23")) << error_line();
  EXPECT_EQ(text_of("#status-stats tr[data-key=memory_count] th"), "Memories");
  EXPECT_EQ(text_of("#status-stats tr[data-key=project_count] td"), "1");
  Json labels =
      driver_.execute("return [...document.querySelectorAll('#status-stats th')].map((e) => e.textContent);");
  EXPECT_EQ(labels,
            Json::array({"Memories", "Archived memories", "Named projects", "Agents that wrote memories",
                         "Agents checked in (last 15 minutes)", "Cached answers", "Cache hit rate",
                         "Recent-cache calls that failed", "Stored memories that cannot be read"}));
  EXPECT_EQ(text_of("#status-stats tr[data-key=source_agent_count] td"), "3");
  // Status speaks of this desktop's own engine: its process, then a check with its token.
  const std::string engine_url = "http://127.0.0.1:" + std::to_string(engine_port_);
  EXPECT_EQ(text_of("#status-health"), "ok: this desktop's engine (mnemix-engine " MNEMIX_VERSION
                                       ", embedded backend) accepts its token at " +
                                           engine_url + ".");
  EXPECT_EQ(text_of("#status-mode"), "embedded (the default)");
  EXPECT_EQ(text_of("#status-engine-process"),
            "running (pid " + std::to_string(sidecars_by_name["mnemix-engine"]) + ")");
  const std::string mcp_where = "http://127.0.0.1:" + std::to_string(mcp_port_) +
                                "/mcp; its token is mcpToken in " + descriptor_file().string();
  EXPECT_EQ(text_of("#status-mcp-server"),
            "running (pid " + std::to_string(sidecars_by_name["node"]) + ") · " + mcp_where);
  EXPECT_EQ(text_of("#status-model"), "Loomwright at " + loomwright_url + " (LOOMWRIGHT_BASE_URL)");
  ASSERT_TRUE(fs::exists(autostart_file()));
  EXPECT_EQ(driver_.property(driver_.find("#status-autostart"), "checked"), true);
  click("#status-autostart");
  ASSERT_TRUE(eventually([&] { return !fs::exists(autostart_file()); }));
  EXPECT_EQ(driver_.property(driver_.find("#status-autostart"), "checked"), false);
  click("#status-autostart");
  ASSERT_TRUE(eventually([&] { return fs::exists(autostart_file()); }));
  EXPECT_EQ(driver_.property(driver_.find("#status-autostart"), "checked"), true);
  EXPECT_EQ(error_line(), "");

  // Settings: the WSL switch is hidden where there is no WSL; the bundled tool is named as the stand-in that
  // it is, and Connect shows what it reported without claiming an agent was connected.
  click("#tab-settings");
  ASSERT_TRUE(
      wait_page("return document.querySelector('#integrations-cli').textContent.startsWith('Tool:');"))
      << text_of("#integrations-result");
  const std::string tool = text_of("#integrations-cli");
  EXPECT_TRUE(tool.ends_with(
      " (linux), the bundled stand-in: Connect and Disconnect change no agent's configuration"))
      << tool;
  EXPECT_EQ(
      driver_.execute("return getComputedStyle(document.querySelector('#integrations-wsl-switch')).display;"),
      "none");
  click("#integrations-clients li[data-client=claude] .connect");
  ASSERT_TRUE(
      wait_page("return document.querySelector('li[data-client=claude] .client-state').textContent"
                ".startsWith('recorded');"))
      << error_line();
  EXPECT_EQ(text_of("li[data-client=claude] .client-state"),
            "recorded as connected to Mnemix (native); no agent configuration changed");
  ASSERT_TRUE(wait_page("return document.querySelector('#integrations-report').textContent !== '';"));
  const std::string report = text_of("#integrations-report");
  EXPECT_TRUE(report.starts_with("Claude Code is recorded as connected to Mnemix in ")) << report;
  EXPECT_TRUE(
      report.ends_with("/hookwire/state.json, but the bundled integration tool is a stand-in that "
                       "changes no agent's configuration: add Mnemix's MCP server to Claude Code by hand (" +
                       mcp_where + "), as the README's \"Connecting Claude Code and Codex\" shows."))
      << report;
  EXPECT_EQ(text_of("#mode-current"), "embedded (the default)");

  // A later launch with a link hands it over and ends; the page shows the link as text.
  pid_t second = testing::spawn_program({MNEMIX_DESKTOP_BINARY, "mnemix://open?x=1"}, env_, log_file());
  ASSERT_GT(second, 0);
  EXPECT_EQ(testing::wait_exit(second, 20s), 0);
  ASSERT_TRUE(wait_text("#notice", "Opened with link: mnemix://open?x=1"));
  EXPECT_EQ(driver_.property(driver_.find("#notice"), "hidden"), false);
  EXPECT_EQ(testing::children_running(program_pid_, {"mnemix-engine", "node"}).size(), 2u);

  // SIGTERM ends the program through its shutdown.
  ::kill(program_pid_, SIGTERM);
  ASSERT_TRUE(eventually([&] { return testing::process_ended(program_pid_); }, 30s));
  for (pid_t k : sidecars) EXPECT_TRUE(eventually([&] { return testing::group_gone(k); })) << k;
  EXPECT_FALSE(fs::exists(descriptor_file()));
}

}  // namespace
}  // namespace mnemix
