// Renders Mermaid text to PNG bytes through a remote rendering service
// (the method named "API"). Only the diagram text is sent, as a URL-safe
// base64 path segment of a GET request: no credentials, no cookies.
#pragma once

#include <cstddef>
#include <string>

namespace orvane::graph {

struct MermaidRenderSettings {
  // Base URL of the rendering service; ORVANE_MERMAID_RENDER_URL overrides
  // the default when set.
  std::string base_url = "https://mermaid.ink";
  double timeout_seconds = 30.0;
  // A longer reply ends the transfer (ConnectionError).
  std::size_t max_reply_bytes = 16u << 20;
  std::string background_color = "white";
};

// Settings with the environment override applied.
MermaidRenderSettings DefaultMermaidRenderSettings();

// GETs <base_url>/img/<base64url(mermaid)>?type=png&bgColor=!<color> and
// returns the body, through the core's HTTP client (net/http_client.h).
// Throws TimeoutError past timeout_seconds, ConnectionError when the service
// cannot be reached, Error on a non-200 status, ValueError when the body is
// not a PNG, Cancelled when the thread's cancel token asks to stop.
std::string RenderMermaidPng(const std::string& mermaid, const MermaidRenderSettings& settings);

}  // namespace orvane::graph
