/*
 * Decides whether a schema is too large to show whole and, if so, which tables to show for a
 * question. ShortlistFor takes the cached state from StateFor, which holds the token count and,
 * above the budget, the index; SelectTables then ranks, falls back to much-referenced tables, and
 * adds join partners.
 */
#include "shortlist/shortlist.h"

#include <algorithm>
#include <unordered_set>

#include "llm/tokenizer.h"
#include "shortlist/catalog_comments.h"
#include "shortlist/table_index.h"
#include "sql/tools.h"

namespace orvane::shortlist {
namespace {

constexpr const char* kCacheKey = "shortlist";

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

std::shared_ptr<const ShortlistState> StateFor(const std::shared_ptr<sql::Database>& db) {
  // The cast is unchecked, so nothing but a ShortlistState may be stored under kCacheKey.
  if (auto cached = db->CachedDerived(kCacheKey)) return std::static_pointer_cast<const ShortlistState>(cached);
  auto state = std::make_shared<ShortlistState>();
  std::vector<std::string> names = db->TableNames();
  // The count is of the very text the picker would send for all tables.
  state->full_schema_tokens = llm::CountTokens(sql::SchemaInfoTool(db).Run(JoinNames(names)));
  const sql::DatabaseSettings& s = db->settings();
  // Testing for a positive budget first keeps a negative one from becoming a huge unsigned number.
  // With a budget of 8000, a count of 8000 builds no index and 8001 does.
  if (s.shortlist_token_budget > 0 && state->full_schema_tokens > static_cast<std::size_t>(s.shortlist_token_budget))
    state->index = std::make_shared<const TableIndex>(db->Tables(names), db->SampleRows(names),
                                                      s.sample_rows_in_table_info, CatalogComments(*db));
  // A state without an index is stored too, which saves counting a small schema again for the next
  // question.
  db->StoreDerived(kCacheKey, state);
  return state;
}

std::vector<std::string> SelectTables(const TableIndex& index, std::string_view question,
                                      const std::vector<std::string>& candidates,
                                      const sql::DatabaseSettings& settings) {
  std::unordered_set<std::string> allowed(candidates.begin(), candidates.end());
  std::size_t size = static_cast<std::size_t>(std::max(1, settings.shortlist_size));
  std::vector<std::string> hits;
  // Ask for more than needed: ranked tables outside the candidates drop out.
  for (const auto& name : index.Rank(question, size * 4 + 16)) {
    if (hits.size() == size) break;
    if (allowed.count(name)) hits.push_back(name);
  }
  // This also covers a ranking whose tables all lie outside the candidates.
  if (hits.empty()) {
    // No word of the question is in the index: the most referenced tables.
    std::vector<std::string> hubs;
    for (const auto& name : candidates)
      if (index.Find(name)) hubs.push_back(name);
    // A table counts once per foreign key that points at it; the stable sort leaves ties in
    // candidate order.
    std::stable_sort(hubs.begin(), hubs.end(), [&](const std::string& a, const std::string& b) {
      return index.ReferencedBy(a).size() > index.ReferencedBy(b).size();
    });
    if (hubs.size() > size) hubs.resize(size);
    hits = std::move(hubs);
  }
  std::unordered_set<std::string> chosen(hits.begin(), hits.end());
  std::size_t join_hits = static_cast<std::size_t>(std::max(0, settings.shortlist_join_hits));
  std::size_t join_left = static_cast<std::size_t>(std::max(0, settings.shortlist_join_max));
  auto add = [&](const std::string& name) {
    // Hits are in chosen from the start, so a partner that is already a hit uses up none of the
    // join allowance.
    if (join_left == 0 || !allowed.count(name) || chosen.count(name)) return;
    chosen.insert(name);
    --join_left;
  };
  // Both directions of one hit are added before the next hit, so when join_left runs out it is the
  // partners of lower-ranked hits that are missing.
  for (std::size_t i = 0; i < hits.size() && i < join_hits; ++i) {
    if (const sql::TableInfo* t = index.Find(hits[i]))
      for (const auto& fk : t->foreign_keys) add(fk.ref_table);
    for (const auto& other : index.ReferencedBy(hits[i])) add(other);
  }
  std::vector<std::string> out;
  for (const auto& name : candidates)
    if (chosen.count(name)) out.push_back(name);
  return out;
}

std::optional<std::vector<std::string>> ShortlistFor(const std::shared_ptr<sql::Database>& db,
                                                     std::string_view question,
                                                     const std::vector<std::string>& candidates) {
  if (db->settings().shortlist_token_budget <= 0) return std::nullopt;
  std::shared_ptr<const ShortlistState> state = StateFor(db);
  if (!state->index) return std::nullopt;
  // The local state pointer keeps the index alive even if the handle's cache is replaced
  // meanwhile. The result is an empty list, not nullopt, when none of the candidates is in the
  // index.
  return SelectTables(*state->index, question, candidates, db->settings());
}

}  // namespace orvane::shortlist
