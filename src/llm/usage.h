// Token and cost counting over chat calls.
//
// A UsageCounter sums what the calls report. Counters are opened on a thread
// (UsageScope) and every chat call records into the counters of its thread.
// A call on a thread that has none of its own (a worker of a thread pool)
// records into every counter open anywhere in the process, so a run that
// fans out to workers is counted whole; a runner that starts workers for
// several concurrent runs attaches the right counters with UsageAttachment
// to keep them apart.
//
// Cost comes from the price table: per model name as the service reports it
// in the reply, input and output prices separate. A model the table does not
// know counts its tokens at cost 0 and is logged once as a warning.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvane::llm {

// What one reply reports.
struct CallUsage {
  std::string model;  // as the reply names it
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
};

struct UsageTotals {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  std::int64_t successful_requests = 0;
  double total_cost = 0;
};

// The calls of one run of a graph step (step "" for calls outside a graph).
struct StepUsage {
  std::string step;
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t calls = 0;
};

// Thread-safe.
class UsageCounter {
 public:
  // Counts the call, also into the entry of the step run that made it
  // (StepLabel): one entry per run of a step, in the order the runs first
  // called the model.
  void Add(const CallUsage& usage, double cost);
  UsageTotals Totals() const;
  std::vector<StepUsage> Steps() const;

 private:
  mutable std::mutex mu_;
  UsageTotals totals_;
  std::vector<StepUsage> steps_;
  std::vector<std::uint64_t> step_runs_;  // the StepLabel run of each entry
};

using UsageCounters = std::vector<std::shared_ptr<UsageCounter>>;

// Opens a counter on the calling thread for its lifetime; nested scopes all
// count. Must be destroyed on the thread that made it.
class UsageScope {
 public:
  UsageScope();
  ~UsageScope();
  UsageScope(const UsageScope&) = delete;
  UsageScope& operator=(const UsageScope&) = delete;
  const std::shared_ptr<UsageCounter>& counter() const { return counter_; }
  UsageTotals Totals() const { return counter_->Totals(); }

 private:
  std::shared_ptr<UsageCounter> counter_;
};

// The low-level form of UsageScope, for bindings whose scope object is not
// tied to a C++ block: open on a thread, close on the same thread.
void OpenUsageCounter(const std::shared_ptr<UsageCounter>& counter);
void CloseUsageCounter(const std::shared_ptr<UsageCounter>& counter);

// The counters a call on this thread would record into right now.
UsageCounters CurrentUsageCounters();
// Whether this thread has counters of its own (opened or attached).
bool ThreadHasUsageCounters();

// Makes a worker thread record into the given counters (typically
// CurrentUsageCounters() of the thread that handed it work) while alive.
class UsageAttachment {
 public:
  explicit UsageAttachment(UsageCounters counters);
  ~UsageAttachment();
  UsageAttachment(const UsageAttachment&) = delete;
  UsageAttachment& operator=(const UsageAttachment&) = delete;

 private:
  UsageCounters counters_;
};

// Prices per `unit_tokens` tokens.
struct ModelPrice {
  double input = 0;
  double output = 0;
};

// The price table. JSON form:
//   {"unit_tokens": 1000000, "currency": "USD",
//    "models": {"gpt-4o": {"input": 2.5, "output": 10.0}, ...}}
// A reported name matches its own entry or else the longest entry that is a
// prefix of it ending where the reported name has a '-' ("gpt-4o" prices
// "gpt-4o-2024-08-06").
class PriceTable {
 public:
  PriceTable() = default;
  // Throws ValueError naming the bad member.
  static PriceTable FromJson(const nlohmann::ordered_json& j);
  // Reads a file in the JSON form; ValueError when unreadable or malformed.
  static PriceTable FromFile(const std::string& path);

  std::optional<ModelPrice> Find(std::string_view model) const;
  double Cost(const CallUsage& usage, const ModelPrice& price) const;
  double unit_tokens() const { return unit_tokens_; }

 private:
  double unit_tokens_ = 1000000;
  std::unordered_map<std::string, ModelPrice> prices_;
};

// The table in use. Before one is set, the first lookup reads the file
// named by the environment variable ORVANE_MODEL_PRICES or, when unset, the
// default file (SetDefaultPriceTableFile; the binding names the package's
// data file). Thread-safe.
void SetDefaultPriceTableFile(std::string path);
void SetPriceTable(PriceTable table);
// Drops the table in use; the next lookup reads the files again.
void ResetPriceTable();
std::shared_ptr<const PriceTable> CurrentPriceTable();

// Prices the call and adds it to every counter of CurrentUsageCounters().
// Logs one warning per unknown model name, to "orvaneai.query_flow.flow_nodes".
void RecordUsage(const CallUsage& usage);

}  // namespace orvane::llm
