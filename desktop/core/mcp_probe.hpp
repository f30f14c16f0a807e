#pragma once
// Whether the MCP server that the desktop started answers an agent: one MCP initialize, as a client sends it.
#include <optional>
#include <stop_token>
#include <string>

namespace mnemix::desktop {

// Sends an initialize to `mcp_url` with the MCP token and ends the session it opened. nullopt when the server
// answered it; else what went wrong, as a phrase to follow "it ..." ("answers an MCP initialize with 400
// Parse error: ReferenceError: crypto is not defined").
std::optional<std::string> probe_mcp_server(const std::string& mcp_url, const std::string& mcp_token,
                                            std::stop_token stop = {});

}  // namespace mnemix::desktop
