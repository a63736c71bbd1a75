/*
 * Plays a chat model over HTTP on the loopback address, answering from one Scenario. The
 * constructor opens the port and starts a thread; Serve takes connections one after another,
 * Handle reads a single request from each, and Reply builds the answer. Reply goes by the function
 * the request forces, not by the URL. It remembers no earlier requests: SQL rows and Python output
 * are taken back out of the prompt text, so the markers it searches for must match the caller's
 * prompts.
 */
#include "offline/scripted_model_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/python_repr.h"

namespace orvane::offline {
namespace {

using json = nlohmann::ordered_json;

// Returns the trimmed text after the last opening marker, up to the next closing one. Searching
// from the end makes the newest result win when the prompt holds several. A missing marker or a
// blank stretch gives an empty string.
std::string Between(const std::string& text, const std::string& open, const std::string& close) {
  auto start = text.rfind(open);
  if (start == std::string::npos) return "";
  start += open.size();
  auto end = text.find(close, start);
  if (end == std::string::npos) return "";
  std::string out = text.substr(start, end - start);
  auto first = out.find_first_not_of(" \n\t");
  auto last = out.find_last_not_of(" \n\t");
  return first == std::string::npos ? "" : out.substr(first, last - first + 1);
}

// Joins the messages whose content is a plain string; null or structured content is skipped. The
// newline after each keeps neighbouring messages apart.
std::string AllContent(const json& body) {
  std::string text;
  if (body.contains("messages"))
    for (const auto& m : body["messages"])
      if (m.contains("content") && m["content"].is_string()) text += m["content"].get<std::string>() + "\n";
  return text;
}

// The search resumes behind the inserted text, so a replacement that contains the placeholder is
// not expanded again. The placeholder must not be empty, or the loop would not end.
void Replace(std::string& text, const std::string& from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

json Completion(json message, std::size_t prompt_chars) {
  static std::atomic<int> ids{0};
  // A rough estimate of four characters per token: 400 characters count as 101 prompt tokens, and
  // 141 in total with the fixed 40.
  std::int64_t prompt = static_cast<std::int64_t>(prompt_chars / 4 + 1);
  return json{{"id", "offline-" + std::to_string(++ids)},
              {"object", "chat.completion"},
              {"created", 0},
              {"model", "offline-scripted"},
              {"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})},
              {"usage", {{"prompt_tokens", prompt}, {"completion_tokens", 40}, {"total_tokens", prompt + 40}}}};
}

// The arguments travel as JSON text inside the JSON reply, hence dump(); ReadPickerReply refuses
// arguments that are not a string.
json ToolCall(const std::string& name, const json& arguments) {
  return json{{"role", "assistant"},
              {"content", nullptr},
              {"tool_calls", json::array({{{"id", "call_offline"},
                                           {"type", "function"},
                                           {"function", {{"name", name}, {"arguments", arguments.dump()}}}}})}};
}

// Collects bytes until the header block and Content-Length bytes of body have arrived. It gives up
// when the peer closes early, a read fails or 10 seconds pass without data; that limit starts anew
// with each read. Without a Content-Length the body counts as empty, which Reply then rejects as
// invalid JSON.
bool ReadRequest(int fd, std::string& body) {
  std::string data;
  char buf[65536];
  std::size_t header_end = std::string::npos, length = 0;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      std::string headers = data.substr(0, header_end);
      // Header names ignore case, so the search runs on a lower-case copy.
      for (auto& ch : headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto cl = headers.find("content-length:");
      // 15 is the length of "content-length:". stoul skips the blank after it and stops at the
      // line end, so the headers that follow do no harm.
      if (cl != std::string::npos) length = std::stoul(headers.substr(cl + 15));
    }
    // The 4 covers the blank line's "\r\n\r\n". With header_end at 120 and a length of 50, the
    // request is whole at 174 bytes and its body starts at 124.
    if (data.size() >= header_end + 4 + length) {
      body = data.substr(header_end + 4, length);
      return true;
    }
  }
}

}  // namespace

// When this returns, endpoint() is valid and clients may connect, because the socket already
// listens before the thread runs.
ScriptedModelServer::ScriptedModelServer(Scenario scenario, std::string media_dir)
    : scenario_(std::move(scenario)), media_dir_(std::move(media_dir)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw Error(std::string("cannot open the offline model's socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one; getsockname below reads back which it was.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The text is taken before close, which may overwrite errno.
    std::string why = std::strerror(errno);
    close(listen_fd_);
    throw Error("cannot start the offline model on 127.0.0.1: " + why);
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

ScriptedModelServer::~ScriptedModelServer() {
  stopping_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  close(listen_fd_);
  // Serve tests the flag only between connections, so this waits for a request in hand to end.
  if (thread_.joinable()) thread_.join();
}

std::string ScriptedModelServer::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ScriptedModelServer::Serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 200 ms limit brings the loop back to the stop flag even when nobody connects.
    if (poll(&p, 1, 200) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
    close(fd);
  }
}

// A request that cannot be read in full gets no answer, and Serve closes the connection. An
// exception from Reply, such as a parse error, becomes a 400 with its message, so it does not end
// the serving thread.
void ScriptedModelServer::Handle(int fd) const {
  std::string body;
  if (!ReadRequest(fd, body)) return;
  std::string reply;
  int status = 200;
  try {
    reply = Reply(body);
  } catch (const std::exception& e) {
    status = 400;
    reply = json{{"error", {{"message", e.what()}, {"type", "invalid_request_error"}}}}.dump();
  }
  std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Bad Request") +
                     "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.size()) +
                     "\r\nConnection: close\r\n\r\n";
  std::string out = head + reply;
  std::size_t done = 0;
  // write may accept only part of the reply, so the loop goes on from the first unsent byte.
  while (done < out.size()) {
    ssize_t n = write(fd, out.data() + done, out.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string ScriptedModelServer::Reply(const std::string& request_body) const {
  json body = json::parse(request_body);
  std::string prompt = AllContent(body);
  std::string function;
  // A tool_choice given as a string, or none, leaves the name empty and leads to the plain-text
  // branch at the end.
  if (body.contains("tool_choice") && body["tool_choice"].is_object())
    function = body["tool_choice"]["function"]["name"].get<std::string>();

  json message;
  if (function == "select_relevant_tables") {
    message = ToolCall(function, {{"relevant_tables", scenario_.tables}});
  } else if (function == "SQLQueryInput") {
    message = ToolCall(function, {{"sql_query", scenario_.sql}});
  } else if (function == "RewriteQueryOutput") {
    message = ToolCall(function, {{"rewritten_question", scenario_.description}});
  } else if (function == "PythonCodeInput") {
    // What comes back still begins with the index, as in "0>[('2024-01', 5.0)]", so the text up to
    // the first '>' is cut off. Without a result the code receives "[]", an empty Python list.
    std::string rows = Between(prompt, "<execution_result index=", "</execution_result>");
    auto gt = rows.find('>');
    rows = gt == std::string::npos ? "[]" : rows.substr(gt + 1);
    auto first = rows.find_first_not_of(" \n\t");
    rows = first == std::string::npos ? "[]" : rows.substr(first);
    std::string code = scenario_.code;
    Replace(code, "{ROWS}", rows);
    Replace(code, "{MEDIA}", PythonStringRepr(media_dir_));
    message = ToolCall(function, {{"code", code}});
  } else if (function == "GenerationOutput") {
    std::string output = Between(prompt, "Python executed result: ", "Use the above result");
    std::string last = output.substr(output.find_last_of('\n') == std::string::npos ? 0 : output.find_last_of('\n') + 1);
    // Empty output, or output containing "failed", counts as a run that did not work, and the
    // reply then names no image. The scenarios' own printed text must therefore avoid that word.
    bool ran = !output.empty() && output.find("failed") == std::string::npos;
    std::string chart = media_dir_ + "/" + scenario_.chart_file;
    std::string answer = "[offline scripted model, scenario '" + scenario_.name + "': " + scenario_.description +
                         "] " + (ran ? last : std::string("The analysis did not run; see the SQL result."));
    if (ran) answer += " The chart is saved at " + chart + ".";
    message = ToolCall(function, {{"image_path", ran ? chart : ""}, {"final_response", answer}});
  } else {
    // The query checker asks for a corrected query in plain text.
    message = json{{"role", "assistant"}, {"content", scenario_.sql}};
  }
  return Completion(message, prompt.size()).dump();
}

}  // namespace orvane::offline
