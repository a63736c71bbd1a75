/*
 * Adds the tokens and cost of a model call to the usage counters that apply to the calling thread.
 * Opening a counter puts it in a thread-local list and in a process-wide registry, while an
 * attachment touches just the thread list. RecordUsage picks the thread list or, if that is empty,
 * the registry, prices the call once from the shared price table and gives the chosen counters the
 * same cost. No function here holds two of the mutexes at once.
 */
#include "llm/usage.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "common/console.h"
#include "common/errors.h"
#include "common/json_parse.h"
#include "common/step_label.h"

namespace orvane::llm {
namespace {

constexpr std::string_view kLogger = "orvaneai.query_flow.flow_nodes";

struct Registry {
  std::mutex mu;
  UsageCounters open;  // every counter open on any thread
};

// Allocated once and never freed, so threads still running while static objects are destroyed can
// go on using it.
Registry& GetRegistry() {
  static Registry* r = new Registry();
  return *r;
}

// Counters opened on (or attached to) this thread, innermost last.
thread_local UsageCounters tls_counters;

// Removes just the last occurrence: taking A out of A, B, A leaves A, B. An absent counter leaves
// the list unchanged.
void Remove(UsageCounters& list, const std::shared_ptr<UsageCounter>& c) {
  auto it = std::find(list.rbegin(), list.rend(), c);
  if (it != list.rend()) list.erase(std::next(it).base());
}

// mu guards the other fields. A null table means that none is loaded yet, unlike a loaded table
// without entries.
struct Prices {
  std::mutex mu;
  std::shared_ptr<const PriceTable> table;
  std::string default_file;
  std::set<std::string> warned;
};

Prices& GetPrices() {
  static Prices* p = new Prices();
  return *p;
}

}  // namespace

void UsageCounter::Add(const CallUsage& usage, double cost) {
  std::lock_guard lock(mu_);
  totals_.prompt_tokens += usage.prompt_tokens;
  totals_.completion_tokens += usage.completion_tokens;
  totals_.total_tokens += usage.total_tokens;
  totals_.successful_requests += 1;
  totals_.total_cost += cost;
  std::uint64_t run = StepLabel::CurrentRun();
  std::size_t at = steps_.size();
  // Looks for this run's entry from the back; at keeps the size when there is none. Calls from
  // runs 7, 8 and 7 give two entries, and the third call adds to index 0.
  for (std::size_t i = steps_.size(); i-- > 0;)
    if (step_runs_[i] == run) {
      at = i;
      break;
    }
  if (at == steps_.size()) {
    // Both vectors must grow together, because an index found in step_runs_ is used in steps_.
    steps_.push_back(StepUsage{StepLabel::CurrentName(), 0, 0, 0});
    step_runs_.push_back(run);
  }
  steps_[at].prompt_tokens += usage.prompt_tokens;
  steps_[at].completion_tokens += usage.completion_tokens;
  steps_[at].calls += 1;
}

std::vector<StepUsage> UsageCounter::Steps() const {
  std::lock_guard lock(mu_);
  return steps_;
}

UsageTotals UsageCounter::Totals() const {
  std::lock_guard lock(mu_);
  return totals_;
}

void OpenUsageCounter(const std::shared_ptr<UsageCounter>& counter) {
  tls_counters.push_back(counter);
  auto& r = GetRegistry();
  std::lock_guard lock(r.mu);
  r.open.push_back(counter);
}

void CloseUsageCounter(const std::shared_ptr<UsageCounter>& counter) {
  Remove(tls_counters, counter);
  auto& r = GetRegistry();
  std::lock_guard lock(r.mu);
  Remove(r.open, counter);
}

UsageScope::UsageScope() : counter_(std::make_shared<UsageCounter>()) { OpenUsageCounter(counter_); }
UsageScope::~UsageScope() { CloseUsageCounter(counter_); }

UsageCounters CurrentUsageCounters() {
  // The result is a copy, so callers add to counters without holding the registry lock, and shared
  // ownership keeps a counter alive if it is closed meanwhile.
  if (!tls_counters.empty()) return tls_counters;
  auto& r = GetRegistry();
  std::lock_guard lock(r.mu);
  return r.open;
}

bool ThreadHasUsageCounters() { return !tls_counters.empty(); }

UsageAttachment::UsageAttachment(UsageCounters counters) : counters_(std::move(counters)) {
  tls_counters.insert(tls_counters.end(), counters_.begin(), counters_.end());
}

UsageAttachment::~UsageAttachment() {
  for (const auto& c : counters_) Remove(tls_counters, c);
}

PriceTable PriceTable::FromJson(const nlohmann::ordered_json& j) {
  PriceTable t;
  if (!j.is_object()) throw ValueError("price table must be a JSON object");
  if (j.contains("unit_tokens")) {
    if (!j["unit_tokens"].is_number() || !(j["unit_tokens"].get<double>() > 0)) {
      throw ValueError("price table: 'unit_tokens' must be a positive number");
    }
    t.unit_tokens_ = j["unit_tokens"].get<double>();
  }
  if (!j.contains("models") || !j["models"].is_object()) {
    throw ValueError("price table: 'models' must be an object of model names");
  }
  for (const auto& [name, entry] : j["models"].items()) {
    ModelPrice p;
    for (const char* side : {"input", "output"}) {
      if (!entry.is_object() || !entry.contains(side) || !entry[side].is_number() || entry[side].get<double>() < 0) {
        throw ValueError("price table: model '" + name + "' needs a non-negative number '" + side + "'");
      }
    }
    p.input = entry["input"].get<double>();
    p.output = entry["output"].get<double>();
    t.prices_[name] = p;
  }
  return t;
}

PriceTable PriceTable::FromFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ValueError("price table file '" + path + "' cannot be read");
  std::stringstream ss;
  ss << in.rdbuf();
  nlohmann::ordered_json j = ParseJsonOrDiscarded(ss.str());
  if (j.is_discarded()) throw ValueError("price table file '" + path + "' is not valid JSON");
  return FromJson(j);
}

