/*
 * Encodes the diagram into a URL, fetches it with a single GET and hands back the body only after
 * checking status and signature. Settings are resolved separately, so a caller can adjust them
 * before rendering.
 */
#include "graph/mermaid_png.h"

#include <cstdlib>
#include <sstream>

#include "common/errors.h"
#include "net/http_client.h"

namespace orvane::graph {
namespace {

// Three bytes become four characters of six bits each, with no "=" padding at the end: "Man" gives
// "TWFu", "Ma" gives "TWE" and "M" gives "TQ". The casts to unsigned char keep bytes above 127
// from being sign-extended into the other bits.
std::string Base64Url(const std::string& in) {
  static const char* kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  while (i + 2 < in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
    i += 3;
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (i + 1 < in.size()) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}


}  // namespace

MermaidRenderSettings DefaultMermaidRenderSettings() {
  MermaidRenderSettings s;
  // A variable that is set but empty counts as unset. Trailing slashes are then dropped, since
  // RenderMermaidPng adds "/img/" itself.
  if (const char* url = std::getenv("ORVANE_MERMAID_RENDER_URL"); url && *url) s.base_url = url;
  while (!s.base_url.empty() && s.base_url.back() == '/') s.base_url.pop_back();
  return s;
}

std::string RenderMermaidPng(const std::string& mermaid, const MermaidRenderSettings& settings) {
  std::string url = settings.base_url + "/img/" + Base64Url(mermaid) +
                    "?type=png&bgColor=!" + settings.background_color;
  net::HttpClientSettings client;
  client.timeout_seconds = settings.timeout_seconds;
  // One attempt only, so a failure is reported without waiting through repeats.
  client.max_retries = 0;
  client.max_response_bytes = settings.max_reply_bytes;
  net::HttpRequest request;
  request.url = url;
  request.follow_redirects = true;
  net::HttpResponse reply;
  try {
    reply = net::HttpClient(client).Send(request);
  } catch (const TimeoutError&) {
    // A stream prints 30.0 as "30", where std::to_string would give "30.000000".
    std::ostringstream seconds;
    seconds << settings.timeout_seconds;
    throw TimeoutError("the graph renderer at " + settings.base_url + " did not answer within " +
                       seconds.str() + " seconds");
  } catch (const ConnectionError& e) {
    throw ConnectionError("could not reach the graph renderer at " + settings.base_url + ": " + e.what());
  }
  long status = reply.status;
  const std::string& body = reply.body;
  // Tested before the signature, so an error page is reported by its HTTP status and not as a bad
  // image.
  if (status != 200)
    throw Error("the graph renderer at " + settings.base_url + " answered HTTP " +
                std::to_string(status));
  static const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);
  // A body shorter than eight bytes, even an empty one, compares unequal and is refused too.
  if (body.compare(0, kPngSignature.size(), kPngSignature) != 0)
    throw ValueError("the graph renderer at " + settings.base_url + " did not return a PNG image");
  return body;
}

}  // namespace orvane::graph
