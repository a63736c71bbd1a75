// A local chat-completions server that plays the model for one scenario,
// so the whole road of a question (real SQL, real analysis code, a real
// chart) runs without a model service. It speaks the Azure deployment path
// on 127.0.0.1 at a free port and answers each structured call by the
// record it asks for.
#pragma once

#include <atomic>
#include <string>
#include <thread>

#include "offline/scenarios.h"

namespace orvane::offline {

class ScriptedModelServer {
 public:
  // Starts serving; throws Error when no port can be opened.
  ScriptedModelServer(Scenario scenario, std::string media_dir);
  ~ScriptedModelServer();
  ScriptedModelServer(const ScriptedModelServer&) = delete;
  ScriptedModelServer& operator=(const ScriptedModelServer&) = delete;

  // "http://127.0.0.1:<port>", the endpoint of the Azure-style paths.
  std::string endpoint() const;
  const Scenario& scenario() const { return scenario_; }

  // The reply body for a chat-completions request body (exposed for tests).
  std::string Reply(const std::string& request_body) const;

 private:
  void Serve();
  void Handle(int fd) const;

  Scenario scenario_;
  std::string media_dir_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace orvane::offline