// Tries the full name, then cuts at each '-' from the right: "gpt-4o-2024-08-06" goes on to
// "gpt-4o-2024-08", "gpt-4o-2024", "gpt-4o" and "gpt" until one is found. Stopping at position 0
// avoids an empty name and keeps pos - 1 from wrapping.
std::optional<ModelPrice> PriceTable::Find(std::string_view model) const {
  if (auto it = prices_.find(std::string(model)); it != prices_.end()) return it->second;
  // Longest entry that ends where the reported name has a '-'.
  for (std::size_t pos = model.rfind('-'); pos != std::string_view::npos && pos > 0;
       pos = model.rfind('-', pos - 1)) {
    if (auto it = prices_.find(std::string(model.substr(0, pos))); it != prices_.end()) return it->second;
  }
  return std::nullopt;
}

// With 1000000 unit tokens, 1200 prompt tokens at 2.5 and 300 completion tokens at 10 cost (3000 +
// 3000) / 1000000 = 0.006.
double PriceTable::Cost(const CallUsage& usage, const ModelPrice& price) const {
  return (static_cast<double>(usage.prompt_tokens) * price.input +
          static_cast<double>(usage.completion_tokens) * price.output) /
         unit_tokens_;
}

void SetDefaultPriceTableFile(std::string path) {
  auto& p = GetPrices();
  std::lock_guard lock(p.mu);
  p.default_file = std::move(path);
}

void SetPriceTable(PriceTable table) {
  auto& p = GetPrices();
  std::lock_guard lock(p.mu);
  p.table = std::make_shared<const PriceTable>(std::move(table));
  // A model missing from the new table is warned about again, even if the old table lacked it too.
  p.warned.clear();
}

void ResetPriceTable() {
  auto& p = GetPrices();
  std::lock_guard lock(p.mu);
  p.table.reset();
  p.warned.clear();
}

// The lock is held while the file is read, so concurrent first callers wait for one load. If
// reading throws, the table stays null and the next call tries again.
std::shared_ptr<const PriceTable> CurrentPriceTable() {
  auto& p = GetPrices();
  std::lock_guard lock(p.mu);
  if (!p.table) {
    const char* env = std::getenv("ORVANE_MODEL_PRICES");
    std::string file = env && *env ? std::string(env) : p.default_file;
    if (file.empty()) {
      p.table = std::make_shared<const PriceTable>();
    } else {
      p.table = std::make_shared<const PriceTable>(PriceTable::FromFile(file));
    }
  }
  return p.table;
}

void RecordUsage(const CallUsage& usage) {
  UsageCounters counters = CurrentUsageCounters();
  // With nobody counting, the price file is not loaded and no warning is logged.
  if (counters.empty()) return;
  double cost = 0;
  std::shared_ptr<const PriceTable> table;
  try {
    table = CurrentPriceTable();
  } catch (const Error& e) {
    Log(kLogger, LogLevel::kWarning, std::string("model prices unavailable, costs count as 0: ") + e.what());
    // Installs an empty table so that later calls do not read the bad file and log again; it stays
    // until a table is set or reset.
    SetPriceTable(PriceTable());
    table = CurrentPriceTable();
  }
  if (auto price = table->Find(usage.model)) {
    cost = table->Cost(usage, *price);
  } else {
    bool first;
    {
      auto& p = GetPrices();
      std::lock_guard lock(p.mu);
      first = p.warned.insert(usage.model).second;
    }
    if (first) {
      Log(kLogger, LogLevel::kWarning,
          "no price known for model '" + usage.model + "': its tokens are counted at cost 0");
    }
  }
  for (const auto& c : counters) c->Add(usage, cost);
}

}  // namespace orvane::llm
