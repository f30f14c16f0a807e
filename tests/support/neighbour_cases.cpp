#include "support/neighbour_cases.hpp"

#include <functional>
#include <string_view>

#include "support/random_values.hpp"

namespace mnemix::testing {
namespace {

std::string json_escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A YAML scalar that a value's first character would make something else is written quoted.
std::string yaml_value(const std::string& v) {
  const bool plain = !v.empty() && std::string_view("!&*%@`'\"{[|>#?:-,").find(v[0]) == std::string::npos;
  return plain ? v : "\"" + json_escaped(v) + "\"";
}

struct Syntax {
  std::string name;
  std::function<std::string(RandomValues&, std::string*)> secret_line;  // sets the secret it holds
  std::function<std::string(const std::string&, const std::string&)> setting;
};

std::vector<Syntax> syntaxes() {
  const auto plain = [](const std::string& n, const std::string& v) { return n + "=" + v; };
  return {
      {".env", [](RandomValues& g, std::string* s) { return "DATABASE_PASSWORD=" + (*s = g.password()); },
       plain},
      {"export",
       [](RandomValues& g, std::string* s) {
         return "export AWS_SECRET_ACCESS_KEY=" + (*s = g.of(kBase64, 40));
       },
       plain},
      {".properties",
       [](RandomValues& g, std::string* s) { return "spring.datasource.password=" + (*s = g.password()); },
       plain},
      {"INI", [](RandomValues& g, std::string* s) { return "[client]\npassword = " + (*s = g.password()); },
       [](const std::string& n, const std::string& v) { return n + " = " + v; }},
      {"TOML",
       [](RandomValues& g, std::string* s) { return "api_key = \"" + (*s = g.of(kAlnum, 32)) + "\""; },
       [](const std::string& n, const std::string& v) { return n + " = \"" + json_escaped(v) + "\""; }},
      {"YAML",
       [](RandomValues& g, std::string* s) { return "database:\n  password: " + (*s = g.password()); },
       [](const std::string& n, const std::string& v) { return "  " + n + ": " + yaml_value(v); }},
      {"JSON",
       [](RandomValues& g, std::string* s) {
         return "{\n  \"client_secret\": \"" + (*s = g.password()) + "\",";
       },
       [](const std::string& n, const std::string& v) {
         return "  \"" + json_escaped(n) + "\": \"" + json_escaped(v) + "\",";
       }},
      {"diff",
       [](RandomValues& g, std::string* s) {
         return "@@ -3,0 +4,2 @@\n+SMTP_PASSWORD=" + (*s = g.password());
       },
       [](const std::string& n, const std::string& v) { return "+" + n + "=" + v; }},
      {"GitHub",
       [](RandomValues& g, std::string* s) { return "GITHUB_TOKEN=" + (*s = "ghp_" + g.of(kAlnum, 36)); },
       plain},
      {"Stripe",
       [](RandomValues& g, std::string* s) {
         return "STRIPE_SECRET_KEY=" + (*s = "sk_live_" + g.of(kAlnum, 99));
       },
       plain},
      {"Redis",
       [](RandomValues& g, std::string* s) {
         return "REDIS_URL=redis://:" + (*s = g.of(kAlnum, 24)) + "@cache.internal:6379/0";
       },
       plain},
  };
}

}  // namespace

std::vector<NeighbourCase> neighbour_cases(const std::vector<std::string>& settings, uint64_t seed) {
  RandomValues values(seed);
  std::vector<NeighbourCase> out;
  for (const Syntax& syntax : syntaxes()) {
    for (const auto& line : settings) {
      const size_t eq = line.find('=');
      NeighbourCase c{syntax.name, "", "", syntax.setting(line.substr(0, eq), line.substr(eq + 1)), ""};
      c.text = syntax.secret_line(values, &c.secret) + "\n" + c.neighbour + "\n";
      c.after = c.text.substr(c.text.find(c.secret) + c.secret.size());
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace mnemix::testing
