#include "graph/mermaid_png.h"

#include <curl/curl.h>

#include <cstdlib>

#include "common/errors.h"

namespace orvane::graph {
namespace {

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

std::size_t Collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

MermaidRenderSettings DefaultMermaidRenderSettings() {
  MermaidRenderSettings s;
  if (const char* url = std::getenv("ORVANE_MERMAID_RENDER_URL"); url && *url) s.base_url = url;
  while (!s.base_url.empty() && s.base_url.back() == '/') s.base_url.pop_back();
  return s;
}

std::string RenderMermaidPng(const std::string& mermaid, const MermaidRenderSettings& settings) {
  std::string url = settings.base_url + "/img/" + Base64Url(mermaid) +
                    "?type=png&bgColor=!" + settings.background_color;
  CURL* curl = curl_easy_init();
  if (!curl) throw Error("could not start an HTTP client");
  std::string body;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeout_seconds * 1000));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc == CURLE_OPERATION_TIMEDOUT)
    throw TimeoutError("the graph renderer at " + settings.base_url + " did not answer within " +
                       std::to_string(settings.timeout_seconds) + " seconds");
  if (rc != CURLE_OK)
    throw ConnectionError("could not reach the graph renderer at " + settings.base_url + ": " +
                          (error[0] ? error : curl_easy_strerror(rc)));
  if (status != 200)
    throw Error("the graph renderer at " + settings.base_url + " answered HTTP " +
                std::to_string(status));
  static const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);
  if (body.compare(0, kPngSignature.size(), kPngSignature) != 0)
    throw ValueError("the graph renderer at " + settings.base_url + " did not return a PNG image");
  return body;
}

}  // namespace orvane::graph
